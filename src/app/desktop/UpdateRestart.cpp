#include "app/desktop/UpdateRestart.h"

#include <atomic>

#include "api/win/kernel32.h"
#include "app/common/InstallPaths.h"
#include "app/common/Log.h"
#include "app/common/Utility.h"
#include "app/desktop/Process.h"
#include "app/update/InstallFolder.h"
#include "app/update/UpdateMarker.h"

namespace velkora {

namespace {

std::string gStartWatchName;
// Set once the watch has its answer from this copy: later signals are moot.
std::atomic<bool> gWatchAnswered{false};

void setMark(const std::string& value) {
    tessel::SetEnvironmentVariable(tessel::Text(kRelaunchedMark).c_str(),
                                   tessel::Text(value).c_str());
}

void clearMark() {
    tessel::SetEnvironmentVariable(tessel::Text(kRelaunchedMark).c_str(), nullptr);
}

bool answerWatch(tessel::StartSignal signal) {
    if (gStartWatchName.empty() || gWatchAnswered.exchange(true)) {
        return false;
    }
    tessel::SignalStartWatch(gStartWatchName, signal);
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

void SignalAliveToWatch() {
    if (!gStartWatchName.empty() && !gWatchAnswered.load()) {
        tessel::SignalStartWatch(gStartWatchName, tessel::StartSignal::Alive);
    }
}

void SignalStartedToWatch() {
    answerWatch(tessel::StartSignal::WindowShown);
}

bool ReportFailureToWatch(const std::string& text) {
    if (gStartWatchName.empty() || gWatchAnswered.load()) {
        return false;
    }
    // In the file first: the watch ends this copy as soon as it knows.
    WriteLog("start: failed before the window, the restart watch is told: " + text);
    FlushProcessLog();
    answerWatch(tessel::StartSignal::Failed);
    return true;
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

void RestartAfterUpdate(const RestartPlan& plan) {
    RestartAfterUpdate(plan, kStartWatchLimits);
}

void RestartAfterUpdate(const RestartPlan& plan, const tessel::StartWatchLimits& limits) {
    auto watch = tessel::StartWatch::Create();
    std::string toStart = plan.Installed;
    if (watch) {
        const auto began = std::chrono::steady_clock::now();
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
        if (outcome == tessel::StartOutcome::WindowShown) {
            WriteLog("restart watch: the new program has started (%s, its window after %.1f s)",
                     lifeText.c_str(), secondsSince(began));
            // Only now is the release in: nothing older is taken from here on.
            if (PromotePendingRelease(plan.RootDirectory, plan.Name)) {
                WriteLog("restart watch: its release is now the installed one");
            }
            return;
        }
        WriteLog("restart watch: %s (%s, %.1f s); putting the previous program back",
                 outcomeText(outcome), lifeText.c_str(), secondsSince(began));
        watch->EndProcess();
        toStart = afterRollback(plan);
    } else {
        WriteLog("restart watch: none to be had; the new program starts unwatched");
    }
    if (toStart.empty()) {
        WriteLog("restart: there is no program left to start");
        return;
    }
    // The plain mark keeps it from relaunching itself; the records in the
    // install folder keep it from installing the rejected release again.
    setMark("1");
    if (const tessel::Error err = StartProcess(toStart, RestartCommandLine(toStart, plan.Arguments),
                                               plan.RootDirectory)) {
        WriteLog("restart: %s", err.Message().c_str());
    }
    clearMark();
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
