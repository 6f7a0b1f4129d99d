#pragma once
// A stand-in for the publisher's key in tests of the update task. The
// "signature" of a message by key k is a keyed FNV-1a of it, accepted only by
// the stand-in check for that key: the task's own decisions (which bytes it
// hands over, what it does with each answer) are tested without ECDSA, on
// every build. The real signature is tested with BCrypt under Wine and end
// to end with the real program.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/update/UpdateSignature.h"

namespace velkora::fakesign {

inline std::uint64_t fnv(std::string_view text, std::uint64_t seed) {
    std::uint64_t h = 14695981039346656037ull ^ seed;
    for (unsigned char c : text) {
        h = (h ^ c) * 1099511628211ull;
    }
    return h;
}

inline ReleaseSignatureBytes Sign(std::string_view message, int key = 1) {
    ReleaseSignatureBytes out{};
    for (std::size_t i = 0; i < out.size(); i += 8) {
        const std::uint64_t h = fnv(message, static_cast<std::uint64_t>(key) * 977 + i);
        for (std::size_t b = 0; b < 8; ++b) {
            out[i + b] = static_cast<std::uint8_t>(h >> (8 * b));
        }
    }
    return out;
}

// The stand-in for a build with the keys 1 and 2.
inline tessel::Result<int> Verify(std::string_view message,
                                  const ReleaseSignatureBytes& signature) {
    for (int key = 1; key <= 2; ++key) {
        if (Sign(message, key) == signature) {
            return {key, {}};
        }
    }
    return {0, {}};
}

// A stand-in SHA-256 where no digest library is at hand: 64 hexadecimal
// digits that change with every byte.
inline std::string Digest(std::string_view body) {
    std::uint8_t bytes[32];
    for (std::size_t i = 0; i < 32; i += 8) {
        const std::uint64_t h = fnv(body, 31 + i);
        for (std::size_t b = 0; b < 8; ++b) {
            bytes[i + b] = static_cast<std::uint8_t>(h >> (8 * b));
        }
    }
    return HexText(bytes, 32);
}

inline std::string SignatureFile(const std::string& version, std::uint64_t release,
                                 const std::vector<SignedFile>& files, int key = 1) {
    const std::string part = WriteSignedPart(version, release, files);
    return part + WriteSignatureLine(Sign(part, key));
}

} // namespace velkora::fakesign
