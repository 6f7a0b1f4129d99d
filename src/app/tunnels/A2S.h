#pragma once
// What the reply cache and the status query both know of Valve's server
// query protocol (A2S): every datagram starts with FF FF FF FF and a type byte.

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

namespace velkora {

// A2S_INFO: FF FF FF FF 54, "Source Engine Query" and a zero byte. A server
// that wants a challenge gets the same request with the challenge appended.
inline constexpr std::array<std::uint8_t, 25> kA2SInfoRequest = {
    0xFF, 0xFF, 0xFF, 0xFF, 0x54, 'S', 'o', 'u', 'r', 'c', 'e', ' ', 'E',
    'n',  'g',  'i',  'n',  'e',  ' ', 'Q', 'u', 'e', 'r', 'y', 0x00};

inline constexpr std::uint8_t kA2SChallengeType = 0x41;

// A single-packet datagram of `type`.
constexpr bool IsA2S(std::span<const std::uint8_t> data, std::uint8_t type) noexcept {
    return data.size() >= 5 && data[0] == 0xFF && data[1] == 0xFF && data[2] == 0xFF &&
           data[3] == 0xFF && data[4] == type;
}

// S2C_CHALLENGE: the type byte 41 and four challenge bytes, nothing more.
constexpr bool IsA2SChallenge(std::span<const std::uint8_t> data) noexcept {
    return data.size() == 9 && IsA2S(data, kA2SChallengeType);
}

constexpr bool StartsWithA2SInfoRequest(std::span<const std::uint8_t> data) noexcept {
    return data.size() >= kA2SInfoRequest.size() &&
           std::equal(kA2SInfoRequest.begin(), kA2SInfoRequest.end(), data.begin());
}

} // namespace velkora
