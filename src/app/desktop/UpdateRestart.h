#pragma once
// The restart after an update, watched: the new executable must show a
// window within a time limit, or the previous one is put back and started,
// and the release is remembered as rejected. A bad release then costs the
// player one slow start, never the program.

#include <chrono>
#include <string>

namespace velkora {

// How long the new executable has to show its first window.
inline constexpr std::chrono::seconds kStartWatchLimit{20};

// The environment variable by which a copy learns that it was started, and
// by what kind of start (see Application.cpp).
inline constexpr const char* kRelaunchedMark = "VELKORA_RELAUNCHED";
// The mark's value for a copy started after an update: this prefix, then the
// name of the event it sets once its window is up.
inline constexpr const char* kStartWatchPrefix = "start-watch:";

// The command line of a restart of `program`: minimised when this copy was
// (a start at sign-in stays minimised through an update).
std::string RestartCommandLine(const std::string& program, bool minimized);

// Starts the installed executable `installed` (Name + ".exe" in
// `rootDirectory`) and waits for it; rolls back when it does not come up.
// Blocks for up to kStartWatchLimit. Windows only.
void RestartAfterUpdate(const std::string& rootDirectory, const std::string& name,
                        const std::string& installed, bool minimized = false);

// The event name this copy must set once its window is up; empty unless it
// was started by RestartAfterUpdate.
const std::string& StartWatchName();
void SetStartWatchName(std::string name);

// Tells the copy that started this one that it has started: its window is
// up, or it shows a box (an error, or that another copy runs), which a
// release that cannot start would never reach. Nothing without a watch.
void SignalStartedToWatch();

} // namespace velkora
