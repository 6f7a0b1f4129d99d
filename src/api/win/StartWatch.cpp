#include "api/win/kernel32Procs.h"

#include "api/win/StartWatch.h"

#include "api/win/kernel32.h"

#include <algorithm>
#include <atomic>

namespace tessel {

using kernel32::Procs;

namespace {

std::string eventName(const std::string& name, StartSignal signal) {
    switch (signal) {
    case StartSignal::Alive:
        return name + ".alive";
    case StartSignal::Failed:
        return name + ".failed";
    case StartSignal::WindowShown:
        break;
    }
    return name;
}

bool isSet(HANDLE event) {
    return Procs().WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
}

DWORD waitMilliseconds(std::chrono::milliseconds limit) {
    // INFINITE is not a limit the watch ever means.
    const auto count = std::max<std::chrono::milliseconds::rep>(limit.count(), 0);
    return static_cast<DWORD>(std::min<std::chrono::milliseconds::rep>(count, INFINITE - 1));
}

} // namespace

StartWatch::~StartWatch() {
    for (HANDLE h : {mAlive, mShown, mFailed, mProcess}) {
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
    const auto create = [&](StartSignal signal) {
        return Procs().CreateEventW(nullptr, TRUE, FALSE,
                                    Text(eventName(watch->mName, signal)).c_str());
    };
    watch->mAlive = create(StartSignal::Alive);
    watch->mShown = create(StartSignal::WindowShown);
    watch->mFailed = create(StartSignal::Failed);
    if (watch->mAlive == nullptr || watch->mShown == nullptr || watch->mFailed == nullptr) {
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

bool StartWatch::settled(StartOutcome& outcome) {
    // The window first: a copy that showed it and then ended (the player
    // closed it at once) has started.
    if (isSet(mShown)) {
        outcome = StartOutcome::WindowShown;
        return true;
    }
    if (isSet(mFailed)) {
        outcome = StartOutcome::Failed;
        return true;
    }
    if (mProcess == nullptr || isSet(mProcess)) {
        outcome = StartOutcome::Ended;
        return true;
    }
    return false;
}

StartOutcome StartWatch::Watch(const StartWatchLimits& limits) {
    StartOutcome outcome = StartOutcome::Ended;
    if (settled(outcome)) {
        return outcome;
    }
    const auto began = std::chrono::steady_clock::now();
    const auto noteLife = [&] {
        if (mLifeAfter.count() < 0 && isSet(mAlive)) {
            mLifeAfter = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - began);
        }
    };
    const HANDLE handles[4] = {mShown, mFailed, mProcess, mAlive};
    // Until the first sign of life: the loader, and a scanner that checks the
    // new file before it may run, take their time before any code of ours runs.
    noteLife();
    if (!isSet(mAlive)) {
        Procs().WaitForMultipleObjects(4, handles, FALSE, waitMilliseconds(limits.BeforeLife));
        noteLife();
        if (settled(outcome)) {
            return outcome;
        }
        if (!isSet(mAlive)) {
            return StartOutcome::NoSignOfLife;
        }
    }
    Procs().WaitForMultipleObjects(3, handles, FALSE, waitMilliseconds(limits.AfterLife));
    return settled(outcome) ? outcome : StartOutcome::TimedOut;
}

void StartWatch::EndProcess() {
    if (mProcess == nullptr) {
        return;
    }
    if (!isSet(mProcess)) {
        Procs().TerminateProcess(mProcess, 1);
        Procs().WaitForSingleObject(mProcess, 10000);
    }
}

bool SignalStartWatch(const std::string& name, StartSignal signal) {
    HANDLE event =
        Procs().OpenEventW(EVENT_MODIFY_STATE, FALSE, Text(eventName(name, signal)).c_str());
    if (event == nullptr) {
        return false;
    }
    const bool set = Procs().SetEvent(event) != 0;
    Procs().CloseHandle(event);
    return set;
}

} // namespace tessel
