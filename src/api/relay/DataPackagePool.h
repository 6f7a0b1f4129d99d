#pragma once
// Pooled datagram buffers. A received datagram is copied once into a package
// so the receiving loop can go straight back to the socket; size classes 64
// bytes apart keep a steady stream of datagrams from allocating. The idle
// packages are bounded, per class and in all, so that memory taken in a flood
// is given back once it has passed.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace tessel {

class DataPackagePool;

class DataPackage {
public:
    // Number of bytes in use, counted from the start of the buffer.
    std::int64_t mSize = 0;
    // The storage; its length is the capacity, fixed when the package is made.
    std::vector<std::uint8_t> mData;

    std::int64_t Cap() const noexcept { return static_cast<std::int64_t>(mData.size()); }
    // The first mSize bytes, not a copy.
    std::span<std::uint8_t> GetData() noexcept {
        return {mData.data(), static_cast<std::size_t>(mSize)};
    }
    std::span<const std::uint8_t> GetData() const noexcept {
        return {mData.data(), static_cast<std::size_t>(mSize)};
    }
    // Copies min(bytes.size(), mSize) bytes to the start of the buffer.
    void CopyFrom(std::span<const std::uint8_t> bytes) noexcept;
    // Copies min(bytes.size(), mSize) bytes from the start of the buffer.
    void CopyTo(std::span<std::uint8_t> bytes) const noexcept;
};

using DataPackagePtr = std::unique_ptr<DataPackage>;

class DataPackagePool {
public:
    DataPackagePool() = default;
    DataPackagePool(const DataPackagePool&) = delete;
    DataPackagePool& operator=(const DataPackagePool&) = delete;

    // Sets the classes and forgets every idle package; not while the pool is in use.
    void Initialize(std::int64_t maxByteSize, std::int64_t blockSize);

    // A package with mSize == size and room for at least size bytes. Sizes in
    // (0, mMaxByteSize) come from class size / mBlockSize; others are made to
    // measure outside the classes.
    DataPackagePtr Get(std::int64_t size);
    // Gives a package back. Packages whose capacity is not below mMaxByteSize
    // (made to measure, or of the last class) are dropped, and so is one that
    // its class or the pool has no idle place for.
    void Put(DataPackagePtr package);

    // A class keeps up to IdleBytesPerClass of idle buffers, but never fewer
    // than MinIdlePerClass nor more than MaxIdlePerClass of them: enough for
    // the datagrams a burst has in hand at once. The pool keeps at most
    // MaxIdleBytes in all.
    static constexpr std::int64_t IdleBytesPerClass = 256 * 1024;
    static constexpr std::size_t MinIdlePerClass = 4;
    static constexpr std::size_t MaxIdlePerClass = 64;
    static constexpr std::int64_t MaxIdleBytes = 4 * 1024 * 1024;
    std::size_t MaxIdle(std::size_t index) const noexcept;
    // Bytes of buffer held by idle packages.
    std::int64_t IdleBytes() const noexcept { return mIdleBytes.load(); }

    // Idle packages held by class `index` (0 past the last class); for tests
    // and diagnostics.
    std::size_t IdleCount(std::size_t index) const;
    std::size_t ClassCount() const noexcept { return mClassCount; }
    // Whether any class has held an idle package yet: the table of idle
    // lists is made by the first package given back.
    bool HasIdleTable() const noexcept { return mBlockPools.load() != nullptr; }

    std::int64_t mMaxByteSize = 0;
    std::int64_t mBlockSize = 0;

private:
    // Classes share a small set of locks: one mutex per class would cost more
    // memory than the 2049 idle lists themselves, and contention is per class.
    static constexpr std::size_t LockStripes = 64;
    std::mutex& lockFor(std::size_t index) const { return mLocks[index % LockStripes]; }

    using IdleList = std::vector<DataPackagePtr>;
    // One idle list per class, made when the first package comes back: a
    // relay that never sees a datagram (most of a long server list) then
    // costs a pointer here instead of some 50 KB of empty lists.
    IdleList* idleLists();
    std::size_t mClassCount = 0;
    std::atomic<IdleList*> mBlockPools{nullptr};
    std::unique_ptr<IdleList[]> mBlockPoolsStorage;
    std::mutex mMakeGuard;
    mutable std::mutex mLocks[LockStripes];
    std::atomic<std::int64_t> mIdleBytes{0};
};

std::unique_ptr<DataPackagePool> NewDataPackagePool(std::int64_t maxByteSize,
                                                    std::int64_t blockSize);

} // namespace tessel
