#include "app/desktop/UpdateRestart.h"

#include <atomic>
#include <mutex>

#include "api/win/kernel32.h"
#include "app/common/FileOps.h"
#include "app/common/InstallPaths.h"
#include "app/common/Log.h"
#include "app/common/Utility.h"
#include "app/desktop/Process.h"
#include "app/update/InstallFolder.h"
#include "app/update/UpdateDownload.h"
#include "app/update/UpdateMarker.h"

namespace velkora {

namespace {

std::string gStartWatchName;
// Set once the watch has its answer from this copy: later signals are moot.
std::atomic<bool> gWatchAnswered{false};

// The release this copy runs while a ".watched" record names it (set at
// start by TakeOverAbandonedWatch); a failure may come from any thread.
struct WatchedRelease {
    RestartPlan Plan;
    std::string Record;
    bool Judging = false; // this copy is the record's watcher
};
std::mutex gReleaseGuard;
std::optional<WatchedRelease> gRelease;
std::function<void()> gBeforeRollbackStart;

std::string watchRecord(const RestartPlan& plan) {
    return JoinPath(plan.RootDirectory, plan.Name + kWatchedSuffix);
}

void setMark(const std::string& value) {
    tessel::SetEnvironmentVariable(tessel::Text(kRelaunchedMark).c_str(),
                                   tessel::Text(value).c_str());
}

void clearMark() {
    tessel::SetEnvironmentVariable(tessel::Text(kRelaunchedMark).c_str(), nullptr);
}

// Whether the watch got the signal: false without a watch, after an answer,
// and when the watcher's events are gone with it.
bool answerWatch(tessel::StartSignal signal) {
    if (gStartWatchName.empty() || gWatchAnswered.exchange(true)) {
        return false;
    }
    return tessel::SignalStartWatch(gStartWatchName, signal);
}

bool watcherRuns(const WatchMarker& record) {
    return tessel::IsProcessRunning({record.WatcherId, record.WatcherStartTime});
}

// This copy is the watched release, and no watcher is left to judge it.
std::optional<WatchedRelease> releaseToJudge() {
    std::lock_guard lock(gReleaseGuard);
    if (!gRelease) {
        return std::nullopt;
    }
    if (!gRelease->Judging) {
        const auto record = ReadWatchMarker(gRelease->Record);
        if (!record || watcherRuns(*record)) {
            return std::nullopt;
        }
    }
    std::optional<WatchedRelease> release = std::move(gRelease);
    gRelease.reset();
    return release;
}

// The watch's part after a failure, from inside the failed release. Its own
// file cannot be replaced while it runs: the release is remembered as
// rejected and the previous program started from where the update set it
// aside, whose start puts it back in place (RepairRejectedExecutable).
bool rollBackFromWithin(const WatchedRelease& release) {
    const RestartPlan& plan = release.Plan;
    RejectRelease(plan.RootDirectory, plan.Name);
    (void)RemoveFile(release.Record);
    const std::string old = SetAsideExecutable(plan.Installed, plan.Name);
    if (!IsFileExist(old)) {
        WriteLog("rollback: the release is rejected; there is no previous program to start");
        return false;
    }
    if (gBeforeRollbackStart) {
        gBeforeRollbackStart();
    }
    setMark("1");
    const tessel::Error err =
        StartProcess(old, RestartCommandLine(old, plan.Arguments), plan.RootDirectory);
    clearMark();
    if (err) {
        WriteLog("rollback: the release is rejected; the previous program cannot be started: %s",
                 err.Message().c_str());
        return false;
    }
    WriteLog("rollback: the release is rejected; the previous program is started from %s, and "
             "puts itself back in place",
             old.c_str());
    return true;
}

} // namespace

const std::string& StartWatchName() {
    return gStartWatchName;
}

void SetStartWatchName(std::string name) {
    gStartWatchName = std::move(name);
    gWatchAnswered = false;
}

void SetBeforeRollbackStart(std::function<void()> release) {
    gBeforeRollbackStart = std::move(release);
}

WatchTakeOver
TakeOverAbandonedWatch(const RestartPlan& plan, const std::string& programFile,
                       const std::function<std::string(const std::string&)>& fileMD5) {
    std::lock_guard lock(gReleaseGuard);
    gRelease.reset();
    const std::string path = watchRecord(plan);
    const auto record = ReadWatchMarker(path);
    if (!record) {
        return WatchTakeOver::None;
    }
    if (record->ExecutableMD5 != fileMD5(plan.Installed)) {
        // The watch ended in a rollback, or a repair put another program in place.
        if (!watcherRuns(*record)) {
            (void)RemoveFile(path);
        }
        return WatchTakeOver::None;
    }
    if (programFile != plan.Installed) {
        return WatchTakeOver::None; // the installed copy, once started, is the one judged
    }
    gRelease = WatchedRelease{plan, path, false};
    if (watcherRuns(*record)) {
        return WatchTakeOver::None;
    }
    if (record->JudgedBySelf) {
        // Started again, it would end the same way at every start, and the
        // player would never see a window again.
        WriteLog("restart watch: a copy of this release that judged itself (process %u) ended "
                 "before its window; putting the previous program back",
                 record->WatcherId);
        const WatchedRelease release = *gRelease;
        gRelease.reset();
        return rollBackFromWithin(release) ? WatchTakeOver::RolledBack : WatchTakeOver::None;
    }
    const tessel::ProcessIdentity self = tessel::CurrentProcessIdentity();
    WatchMarker judge = *record;
    judge.WatcherId = self.Id;
    judge.WatcherStartTime = self.StartTime;
    judge.JudgedBySelf = true;
    if (!WriteWatchMarker(path, judge)) {
        WriteLog("restart watch: the watching copy (process %u) is gone, and this copy cannot "
                 "take its place",
                 record->WatcherId);
        gRelease.reset();
        return WatchTakeOver::None;
    }
    gRelease->Judging = true;
    WriteLog("restart watch: the watching copy (process %u) is gone; this copy judges its "
             "release itself",
             record->WatcherId);
    return WatchTakeOver::Judging;
}

void SignalAliveToWatch() {
    if (!gStartWatchName.empty() && !gWatchAnswered.load()) {
        tessel::SignalStartWatch(gStartWatchName, tessel::StartSignal::Alive);
    }
}

void SignalStartedToWatch() {
    const bool told = answerWatch(tessel::StartSignal::WindowShown);
    std::lock_guard lock(gReleaseGuard);
    if (!gRelease) {
        return;
    }
    // A watch that got the signal removes the record itself.
    if (gRelease->Judging || !told) {
        (void)RemoveFile(gRelease->Record);
        WriteLog("restart watch: the new program has started (no watching copy was left; this "
                 "copy judged itself)");
        if (PromotePendingRelease(gRelease->Plan.RootDirectory, gRelease->Plan.Name)) {
            WriteLog("restart watch: its release is now the installed one");
        }
    }
    gRelease.reset();
}

bool ReportFailureToWatch(const std::string& text) {
    if (!gStartWatchName.empty() && !gWatchAnswered.load()) {
        // In the file first: the watch ends this copy as soon as it knows.
        WriteLog("start: failed before the window, telling the restart watch: " + text);
        FlushProcessLog();
        if (answerWatch(tessel::StartSignal::Failed)) {
            return true;
        }
        WriteLog("start: the restart watch could not be told: the watching copy is gone");
    } else if (gWatchAnswered.load()) {
        return false; // it has started: the failure is the player's to see
    }
    const auto release = releaseToJudge();
    if (!release) {
        return false;
    }
    WriteLog("start: failed before the window, with no watching copy left: " + text);
    FlushProcessLog();
    return rollBackFromWithin(*release);
}

namespace {

const char* outcomeText(tessel::StartOutcome outcome) {
    switch (outcome) {
    case tessel::StartOutcome::WindowShown:
        return "it has started";
    case tessel::StartOutcome::Failed:
        return "it failed before its window";
    case tessel::StartOutcome::Ended:
        return "it ended before it started";
    case tessel::StartOutcome::NoSignOfLife:
        return "it showed no sign of life in time";
    case tessel::StartOutcome::TimedOut:
        break;
    }
    return "it ran but showed no window in time";
}

double secondsSince(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Which program runs after a rollback. Never the rejected build unwatched.
std::string afterRollback(const RestartPlan& plan) {
    const std::string old = SetAsideExecutable(plan.Installed, plan.Name);
    if (!IsFileExist(old) && !plan.Fallback.empty() && plan.Fallback != plan.Installed) {
        // This copy ran from elsewhere; its own file is the previous program.
        if (const tessel::Error err = RemoveRejectedExecutable(plan.RootDirectory, plan.Name)) {
            WriteLog("rollback: the rejected program stays: %s", err.Message().c_str());
        } else {
            WriteLog("rollback: the install folder had no previous program; the rejected one "
                     "is removed");
        }
        return plan.Fallback;
    }
    if (const tessel::Error err = RollBackExecutable(plan.RootDirectory, plan.Name)) {
        WriteLog("rollback: failed: %s", err.Message().c_str());
        if (IsFileExist(old)) {
            // The previous program runs from where it was set aside, and the
            // next start repairs the folder (RepairRejectedExecutable).
            return old;
        }
        return plan.Fallback;
    }
    WriteLog("rollback: the previous program is back in place");
    return plan.Installed;
}

} // namespace

std::optional<tessel::StartOutcome> RestartAfterUpdate(const RestartPlan& plan) {
    return RestartAfterUpdate(plan, kStartWatchLimits);
}

std::optional<tessel::StartOutcome> RestartAfterUpdate(const RestartPlan& plan,
                                                       const tessel::StartWatchLimits& limits) {
    auto watch = tessel::StartWatch::Create();
    std::string toStart = plan.Installed;
    std::optional<tessel::StartOutcome> result;
    if (watch) {
        const auto began = std::chrono::steady_clock::now();
        // Should this process end during the watch, the release's own next
        // start finds the record with its watcher gone, and judges itself.
        const std::string record = watchRecord(plan);
        const tessel::ProcessIdentity self = tessel::CurrentProcessIdentity();
        if (!WriteWatchMarker(record, {self.Id, self.StartTime, GetFileMD5(plan.Installed)})) {
            WriteLog("restart watch: the record of the watch cannot be written");
        }
        setMark(kStartWatchPrefix + watch->Name());
        const tessel::Error started = watch->Start(
            plan.Installed, RestartCommandLine(plan.Installed, plan.Arguments), plan.RootDirectory);
        clearMark();
        tessel::StartOutcome outcome = tessel::StartOutcome::Ended;
        if (started) {
            WriteLog("restart watch: the new program cannot be started: %s",
                     started.Message().c_str());
        } else {
            WriteLog("restart watch: the new program was started after %.1f s",
                     secondsSince(began));
            outcome = watch->Watch(limits);
        }
        const auto life = watch->SignOfLifeAfter();
        const std::string lifeText = life.count() < 0
                                         ? std::string("no sign of life")
                                         : FormatPrintf("its first sign of life after %.1f s",
                                                        static_cast<double>(life.count()) / 1000.0);
        result = outcome;
        if (outcome == tessel::StartOutcome::WindowShown) {
            WriteLog("restart watch: the new program has started (%s, its window after %.1f s)",
                     lifeText.c_str(), secondsSince(began));
            (void)RemoveFile(record);
            // Only now is the release in: nothing older is taken from here on.
            if (PromotePendingRelease(plan.RootDirectory, plan.Name)) {
                WriteLog("restart watch: its release is now the installed one");
            }
            return result;
        }
        WriteLog("restart watch: %s (%s, %.1f s); putting the previous program back",
                 outcomeText(outcome), lifeText.c_str(), secondsSince(began));
        watch->EndProcess();
        toStart = afterRollback(plan);
        (void)RemoveFile(record);
    } else {
        WriteLog("restart watch: none to be had; the new program starts unwatched");
    }
    if (toStart.empty()) {
        WriteLog("restart: there is no program left to start");
        return result;
    }
    // The plain mark keeps it from relaunching itself; the records in the
    // install folder keep it from installing the rejected release again.
    setMark("1");
    if (const tessel::Error err = StartProcess(toStart, RestartCommandLine(toStart, plan.Arguments),
                                               plan.RootDirectory)) {
        WriteLog("restart: %s", err.Message().c_str());
    }
    clearMark();
    return result;
}

std::string RestartCommandLine(const std::string& program,
                               const std::vector<std::string>& arguments) {
    std::string line = QuoteCommandLineItem(program);
    for (const std::string& argument : arguments) {
        line += ' ';
        line += QuoteCommandLineArgument(argument);
    }
    return line;
}

} // namespace velkora
