#pragma once
// Which names from an update's file list may be written under the install
// folder. The list comes from a server; a name must never reach outside the
// folder or name something that is not a plain file. The publisher refuses
// the same names, so that a maker learns of them before the players do.

#include <string>
#include <string_view>

namespace velkora {

enum class NameRules {
    Posix,
    // Also refuses what Windows would read as something other than a plain
    // relative file: any ":" (drives, alternate data streams), device names
    // such as "CON" or "NUL", and components that Windows silently shortens
    // (trailing dots and spaces).
    Windows,
};

// The rules of the platform the program is built for.
#ifdef _WIN32
inline constexpr NameRules kNativeNameRules = NameRules::Windows;
#else
inline constexpr NameRules kNativeNameRules = NameRules::Posix;
#endif

// Empty when the name is a safe relative file name; otherwise why it is not.
// Names must be well-formed UTF-8: anything else has no wide-character path.
std::string CheckUpdateName(std::string_view name, NameRules rules = kNativeNameRules);

// Whether two listed names lead to the same file on Windows: equal under
// Unicode simple case folding, with "\\" and "/" as the same separator.
bool SameUpdateName(std::string_view a, std::string_view b);

} // namespace velkora
