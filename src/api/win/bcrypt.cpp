/*
 * Computes MD5 and SHA-256 digests and checks ECDSA P-256 signatures through the bound bcrypt
 * procedures. Each hash class opens an algorithm provider and a hash object in its constructor and
 * feeds data through Update in pieces that fit a 32-bit length. Finish hands back the digest once
 * and destroys the hash object, while the provider stays open until the destructor.
 * VerifyECDSAP256 hashes the message with SHA256Hash, imports the raw public key into a scoped
 * ECDSA provider and verifies the signature against that digest.
 */
#include "api/win/bcryptProcs.h"

#include "api/win/bcrypt.h"

#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

namespace tessel::bcrypt {

ProcTable& Procs() {
    static ProcTable table;
    return table;
}

Error Bind() {
    return BindTable(Procs());
}

} // namespace tessel::bcrypt

namespace tessel {

namespace {

bool succeeded(NTSTATUS status) {
    // NTSTATUS success and informational codes are non-negative while warnings and errors are
    // negative, so a sign test follows the platform's NT_SUCCESS rule.
    return status >= 0;
}

} // namespace

MD5Hash::MD5Hash() {
    auto& p = bcrypt::Procs();
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (!succeeded(p.BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_MD5_ALGORITHM, nullptr, 0))) {
        return;
    }
    // The provider is stored before the hash is created, so the destructor closes it even when
    // BCryptCreateHash fails and Valid reports false.
    mAlgorithm = algorithm;
    BCRYPT_HASH_HANDLE hash = nullptr;
    if (succeeded(p.BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0))) {
        mHash = hash;
    }
}

MD5Hash::~MD5Hash() {
    auto& p = bcrypt::Procs();
    if (mHash != nullptr) {
        p.BCryptDestroyHash(mHash);
    }
    if (mAlgorithm != nullptr) {
        p.BCryptCloseAlgorithmProvider(mAlgorithm, 0);
    }
}

bool MD5Hash::Update(const void* data, std::size_t size) {
    if (mHash == nullptr) {
        return false;
    }
    // BCryptHashData's input parameter is declared non-const, though the data is only read.
    auto* bytes = static_cast<PUCHAR>(const_cast<void*>(data));
    while (size > 0) {
        // Lengths above the ULONG maximum are split: on a 64-bit build 5,368,709,120 bytes go as
        // 4,294,967,295 and then 1,073,741,825.
        const ULONG chunk = static_cast<ULONG>(
            size < std::numeric_limits<ULONG>::max() ? size : std::numeric_limits<ULONG>::max());
        if (!succeeded(bcrypt::Procs().BCryptHashData(mHash, bytes, chunk, 0))) {
            return false;
        }
        bytes += chunk;
        size -= chunk;
    }
    return true;
}

std::optional<std::array<std::uint8_t, 16>> MD5Hash::Finish() {
    if (mHash == nullptr) {
        return std::nullopt;
    }
    std::array<std::uint8_t, 16> digest{};
    const bool ok = succeeded(bcrypt::Procs().BCryptFinishHash(mHash, digest.data(), 16, 0));
    // The hash object is destroyed whether or not finishing worked, so a second Finish or a later
    // Update fails and the destructor skips it.
    bcrypt::Procs().BCryptDestroyHash(mHash);
    mHash = nullptr;
    if (!ok) {
        return std::nullopt;
    }
    return digest;
}

} // namespace tessel

namespace tessel {

namespace {

std::string statusText(NTSTATUS status) {
    char text[16];
    // For example, a status of -1 becomes "0xFFFFFFFF"; the 16-byte buffer holds those 10
    // characters and the terminator.
    std::snprintf(text, sizeof(text), "0x%08lX", static_cast<unsigned long>(status));
    return text;
}

// Feeds any size through BCryptHashData's 32-bit length.
bool hashData(BCRYPT_HASH_HANDLE hash, const void* data, std::size_t size) {
    auto* bytes = static_cast<PUCHAR>(const_cast<void*>(data));
    while (size > 0) {
        const ULONG chunk = static_cast<ULONG>(
            size < std::numeric_limits<ULONG>::max() ? size : std::numeric_limits<ULONG>::max());
        if (!succeeded(bcrypt::Procs().BCryptHashData(hash, bytes, chunk, 0))) {
            return false;
        }
        bytes += chunk;
        size -= chunk;
    }
    return true;
}

// An algorithm handle closed on every way out.
struct Provider {
    BCRYPT_ALG_HANDLE Handle = nullptr;
    NTSTATUS Status = 0;
    explicit Provider(LPCWSTR algorithm) {
        Status = bcrypt::Procs().BCryptOpenAlgorithmProvider(&Handle, algorithm, nullptr, 0);
        if (!succeeded(Status)) {
            // Clearing the handle on failure keeps the destructor from closing what never opened,
            // while Status keeps the code for the error text.
            Handle = nullptr;
        }
    }
    ~Provider() {
        if (Handle != nullptr) {
            bcrypt::Procs().BCryptCloseAlgorithmProvider(Handle, 0);
        }
    }
    // Copies are deleted so that the handle is closed exactly once.
    Provider(const Provider&) = delete;
    Provider& operator=(const Provider&) = delete;
};

} // namespace

SHA256Hash::SHA256Hash() {
    auto& p = bcrypt::Procs();
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (!succeeded(
            p.BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
        return;
    }
    mAlgorithm = algorithm;
    BCRYPT_HASH_HANDLE hash = nullptr;
    if (succeeded(p.BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0))) {
        mHash = hash;
    }
}

SHA256Hash::~SHA256Hash() {
    auto& p = bcrypt::Procs();
    if (mHash != nullptr) {
        p.BCryptDestroyHash(mHash);
    }
    if (mAlgorithm != nullptr) {
        p.BCryptCloseAlgorithmProvider(mAlgorithm, 0);
    }
}

bool SHA256Hash::Update(const void* data, std::size_t size) {
    return mHash != nullptr && hashData(mHash, data, size);
}

std::optional<std::array<std::uint8_t, 32>> SHA256Hash::Finish() {
    if (mHash == nullptr) {
        return std::nullopt;
    }
    std::array<std::uint8_t, 32> digest{};
    const bool ok = succeeded(bcrypt::Procs().BCryptFinishHash(mHash, digest.data(), 32, 0));
    bcrypt::Procs().BCryptDestroyHash(mHash);
    mHash = nullptr;
    if (!ok) {
        return std::nullopt;
    }
    return digest;
}

Result<bool> VerifyECDSAP256(const std::array<std::uint8_t, 64>& publicKey, const void* message,
                             std::size_t size, const std::array<std::uint8_t, 64>& signature) {
    auto& p = bcrypt::Procs();
    // BCryptVerifySignature checks a given hash, so the message is hashed here first; a hashing
    // failure is reported as an error, not as a bad signature.
    SHA256Hash hash;
    if (!hash.Valid() || !hash.Update(message, size)) {
        return {false, Error::New("the SHA-256 provider cannot hash the message")};
    }
    auto digest = hash.Finish();
    if (!digest) {
        return {false, Error::New("the SHA-256 provider cannot finish the digest")};
    }
    const Provider ecdsa(BCRYPT_ECDSA_P256_ALGORITHM);
    if (ecdsa.Handle == nullptr) {
        // Wine implements it through GnuTLS: without that library there is none.
        return {false, Error::New("the ECDSA P-256 provider cannot be opened: status " +
                                  statusText(ecdsa.Status))};
    }
    // BCRYPT_ECCPUBLIC_BLOB: the header, then X and Y, big-endian.
    std::array<UCHAR, sizeof(BCRYPT_ECCKEY_BLOB) + 64> blob{};
    BCRYPT_ECCKEY_BLOB header{};
    header.dwMagic = BCRYPT_ECDSA_PUBLIC_P256_MAGIC;
    // cbKey is the length of one coordinate, 32 bytes for P-256; with the 8-byte header the blob
    // is 72 bytes.
    header.cbKey = 32;
    std::memcpy(blob.data(), &header, sizeof(header));
    std::memcpy(blob.data() + sizeof(header), publicKey.data(), publicKey.size());
    BCRYPT_KEY_HANDLE key = nullptr;
    const NTSTATUS imported =
        p.BCryptImportKeyPair(ecdsa.Handle, nullptr, BCRYPT_ECCPUBLIC_BLOB, &key, blob.data(),
                              static_cast<ULONG>(blob.size()), 0);
    if (!succeeded(imported)) {
        return {false,
                Error::New("the public key cannot be imported: status " + statusText(imported))};
    }
    // No padding info is passed, since ECDSA takes none, and the signature goes in as r then s.
    // Any failing status, a mismatch included, gives false with no error.
    const NTSTATUS verified = p.BCryptVerifySignature(
        key, nullptr, digest->data(), static_cast<ULONG>(digest->size()),
        const_cast<PUCHAR>(signature.data()), static_cast<ULONG>(signature.size()), 0);
    // The key is destroyed before returning; the provider is closed when ecdsa leaves scope.
    p.BCryptDestroyKey(key);
    return {succeeded(verified), {}};
}

} // namespace tessel
