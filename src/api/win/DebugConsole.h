#pragma once
// Where a windowed program shows its -debug lines. The platform gives a
// program of the windows subsystem no console, so a player who starts it from
// cmd would otherwise see nothing.

#include <functional>
#include <string_view>

namespace tessel {

using DebugEchoFun = std::function<void(std::string_view line)>;

// The standard error when the starter gave one (a pipe or a file: a test, a
// redirect), else the console of the program that started this one (attached
// here), else nowhere: then the result is empty. Each call of the result
// writes one line; it may be called from any one thread at a time.
DebugEchoFun OpenDebugEcho();

} // namespace tessel
