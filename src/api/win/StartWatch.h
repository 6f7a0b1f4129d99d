#pragma once
// Watching a copy of the program that an update restart started. The new
// copy tells the starting copy what it does through named events: that it
// runs at all (its first sign of life), that its window is up, or that it
// failed before that. With the new process's handle the starting copy can
// tell "came up" from "failed", "ended" and "hangs", whatever the time a
// slow PC takes, and put the previous program back.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "api/win/win.h"

namespace tessel {

enum class StartOutcome {
    WindowShown,  // its window is up, or it found another copy running
    Failed,       // it said that it failed before its window
    Ended,        // it ended before its window, or could not be started
    NoSignOfLife, // it never ran as far as its first sign of life
    TimedOut,     // it ran, then showed no window in time
};

// How long the watch waits: for the first sign of life, counted from the
// start (the loader and a scanner checking the new file come first), and
// for the window, counted from that sign.
struct StartWatchLimits {
    std::chrono::milliseconds BeforeLife;
    std::chrono::milliseconds AfterLife;
};

// What a watched copy tells the watch.
enum class StartSignal {
    Alive,
    WindowShown,
    Failed,
};

class StartWatch {
public:
    StartWatch(const StartWatch&) = delete;
    StartWatch& operator=(const StartWatch&) = delete;
    ~StartWatch();

    // Fresh events for one restart; null when the platform has none to give.
    static std::unique_ptr<StartWatch> Create();

    // The name the new copy is told, through its environment.
    const std::string& Name() const { return mName; }

    // Starts `path` with `commandLine` (UTF-8) in `folder`, shown normally,
    // keeping its handle.
    Error Start(const std::string& path, const std::string& commandLine, const std::string& folder);

    // Waits until the copy's window is up, it failed or ended, or a limit
    // passed. A signal that comes with the end of a limit counts.
    StartOutcome Watch(const StartWatchLimits& limits);

    // How long after Watch began the copy's first sign of life came; negative
    // when none came.
    std::chrono::milliseconds SignOfLifeAfter() const { return mLifeAfter; }

    // Ends the started process if it still runs and waits until it is gone,
    // so that its file can be replaced.
    void EndProcess();

private:
    StartWatch() = default;
    // Which of the copy's signals is set, without waiting; nothing of
    // Alive. Ended when neither and the process is gone.
    bool settled(StartOutcome& outcome);

    HANDLE mAlive = nullptr;
    HANDLE mShown = nullptr;
    HANDLE mFailed = nullptr;
    HANDLE mProcess = nullptr;
    std::string mName;
    std::chrono::milliseconds mLifeAfter{-1};
};

// Called by the watched copy; false when no one waits.
bool SignalStartWatch(const std::string& name, StartSignal signal);

} // namespace tessel
