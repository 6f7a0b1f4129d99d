// One failure at one step of the install, the download, the swap, the
// rollback, the repairs or the log, played through the binding table the way
// a virus scanner causes it (a sharing violation on a fresh file): once, for
// 3 s, or for good. After each, and after the next start, the install folder
// must hold a whole Velkora.exe, a release must be held back only after its
// swap happened, and a rejected build must not stay installed.
// Under Wine, with the real file operations and BCrypt digests.

#include "api/win/kernel32Procs.h"

#include "app/common/FileOps.h"
#include "app/common/InstallCopy.h"
#include "app/common/InstallPaths.h"
#include "app/common/Log.h"
#include "app/common/Utility.h"
#include "app/update/InstallFolder.h"
#include "app/update/UpdateDownload.h"
#include "app/update/UpdateMarker.h"
#include "app/update/UpdateTask.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/RefusedFiles.h"
#include "support/ScratchFolder.h"
#include "support/TestFiles.h"
#include "support/TinyExecutable.h"

namespace velkora {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::Refusal;
using testsupport::RefusedFiles;
using testsupport::WriteFile;

const std::string kBase = "https://up.test/";
const std::string kOldBuild = testsupport::TinyExecutable() + "old build";
const std::string kNewBuild = testsupport::TinyExecutable() + "new build";

constexpr Refusal kRefusals[] = {Refusal::Once, Refusal::ForThreeSeconds, Refusal::Always};

class UpdateFailureTest : public testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(mRoot);
        FileOperations windows;
        windows.Replace = [](const std::string& from, const std::string& to) {
            return tessel::ReplaceFile(from, to);
        };
        windows.Remove = [](const std::string& path) {
            return tessel::RemoveFile(path);
        };
        windows.ReplaceOnce = [](const std::string& from, const std::string& to) {
            tessel::FileRetry once = tessel::CurrentFileRetry();
            once.Limit = std::chrono::milliseconds(0);
            return tessel::ReplaceFile(from, to, once);
        };
        windows.OpenAppend = tessel::OpenSharedAppend;
        windows.Hold = [](const std::string& path) -> tessel::Result<std::shared_ptr<void>> {
            auto held = tessel::HeldFile::Hold(path);
            return {std::shared_ptr<void>(std::move(held.Value)), held.Err};
        };
        SetFileOperations(windows);
    }
    void TearDown() override { SetFileOperations(StandardFileOperations()); }

    std::string root() const { return PathToUTF8(mRoot); }
    std::string at(const std::string& name) const { return PathToUTF8(mRoot / PathFromUTF8(name)); }
    std::string installed() const { return at("Velkora.exe"); }

    // Starts each row from an install folder holding only the old build.
    void freshFolder() {
        fs::remove_all(mRoot);
        fs::create_directories(mRoot);
        WriteFile(PathFromUTF8(installed()), kOldBuild);
    }

    void publish(const std::string& version, const std::map<std::string, std::string>& files) {
        mServer.clear();
        mServer[kBase + "version.txt"] = version;
        std::string list;
        for (const auto& [name, body] : files) {
            const std::string stored = at("server-" + name);
            WriteFile(PathFromUTF8(stored), body);
            list += GetFileMD5(stored) + "|" + std::to_string(body.size()) + "|" + name + "\r\n";
            fs::remove(PathFromUTF8(stored));
            mServer[kBase + version + "/" + name] = body;
        }
        mServer[kBase + version + "/update.txt"] = list;
    }

    // One run of the update task, as the update window runs it.
    UpdateOutcome runUpdate() {
        UpdateSettings settings;
        settings.Name = "Velkora";
        settings.UpdateURL = kBase + "version.txt";
        settings.RootDirectory = root();
        UpdateServices services;
        services.Fetch = [this](const std::string& address) -> tessel::Result<std::string> {
            const auto it = mServer.find(address);
            if (it == mServer.end()) {
                return {{}, tessel::Error::New("http get faile: 404")};
            }
            return {it->second, {}};
        };
        services.Download = [this](const std::string& address, const std::string& path,
                                   const std::function<void(std::int64_t)>& step) {
            const auto it = mServer.find(address);
            if (it == mServer.end()) {
                return tessel::Error::New("http get faile: 404");
            }
            WriteFile(PathFromUTF8(path), it->second);
            step(static_cast<std::int64_t>(it->second.size()));
            return tessel::Error{};
        };
        services.FileMD5 = GetFileMD5;
        services.Sleep = [](std::chrono::milliseconds) {
        };
        UpdateView view;
        view.SetLabel = [this](const std::string& text) {
            mLabel = text;
        };
        view.SetProgress = [](float) {
        };
        view.Close = [] {
        };
        return RunUpdateTask(settings, services, view);
    }

    bool restartRecorded() const { return ReadUpdateMarker(at("Velkora.restarted")).has_value(); }

    // The program's folder after any one failure: a whole executable, one of
    // the two builds, and no file left half-way.
    void expectAWholeProgram() const {
        EXPECT_TRUE(IsWholeExecutable(installed()));
        EXPECT_THAT(ReadFile(PathFromUTF8(installed())), testing::AnyOf(kOldBuild, kNewBuild));
    }
    std::vector<std::string> leftovers() const {
        std::vector<std::string> found;
        for (const auto& entry : fs::recursive_directory_iterator(mRoot)) {
            const std::string name = PathToUTF8(entry.path().filename());
            if (name.ends_with(kDownloadSuffix) || name.ends_with(".part")) {
                found.push_back(name);
            }
        }
        return found;
    }

    const testsupport::ScratchFolder mScratch;
    const fs::path mRoot = mScratch / PathFromUTF8("Velkora 安装");
    std::map<std::string, std::string> mServer;
    std::string mLabel;
};

TEST_F(UpdateFailureTest, InstallCopy) {
    for (const Refusal refusal : kRefusals) {
        SCOPED_TRACE(testsupport::RefusalName(refusal));
        fs::remove_all(mRoot);
        fs::create_directories(mRoot);
        const std::string program = at("downloads/Velkora.exe");
        WriteFile(PathFromUTF8(program), kOldBuild);
        {
            // The scanner holds the copy before it is renamed into place.
            RefusedFiles refused(L".part", refusal);
            const tessel::Error err = InstallCopy(installed(), program);
            if (refusal == Refusal::Always) {
                ASSERT_TRUE(err);
                EXPECT_EQ(err.Code().value(), ERROR_SHARING_VIOLATION) << err.Message();
                EXPECT_FALSE(fs::exists(PathFromUTF8(installed())))
                    << "nothing half-way: the program runs where it was started";
            } else {
                EXPECT_FALSE(err) << err.Message();
                expectAWholeProgram();
            }
        }
        // The next start: leftovers go, and the copy is made.
        RemoveLeftoverDownloads(root());
        EXPECT_THAT(leftovers(), testing::IsEmpty());
        if (!fs::exists(PathFromUTF8(installed()))) {
            ASSERT_FALSE(InstallCopy(installed(), program));
        }
        expectAWholeProgram();
    }
}

TEST_F(UpdateFailureTest, DownloadPutInPlace) {
    for (const Refusal refusal : kRefusals) {
        SCOPED_TRACE(testsupport::RefusalName(refusal));
        freshFolder();
        WriteFile(PathFromUTF8(at("data.pak")), "old data");
        publish("2.0", {{"data.pak", "new data"}});
        {
            RefusedFiles refused(L"data.pak", refusal);
            EXPECT_EQ(runUpdate(), UpdateOutcome::Done);
            EXPECT_EQ(ReadFile(PathFromUTF8(at("data.pak"))),
                      refusal == Refusal::Always ? "old data" : "new data");
            EXPECT_EQ(mLabel, refusal == Refusal::Always ? UpdateFailedText(1) : "更新完成！");
        }
        expectAWholeProgram();
        RemoveLeftoverDownloads(root());
        EXPECT_THAT(leftovers(), testing::IsEmpty());
        // The next start brings the file up to date.
        EXPECT_EQ(runUpdate(), UpdateOutcome::Done);
        EXPECT_EQ(ReadFile(PathFromUTF8(at("data.pak"))), "new data");
    }
}

// Both renames of the swap: the running program set aside as Velkora.old,
// then the download put in its place.
TEST_F(UpdateFailureTest, Swap) {
    struct {
        const char* Step;
        const wchar_t* Held;
    } steps[] = {
        {"setting the running program aside", L"Velkora.old"},
        {"putting the new program in place", L"Velkora.exe.velkora-download"},
    };
    for (const auto& step : steps) {
        for (const Refusal refusal : kRefusals) {
            SCOPED_TRACE(std::string(step.Step) + ", " + testsupport::RefusalName(refusal));
            freshFolder();
            publish("3.0", {{"Velkora.exe", kNewBuild}});
            {
                RefusedFiles refused(step.Held, refusal);
                const UpdateOutcome outcome = runUpdate();
                if (refusal == Refusal::Always) {
                    EXPECT_EQ(outcome, UpdateOutcome::Done);
                    EXPECT_EQ(ReadFile(PathFromUTF8(installed())), kOldBuild);
                    EXPECT_FALSE(restartRecorded()) << "held back only after a swap";
                    EXPECT_EQ(mLabel, UpdateFailedText(1));
                } else {
                    EXPECT_EQ(outcome, UpdateOutcome::NeedRestart);
                    EXPECT_EQ(ReadFile(PathFromUTF8(installed())), kNewBuild);
                    EXPECT_EQ(ReadFile(PathFromUTF8(at("Velkora.old"))), kOldBuild);
                    EXPECT_TRUE(restartRecorded());
                }
                expectAWholeProgram();
            }
            RemoveLeftoverDownloads(root());
            EXPECT_THAT(leftovers(), testing::IsEmpty());
            if (refusal == Refusal::Always) {
                // The next start tries the release again, and swaps.
                EXPECT_EQ(runUpdate(), UpdateOutcome::NeedRestart);
                EXPECT_EQ(ReadFile(PathFromUTF8(installed())), kNewBuild);
                EXPECT_TRUE(restartRecorded());
            }
        }
    }
}

// The new program did not start: the previous one goes back. A refusal that
// outlasts the wait leaves the rejected build installed; the next start
// knows it by its digest and puts the previous one back, and the release is
// not installed again.
TEST_F(UpdateFailureTest, RollbackAndTheNextStartsRepair) {
    for (const Refusal refusal : kRefusals) {
        SCOPED_TRACE(testsupport::RefusalName(refusal));
        freshFolder();
        publish("4.0", {{"Velkora.exe", kNewBuild}});
        ASSERT_EQ(runUpdate(), UpdateOutcome::NeedRestart);
        const std::string newDigest = GetFileMD5(installed());
        {
            RefusedFiles refused(L"Velkora.old", refusal);
            const tessel::Error err = RollBackExecutable(root(), "Velkora");
            EXPECT_EQ(static_cast<bool>(err), refusal == Refusal::Always);
            EXPECT_EQ(ReadFile(PathFromUTF8(installed())),
                      refusal == Refusal::Always ? kNewBuild : kOldBuild);
            if (err) {
                EXPECT_EQ(err.Code().value(), ERROR_SHARING_VIOLATION) << err.Message();
                EXPECT_EQ(refused.Slept(), std::chrono::seconds(20)) << "tried twice over";
            }
            const auto rejected = ReadUpdateMarker(at("Velkora.rejected"));
            ASSERT_TRUE(rejected.has_value());
            EXPECT_EQ(rejected->ExecutableMD5, newDigest);
            expectAWholeProgram();
        }
        // The next start, as Application::Run orders its repairs.
        EXPECT_FALSE(RecoverExecutable(root(), "Velkora"));
        EXPECT_EQ(RepairRejectedExecutable(root(), "Velkora", GetFileMD5),
                  refusal == Refusal::Always);
        EXPECT_EQ(ReadFile(PathFromUTF8(installed())), kOldBuild);
        EXPECT_EQ(runUpdate(), UpdateOutcome::Done) << "the rejected release stays out";
        EXPECT_EQ(ReadFile(PathFromUTF8(installed())), kOldBuild);
    }
}

// The start-up repairs themselves refused: the folder stays as it was, and
// the start after puts it right.
TEST_F(UpdateFailureTest, StartUpRepairs) {
    struct {
        const char* Step;
        bool Rejected; // else Velkora.exe is missing
    } steps[] = {
        {"the executable missing beside Velkora.old", false},
        {"the rejected build installed beside Velkora.old", true},
    };
    for (const auto& step : steps) {
        for (const Refusal refusal : kRefusals) {
            SCOPED_TRACE(std::string(step.Step) + ", " + testsupport::RefusalName(refusal));
            fs::remove_all(mRoot);
            fs::create_directories(mRoot);
            WriteFile(PathFromUTF8(at("Velkora.old")), kOldBuild);
            if (step.Rejected) {
                WriteFile(PathFromUTF8(installed()), kNewBuild);
                ASSERT_TRUE(
                    WriteUpdateMarker(at("Velkora.rejected"), {"5.0", GetFileMD5(installed())}));
            }
            const auto repair = [&] {
                return step.Rejected ? RepairRejectedExecutable(root(), "Velkora", GetFileMD5)
                                     : RecoverExecutable(root(), "Velkora");
            };
            {
                RefusedFiles refused(L"Velkora.old", refusal);
                EXPECT_EQ(repair(), refusal != Refusal::Always);
            }
            if (refusal == Refusal::Always) {
                EXPECT_TRUE(repair()) << "the next start";
            }
            EXPECT_EQ(ReadFile(PathFromUTF8(installed())), kOldBuild);
            EXPECT_FALSE(fs::exists(PathFromUTF8(at("Velkora.old"))));
        }
    }
}

TEST_F(UpdateFailureTest, LogRollOver) {
    for (const Refusal refusal : kRefusals) {
        SCOPED_TRACE(testsupport::RefusalName(refusal));
        freshFolder();
        WriteFile(PathFromUTF8(at("Velkora.log.1")), "the older file\n");
        LogSettings settings;
        settings.Path = at("Velkora.log");
        settings.MaxBytes = 1000;
        {
            RefusedFiles refused(L"Velkora.log", refusal);
            auto log = CreateLog(settings);
            for (int i = 0; i < 30; ++i) {
                log->Write(FormatPrintf("line %03d", i));
            }
            log->Close();
        }
        const std::string current = ReadFile(PathFromUTF8(at("Velkora.log")));
        const std::string older = ReadFile(PathFromUTF8(at("Velkora.log.1")));
        EXPECT_THAT(current, testing::HasSubstr("line 029"));
        if (refusal == Refusal::Always) {
            EXPECT_EQ(older, "the older file\n") << "a refused roll-over loses nothing";
            EXPECT_THAT(current, testing::HasSubstr("line 000"));
        } else {
            EXPECT_THAT(older, testing::HasSubstr("line 000"));
        }
        expectAWholeProgram();
    }
}

} // namespace
} // namespace velkora
