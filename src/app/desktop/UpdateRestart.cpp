#include "app/desktop/UpdateRestart.h"

#include "api/win/StartWatch.h"
#include "api/win/kernel32.h"
#include "app/desktop/Process.h"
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

void RestartAfterUpdate(const std::string& rootDirectory, const std::string& name,
                        const std::string& installed) {
    const std::string commandLine = QuoteCommandLineItem(installed);
    auto watch = tessel::StartWatch::Create();
    if (watch) {
        setMark(kStartWatchPrefix + watch->Name());
        const bool started = watch->Start(installed, commandLine);
        clearMark();
        const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kStartWatchLimit);
        if (started && watch->Wait(static_cast<std::uint32_t>(limit.count())) ==
                           tessel::StartOutcome::WindowShown) {
            return;
        }
        // Ended, hung without a window, or could not even be started.
        watch->EndProcess();
        RollBackExecutable(rootDirectory, name);
    }
    // The previous program (or, without a watch, the new one unwatched). The
    // plain mark keeps it from relaunching itself; the records in the install
    // folder keep it from installing the rejected release again.
    setMark("1");
    StartProcess(installed, commandLine);
    clearMark();
}

} // namespace velkora
