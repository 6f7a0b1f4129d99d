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

// An install copy cut short leaves "<target>.<8 hex digits>.part" beside the
// target; only that form goes, and only in the install folder itself.
// (Names differing only in case are one file on Windows: none here.)
TEST_F(InstallFolderTest, InstallCopiesCutShortAreRemovedAndLookalikesStay) {
    WriteFile(at("Velkora.exe.0a1b2c3d.part"), "half");
    WriteFile(at("Velkora.exe.ffffffff.part"), "half");
    for (const char* keep :
         {"Velkora.exe.0a1b2c3g.part", "Velkora.exe.0a1b2c3.part", "readme.txt.0a1b2c3d.part",
          "mods/Velkora.exe.0a1b2c3d.part", "Velkora.exe.part"}) {
        WriteFile(at(keep), "keep");
    }
    RemoveLeftoverDownloads(root());
    EXPECT_FALSE(fs::exists(at("Velkora.exe.0a1b2c3d.part")));
    EXPECT_FALSE(fs::exists(at("Velkora.exe.ffffffff.part")));
    for (const char* keep :
         {"Velkora.exe.0a1b2c3g.part", "Velkora.exe.0a1b2c3.part", "readme.txt.0a1b2c3d.part",
          "mods/Velkora.exe.0a1b2c3d.part", "Velkora.exe.part"}) {
        EXPECT_EQ(ReadFile(at(keep)), "keep") << keep;
    }
}

// A rollback whose rename failed leaves the rejected build installed beside
// the previous one: the next start knows it by its digest and puts the
// previous one back. Anything else is left alone.
TEST_F(InstallFolderTest, TheRejectedBuildLeftInstalledIsReplacedByThePreviousOne) {
    const auto digest = [](const std::string& path) {
        return "md5 of " + ReadFile(PathFromUTF8(path));
    };
    struct {
        const char* Label;
        const char* Installed;
        bool Old;
        const char* RejectedMD5; // nullptr: no record
        bool Repaired;
    } cases[] = {
        {"the rejected build with the previous one beside it", "rejected build", true,
         "md5 of rejected build", true},
        {"another build installed", "newer build", true, "md5 of rejected build", false},
        {"no previous program to put back", "rejected build", false, "md5 of rejected build",
         false},
        {"no record", "rejected build", true, nullptr, false},
        {"a record with no digest", "rejected build", true, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Label);
        for (const char* file : {"Velkora.exe", "Velkora.old", "Velkora.rejected"}) {
            fs::remove(at(file));
        }
        WriteFile(at("Velkora.exe"), c.Installed);
        if (c.Old) {
            WriteFile(at("Velkora.old"), "previous build");
        }
        if (c.RejectedMD5 != nullptr) {
            ASSERT_TRUE(
                WriteUpdateMarker(PathToUTF8(at("Velkora.rejected")), {"2.0", c.RejectedMD5}));
        }
        EXPECT_EQ(RepairRejectedExecutable(root(), "Velkora", digest), c.Repaired);
        EXPECT_EQ(ReadFile(at("Velkora.exe")), c.Repaired ? "previous build" : c.Installed);
        EXPECT_EQ(fs::exists(at("Velkora.old")), c.Old && !c.Repaired);
    }
}

// With nothing to put back, the start only needs to know the rejected build
// when it sees it; the installed copy is then replaced from the running one.
TEST_F(InstallFolderTest, TheRejectedBuildIsKnownByItsDigestAlone) {
    const auto digest = [](const std::string& path) {
        return "md5 of " + ReadFile(PathFromUTF8(path));
    };
    struct {
        const char* Label;
        const char* Installed;   // nullptr: none
        const char* RejectedMD5; // nullptr: no record
        bool Rejected;
    } cases[] = {
        {"the rejected build, nothing beside it", "rejected build", "md5 of rejected build", true},
        {"another build installed", "newer build", "md5 of rejected build", false},
        {"nothing installed", nullptr, "md5 of rejected build", false},
        {"no record", "rejected build", nullptr, false},
        {"a record with no digest", "rejected build", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Label);
        for (const char* file : {"Velkora.exe", "Velkora.old", "Velkora.rejected"}) {
            fs::remove(at(file));
        }
        if (c.Installed != nullptr) {
            WriteFile(at("Velkora.exe"), c.Installed);
        }
        if (c.RejectedMD5 != nullptr) {
            ASSERT_TRUE(
                WriteUpdateMarker(PathToUTF8(at("Velkora.rejected")), {"2.0", c.RejectedMD5}));
        }
        EXPECT_EQ(IsRejectedExecutable(root(), "Velkora", digest), c.Rejected);
    }
}

TEST_F(InstallFolderTest, RollBackPutsThePreviousExecutableBackAndRejectsTheRelease) {
    WriteFile(at("Velkora.exe"), "new that cannot start");
    WriteFile(at("Velkora.old"), "previous");
    ASSERT_TRUE(WriteUpdateMarker(PathToUTF8(at("Velkora.restarted")), {"2.0\r\n", "abc"}));
    EXPECT_FALSE(RollBackExecutable(root(), "Velkora"));
    EXPECT_EQ(ReadFile(at("Velkora.exe")), "previous");
    EXPECT_FALSE(fs::exists(at("Velkora.old")));
    const auto rejected = ReadUpdateMarker(PathToUTF8(at("Velkora.rejected")));
    ASSERT_TRUE(rejected.has_value());
    EXPECT_EQ(rejected->Version, "2.0\r\n");
    EXPECT_EQ(rejected->ExecutableMD5, "abc");

    // Nothing to put back: the executable stays, whatever it is.
    const tessel::Error nothing = RollBackExecutable(root(), "Velkora");
    EXPECT_TRUE(nothing);
    EXPECT_NE(nothing.Message().find("Velkora.old"), std::string::npos) << nothing.Message();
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

// A watch record names its watcher and, once a copy of the release took the
// watch over, says so; a record written before that was kept reads as
// watched by another copy.
TEST_F(InstallFolderTest, WatchRecordKeepsWhoJudgesAndRefusesDamagedRecords) {
    const std::string path = PathToUTF8(at("Velkora.watched"));
    for (const bool self : {false, true}) {
        const WatchMarker written{1234, 5678901234, "d41d8cd98f00b204e9800998ecf8427e", self};
        ASSERT_TRUE(WriteWatchMarker(path, written));
        EXPECT_EQ(ReadWatchMarker(path), written);
    }
    const std::string good = ReadFile(at("Velkora.watched"));
    for (const std::string& damaged :
         {good + "x", good.substr(0, good.size() - 1), good + "4\nself", good + "0\n"}) {
        SCOPED_TRACE(damaged);
        WriteFile(at("Velkora.watched"), damaged);
        EXPECT_FALSE(ReadWatchMarker(path).has_value());
    }
}

} // namespace
} // namespace velkora
