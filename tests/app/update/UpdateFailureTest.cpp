// One failure at one step of the install, the download, the swap, the
// rollback, the repairs or the log, played through the binding table the way
// a virus scanner causes it (a sharing violation on a fresh file): once, for
// 3 s, or for good. After each, and after the next start, the install folder
// must hold a whole Velkora.exe, a release must be held back only after its
// swap happened, and a rejected build must not stay installed.
// Under Wine, with the real file operations and BCrypt digests.

#include "api/win/kernel32Procs.h"

#include "FakeReleaseSigner.h"
#include "api/win/kernel32.h"
#include "app/common/FileOps.h"
#include "app/common/InstallCopy.h"
#include "app/common/InstallPaths.h"
#include "app/common/Log.h"
#include "app/common/Utility.h"
#include "app/desktop/Process.h"
#include "app/desktop/UpdateRestart.h"
#include "app/update/InstallFolder.h"
#include "app/update/UpdateDownload.h"
#include "app/update/UpdateMarker.h"
#include "app/update/UpdateTask.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/RefusedFiles.h"
#include "support/ScratchFolder.h"
#include "support/TestFiles.h"
#include "support/TinyExecutable.h"

namespace velkora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ReadFile;
using testsupport::Refusal;
using testsupport::RefusedFiles;
using testsupport::WriteFile;

const std::string kBase = "https://up.test/";
const std::string kOldBuild = testsupport::TinyExecutable() + "old build";
const std::string kNewBuild = testsupport::TinyExecutable() + "new build";

constexpr Refusal kRefusals[] = {Refusal::Once, Refusal::ForThreeSeconds, Refusal::Always};

// A runnable build that behaves as told (WatchedChild.cpp), built beside this test.
std::string childBuild(const std::string& behaviour) {
    wchar_t self[MAX_PATH * 4];
    const DWORD length = ::GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
    const fs::path child =
        fs::path(std::wstring(self, length)).parent_path() / "velkora-watched-child.exe";
    return ReadFile(child) + "\nbehaviour:" + behaviour;
}

// Every run of a WatchedChild build in `folder`, as "behaviour pid" lines.
std::vector<std::string> runsIn(const fs::path& folder) {
    std::vector<std::string> runs;
    std::istringstream in(fs::exists(folder / "runs.txt") ? ReadFile(folder / "runs.txt") : "");
    for (std::string line; std::getline(in, line);) {
        runs.push_back(line.substr(0, line.find(' ')));
    }
    return runs;
}

// A started program writes its run a moment later; waits for it, up to a
// bound only a hang reaches.
std::vector<std::string> awaitRuns(const fs::path& folder, std::size_t count) {
    for (int i = 0; i < 600 && runsIn(folder).size() < count; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return runsIn(folder);
}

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
        std::vector<SignedFile> signedFiles;
        for (const auto& [name, body] : files) {
            const std::string stored = at("server-" + name);
            WriteFile(PathFromUTF8(stored), body);
            list += GetFileMD5(stored) + "|" + std::to_string(body.size()) + "|" + name + "\r\n";
            signedFiles.push_back(
                {name, static_cast<std::int64_t>(body.size()), GetFileSHA256(stored)});
            fs::remove(PathFromUTF8(stored));
            mServer[kBase + version + "/" + name] = body;
        }
        mServer[kBase + version + "/update.txt"] = list;
        mServer[kBase + version + "/update.sig"] =
            fakesign::SignatureFile(version, ++mLastRelease, signedFiles);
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
        services.FileSHA256 = GetFileSHA256;
        services.Verify = fakesign::Verify;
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

    // The program's folder after any one failure: a whole executable, the
    // build that the case leaves installed.
    void expectAWholeProgram(const std::string& build) const {
        EXPECT_TRUE(IsWholeExecutable(installed()));
        EXPECT_TRUE(ReadFile(PathFromUTF8(installed())) == build)
            << (build == kOldBuild   ? "the old build"
                : build == kNewBuild ? "the new build"
                                     : "the row's build")
            << " expected";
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
    std::uint64_t mLastRelease = 0;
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
                expectAWholeProgram(kOldBuild);
            }
        }
        // The next start: leftovers go, and the copy is made.
        RemoveLeftoverDownloads(root());
        EXPECT_THAT(leftovers(), testing::IsEmpty());
        if (!fs::exists(PathFromUTF8(installed()))) {
            ASSERT_FALSE(InstallCopy(installed(), program));
        }
        expectAWholeProgram(kOldBuild);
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
        expectAWholeProgram(kOldBuild);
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
                expectAWholeProgram(refusal == Refusal::Always ? kOldBuild : kNewBuild);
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
            expectAWholeProgram(refusal == Refusal::Always ? kNewBuild : kOldBuild);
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
            // The roll-over is tried once and never waited for: a refusal
            // costs nothing but a later try, a quarter of the limit on.
            RefusedFiles refused(L"Velkora.log", refusal);
            auto log = CreateLog(settings);
            for (int i = 0; i < 60; ++i) {
                log->Write(FormatPrintf("line %03d", i));
                log->Flush();
                if (i == 29) {
                    refused.Advance(std::chrono::seconds(3));
                }
            }
            log->Close();
            EXPECT_EQ(refused.Slept(), std::chrono::milliseconds(0)) << "nothing waited";
        }
        const std::string current = ReadFile(PathFromUTF8(at("Velkora.log")));
        const std::string older = ReadFile(PathFromUTF8(at("Velkora.log.1")));
        EXPECT_THAT(current, testing::HasSubstr("line 059"));
        if (refusal == Refusal::Always) {
            EXPECT_EQ(older, "the older file\n") << "a refused roll-over loses nothing";
            EXPECT_THAT(current, testing::HasSubstr("line 000"));
        } else {
            EXPECT_THAT(older, testing::Not(testing::HasSubstr("the older file")))
                << "rolled over once the refusal passed";
            EXPECT_THAT(older, testing::HasSubstr("] line 0"));
        }
        expectAWholeProgram(kOldBuild);
    }
}

// A scanner that opens the log sharing nothing, for longer than a write:
// the lines wait for it, in their order, and none is lost.
TEST_F(UpdateFailureTest, ALogHeldBySharingNothingLosesNoLine) {
    freshFolder();
    WriteFile(PathFromUTF8(at("Velkora.log")), "");
    const HANDLE held = ::CreateFileW(PathFromUTF8(at("Velkora.log")).c_str(), GENERIC_READ, 0,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    LogSettings settings;
    settings.Path = at("Velkora.log");
    auto log = CreateLog(settings);
    for (int i = 0; i < 5; ++i) {
        log->Write(FormatPrintf("line %d", i));
    }
    // The scanner's moment: longer than the writer takes for five lines.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ::CloseHandle(held);
    log->Close();
    const std::string written = ReadFile(PathFromUTF8(at("Velkora.log")));
    for (int i = 0; i < 5; ++i) {
        EXPECT_THAT(written, testing::HasSubstr(FormatPrintf("] line %d\n", i)));
    }
}

// Starting a program that a scanner is checking: the first run's relaunch
// waits the refusal out as the file operations do; refused for good, the
// error keeps the system's code. Access denied on a read-only file is final
// and not waited for.
TEST_F(UpdateFailureTest, StartingTheProgramWaitsOutAScanner) {
    for (const Refusal refusal : kRefusals) {
        SCOPED_TRACE(testsupport::RefusalName(refusal));
        fs::remove_all(mRoot);
        fs::create_directories(mRoot);
        WriteFile(PathFromUTF8(installed()), childBuild("exit"));
        tessel::Error err;
        std::chrono::milliseconds slept{};
        {
            RefusedFiles refused(L"Velkora.exe", refusal, ERROR_SHARING_VIOLATION,
                                 testsupport::Refuses::ProcessStarts);
            err = StartProcess(installed(), QuoteCommandLineItem(installed()), root());
            slept = refused.Slept();
        }
        if (refusal == Refusal::Always) {
            ASSERT_TRUE(err);
            EXPECT_EQ(err.Code().value(), ERROR_SHARING_VIOLATION) << err.Message();
            EXPECT_EQ(slept, std::chrono::seconds(10));
            EXPECT_THAT(runsIn(mRoot), testing::IsEmpty());
        } else {
            EXPECT_FALSE(err) << err.Message();
            EXPECT_THAT(awaitRuns(mRoot, 1), testing::ElementsAre("exit"));
        }
    }
    fs::remove_all(mRoot);
    fs::create_directories(mRoot);
    WriteFile(PathFromUTF8(installed()), childBuild("exit"));
    fs::permissions(PathFromUTF8(installed()), fs::perms::owner_write, fs::perm_options::remove);
    RefusedFiles refused(L"Velkora.exe", Refusal::Always, ERROR_ACCESS_DENIED,
                         testsupport::Refuses::ProcessStarts);
    const tessel::Error err = StartProcess(installed(), QuoteCommandLineItem(installed()), root());
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Code().value(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(refused.Slept(), std::chrono::milliseconds(0)) << "a read-only file: final";
    fs::permissions(PathFromUTF8(installed()), fs::perms::owner_write, fs::perm_options::add);
}

// The restart after an update, judged by what the new build does, never by
// how long it takes within generous limits. A build that comes up, fails or
// ends gets limits only a hang reaches, so that a loaded machine, where
// starting a process under Wine can take seconds, gives the same verdict; a
// build that hangs gets short ones, so that the table runs in seconds (its
// verdict is the same at any speed). A start is refused on the fake clock of
// RefusedFiles. Whatever fails is rolled back and held back at once: the
// next update run installs nothing, so a bad build is never started a third
// time.
TEST_F(UpdateFailureTest, RestartWatch) {
    using namespace std::chrono_literals;
    const tessel::StartWatchLimits generous{60s, 60s};
    const tessel::StartWatchLimits brief{4s, 4s};
    using tessel::StartOutcome;
    struct {
        const char* Row;
        std::string Behaviour;
        Refusal StartRefused;
        StartOutcome Outcome; // what the watch must have seen
        bool Kept;
    } rows[] = {
        {"shows its window after 2 s", "window:2000", Refusal::None, StartOutcome::WindowShown,
         true},
        {"its start is refused for 3 s", "window:0", Refusal::ForThreeSeconds,
         StartOutcome::WindowShown, true},
        {"its start is refused for good", "window:0", Refusal::Always, StartOutcome::Ended, false},
        {"fails before its window", "fails", Refusal::None, StartOutcome::Failed, false},
        {"ends at once", "exit-new", Refusal::None, StartOutcome::Ended, false},
        {"hangs after its first sign of life", "hangs", Refusal::None, StartOutcome::TimedOut,
         false},
        {"never shows a sign of life", "lifeless", Refusal::None, StartOutcome::NoSignOfLife,
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Row);
        fs::remove_all(mRoot);
        fs::create_directories(mRoot);
        const std::string oldBuild = childBuild("exit");
        const std::string newBuild = childBuild(row.Behaviour);
        WriteFile(PathFromUTF8(installed()), oldBuild);
        publish("6.0", {{"Velkora.exe", newBuild}});
        ASSERT_EQ(runUpdate(), UpdateOutcome::NeedRestart);
        RestartPlan plan;
        plan.RootDirectory = root();
        plan.Name = "Velkora";
        plan.Installed = installed();
        const auto began = std::chrono::steady_clock::now();
        std::optional<StartOutcome> outcome;
        {
            RefusedFiles refused(L"Velkora.exe", row.StartRefused, ERROR_SHARING_VIOLATION,
                                 testsupport::Refuses::ProcessStarts);
            const bool hangs = row.Behaviour == "hangs" || row.Behaviour == "lifeless";
            outcome = RestartAfterUpdate(plan, hangs ? brief : generous);
        }
        const auto took = std::chrono::steady_clock::now() - began;
        EXPECT_LT(took, 150s) << "the watch ends within its limits";
        // Judged by what the build did: a watch that waited out its limits
        // instead would call a failure or an end a hang.
        ASSERT_TRUE(outcome.has_value()) << "no watch could be had";
        EXPECT_EQ(static_cast<int>(*outcome), static_cast<int>(row.Outcome))
            << "0 window shown, 1 failed, 2 ended, 3 no sign of life, 4 timed out; the builds "
            << "that ran: " << testing::PrintToString(runsIn(mRoot));
        EXPECT_FALSE(fs::exists(PathFromUTF8(at("Velkora.watched"))))
            << "the watch removes its record once it has its answer";
        EXPECT_EQ(ReadFile(PathFromUTF8(installed())), row.Kept ? newBuild : oldBuild);
        EXPECT_EQ(ReadUpdateMarker(at("Velkora.rejected")).has_value(), !row.Kept);
        if (!row.Kept && row.StartRefused != Refusal::Always) {
            // The previous program runs again, unwatched: it ends at once here.
            const auto runs = awaitRuns(mRoot, 2);
            ASSERT_EQ(runs.size(), 2u);
            EXPECT_EQ(runs.back(), "exit");
        }
        // The next start: a rejected release is not installed again.
        EXPECT_EQ(runUpdate(), UpdateOutcome::Done);
        EXPECT_EQ(ReadFile(PathFromUTF8(installed())), row.Kept ? newBuild : oldBuild);
        expectAWholeProgram(row.Kept ? newBuild : oldBuild);
    }
}

// A started process standing in for the copy that watches a restart.
struct Watcher {
    HANDLE Process = nullptr;
    tessel::ProcessIdentity Identity;
};

Watcher startWatcher(const fs::path& folder, const std::string& behaviour) {
    fs::create_directories(folder);
    const fs::path program = folder / "watcher.exe";
    WriteFile(program, childBuild(behaviour));
    std::wstring line = L"\"" + program.wstring() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                          folder.c_str(), &startup, &info)) {
        return {};
    }
    ::CloseHandle(info.hThread);
    FILETIME created{}, exited{}, kernel{}, user{};
    ::GetProcessTimes(info.hProcess, &created, &exited, &kernel, &user);
    return {
        info.hProcess,
        {info.dwProcessId, (std::uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime}};
}

// The watching copy ended during the watch (sign-out, shutdown, Task
// Manager): the release's own start judges it, and a failure before its
// window is rolled back as the watch would: the release rejected, the
// previous program started, and put back in place by its start.
TEST_F(UpdateFailureTest, AReleaseWhoseWatcherEndedIsJudgedByItsOwnStart) {
    enum class WatcherIs { Ended, IdNowAnotherProcess, EndsBeforeTheFailure, Running };
    struct {
        const char* Row;
        WatcherIs Watcher;
        bool WatchedByName; // started by the watch, whose events went with it
        bool RecordForThisBuild;
        bool Fails; // else its window comes up
        bool Judges;
        bool RolledBack;
    } rows[] = {
        {"watcher ended, it fails", WatcherIs::Ended, false, true, true, true, true},
        {"watcher's id now another process's, it fails", WatcherIs::IdNowAnotherProcess, false,
         true, true, true, true},
        {"watcher ends while it starts, it fails", WatcherIs::EndsBeforeTheFailure, true, true,
         true, false, true},
        {"watcher ended, its window comes up", WatcherIs::Ended, false, true, false, true, false},
        {"watcher still runs, it fails", WatcherIs::Running, false, true, true, false, false},
        {"a record for another build", WatcherIs::Ended, false, false, true, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Row);
        fs::remove_all(mRoot);
        fs::create_directories(mRoot);
        const std::string oldBuild = childBuild("exit");
        const std::string newBuild = childBuild("fails");
        WriteFile(PathFromUTF8(installed()), oldBuild);
        publish("8.0", {{"Velkora.exe", newBuild}});
        ASSERT_EQ(runUpdate(), UpdateOutcome::NeedRestart);

        const fs::path watcherFolder = mScratch / "watcher";
        fs::remove_all(watcherFolder);
        Watcher watcher = startWatcher(
            watcherFolder, row.Watcher == WatcherIs::Ended ? "exit-watcher" : "lifeless");
        ASSERT_NE(watcher.Process, nullptr);
        if (row.Watcher == WatcherIs::Ended) {
            ASSERT_EQ(::WaitForSingleObject(watcher.Process, 60000), WAIT_OBJECT_0);
        }
        tessel::ProcessIdentity named = watcher.Identity;
        if (row.Watcher == WatcherIs::IdNowAnotherProcess) {
            named.StartTime -= 1; // the id is the same, the process is another
        }
        const std::string record = at("Velkora.watched");
        ASSERT_TRUE(WriteWatchMarker(
            record, {named.Id, named.StartTime,
                     row.RecordForThisBuild ? GetFileMD5(installed()) : std::string(32, '0')}));

        RestartPlan plan;
        plan.RootDirectory = root();
        plan.Name = "Velkora";
        plan.Installed = installed();
        SetStartWatchName(row.WatchedByName ? "Velkora.StartWatch.ended-with-its-watcher" : "");
        EXPECT_EQ(TakeOverAbandonedWatch(plan, installed(), GetFileMD5),
                  row.Judges ? WatchTakeOver::Judging : WatchTakeOver::None);
        if (row.Judges) {
            const auto taken = ReadWatchMarker(record);
            ASSERT_TRUE(taken.has_value());
            const tessel::ProcessIdentity judge{taken->WatcherId, taken->WatcherStartTime};
            EXPECT_TRUE(judge == tessel::CurrentProcessIdentity()) << "the record names its judge";
            EXPECT_TRUE(taken->JudgedBySelf) << "and says the judge is the release itself";
        }
        if (row.Watcher == WatcherIs::EndsBeforeTheFailure) {
            ::TerminateProcess(watcher.Process, 1);
            ASSERT_EQ(::WaitForSingleObject(watcher.Process, 60000), WAIT_OBJECT_0);
        }
        if (row.Fails) {
            EXPECT_EQ(ReportFailureToWatch("the release cannot start"), row.RolledBack);
        } else {
            SignalStartedToWatch();
        }
        ::TerminateProcess(watcher.Process, 1);
        ::WaitForSingleObject(watcher.Process, 60000);
        ::CloseHandle(watcher.Process);
        SetStartWatchName("");

        EXPECT_EQ(ReadUpdateMarker(at("Velkora.rejected")).has_value(), row.RolledBack);
        EXPECT_EQ(fs::exists(PathFromUTF8(record)), row.Watcher == WatcherIs::Running)
            << "only a running watch keeps its record";
        if (row.RolledBack) {
            EXPECT_THAT(awaitRuns(mRoot, 1), testing::ElementsAre("exit"))
                << "the previous program runs again";
            // Its start puts it back in place, and the release stays out.
            EXPECT_TRUE(RepairRejectedExecutable(root(), "Velkora", GetFileMD5));
            EXPECT_EQ(runUpdate(), UpdateOutcome::Done);
            expectAWholeProgram(oldBuild);
        } else {
            EXPECT_THAT(runsIn(mRoot), testing::IsEmpty()) << "nothing else was started";
            expectAWholeProgram(newBuild);
        }
    }
}

// A copy that judged its own release and then ended before its window (a
// crash, or the player ended a hang) left the record naming itself: the
// next start rolls the release back instead of running it again, which
// would end the same way at every start.
TEST_F(UpdateFailureTest, AReleaseThatEndedWhileJudgingItselfIsRolledBackAtTheNextStart) {
    const std::string oldBuild = childBuild("exit");
    const std::string newBuild = childBuild("fails");
    WriteFile(PathFromUTF8(installed()), oldBuild);
    publish("8.0", {{"Velkora.exe", newBuild}});
    ASSERT_EQ(runUpdate(), UpdateOutcome::NeedRestart);
    Watcher judge = startWatcher(mScratch / "judge", "exit-watcher");
    ASSERT_NE(judge.Process, nullptr);
    ASSERT_EQ(::WaitForSingleObject(judge.Process, 60000), WAIT_OBJECT_0);
    ::CloseHandle(judge.Process);
    const std::string record = at("Velkora.watched");
    ASSERT_TRUE(WriteWatchMarker(
        record, {judge.Identity.Id, judge.Identity.StartTime, GetFileMD5(installed()), true}));

    RestartPlan plan;
    plan.RootDirectory = root();
    plan.Name = "Velkora";
    plan.Installed = installed();
    EXPECT_EQ(TakeOverAbandonedWatch(plan, installed(), GetFileMD5), WatchTakeOver::RolledBack);
    EXPECT_TRUE(ReadUpdateMarker(at("Velkora.rejected")).has_value());
    EXPECT_FALSE(fs::exists(PathFromUTF8(record)));
    EXPECT_THAT(awaitRuns(mRoot, 1), testing::ElementsAre("exit"))
        << "the previous program runs again";
    EXPECT_TRUE(RepairRejectedExecutable(root(), "Velkora", GetFileMD5));
    EXPECT_EQ(runUpdate(), UpdateOutcome::Done);
    expectAWholeProgram(oldBuild);
}

// A failure is said to be told to the watch only when its events took the
// signal; with them gone (and no release of this copy's to judge), the
// failure is the player's to see.
TEST_F(UpdateFailureTest, AFailureCountsAsToldOnlyWhenTheWatchHeardIt) {
    RestartPlan plan;
    plan.RootDirectory = root();
    plan.Name = "Velkora";
    plan.Installed = installed();
    EXPECT_EQ(TakeOverAbandonedWatch(plan, installed(), GetFileMD5), WatchTakeOver::None);
    auto watch = tessel::StartWatch::Create();
    ASSERT_NE(watch, nullptr);
    SetStartWatchName(watch->Name());
    EXPECT_TRUE(ReportFailureToWatch("told"));
    EXPECT_EQ(watch->Watch({0s, 0s}), tessel::StartOutcome::Failed);
    SetStartWatchName(watch->Name() + ".gone");
    EXPECT_FALSE(ReportFailureToWatch("not told"));
    SetStartWatchName("");
}

// The program runs from where the player started it (its install was
// refused for good): the update puts the new build into the install folder
// and leaves the player's file, and the folder it lies in, alone. A new build
// that fails is removed where there was no previous one, and the player's
// copy runs again.
TEST_F(UpdateFailureTest, ACopyRunningElsewhereUpdatesOnlyTheInstalledCopy) {
    using namespace std::chrono_literals;
    for (const bool installedBefore : {true, false}) {
        SCOPED_TRACE(installedBefore ? "an older copy installed" : "nothing installed");
        fs::remove_all(mRoot);
        fs::create_directories(mRoot);
        const fs::path desktop = mScratch / "Desktop";
        fs::remove_all(desktop);
        fs::create_directories(desktop);
        const std::string playersCopy = childBuild("exit");
        WriteFile(desktop / "Velkora.exe", playersCopy);
        if (installedBefore) {
            WriteFile(PathFromUTF8(installed()), childBuild("exit"));
        }
        const std::string newBuild = childBuild("fails");
        publish("7.0", {{"Velkora.exe", newBuild}});
        ASSERT_EQ(runUpdate(), UpdateOutcome::NeedRestart);
        EXPECT_EQ(ReadFile(desktop / "Velkora.exe"), playersCopy);
        EXPECT_FALSE(fs::exists(desktop / "Velkora.old"));
        EXPECT_EQ(ReadFile(PathFromUTF8(installed())), newBuild);
        EXPECT_EQ(fs::exists(PathFromUTF8(at("Velkora.old"))), installedBefore);

        RestartPlan plan;
        plan.RootDirectory = root();
        plan.Name = "Velkora";
        plan.Installed = installed();
        plan.Fallback = PathToUTF8(desktop / "Velkora.exe");
        // It fails at once; the limits are only for a hang.
        RestartAfterUpdate(plan, {60s, 60s});
        EXPECT_TRUE(ReadUpdateMarker(at("Velkora.rejected")).has_value());
        EXPECT_EQ(ReadFile(desktop / "Velkora.exe"), playersCopy);
        if (installedBefore) {
            expectAWholeProgram(childBuild("exit"));
            EXPECT_THAT(awaitRuns(mRoot, 2), testing::ElementsAre("fails", "exit"));
        } else {
            EXPECT_FALSE(fs::exists(PathFromUTF8(installed()))) << "the rejected build is gone";
            EXPECT_THAT(awaitRuns(desktop, 1), testing::ElementsAre("exit"))
                << "the player's copy runs again";
        }
        EXPECT_EQ(runUpdate(), UpdateOutcome::Done) << "the rejected release stays out";
    }
}

} // namespace
} // namespace velkora
