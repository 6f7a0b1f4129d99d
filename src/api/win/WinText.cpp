// Text conversion between Velkora's UTF-8 and the platform's UTF-16. Written by
// hand rather than with MultiByteToWideChar so that it is portable, tested
// natively and independent of the bound procedures.

#include "api/win/win.h"

#include "api/UTF8.h"

#include <stdexcept>

namespace tessel {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

void appendUTF16(UTF16Text& out, char32_t cp) {
    if (cp < 0x10000) {
        out.push_back(static_cast<UTF16Char>(cp));
        return;
    }
    cp -= 0x10000;
    out.push_back(static_cast<UTF16Char>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<UTF16Char>(0xDC00 + (cp & 0x3FF)));
}

} // namespace

UTF16Text Text(std::string_view utf8) {
    if (utf8.find('\0') != std::string_view::npos) {
        throw std::invalid_argument("text holds a NUL character");
    }
    UTF16Text out;
    out.reserve(utf8.size());
    while (!utf8.empty()) {
        const UTF8Char c = DecodeUTF8(utf8);
        // A broken sequence becomes one U+FFFD for the bytes that could still
        // have been its start; the byte that broke it is read afresh.
        appendUTF16(out, c.Valid ? c.Value : kReplacement);
        utf8.remove_prefix(c.Length);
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
                AppendUTF8(out, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
                ++i;
                continue;
            }
        }
        if (unit >= 0xD800 && unit <= 0xDFFF) {
            unit = kReplacement;
        }
        AppendUTF8(out, unit);
    }
    return out;
}

} // namespace tessel
