/*
 * Escapes text byte by byte for a terminal: printable ASCII passes through with backslashes
 * doubled, each valid UTF-8 sequence is copied whole unless it is a two-byte C1 control, and every
 * other byte becomes a backslash escape.
 */
#include "app/common/ConsoleText.h"

#include "api/UTF8.h"

namespace velkora {
namespace {

constexpr char kHex[] = "0123456789abcdef";

} // namespace

std::string PrintableText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F) {
            // Doubled so that a backslash already in the text cannot be read as the start of an
            // escape: a literal "\x1b" in a name prints as "\\x1b".
            if (c == '\\') {
                out += '\\';
            }
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        if (c >= 0x80) {
            const tessel::UTF8Char ch = tessel::DecodeUTF8(text.substr(i));
            // A sequence that does not decode counts as length zero, so its lead byte falls
            // through to the switch below and is escaped alone.
            const std::size_t n = ch.Valid ? ch.Length : 0;
            // U+0080 to U+009F, the C1 controls, are C2 80 to C2 9F.
            if (n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
                const auto cp = static_cast<unsigned char>(text[i + 1]);
                out += "\\u00";
                out += kHex[cp >> 4];
                out += kHex[cp & 0xF];
                i += 2;
                continue;
            }
            if (n != 0) {
                out.append(text.substr(i, n));
                i += n;
                continue;
            }
        }
        // Reached for C0 controls, DEL and bytes that start no valid sequence; each escapes one
        // byte, so 0x1B gives "\x1b" and a stray 0xFF gives "\xff".
        switch (c) {
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
        ++i;
    }
    return out;
}

} // namespace velkora
