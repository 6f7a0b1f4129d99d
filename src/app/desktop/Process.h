#pragma once
// Starting the installed copy of the program.

#include "api/Error.h"

#include <string>

namespace velkora {

// Starts `path` as a new process with `commandLine` (UTF-8), shown normally,
// inheriting no handles, with this process's environment, in `folder` (the
// install folder: never the folder this copy was launched from). The error
// carries the system's own message and code.
tessel::Error StartProcess(const std::string& path, const std::string& commandLine,
                           const std::string& folder);

// `path` as the first item of a command line: quoted, so that a path with
// spaces stays one item when the new process splits its command line.
std::string QuoteCommandLineItem(const std::string& path);

// One argument after the program, written so that the new process's
// CommandLineToArgvW (and the C runtime's split) gives it back unchanged:
// quoted where it holds a space, a tab or a quote, or is empty, with the
// backslashes before a quote doubled.
std::string QuoteCommandLineArgument(const std::string& argument);

} // namespace velkora
