#pragma once
// bcrypt: the MD5 and SHA-256 digests with which the self-update compares
// local files with the published ones, and the ECDSA P-256 check of the
// publisher's signature over a release.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "api/win/win.h"

namespace tessel {

// An MD5 computation in progress. Not copyable; safe to use from any one thread.
class MD5Hash {
public:
    MD5Hash();
    ~MD5Hash();
    MD5Hash(const MD5Hash&) = delete;
    MD5Hash& operator=(const MD5Hash&) = delete;

    // False when the platform could not start the computation.
    bool Valid() const noexcept { return mHash != nullptr; }
    bool Update(const void* data, std::size_t size);
    // The digest, or nothing when the platform failed. Ends the computation.
    std::optional<std::array<std::uint8_t, 16>> Finish();

private:
    void* mAlgorithm = nullptr;
    void* mHash = nullptr;
};

// A SHA-256 computation in progress; as MD5Hash.
class SHA256Hash {
public:
    SHA256Hash();
    ~SHA256Hash();
    SHA256Hash(const SHA256Hash&) = delete;
    SHA256Hash& operator=(const SHA256Hash&) = delete;

    bool Valid() const noexcept { return mHash != nullptr; }
    bool Update(const void* data, std::size_t size);
    std::optional<std::array<std::uint8_t, 32>> Finish();

private:
    void* mAlgorithm = nullptr;
    void* mHash = nullptr;
};

// Whether `signature` (r then s, 32 bytes each) is an ECDSA P-256 signature
// over the SHA-256 of `message` by `publicKey` (X then Y, 32 bytes each). An
// error when the check cannot run: the platform's ECDSA provider would not
// open, or the key is not a point of P-256 (the platform refuses to import it).
Result<bool> VerifyECDSAP256(const std::array<std::uint8_t, 64>& publicKey, const void* message,
                             std::size_t size, const std::array<std::uint8_t, 64>& signature);

} // namespace tessel
