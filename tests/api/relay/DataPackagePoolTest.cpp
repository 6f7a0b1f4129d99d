/*
 * Exercises a pool of byte buffers sorted into size classes of whole blocks. Get hands out a
 * package whose capacity rounds the requested size up past the next block boundary. Put keeps the
 * package in its class's idle list for a later Get of the same class, with idle lists bounded per
 * class and in total bytes. IdleCount, IdleBytes, ClassCount and HasIdleTable expose that state,
 * and the last test runs Get and Put from four threads to check that no package is handed out
 * twice at once.
 */
#include "api/relay/DataPackagePool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <thread>
#include <vector>

namespace tessel {
namespace {

// These are the relay's sizes: 131072 / 64 gives 2049 classes, numbered 0 to 2048, where class i
// holds capacity (i + 1) * 64.
std::unique_ptr<DataPackagePool> relayPool() {
    return NewDataPackagePool(131072, 64);
}

TEST(DataPackagePool, InitializeMakesOneClassPerBlockPlusOne) {
    struct Case {
        std::int64_t Max, Block;
        std::size_t Classes;
    };
    // ClassCount is Max / Block + 1: 131072 / 64 + 1 = 2049, 1000 / 100 + 1 = 11, and 64 / 64 + 1
    // = 2.
    for (auto c : {Case{131072, 64, 2049}, Case{1000, 100, 11}, Case{64, 64, 2}}) {
        SCOPED_TRACE(std::to_string(c.Max) + "/" + std::to_string(c.Block));
        auto pool = NewDataPackagePool(c.Max, c.Block);
        EXPECT_EQ(pool->ClassCount(), c.Classes);
        // What the two numbers are for: buffers come in whole blocks, and
        // only those below the largest size are kept for reuse.
        EXPECT_EQ(pool->Get(1)->Cap(), c.Block);
        auto largest = pool->Get(c.Max - 1);
        EXPECT_EQ(largest->Cap(), c.Max);
        pool->Put(std::move(largest));
        EXPECT_EQ(pool->IdleBytes(), 0) << "a buffer of the largest size is not kept";
        EXPECT_EQ(pool->Get(c.Max + 1)->Cap(), c.Max + 1) << "made to measure";
        // This is skipped for 64 / 64, where no class lies between one block and the largest size.
        if (c.Max > c.Block + 1) {
            EXPECT_EQ(pool->Get(c.Block + 1)->Cap(), 2 * c.Block);
            // A size of whole blocks gets one more, so this is the last
            // class below the largest size.
            auto kept = pool->Get(c.Max - c.Block - 1);
            EXPECT_EQ(kept->Cap(), c.Max - c.Block);
            auto* raw = kept.get();
            pool->Put(std::move(kept));
            // IdleBytes counts capacity, not the requested size.
            EXPECT_EQ(pool->IdleBytes(), c.Max - c.Block);
            EXPECT_EQ(pool->Get(c.Max - c.Block - 1).get(), raw);
        }
    }
}

// A relay that never sees a datagram keeps no idle lists; the first package
// given back makes them, and from then on packages are kept and reused.
TEST(DataPackagePool, IdleListsAreMadeByTheFirstPackageBack) {
    auto pool = relayPool();
    EXPECT_FALSE(pool->HasIdleTable());
    EXPECT_EQ(pool->IdleCount(1), 0u);
    auto p = pool->Get(100);
    ASSERT_EQ(p->mSize, 100);
    EXPECT_EQ(p->Cap(), 128);
    EXPECT_FALSE(pool->HasIdleTable()) << "taking a package makes nothing";
    auto* kept = p.get();
    pool->Put(std::move(p));
    EXPECT_TRUE(pool->HasIdleTable());
    EXPECT_EQ(pool->IdleCount(1), 1u);
    // 120 / 64 and 100 / 64 are both 1, so 120 falls in the same class as the 100-byte package.
    EXPECT_EQ(pool->Get(120).get(), kept) << "the package given back is reused";
    EXPECT_EQ(pool->IdleCount(pool->ClassCount()), 0u) << "past the last class";

    // This leaves a kept package behind, so that Initialize is seen to drop it.
    pool->Put(pool->Get(100));
    pool->Initialize(1000, 100);
    EXPECT_FALSE(pool->HasIdleTable()) << "a new set of classes starts empty";
    EXPECT_EQ(pool->IdleBytes(), 0);
    EXPECT_EQ(pool->ClassCount(), 11u);
    // 850 / 100 = 8, so with blocks of 100 the package lands in class 8.
    pool->Put(pool->Get(850));
    EXPECT_EQ(pool->IdleCount(8), 1u);
}

struct SizeCase {
    std::int64_t Size;
    std::int64_t Capacity;
    bool Pooled; // whether Put keeps it for reuse
};

class DataPackagePoolSizes : public testing::TestWithParam<SizeCase> {};

TEST_P(DataPackagePoolSizes, CapacityAndReturn) {
    const auto c = GetParam();
    auto pool = relayPool();
    auto p = pool->Get(c.Size);
    ASSERT_TRUE(p);
    // A requested size below zero is used as zero.
    const auto used = std::max<std::int64_t>(c.Size, 0);
    EXPECT_EQ(p->mSize, used);
    EXPECT_EQ(p->Cap(), c.Capacity);
    EXPECT_EQ(p->GetData().size(), static_cast<std::size_t>(used));
    auto* raw = p.get();
    pool->Put(std::move(p));
    auto again = pool->Get(c.Size);
    if (c.Pooled) {
        EXPECT_EQ(again.get(), raw) << "a returned package is reused by its class";
    } else {
        // Classes 0 to 2048 are every class of the relay pool.
        for (std::size_t i = 0; i <= 2048; ++i) {
            ASSERT_EQ(pool->IdleCount(i), 0u) << "dropped packages are not kept, class " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Classes, DataPackagePoolSizes,
    testing::Values(SizeCase{1, 64, true}, SizeCase{63, 64, true}, SizeCase{64, 128, true},
                    SizeCase{1500, 1536, true}, SizeCase{131007, 131008, true},
                    SizeCase{131071, 131072, false}, SizeCase{131072, 131072, false},
                    SizeCase{200000, 200000, false}, SizeCase{0, 0, false}, SizeCase{-5, 0, false}),
    [](const testing::TestParamInfo<SizeCase>& param) {
        // Test names may hold only letters, digits and underscores, so -5 is written as
        // minus5bytes.
        auto s = param.param.Size;
        return (s < 0 ? "minus" + std::to_string(-s) : std::to_string(s)) + "bytes";
    });

TEST(DataPackagePool, ReusedBufferKeepsOldBytesBeyondSize) {
    auto pool = relayPool();
    auto p = pool->Get(10);
    const std::array<std::uint8_t, 10> first{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    p->CopyFrom(first);
    pool->Put(std::move(p));

    // A request of 3 is in class 0, like 10, so q reuses the buffer just given back, and bytes 3
    // to 9 still hold first's values.
    auto q = pool->Get(3);
    ASSERT_EQ(q->GetData().size(), 3u);
    EXPECT_EQ(q->mData[5], 6) << "the buffer is not cleared on reuse";
    const std::array<std::uint8_t, 3> second{7, 7, 7};
    q->CopyFrom(second);
    EXPECT_EQ(std::vector<std::uint8_t>(q->GetData().begin(), q->GetData().end()),
              (std::vector<std::uint8_t>{7, 7, 7}));
}

TEST(DataPackagePool, CopiesAreBoundedByBothSizes) {
    auto pool = relayPool();
    auto p = pool->Get(4);
    const std::array<std::uint8_t, 8> in{1, 2, 3, 4, 5, 6, 7, 8};
    p->CopyFrom(in); // only mSize bytes go in
    std::array<std::uint8_t, 8> out{};
    // CopyTo moves the smaller of mSize and the destination's size: 4 of 8 here, and 2 of 2 below.
    p->CopyTo(out);
    EXPECT_EQ(out, (std::array<std::uint8_t, 8>{1, 2, 3, 4, 0, 0, 0, 0}));
    std::array<std::uint8_t, 2> small{};
    p->CopyTo(small);
    EXPECT_EQ(small, (std::array<std::uint8_t, 2>{1, 2}));
}

// After a burst has given back far more packages than a class keeps, the
// class keeps its bound and frees the rest.
TEST(DataPackagePool, IdlePackagesAreBoundedPerClass) {
    struct Case {
        std::int64_t Size;
        std::size_t Kept;
    };
    // The bound shrinks as capacity grows: 64 packages of 64 or 1536 bytes, 6 of 40064 (40000 / 64
    // = 625, so class 625) and 4 of 131008.
    for (auto c : {Case{1, 64}, Case{1500, 64}, Case{40000, 6}, Case{131007, 4}}) {
        auto pool = relayPool();
        // The class index is the size divided by the block of 64.
        const auto index = static_cast<std::size_t>(c.Size / 64);
        std::vector<DataPackagePtr> burst;
        for (int i = 0; i < 100; ++i) {
            burst.push_back(pool->Get(c.Size));
        }
        const auto cap = burst.front()->Cap();
        for (auto& p : burst) {
            pool->Put(std::move(p));
        }
        EXPECT_EQ(pool->IdleCount(index), c.Kept) << c.Size << " bytes";
        EXPECT_EQ(pool->IdleBytes(), static_cast<std::int64_t>(c.Kept) * cap);
        auto again = pool->Get(c.Size);
        EXPECT_EQ(pool->IdleCount(index), c.Kept - 1) << "kept packages are reused";
        EXPECT_EQ(pool->IdleBytes(), static_cast<std::int64_t>(c.Kept - 1) * cap);
    }
}

TEST(DataPackagePool, IdleBytesAreBoundedInAll) {
    auto pool = relayPool();
    std::vector<DataPackagePtr> burst;
    // Sizes 64000 to 66496 are whole blocks, so class i holds capacity (i + 1) * 64, from 64064 to
    // 66560 bytes, with 320 packages in all.
    for (std::int64_t index = 1000; index < 1040; ++index) { // about 64 KiB each
        for (int i = 0; i < 8; ++i) {
            burst.push_back(pool->Get(index * 64));
        }
    }
    for (auto& p : burst) {
        pool->Put(std::move(p));
    }
    EXPECT_LE(pool->IdleBytes(), DataPackagePool::MaxIdleBytes);
    // The lower bound means the budget is filled to within two of these packages of about 64 KiB.
    EXPECT_GT(pool->IdleBytes(), DataPackagePool::MaxIdleBytes - 2 * 65536)
        << "the budget is used, not left empty";
    std::int64_t counted = 0;
    // Summing count times class capacity over every class must match IdleBytes, so the byte total
    // is kept in step with the lists.
    for (std::size_t i = 0; i < pool->ClassCount(); ++i) {
        counted +=
            static_cast<std::int64_t>(pool->IdleCount(i)) * static_cast<std::int64_t>(i + 1) * 64;
    }
    EXPECT_EQ(counted, pool->IdleBytes());
}

TEST(DataPackagePool, ConcurrentGetAndPutKeepEveryPackageWhole) {
    auto pool = relayPool();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&pool, t] {
            for (int i = 0; i < 5000; ++i) {
                // Sizes 1 to 300 cover classes 0 to 4, and capacity must fall between size + 1 and
                // size + 64, as rounding up past the next block gives.
                auto size = 1 + (i * 7 + t) % 300;
                auto p = pool->Get(size);
                ASSERT_GE(p->Cap(), size + 1);
                ASSERT_LE(p->Cap(), size + 64);
                // Each thread fills the package with its own number and reads it back; a package
                // held by two threads at once would show another thread's bytes.
                std::fill(p->GetData().begin(), p->GetData().end(), static_cast<std::uint8_t>(t));
                for (auto b : p->GetData()) {
                    ASSERT_EQ(b, t) << "a package was handed to two takers";
                }
                pool->Put(std::move(p));
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
}

} // namespace
} // namespace tessel
