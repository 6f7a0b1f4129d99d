#pragma once
// Watching a copy of the program that an update restart started: a named
// event that the new copy sets once its first window is up, and the new
// process's handle, so that the starting copy can tell "came up" from
// "ended" or "hangs without a window" and put the previous program back.

#include <cstdint>
#include <memory>
#include <string>

#include "api/win/win.h"

namespace tessel {

enum class StartOutcome {
    WindowShown,
    Ended,
    TimedOut,
};

class StartWatch {
public:
    StartWatch(const StartWatch&) = delete;
    StartWatch& operator=(const StartWatch&) = delete;
    ~StartWatch();

    // A fresh event for one restart; null when the platform has none to give.
    static std::unique_ptr<StartWatch> Create();

    // The name the new copy is told, through its environment.
    const std::string& Name() const { return mName; }

    // Starts `path` with `commandLine` (UTF-8) in `folder`, shown normally,
    // keeping its handle.
    Error Start(const std::string& path, const std::string& commandLine, const std::string& folder);

    // Waits until the event is set, the process ends, or `milliseconds` pass.
    // Wait(0) only looks.
    StartOutcome Wait(std::uint32_t milliseconds);

    // Ends the started process if it still runs and waits until it is gone,
    // so that its file can be replaced.
    void EndProcess();

private:
    StartWatch() = default;

    HANDLE mEvent = nullptr;
    HANDLE mProcess = nullptr;
    std::string mName;
};

// Called by the new copy once its window is up; false when no one waits.
bool SignalStartWatch(const std::string& name);

} // namespace tessel
