#pragma once
// shell32: special folder paths; the server list is looked for on the desktop first.

#include <string>

#include "api/win/win.h"

namespace tessel {

inline constexpr std::int32_t CsidlDesktopDirectory = 16;

// `path` must hold at least 260 units (MAX_PATH).
bool SHGetSpecialFolderPath(HWND owner, UTF16Char* path, std::int32_t folder, bool create);

// The user's desktop folder in UTF-8, or empty when the platform has none.
std::string DesktopFolder();

} // namespace tessel
