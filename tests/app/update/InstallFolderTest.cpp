// The install folder's repairs and the records that hold a release back, on a
// real folder. Portable: on the Windows build the paths are wide.
#include "app/update/InstallFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/common/Utility.h"
#include "app/update/UpdateMarker.h"
#include "app/update/UpdateTask.h"
#include "support/ScratchFolder.h"
#include "support/TestFiles.h"

namespace velkora {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::WriteFile;

class InstallFolderTest : public testing::Test {
protected:
    void SetUp() override { fs::create_directories(mRoot); }

    std::string root() const { return PathToUTF8(mRoot); }
    fs::path at(const std::string& name) const { return mRoot / PathFromUTF8(name); }

    const testsupport::ScratchFolder mScratch;
    const fs::path mRoot = mScratch / PathFromUTF8("Velkora 安装");
};

TEST_F(InstallFolderTest, RecoverExecutableOnlyWhenItIsMissing) {
    struct {
        const char* Label;
        bool Exe;
        bool Old;
        bool Recovered;
        std::string ExeAfter;
    } cases[] = {
        {"stopped between the renames", false, true, true, "previous"},
        {"both present: nothing to do", true, true, false, "current"},
        {"only the executable", true, false, false, "current"},
        {"neither", false, false, false, "<missing>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Label);
        fs::remove_all(mRoot);
        fs::create_directories(mRoot);
        if (c.Exe) {
            WriteFile(at("Velkora.exe"), "current");
        }
        if (c.Old) {
            WriteFile(at("Velkora.old"), "previous");
        }
        EXPECT_EQ(RecoverExecutable(root(), "Velkora"), c.Recovered);
        EXPECT_EQ(ReadFile(at("Velkora.exe")), c.ExeAfter);
    }
}

TEST_F(InstallFolderTest, LeftoverDownloadsRemovedInEveryFolderAndNothingElse) {
    const std::string suffix = kDownloadSuffix;
    WriteFile(at("Velkora.exe" + suffix), "half");
    WriteFile(at("地图/岛屿.pak" + suffix), "half");
    WriteFile(at("地图/岛屿.pak"), "whole");
    WriteFile(at("notes" + suffix + ".txt"), "keep");
    WriteFile(at("Velkora.exe"), "program");
    fs::create_directories(at("folder" + suffix));
    RemoveLeftoverDownloads(root());
    EXPECT_FALSE(fs::exists(at("Velkora.exe" + suffix)));
    EXPECT_FALSE(fs::exists(at("地图/岛屿.pak" + suffix)));
    EXPECT_EQ(ReadFile(at("地图/岛屿.pak")), "whole");
    EXPECT_EQ(ReadFile(at("notes" + suffix + ".txt")), "keep");
    EXPECT_EQ(ReadFile(at("Velkora.exe")), "program");
    EXPECT_TRUE(fs::is_directory(at("folder" + suffix)));
    RemoveLeftoverDownloads(PathToUTF8(mRoot / "missing")); // no folder: nothing happens
}

TEST_F(InstallFolderTest, RollBackPutsThePreviousExecutableBackAndRejectsTheRelease) {
    WriteFile(at("Velkora.exe"), "new that cannot start");
    WriteFile(at("Velkora.old"), "previous");
    ASSERT_TRUE(WriteUpdateMarker(PathToUTF8(at("Velkora.restarted")), {"2.0\r\n", "abc"}));
    EXPECT_TRUE(RollBackExecutable(root(), "Velkora"));
    EXPECT_EQ(ReadFile(at("Velkora.exe")), "previous");
    EXPECT_FALSE(fs::exists(at("Velkora.old")));
    const auto rejected = ReadUpdateMarker(PathToUTF8(at("Velkora.rejected")));
    ASSERT_TRUE(rejected.has_value());
    EXPECT_EQ(rejected->Version, "2.0\r\n");
    EXPECT_EQ(rejected->ExecutableMD5, "abc");

    // Nothing to put back: the executable stays, whatever it is.
    EXPECT_FALSE(RollBackExecutable(root(), "Velkora"));
    EXPECT_EQ(ReadFile(at("Velkora.exe")), "previous");
}

TEST_F(InstallFolderTest, MarkerKeepsAnyVersionBytesAndRefusesDamagedRecords) {
    const std::string path = PathToUTF8(at("Velkora.restarted"));
    const std::string version("1.0\n2\0|x", 8);
    ASSERT_TRUE(WriteUpdateMarker(path, {version, "d41d8cd98f00b204e9800998ecf8427e"}));
    auto marker = ReadUpdateMarker(path);
    ASSERT_TRUE(marker.has_value());
    EXPECT_EQ(marker->Version, version);
    EXPECT_EQ(marker->ExecutableMD5, "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_FALSE(fs::exists(path + ".partial"));

    const std::string good = ReadFile(at("Velkora.restarted"));
    for (const std::string& damaged :
         {std::string(), good.substr(0, good.size() - 1), good + "x", std::string("1.0"),
          std::string("velkora-update-marker 1\n99\n1.0")}) {
        SCOPED_TRACE(damaged);
        WriteFile(at("Velkora.restarted"), damaged);
        EXPECT_FALSE(ReadUpdateMarker(path).has_value());
    }
    EXPECT_FALSE(ReadUpdateMarker(PathToUTF8(at("none"))).has_value());
}

} // namespace
} // namespace velkora
