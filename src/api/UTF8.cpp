/*
 * Decodes, encodes and checks UTF-8 text. DecodeUTF8 reads one character from the front of a view
 * and returns its code point, its byte length and whether it is valid. IsValidUTF8 walks a string
 * by decoding each character and skipping its length. AppendUTF8 writes a code point as one to
 * four bytes.
 */
#include "api/UTF8.h"

namespace tessel {

// The text must not be empty, because the first byte is read without a size check.
UTF8Char DecodeUTF8(std::string_view text) noexcept {
    const auto lead = static_cast<unsigned char>(text[0]);
    if (lead < 0x80) {
        return {lead, 1, true};
    }
    // The second byte's range also rules out overlong forms, surrogates and
    // values above U+10FFFF, so a sequence that passes is a valid character.
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    char32_t cp = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        cp = lead & 0x0F;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        cp = lead & 0x07;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        // Bytes 0x80 to 0xC1 and 0xF5 to 0xFF cannot start a sequence, so they come back as one
        // invalid byte.
        return {lead, 1, false};
    }
    std::size_t used = 1;
    for (; used < length; ++used) {
        if (used >= text.size()) {
            // Length counts only the bytes consumed so far. For E2 28, Length is 1, so the bad
            // byte is not skipped.
            return {lead, used, false};
        }
        const auto byte = static_cast<unsigned char>(text[used]);
        const bool inRange = used == 1 ? (byte >= low && byte <= high) : (byte & 0xC0) == 0x80;
        if (!inRange) {
            return {lead, used, false};
        }
        cp = (cp << 6) | (byte & 0x3F);
    }
    return {cp, length, true};
}

// The encoded length depends only on the size of cp. For example, U+20AC becomes E2 82 AC.
void AppendUTF8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool IsValidUTF8(std::string_view text) noexcept {
    while (!text.empty()) {
        const UTF8Char c = DecodeUTF8(text);
        if (!c.Valid) {
            return false;
        }
        // Length is at least 1 for every result, so the loop always makes progress.
        text.remove_prefix(c.Length);
    }
    return true;
}

} // namespace tessel
