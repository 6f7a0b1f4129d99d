#pragma once
// UTF-8 decoding shared by every reader of outside text (server list JSON,
// console output, update manifest, the platform's UTF-16 conversion), so that
// all of them agree on what is well-formed (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF).

#include <cstddef>
#include <string>
#include <string_view>

namespace tessel {

struct UTF8Char {
    char32_t Value;     // the code point; the lead byte when not Valid
    std::size_t Length; // bytes taken; for an ill-formed sequence its maximal subpart, at least 1
    bool Valid;
};

// The character at the start of `text`, which must not be empty. An ill-formed
// sequence reports as its length the bytes that could still have begun a
// character, so that a decoder resumes at the byte that broke it (the
// Unicode "maximal subpart" practice for U+FFFD substitution).
UTF8Char DecodeUTF8(std::string_view text) noexcept;

// Appends `cp`, a Unicode scalar value, as UTF-8.
void AppendUTF8(std::string& out, char32_t cp);

// Whether all of `text` is well-formed UTF-8.
bool IsValidUTF8(std::string_view text) noexcept;

} // namespace tessel
