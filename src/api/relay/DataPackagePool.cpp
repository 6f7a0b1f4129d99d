/*
 * Hands out datagram buffers by size class and takes them back for reuse. Get maps a size to class
 * size / mBlockSize and gives a buffer of (class + 1) * mBlockSize bytes, and Put maps a capacity
 * back with capacity / mBlockSize - 1, so both meet on the same idle list. The table of idle lists
 * is made by the first Put, so Get only reuses buffers once it exists and otherwise allocates.
 * Each list is guarded by one of the striped locks, and mIdleBytes totals idle buffers across all
 * classes.
 */
#include "api/relay/DataPackagePool.h"

#include <algorithm>
#include <cstring>

namespace tessel {

// Clipping to mSize keeps the copy inside the buffer only while mSize is within capacity, which
// Get ensures.
void DataPackage::CopyFrom(std::span<const std::uint8_t> bytes) noexcept {
    auto n = std::min<std::size_t>(bytes.size(), static_cast<std::size_t>(mSize));
    if (n > 0) {
        std::memcpy(mData.data(), bytes.data(), n);
    }
}

void DataPackage::CopyTo(std::span<std::uint8_t> bytes) const noexcept {
    auto n = std::min<std::size_t>(bytes.size(), static_cast<std::size_t>(mSize));
    if (n > 0) {
        std::memcpy(bytes.data(), mData.data(), n);
    }
}

// Before the pool is shared: drops whatever it kept.
void DataPackagePool::Initialize(std::int64_t maxByteSize, std::int64_t blockSize) {
    mMaxByteSize = maxByteSize;
    mBlockSize = blockSize;
    // blockSize must be positive; with 131072 and 64 this gives 131072 / 64 + 1 = 2049 classes,
    // indices 0 to 2048.
    mClassCount = static_cast<std::size_t>(maxByteSize / blockSize + 1);
    mBlockPools.store(nullptr);
    mBlockPoolsStorage.reset();
    mIdleBytes.store(0);
}

DataPackagePool::IdleList* DataPackagePool::idleLists() {
    if (auto* lists = mBlockPools.load(std::memory_order_acquire)) {
        return lists;
    }
    std::lock_guard lock(mMakeGuard);
    // Checked again under the lock because two first Puts can both miss the fast path, and only
    // one may allocate and publish the table.
    if (!mBlockPoolsStorage) {
        mBlockPoolsStorage = std::make_unique<IdleList[]>(mClassCount);
        mBlockPools.store(mBlockPoolsStorage.get(), std::memory_order_release);
    }
    return mBlockPoolsStorage.get();
}

static DataPackagePtr makePackage(std::int64_t capacity, std::int64_t size) {
    auto p = std::make_unique<DataPackage>();
    p->mData.resize(static_cast<std::size_t>(capacity));
    p->mSize = size;
    return p;
}

DataPackagePtr DataPackagePool::Get(std::int64_t size) {
    // Example with block 64: size 100 gives index 1 and a 128-byte buffer; size 63 gives index 0
    // and 64 bytes.
    if (size > 0 && size < mMaxByteSize) {
        auto index = static_cast<std::size_t>(size / mBlockSize);
        DataPackagePtr p;
        if (auto* lists = mBlockPools.load(std::memory_order_acquire)) {
            std::lock_guard lock(lockFor(index));
            auto& idle = lists[index];
            if (!idle.empty()) {
                p = std::move(idle.back());
                idle.pop_back();
                mIdleBytes.fetch_sub(p->Cap(), std::memory_order_relaxed);
            }
        }
        // With no idle package, or no table yet, the full class capacity is allocated so that Put
        // files the package back under the same class.
        if (!p) {
            p = makePackage((static_cast<std::int64_t>(index) + 1) * mBlockSize, size);
        }
        p->mSize = size;
        return p;
    }
    return makePackage(std::max<std::int64_t>(size, 0), std::max<std::int64_t>(size, 0));
}

void DataPackagePool::Put(DataPackagePtr package) {
    if (!package) {
        return;
    }
    auto cap = package->Cap();
    if (cap > 0 && cap < mMaxByteSize) {
        auto index = static_cast<std::size_t>(cap / mBlockSize - 1);
        auto* lists = idleLists();
        std::lock_guard lock(lockFor(index));
        auto& idle = lists[index];
        if (idle.size() < MaxIdle(index)) {
            // The add comes first and its sum is checked, so Puts under different stripes cannot
            // pass 4 MiB together; a refused add is taken back.
            if (mIdleBytes.fetch_add(cap, std::memory_order_relaxed) + cap <= MaxIdleBytes) {
                idle.push_back(std::move(package));
                return;
            }
            mIdleBytes.fetch_sub(cap, std::memory_order_relaxed);
        }
    }
    package->mSize = 0;
    package->mData.clear();
    package->mData.shrink_to_fit();
}

std::size_t DataPackagePool::MaxIdle(std::size_t index) const noexcept {
    auto capacity = (static_cast<std::int64_t>(index) + 1) * mBlockSize;
    // Example: index 0 (64 bytes) gives 262144 / 64 = 4096, cut to 64; index 2047 (131072 bytes)
    // gives 2, raised to 4.
    auto count = static_cast<std::size_t>(IdleBytesPerClass / std::max<std::int64_t>(capacity, 1));
    return std::clamp(count, MinIdlePerClass, MaxIdlePerClass);
}

std::size_t DataPackagePool::IdleCount(std::size_t index) const {
    auto* lists = mBlockPools.load(std::memory_order_acquire);
    if (lists == nullptr || index >= mClassCount) {
        return 0;
    }
    std::lock_guard lock(lockFor(index));
    return lists[index].size();
}

std::unique_ptr<DataPackagePool> NewDataPackagePool(std::int64_t maxByteSize,
                                                    std::int64_t blockSize) {
    auto pool = std::make_unique<DataPackagePool>();
    pool->Initialize(maxByteSize, blockSize);
    return pool;
}

} // namespace tessel
