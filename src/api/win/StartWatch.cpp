#include "api/win/kernel32Procs.h"

#include "api/win/StartWatch.h"

#include "api/win/kernel32.h"

#include <atomic>

namespace tessel {

using kernel32::Procs;

StartWatch::~StartWatch() {
    for (HANDLE h : {mEvent, mProcess}) {
        if (h != nullptr) {
            Procs().CloseHandle(h);
        }
    }
}

std::unique_ptr<StartWatch> StartWatch::Create() {
    // The process id keeps two programs' restarts apart, the counter two
    // restarts of one program.
    static std::atomic<unsigned> counter{0};
    std::unique_ptr<StartWatch> watch(new StartWatch());
    watch->mName = "Velkora.StartWatch." + std::to_string(Procs().GetCurrentProcessId()) + "." +
                   std::to_string(counter++);
    // Manual reset: a set event stays set, however late the wait begins.
    watch->mEvent = Procs().CreateEventW(nullptr, TRUE, FALSE, Text(watch->mName).c_str());
    if (watch->mEvent == nullptr) {
        return nullptr;
    }
    return watch;
}

Error StartWatch::Start(const std::string& path, const std::string& commandLine,
                        const std::string& folder) {
    auto started = CreateProcess(path, commandLine, folder, true);
    if (started.Err) {
        return started.Err;
    }
    mProcess = started.Value;
    return {};
}

StartOutcome StartWatch::Wait(std::uint32_t milliseconds) {
    if (mProcess == nullptr) {
        return StartOutcome::Ended;
    }
    // The event first: a copy that showed its window and then ended normally
    // counts as started.
    const HANDLE handles[2] = {mEvent, mProcess};
    const DWORD result = Procs().WaitForMultipleObjects(2, handles, FALSE, milliseconds);
    if (result == WAIT_OBJECT_0) {
        return StartOutcome::WindowShown;
    }
    if (result == WAIT_OBJECT_0 + 1) {
        return Procs().WaitForSingleObject(mEvent, 0) == WAIT_OBJECT_0 ? StartOutcome::WindowShown
                                                                       : StartOutcome::Ended;
    }
    return result == WAIT_TIMEOUT ? StartOutcome::TimedOut : StartOutcome::Ended;
}

void StartWatch::EndProcess() {
    if (mProcess == nullptr) {
        return;
    }
    if (Procs().WaitForSingleObject(mProcess, 0) != WAIT_OBJECT_0) {
        Procs().TerminateProcess(mProcess, 1);
        Procs().WaitForSingleObject(mProcess, 10000);
    }
}

bool SignalStartWatch(const std::string& name) {
    HANDLE event = Procs().OpenEventW(EVENT_MODIFY_STATE, FALSE, Text(name).c_str());
    if (event == nullptr) {
        return false;
    }
    const bool set = Procs().SetEvent(event) != 0;
    Procs().CloseHandle(event);
    return set;
}

} // namespace tessel
