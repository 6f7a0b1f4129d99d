#pragma once
// The release signature: the file "update.sig" that the publisher writes
// beside update.txt, and the only thing from the update server that the
// program trusts, because only the publisher's private key can make it.
//
// Text, every number in decimal, every text field preceded by its length in
// bytes so that it may hold any bytes (spaces, line breaks):
//
//   velkora-release-signature 1\n
//   version <length> <version text>\n
//   release <release number>\n
//   file <sha256> <size> <length> <name>\n      one line per listed file
//   signature <128 hex digits>\n
//
// The signature is ECDSA P-256 over SHA-256 of every byte before the word
// "signature", as r then s, 32 bytes each (the form BCryptVerifySignature
// takes). The release number only grows from one release to the next.
// Portable: the verifying is handed in, so the reading rules are tested and
// fuzzed natively.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/Error.h"
#include "app/update/UpdateManifest.h"

namespace velkora {

inline constexpr const char* kSignatureFileName = "update.sig";
inline constexpr std::string_view kSignatureMagic = "velkora-release-signature 1\n";

// Bounds the reader holds fields to: more than any real release needs, less
// than anything that would overflow or take long to compare.
inline constexpr std::uint64_t kMaxReleaseNumber = 0x7FFFFFFFFFFFFFFF;
inline constexpr std::int64_t kMaxSignedFileSize = 0x7FFFFFFF; // what update.txt can state
inline constexpr std::size_t kMaxSignedTextLength = 4096;      // a version or a name

using UpdateKey = std::array<std::uint8_t, 64>;             // X then Y of a P-256 point
using ReleaseSignatureBytes = std::array<std::uint8_t, 64>; // r then s

struct SignedFile {
    std::string Name;
    std::int64_t Size = 0;
    std::string SHA256; // 64 lowercase hexadecimal digits
};

struct ReleaseSignature {
    std::string Version;
    std::uint64_t Release = 0;
    std::vector<SignedFile> Files;
    // Exactly the bytes the signature covers.
    std::string SignedBytes;
    ReleaseSignatureBytes Signature{};

    // The file whose name equals `name` under Unicode simple case folding, or
    // nullptr. Valid while Files is not changed.
    const SignedFile* Find(std::string_view name) const;
};

// The covered part as the publisher writes it; the signature line follows it.
std::string WriteSignedPart(std::string_view version, std::uint64_t release,
                            const std::vector<SignedFile>& files);
std::string WriteSignatureLine(const ReleaseSignatureBytes& signature);

// Reads a whole signature file. The error says what is wrong with it; any
// departure from the form above is one (bytes after the signature, a second
// signature, a number with a sign, a leading zero or beyond its bound, a
// length that runs past the end, a name given twice, a release number 0).
tessel::Result<ReleaseSignature> ReadReleaseSignature(std::string_view text);

// Empty when `list` names exactly the signed files, each once (names compared
// under Unicode simple case folding, as the update compares them); otherwise
// which name differs and how.
std::string CompareSignedNames(const ReleaseSignature& signature, const UpdateFileList& list);

// The built-in keys from their text (128 hexadecimal digits per key, nothing
// between them); a text of another form gives no keys at all.
std::vector<UpdateKey> ReadUpdateKeys(std::string_view hex);

// 2 * size lowercase hexadecimal digits.
std::string HexText(const std::uint8_t* bytes, std::size_t size);

} // namespace velkora
