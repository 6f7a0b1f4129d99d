#pragma once
// shell32: special folder paths; the server list is looked for on the desktop first.

#include <string>
#include <vector>

#include "api/win/win.h"

namespace tessel {

inline constexpr std::int32_t CsidlDesktopDirectory = 16;

// `path` must hold at least 260 units (MAX_PATH).
bool SHGetSpecialFolderPath(HWND owner, UTF16Char* path, std::int32_t folder, bool create);

UTF16Char** CommandLineToArgv(const UTF16Char* commandLine, std::int32_t* count);

// The process's command line read in UTF-16 and split by the platform's rules,
// each argument in UTF-8; the first is the program as it was started.
std::vector<std::string> CommandLineArguments();
// `commandLine` split the same way (for tests and for the relaunch's own check).
std::vector<std::string> SplitCommandLine(const UTF16Char* commandLine);

// The user's desktop folder in UTF-8, or empty when the platform has none.
std::string DesktopFolder();

} // namespace tessel
