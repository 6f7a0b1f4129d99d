#include "app/desktop/UpdateRestart.h"

#include "api/win/StartWatch.h"
#include "api/win/kernel32.h"
#include "app/common/InstallPaths.h"
#include "app/common/Log.h"
#include "app/desktop/Process.h"
#include "app/desktop/StartWithWindows.h"
#include "app/update/InstallFolder.h"

namespace velkora {

namespace {

std::string gStartWatchName;

void setMark(const std::string& value) {
    tessel::SetEnvironmentVariable(tessel::Text(kRelaunchedMark).c_str(),
                                   tessel::Text(value).c_str());
}

void clearMark() {
    tessel::SetEnvironmentVariable(tessel::Text(kRelaunchedMark).c_str(), nullptr);
}

} // namespace

const std::string& StartWatchName() {
    return gStartWatchName;
}

void SetStartWatchName(std::string name) {
    gStartWatchName = std::move(name);
}

void SignalStartedToWatch() {
    if (!gStartWatchName.empty()) {
        tessel::SignalStartWatch(gStartWatchName);
    }
}

namespace {

const char* outcomeText(tessel::StartOutcome outcome) {
    switch (outcome) {
    case tessel::StartOutcome::WindowShown:
        return "it has started";
    case tessel::StartOutcome::Ended:
        return "it ended before it started";
    case tessel::StartOutcome::TimedOut:
        break;
    }
    return "it did not start in time";
}

} // namespace

std::string RestartCommandLine(const std::string& program, bool minimized) {
    return minimized ? QuoteCommandLineItem(program) + " -" + kMinimizedOption
                     : QuoteCommandLineItem(program);
}

void RestartAfterUpdate(const std::string& rootDirectory, const std::string& name,
                        const std::string& installed, bool minimized) {
    const std::string commandLine = RestartCommandLine(installed, minimized);
    auto watch = tessel::StartWatch::Create();
    std::string toStart = installed;
    if (watch) {
        setMark(kStartWatchPrefix + watch->Name());
        const tessel::Error started = watch->Start(installed, commandLine, rootDirectory);
        clearMark();
        tessel::StartOutcome outcome = tessel::StartOutcome::Ended;
        if (started) {
            WriteLog("restart watch: the new program cannot be started: %s",
                     started.Message().c_str());
        } else {
            const auto limit =
                std::chrono::duration_cast<std::chrono::milliseconds>(kStartWatchLimit);
            outcome = watch->Wait(static_cast<std::uint32_t>(limit.count()));
            if (outcome == tessel::StartOutcome::TimedOut) {
                // Once more before it is ended: the signal may have come
                // just as the time ran out.
                outcome = watch->Wait(0);
            }
        }
        if (outcome == tessel::StartOutcome::WindowShown) {
            WriteLog("restart watch: the new program has started");
            return;
        }
        WriteLog("restart watch: %s; putting the previous program back", outcomeText(outcome));
        watch->EndProcess();
        if (const tessel::Error err = RollBackExecutable(rootDirectory, name)) {
            // The rejected build is never started unwatched: the previous
            // program runs from where it was set aside, and the next start
            // repairs the folder (RepairRejectedExecutable).
            WriteLog("rollback: failed: %s", err.Message().c_str());
            toStart = SetAsideExecutable(installed, name);
        } else {
            WriteLog("rollback: the previous program is back in place");
        }
    } else {
        WriteLog("restart watch: none to be had; the new program starts unwatched");
    }
    // The plain mark keeps it from relaunching itself; the records in the
    // install folder keep it from installing the rejected release again.
    setMark("1");
    if (const tessel::Error err =
            StartProcess(toStart, RestartCommandLine(toStart, minimized), rootDirectory)) {
        WriteLog("restart: %s", err.Message().c_str());
    }
    clearMark();
}

} // namespace velkora
