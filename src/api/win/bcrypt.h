#pragma once
// bcrypt: the MD5 digest with which the self-update compares local files with
// the published ones.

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

} // namespace tessel
