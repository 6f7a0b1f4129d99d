#pragma once
// Text from outside (server names from the list file or from a server's
// reply) made safe to print on a terminal: a control character in a name
// could clear the screen, move the cursor or start a new line that looks
// like another row.

#include <string>
#include <string_view>

namespace velkora {

// `text` with C0 and C1 control characters, DEL, backslashes and bytes that
// are not valid UTF-8 written as escapes (\n, \t, \x1b, \\, \u0085); every
// other character, Chinese included, unchanged.
std::string PrintableText(std::string_view text);

} // namespace velkora
