#pragma once
// Text from outside (the server list file, servers, the update server) on its
// way to the screen or an error box. The platform's text calls end a string at
// its first NUL and our UTF-16 conversion refuses one outright, so a NUL that
// is valid in JSON would otherwise end the window that tries to draw it.

#include <string>
#include <string_view>

namespace velkora {

// U+FFFD (the replacement character) in UTF-8.
inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// `text` with every NUL replaced by U+FFFD: the rest of the text still shows,
// and the player can see that something was there.
std::string WithoutNul(std::string_view text);

} // namespace velkora
