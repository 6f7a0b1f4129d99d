#include "api/win/bcryptProcs.h"

#include "api/win/bcrypt.h"

#include <limits>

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
    return status >= 0;
}

} // namespace

MD5Hash::MD5Hash() {
    auto& p = bcrypt::Procs();
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (!succeeded(p.BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_MD5_ALGORITHM, nullptr, 0))) {
        return;
    }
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
    auto* bytes = static_cast<PUCHAR>(const_cast<void*>(data));
    while (size > 0) {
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
    bcrypt::Procs().BCryptDestroyHash(mHash);
    mHash = nullptr;
    if (!ok) {
        return std::nullopt;
    }
    return digest;
}

} // namespace tessel
