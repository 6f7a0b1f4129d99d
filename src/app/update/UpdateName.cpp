/*
 * Decides whether a listed name may become a path under the install folder, and whether two listed
 * names reach the same file. CheckUpdateName checks the whole name in a fixed order (empty, UTF-8,
 * absolute, drive prefix, each byte) and then each folder step split at "/" or "\\", returning the
 * first reason found. The Windows rules add ":" and reserved characters, trailing dots or spaces,
 * and device names found by isDeviceName.
 */
#include "app/update/UpdateName.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "api/UTF8.h"
#include "app/update/UpdateManifest.h"

namespace velkora {

namespace {

// Only ASCII letters are raised, so UTF-8 bytes compare as themselves.
char asciiUpper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool equalsAsciiUpper(std::string_view text, std::string_view upper) {
    if (text.size() != upper.size()) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (asciiUpper(text[i]) != upper[i]) {
            return false;
        }
    }
    return true;
}

// Windows opens the device for these names in any folder and with any
// extension ("nul.txt" is the null device too).
bool isDeviceName(std::string_view component) {
    // The stem ends at the first dot and loses trailing spaces, so "nul.txt", "Con .log" and "AUX"
    // all match; a step with no dot keeps its whole text.
    std::string_view stem = component.substr(0, component.find('.'));
    while (!stem.empty() && stem.back() == ' ') {
        stem.remove_suffix(1);
    }
    for (std::string_view device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
        if (equalsAsciiUpper(stem, device)) {
            return true;
        }
    }
    if (stem.size() == 4 && (equalsAsciiUpper(stem.substr(0, 3), "COM") ||
                             equalsAsciiUpper(stem.substr(0, 3), "LPT"))) {
        const char digit = stem[3];
        // Any ASCII digit counts, "COM0" and "LPT0" included.
        return digit >= '0' && digit <= '9';
    }
    // COM and LPT with a superscript digit (¹ ² ³ in UTF-8).
    if (stem.size() == 5 && (equalsAsciiUpper(stem.substr(0, 3), "COM") ||
                             equalsAsciiUpper(stem.substr(0, 3), "LPT"))) {
        const std::string_view tail = stem.substr(3);
        return tail == "\xC2\xB9" || tail == "\xC2\xB2" || tail == "\xC2\xB3";
    }
    return false;
}

} // namespace

std::string CheckUpdateName(std::string_view name, NameRules rules) {
    const bool windows = rules == NameRules::Windows;
    if (name.empty()) {
        return "the name is empty";
    }
    if (!tessel::IsValidUTF8(name)) {
        return "the name is not well-formed UTF-8";
    }
    if (name[0] == '/' || name[0] == '\\') {
        return "the name is absolute";
    }
    // This check runs under both rule sets, so "c:x" is refused under Posix too, where the later
    // ":" check does not apply.
    if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) {
        return "the name starts with a drive";
    }
    for (char c : name) {
        const auto u = static_cast<unsigned char>(c);
        // Bytes of 0x80 and up pass, since the UTF-8 check above has already covered them.
        if (u < 0x20 || u == 0x7F) {
            return "the name holds a control character";
        }
        if (windows && c == ':') {
            return "the name holds a \":\" (a drive or an alternate data stream)";
        }
        if (windows && (c == '<' || c == '>' || c == '"' || c == '?' || c == '*' || c == '|')) {
            return std::string("the name holds \"") + c + "\", which Windows does not allow";
        }
    }
    // Both separators count everywhere: a list is written for Windows, where
    // "\" separates folders just like "/".
    std::size_t start = 0;
    // A trailing separator leaves one empty step: for "a/" the first step is "a", start becomes 2,
    // end is 2 and the empty step is refused; "a//b" fails the same way.
    while (start <= name.size()) {
        std::size_t end = name.find_first_of("/\\", start);
        if (end == std::string_view::npos) {
            end = name.size();
        }
        const std::string_view component = name.substr(start, end - start);
        if (component.empty()) {
            return "the name has an empty folder step";
        }
        if (component == "." || component == "..") {
            return "the name has a \"" + std::string(component) + "\" step";
        }
        if (windows && (component.back() == '.' || component.back() == ' ')) {
            // Windows drops trailing dots and spaces, so ".. " would be "..".
            return "a part of the name ends in a dot or a space";
        }
        if (windows && isDeviceName(component)) {
            return "the name \"" + std::string(component) + "\" is a Windows device";
        }
        start = end + 1;
    }
    return {};
}

bool SameUpdateName(std::string_view a, std::string_view b) {
    std::string left(a);
    std::string right(b);
    // With both separators made "/", "Data\\A.txt" and "data/a.TXT" compare equal after folding.
    std::replace(left.begin(), left.end(), '\\', '/');
    std::replace(right.begin(), right.end(), '\\', '/');
    return EqualFold(left, right);
}

} // namespace velkora
