#pragma once
// The restart after an update, watched. The new executable tells the copy
// that started it what it does: that it runs, that its window is up, or that
// it failed before. It is judged by that, never by how long a slow PC takes:
// a copy that fails, ends or hangs before its window is ended, the previous
// program is put back and started, and the release is remembered as
// rejected. A bad release then costs the player one restart, never the
// program; a good one is kept however slow its first start.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "api/win/StartWatch.h"

namespace velkora {

// A freshly written executable's first start may wait for a scanner before
// it runs, read a cold disk, and repair the install folder (each refused
// file waited out for up to 10 s) before its window: generous limits, the
// second counted from the new copy's first sign of life.
inline constexpr tessel::StartWatchLimits kStartWatchLimits{std::chrono::seconds(120),
                                                            std::chrono::seconds(120)};

// The environment variable by which a copy learns that it was started, and
// by what kind of start (see Application.cpp).
inline constexpr const char* kRelaunchedMark = "VELKORA_RELAUNCHED";
// The mark's value for a copy started after an update: this prefix, then the
// name of the watch's events.
inline constexpr const char* kStartWatchPrefix = "start-watch:";

struct RestartPlan {
    std::string RootDirectory;
    std::string Name;
    // The installed executable (Name + ".exe" in RootDirectory), just replaced.
    std::string Installed;
    // What runs when the install folder has no previous program to put back
    // (this copy ran from elsewhere): the running program's own file.
    std::string Fallback;
    // Given to whichever program is started, after its path.
    std::vector<std::string> Arguments;
};

// The command line that starts `program` with `arguments` after its path.
std::string RestartCommandLine(const std::string& program,
                               const std::vector<std::string>& arguments);

// Starts the installed executable and watches it; rolls back when it does
// not come up. Blocks until the new copy's window is up, or for as long as
// kStartWatchLimits allow. Windows only; never on the user-interface thread
// of a window that should answer. While it watches, Name + ".watched" in the
// install folder names this process as the watcher (UpdateMarker.h), so that
// the release is still judged should this process end meanwhile. The result
// is what the watch found; nothing when no watch could be had.
std::optional<tessel::StartOutcome> RestartAfterUpdate(const RestartPlan& plan);
std::optional<tessel::StartOutcome> RestartAfterUpdate(const RestartPlan& plan,
                                                       const tessel::StartWatchLimits& limits);

// At every start, once the install folder has been repaired: a ".watched"
// record for the executable this copy runs (`programFile` is the installed
// one, its digest the record's), whose watcher no longer runs (sign-out,
// shutdown or Task Manager ended it), makes this copy the judge of its own
// release: the record names it from now on, its window removes the record,
// and a failure before the window rolls the release back as the watch would
// (ReportFailureToWatch). When the ended watcher was itself a copy judging
// the release, that copy ended before its window (a crash, or the player
// ended a hang): the release has had its chance, and is rolled back now
// instead of being started again at every start. A record for another
// executable is removed. `fileMD5` gives a file's digest as the update list
// writes it.
enum class WatchTakeOver {
    None,       // no abandoned watch of this copy's release
    Judging,    // this copy judges its release
    RolledBack, // the release is rejected and the previous program started: end
};
WatchTakeOver TakeOverAbandonedWatch(const RestartPlan& plan, const std::string& programFile,
                                     const std::function<std::string(const std::string&)>& fileMD5);

// Lets go of what would keep the previous program from running (the
// single-instance lock) before a rollback from this copy starts it.
void SetBeforeRollbackStart(std::function<void()> release);

// The watch's event name this copy must signal; empty unless it was started
// by RestartAfterUpdate.
const std::string& StartWatchName();
void SetStartWatchName(std::string name);

// The watched copy's signals; each does nothing without a watch, and nothing
// after the copy has signalled that it started or failed.
// It runs: from now on the watch counts its limit for the window.
void SignalAliveToWatch();
// It has started: its window is up (shown or not), or it found another copy
// running and leaves the field to it.
void SignalStartedToWatch();
// A failure before the window: logged with `text`, told to the watch, and
// true, so that the caller shows no box and ends (the watch puts the previous
// program back and starts it). With the watcher gone (its events with it),
// this copy does the watch's part itself when it runs the watched release:
// the release is rejected and the previous program started; true. False
// when no watch was told and nothing was rolled back: the failure is the
// player's to see.
bool ReportFailureToWatch(const std::string& text);

} // namespace velkora
