// Text conversion between Velkora's UTF-8 and the platform's UTF-16. Written by
// hand rather than with MultiByteToWideChar so that it is portable, tested
// natively and independent of the bound procedures.

#include "api/win/win.h"

#include <stdexcept>

namespace tessel {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool isContinuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

void appendUTF16(UTF16Text& out, char32_t cp) {
    if (cp < 0x10000) {
        out.push_back(static_cast<UTF16Char>(cp));
        return;
    }
    cp -= 0x10000;
    out.push_back(static_cast<UTF16Char>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<UTF16Char>(0xDC00 + (cp & 0x3FF)));
}

void appendUTF8(std::string& out, char32_t cp) {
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

} // namespace

UTF16Text Text(std::string_view utf8) {
    if (utf8.find('\0') != std::string_view::npos) {
        throw std::invalid_argument("text holds a NUL character");
    }
    UTF16Text out;
    out.reserve(utf8.size());
    const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
    const std::size_t n = utf8.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char lead = p[i];
        if (lead < 0x80) {
            out.push_back(static_cast<UTF16Char>(lead));
            ++i;
            continue;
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
            out.push_back(static_cast<UTF16Char>(kReplacement));
            ++i;
            continue;
        }
        std::size_t used = 1;
        bool complete = true;
        for (; used < length; ++used) {
            if (i + used >= n) {
                complete = false;
                break;
            }
            const unsigned char byte = p[i + used];
            const bool inRange = used == 1 ? (byte >= low && byte <= high) : isContinuation(byte);
            if (!inRange) {
                complete = false;
                break;
            }
            cp = (cp << 6) | (byte & 0x3F);
        }
        // A broken sequence becomes one U+FFFD for the bytes that could still
        // have been its start; the byte that broke it is read afresh.
        appendUTF16(out, complete ? cp : kReplacement);
        i += used;
    }
    return out;
}

std::string FromUTF16(const UTF16Char* text, std::size_t maxUnits) {
    std::string out;
    if (text == nullptr) {
        return out;
    }
    for (std::size_t i = 0; i < maxUnits && text[i] != 0; ++i) {
        char32_t unit = static_cast<std::uint16_t>(text[i]);
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < maxUnits) {
            const char32_t next = static_cast<std::uint16_t>(text[i + 1]);
            if (next >= 0xDC00 && next <= 0xDFFF) {
                appendUTF8(out, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
                ++i;
                continue;
            }
        }
        if (unit >= 0xD800 && unit <= 0xDFFF) {
            unit = kReplacement;
        }
        appendUTF8(out, unit);
    }
    return out;
}

} // namespace tessel
