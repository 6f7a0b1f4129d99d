/*
 * Tests InstallCopy, which puts a source program at a target path, and IsWholeExecutable, which
 * decides whether a file holds a complete executable. Every test works in its own scratch folder
 * from the fixture. A copy must replace a truncated target whole, must leave the target and the
 * folder as they were when it fails, and must handle paths with spaces and Chinese. The byte cases
 * change single header fields of a tiny executable, one check each.
 */
#include "app/common/InstallCopy.h"

#include "app/common/Utility.h"
#include "support/ScratchFolder.h"
#include "support/TestFiles.h"
#include "support/TinyExecutable.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

namespace velkora {
namespace {

class InstallCopyTest : public ::testing::Test {
protected:
    // Gives the UTF-8 path of a name inside the scratch folder, the form that InstallCopy and
    // IsWholeExecutable take.
    std::string at(const std::string& name) const { return PathToUTF8(mDir / name); }
    // Everything in the folder but the named files: leftovers of a copy.
    std::vector<std::string> othersThan(std::initializer_list<std::string> names) const {
        // Names are compared as UTF-8. An empty result means that a copy left no temporary or
        // stray file behind.
        std::vector<std::string> others;
        for (const auto& entry : std::filesystem::directory_iterator(mDir)) {
            const std::string name = PathToUTF8(entry.path().filename());
            if (std::find(names.begin(), names.end(), name) == names.end()) {
                others.push_back(name);
            }
        }
        return others;
    }

    // mScratch is declared before mDir, so it is built first and mDir can read its path.
    const testsupport::ScratchFolder mScratch;
    const std::filesystem::path mDir = mScratch.Path();
};

TEST_F(InstallCopyTest, CopiesWholeAndReplacesABrokenCopyLeavingNothingBehind) {
    const std::string program = testsupport::TinyExecutable();
    testsupport::WriteFile(mDir / "source.exe", program);
    // The first five bytes stand for an interrupted copy, which InstallCopy must overwrite rather
    // than keep. A false result from InstallCopy means success.
    testsupport::WriteFile(mDir / "Velkora.exe", program.substr(0, 5)); // an interrupted copy
    EXPECT_FALSE(InstallCopy(at("Velkora.exe"), at("source.exe")));
    EXPECT_EQ(testsupport::ReadFile(mDir / "Velkora.exe"), program);
    EXPECT_TRUE(othersThan({"source.exe", "Velkora.exe"}).empty());
}

TEST_F(InstallCopyTest, AFailedCopyLeavesTheTargetAsItWasAndNoTemporaryFile) {
    testsupport::WriteFile(mDir / "Velkora.exe", "the old program");
    testsupport::WriteFile(mDir / "source.exe", testsupport::TinyExecutable());
    struct Case {
        const char* Name;
        std::string Destination;
        std::string Source;
    };
    const Case cases[] = {
        {"missing source", at("Velkora.exe"), at("nothing.exe")},
        {"source is a folder", at("Velkora.exe"), PathToUTF8(mDir)},
        {"no folder for the target", at("missing/Velkora.exe"), at("source.exe")},
        {"target is a folder", PathToUTF8(mDir / "folder"), at("source.exe")},
    };
    std::filesystem::create_directories(mDir / "folder");
    // The "inside" file shows that a failed copy onto a folder leaves the folder's contents alone.
    testsupport::WriteFile(mDir / "folder" / "inside", "x");
    for (const Case& c : cases) {
        const tessel::Error err = InstallCopy(c.Destination, c.Source);
        EXPECT_TRUE(err) << c.Name;
        EXPECT_FALSE(err.Message().empty()) << c.Name;
        // After each failure the old program is unchanged and no new file has appeared.
        EXPECT_EQ(testsupport::ReadFile(mDir / "Velkora.exe"), "the old program") << c.Name;
        EXPECT_TRUE(othersThan({"source.exe", "Velkora.exe", "folder"}).empty()) << c.Name;
        EXPECT_EQ(testsupport::ReadFile(mDir / "folder" / "inside"), "x") << c.Name;
    }
}

TEST_F(InstallCopyTest, CopiesANameWithSpacesAndChinese) {
    const auto dir = mDir / PathFromUTF8("安装 目录");
    std::filesystem::create_directories(dir);
    testsupport::WriteFile(mDir / "source.exe", testsupport::TinyExecutable());
    const std::string target = PathToUTF8(dir / "Velkora.exe");
    EXPECT_FALSE(InstallCopy(target, at("source.exe")));
    EXPECT_TRUE(IsWholeExecutable(target));
}

TEST_F(InstallCopyTest, WholeExecutableNeedsItsHeadersAndEverySection) {
    const std::string whole = testsupport::TinyExecutable();
    std::string noSignature = whole;
    // Changes a byte of the PE signature.
    noSignature[0x81] = 'X';
    std::string noSections = whole;
    // Sets the section count to zero.
    testsupport::PutU16(noSections, 0x86, 0);
    std::string headerOutside = whole;
    // Offset 0x3C of the DOS header holds the position of the PE header. Setting it near 2 GiB
    // places that header beyond the end of the file.
    testsupport::PutU32(headerOutside, 0x3C, 0x7FFFFFF0);
    struct Case {
        const char* Name;
        std::string Bytes;
        bool Whole;
    };
    const Case cases[] = {
        {"whole", whole, true},
        {"with data appended", whole + "overlay", true},
        {"one byte short", whole.substr(0, whole.size() - 1), false},
        {"cut inside the first section", whole.substr(0, 0x500), false},
        {"headers only", whole.substr(0, 0x400), false},
        {"a few bytes", whole.substr(0, 5), false},
        {"empty", "", false},
        {"not MZ", "PK" + whole.substr(2), false},
        {"no PE signature", noSignature, false},
        {"no sections", noSections, false},
        {"header offset outside the file", headerOutside, false},
    };
    for (const Case& c : cases) {
        testsupport::WriteFile(mDir / "Velkora.exe", c.Bytes);
        EXPECT_EQ(IsWholeExecutable(at("Velkora.exe")), c.Whole) << c.Name;
    }
    // A missing file counts as not whole.
    EXPECT_FALSE(IsWholeExecutable(at("missing.exe")));
}

#ifdef _WIN32
// A real program built by our toolchain (this test) passes: a working
// installed copy must never look broken, or it would be overwritten.
TEST_F(InstallCopyTest, ThisTestProgramIsAWholeExecutable) {
    // With nullptr, GetModuleFileNameW gives the path of the running test program. A result of 0
    // means the call failed.
    wchar_t self[4096] = {};
    ASSERT_GT(::GetModuleFileNameW(nullptr, self, 4096), 0u);
    const std::string path = PathToUTF8(std::filesystem::path(self));
    EXPECT_TRUE(IsWholeExecutable(path)) << path;
    // The copy of a real program must also read as whole.
    EXPECT_FALSE(InstallCopy(at("copy.exe"), path));
    EXPECT_TRUE(IsWholeExecutable(at("copy.exe")));
}
#endif

} // namespace
} // namespace velkora
