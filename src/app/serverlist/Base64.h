#pragma once
// Standard-alphabet base64 without "=" padding, as the server list file uses it.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velkora {

struct Base64Decoded {
    // Sized for the whole text (length × 6 / 8, remainder dropped); bytes after
    // a decoding error stay zero.
    std::vector<std::uint8_t> Data;
    // Bytes decoded before the first error, or all of them.
    std::size_t Decoded = 0;
    bool Ok = true;
};

// CR and LF anywhere in the text are skipped. Decoding stops at the first
// character outside the alphabet ("=" included) or at a dangling last character.
Base64Decoded DecodeBase64Unpadded(std::string_view text);

// Without padding, in lines of `lineLength` characters each ended by CR LF
// (0: one line without a line end).
std::string EncodeBase64Unpadded(std::span<const std::uint8_t> data, std::size_t lineLength = 0);

} // namespace velkora
