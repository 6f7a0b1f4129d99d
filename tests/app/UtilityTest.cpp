/*
 * Tests IsFileExist against a temporary folder, and checks that CheckPanic and ShowError report
 * through a fake platform whose Errors() lists each error shown.
 */
#include "app/Utility.h"

#include "FakePlatform.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace velkora {
namespace {

using testing::ScopedFakePlatform;

TEST(IsFileExist, FalseOnlyForAPathThatIsNotThere) {
    const auto dir = std::filesystem::temp_directory_path() / "velkora-exist-test";
    std::filesystem::create_directories(dir);
    const auto file = dir / "present.txt";
    std::ofstream(file) << "x";
    EXPECT_TRUE(IsFileExist(file.string()));
    // A directory counts as existing too; only a missing path gives false, even one under a
    // missing folder.
    EXPECT_TRUE(IsFileExist(dir.string()));
    EXPECT_FALSE(IsFileExist((dir / "absent.txt").string()));
    EXPECT_FALSE(IsFileExist((dir / "absent" / "deeper.txt").string()));
    std::filesystem::remove_all(dir);
}

TEST(CheckPanic, ShowsTheFailureInFlightAndNothingOtherwise) {
    ScopedFakePlatform platform;
    // Outside any catch no exception is in flight, so nothing is shown.
    CheckPanic();
    EXPECT_TRUE(platform->Errors().empty());

    auto caught = [](auto&& thrower) {
        try {
            thrower();
        } catch (...) {
            CheckPanic();
        }
    };
    caught([] { throw std::runtime_error("broken reply"); });
    caught([] { throw tessel::Error::New("relay failed"); });
    // A thrown value that is neither a std::exception nor a tessel::Error still yields some
    // non-empty text.
    caught([] { throw 42; });
    const auto errors = platform->Errors();
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors[0], "broken reply");
    EXPECT_EQ(errors[1], "relay failed");
    EXPECT_FALSE(errors[2].empty());
}

TEST(ShowError, FormatsArgumentsOnlyWhenGiven) {
    ScopedFakePlatform platform;
    // With no arguments the text is not treated as a format, so the lone '%' stays as written.
    ShowError("100% plain");
    ShowError("%s:%d", "host", 27015);
    ShowError(tessel::Error::New("error text"));
    const auto errors = platform->Errors();
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors[0], "100% plain");
    EXPECT_EQ(errors[1], "host:27015");
    EXPECT_EQ(errors[2], "error text");
}

} // namespace
} // namespace velkora
