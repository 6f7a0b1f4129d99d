#pragma once
// Small helpers shared by the application: the file test, and the
// error reporting behind the error box (with its compile-time checked formats).

#include "api/Error.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>

namespace velkora {

// ---- Compile-time checked printf formats ----

namespace format_detail {

enum class Kind { Signed, Unsigned, Floating, CString, Pointer, Char, Other };

template <class T> constexpr Kind KindOf() {
    using U = std::remove_cv_t<T>;
    if constexpr (std::is_same_v<U, char>) {
        return Kind::Char;
    } else if constexpr (std::is_same_v<U, bool>) {
        return Kind::Unsigned;
    } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
        return Kind::Signed;
    } else if constexpr (std::is_integral_v<U> || std::is_enum_v<U>) {
        return std::is_enum_v<U> ? Kind::Other : Kind::Unsigned;
    } else if constexpr (std::is_floating_point_v<U>) {
        return Kind::Floating;
    } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
        return Kind::CString;
    } else if constexpr (std::is_pointer_v<U> || std::is_null_pointer_v<U>) {
        return Kind::Pointer;
    } else {
        return Kind::Other;
    }
}

// True when `format` asks for exactly `count` arguments of the given kinds, in
// order. Length modifiers are accepted as they are; the value's own width is
// what the formatting call promotes to.
constexpr bool Matches(const char* format, const Kind* kinds, std::size_t count) {
    std::size_t next = 0;
    for (const char* p = format; *p != '\0'; ++p) {
        if (*p != '%') {
            continue;
        }
        ++p;
        if (*p == '%') {
            continue;
        }
        while (*p == '-' || *p == '+' || *p == ' ' || *p == '#' || *p == '0') {
            ++p;
        }
        if (*p == '*') {
            return false; // widths from arguments are not used here
        }
        while (*p >= '0' && *p <= '9') {
            ++p;
        }
        if (*p == '.') {
            ++p;
            if (*p == '*') {
                return false;
            }
            while (*p >= '0' && *p <= '9') {
                ++p;
            }
        }
        while (*p == 'h' || *p == 'l' || *p == 'L' || *p == 'z' || *p == 'j' || *p == 't' ||
               *p == 'q') {
            ++p;
        }
        if (next >= count) {
            return false;
        }
        const Kind kind = kinds[next++];
        switch (*p) {
        case 'd':
        case 'i':
        case 'u':
        case 'x':
        case 'X':
        case 'o':
            if (kind != Kind::Signed && kind != Kind::Unsigned && kind != Kind::Char) {
                return false;
            }
            break;
        case 'c':
            if (kind != Kind::Char && kind != Kind::Signed && kind != Kind::Unsigned) {
                return false;
            }
            break;
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            if (kind != Kind::Floating) {
                return false;
            }
            break;
        case 's':
            if (kind != Kind::CString) {
                return false;
            }
            break;
        case 'p':
            if (kind != Kind::Pointer && kind != Kind::CString) {
                return false;
            }
            break;
        default:
            return false; // unknown conversion, %n, or a format cut short
        }
    }
    return next == count;
}

// Deliberately not constexpr: reaching it while compiling is the error message.
inline void FormatDoesNotMatchArguments() {}

} // namespace format_detail

template <class... Args> constexpr bool PrintfFormatMatches(const char* format) {
    constexpr format_detail::Kind kinds[sizeof...(Args) + 1] = {format_detail::KindOf<Args>()...,
                                                                format_detail::Kind::Other};
    return format_detail::Matches(format, kinds, sizeof...(Args));
}

// A format literal whose conversions were checked against Args at compile time.
template <class... Args> struct PrintfFormat {
    const char* Text;
    template <std::size_t N>
    consteval PrintfFormat(const char (&text)[N]) : Text(text) { // NOLINT: implicit on purpose
        if (!PrintfFormatMatches<std::decay_t<Args>...>(text)) {
            format_detail::FormatDoesNotMatchArguments();
        }
    }
};

// Formats with the platform's printf; the format has been checked by the caller.
template <class... Args> std::string FormatPrintf(const char* format, Args... args) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    const int size = std::snprintf(nullptr, 0, format, args...);
    if (size < 0) {
        return format;
    }
    std::string text(static_cast<std::size_t>(size) + 1, '\0');
    std::snprintf(text.data(), text.size(), format, args...);
#pragma GCC diagnostic pop
    text.resize(static_cast<std::size_t>(size));
    return text;
}

// True unless the file system answers that the path does not exist: a path
// that cannot be examined (access denied, for instance) counts as existing.
bool IsFileExist(const std::string& path);

// UTF-8 text to a path and back, so that names outside the ANSI code page
// survive on Windows.
std::filesystem::path PathFromUTF8(std::string_view text);
std::string PathToUTF8(const std::filesystem::path& path);

// Shows an error box with the text; returns when the user has closed it.
void ShowError(std::string_view text);
void ShowError(const tessel::Error& err);
void ShowError(const std::exception& failure);

// printf-style: the text is a format and the arguments are formatted into
// it. The format is checked against the arguments' types while compiling, so
// a mismatch (a std::string for %s, a missing argument) does not build.
template <class... Args>
requires(sizeof...(Args) > 0) void ShowError(PrintfFormat<std::type_identity_t<Args>...> format,
                                             Args... args) {
    ShowError(std::string_view(FormatPrintf(format.Text, args...)));
}

// The text an error box shows for the failure in flight; empty when there is none.
std::string DescribeCurrentFailure();

// Call from a catch handler at the top of a task (`catch (...) { CheckPanic(); }`):
// the failure in flight is stopped there and shown with ShowError. Outside a
// handler it does nothing. Never throws, so the task ends normally.
void CheckPanic() noexcept;

} // namespace velkora
