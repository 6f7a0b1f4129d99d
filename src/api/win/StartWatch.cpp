#include "api/win/WindowsSdk.h"

#include "api/win/StartWatch.h"

#include <atomic>

namespace tessel {

StartWatch::~StartWatch() {
    for (HANDLE h : {mEvent, mProcess}) {
        if (h != nullptr) {
            ::CloseHandle(h);
        }
    }
}

std::unique_ptr<StartWatch> StartWatch::Create() {
    // The process id keeps two programs' restarts apart, the counter two
    // restarts of one program.
    static std::atomic<unsigned> counter{0};
    std::unique_ptr<StartWatch> watch(new StartWatch());
    watch->mName = "Velkora.StartWatch." + std::to_string(::GetCurrentProcessId()) + "." +
                   std::to_string(counter++);
    // Manual reset: a set event stays set, however late the wait begins.
    watch->mEvent = ::CreateEventW(nullptr, TRUE, FALSE, Text(watch->mName).c_str());
    if (watch->mEvent == nullptr) {
        return nullptr;
    }
    return watch;
}

bool StartWatch::Start(const std::string& path, const std::string& commandLine) {
    const UTF16Text application = Text(path);
    // CreateProcessW may write into the command line, so it gets its own buffer.
    UTF16Text line = Text(commandLine);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_SHOWNORMAL;
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                          nullptr, &startup, &info)) {
        return false;
    }
    ::CloseHandle(info.hThread);
    mProcess = info.hProcess;
    return true;
}

StartOutcome StartWatch::Wait(std::uint32_t milliseconds) {
    if (mProcess == nullptr) {
        return StartOutcome::Ended;
    }
    // The event first: a copy that showed its window and then ended normally
    // counts as started.
    const HANDLE handles[2] = {mEvent, mProcess};
    const DWORD result = ::WaitForMultipleObjects(2, handles, FALSE, milliseconds);
    if (result == WAIT_OBJECT_0) {
        return StartOutcome::WindowShown;
    }
    if (result == WAIT_OBJECT_0 + 1) {
        return ::WaitForSingleObject(mEvent, 0) == WAIT_OBJECT_0 ? StartOutcome::WindowShown
                                                                 : StartOutcome::Ended;
    }
    return result == WAIT_TIMEOUT ? StartOutcome::TimedOut : StartOutcome::Ended;
}

void StartWatch::EndProcess() {
    if (mProcess == nullptr) {
        return;
    }
    if (::WaitForSingleObject(mProcess, 0) != WAIT_OBJECT_0) {
        ::TerminateProcess(mProcess, 1);
        ::WaitForSingleObject(mProcess, 10000);
    }
}

bool SignalStartWatch(const std::string& name) {
    HANDLE event = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, Text(name).c_str());
    if (event == nullptr) {
        return false;
    }
    const bool set = ::SetEvent(event) != 0;
    ::CloseHandle(event);
    return set;
}

} // namespace tessel
