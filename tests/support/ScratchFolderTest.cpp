#include "support/ScratchFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

namespace {

namespace fs = std::filesystem;

// Two folders asked for at once (as by two test processes) never coincide,
// and each takes its whole contents with it, the other untouched.
TEST(ScratchFolder, EachIsItsOwnAndGoesWithItsContents) {
    std::optional<testsupport::ScratchFolder> first(std::in_place);
    const testsupport::ScratchFolder second;
    ASSERT_NE(first->Path(), second.Path());
    EXPECT_TRUE(fs::is_directory(first->Path()));
    // Wine names the temporary folder with a trailing separator.
    EXPECT_EQ(first->Path().parent_path(), (fs::temp_directory_path() / "").parent_path());
    EXPECT_NE(
        first->Path().filename().string().find("ScratchFolder.EachIsItsOwnAndGoesWithItsContents"),
        std::string::npos)
        << "a folder left behind names its test";

    const fs::path kept = first->Path();
    fs::create_directories(kept / "deeper");
    std::ofstream(kept / "deeper" / "file.bin") << "x";
    std::ofstream(second / "other.bin") << "y";
    first.reset();
    EXPECT_FALSE(fs::exists(kept));
    EXPECT_TRUE(fs::exists(second / "other.bin"));
}

TEST(ScratchFolder, UnderAGivenFolderMadeOnDemand) {
    const testsupport::ScratchFolder base;
    const testsupport::ScratchFolder inner(base / "made" / "on demand");
    EXPECT_EQ(inner.Path().parent_path(), base / "made" / "on demand");
    EXPECT_TRUE(fs::is_directory(inner.Path()));
}

} // namespace
