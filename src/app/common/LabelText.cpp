/*
 * Copies text byte by byte, so each NUL becomes the three bytes of U+FFFD and every other byte
 * stays.
 */
#include "app/common/LabelText.h"

namespace velkora {

std::string WithoutNul(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '\0') {
            out += kReplacementCharacter;
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace velkora
