#pragma once
// The program's command-line options, "debug" and "minimized", in the common
// option syntax: "-debug" or "--debug", optionally "=true" or "=false".
// Parsing stops at the first argument that is not an option, or after "--".

#include <span>
#include <string>

namespace velkora {

struct CommandLineOptions {
    bool Debug = false;
    // Start with the window minimised: the start at sign-in.
    bool Minimized = false;
    // Set when the program must end now: 0 after help, 2 after a bad argument.
    int ExitCode = -1;
    // For standard error when ExitCode is set: the problem (if any) and the usage.
    std::string Message;

    bool ShouldExit() const { return ExitCode >= 0; }
};

// `args` are the arguments after the program's name, in UTF-8.
CommandLineOptions ParseCommandLine(std::span<const std::string> args,
                                    const std::string& programName);

std::string UsageText(const std::string& programName);

} // namespace velkora
