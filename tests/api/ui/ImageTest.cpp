/*
 * Checks image loading: PNG bytes made by testpng are decoded from memory or from a file, and the
 * result's size and premultiplied 32-bit pixels are read back. It also covers rejecting
 * undecodable data and data over MaxImageDataSize, and the name cache behind
 * PreloadImageFromMemory and LoadImageFromAsset, which keeps the first image and remembers misses.
 * The last test swaps the kernel32 and ole32 proc entries through ProcSwap to follow who frees the
 * global memory block. Every test calls InitTessel before touching images.
 */
#include "api/ui/Image.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "CanvasTestSupport.h"
#include "api/win/kernel32Procs.h"
#include "api/win/ole32Procs.h"
#include "support/ProcSwap.h"

namespace tessel {
namespace {

using namespace testing_support;
using testpng::Rgba;

TEST(Image, ReportsItsSizeAndHoldsPremultipliedPixels) {
    InitTessel();
    // Opaque red, half-transparent green, transparent white, and so on.
    const std::vector<Rgba> source{{255, 0, 0, 255}, {0, 255, 0, 128},    {255, 255, 255, 0},
                                   {0, 0, 255, 64},  {200, 100, 50, 255}, {10, 20, 30, 255}};
    const auto png = testpng::Encode(2, 3, source);
    auto image = CreateImageFromMemory(png);
    ASSERT_EQ(image->GetWidth(), 2);
    ASSERT_EQ(image->GetHeight(), 3);
    EXPECT_EQ(image->mBitmapInfo.BmBitsPixel, 32);

    const auto pixels = ReadPixels(image->mHBitmap, 2, 3);
    for (std::size_t i = 0; i < source.size(); ++i) {
        const Rgba& s = source[i];
        const auto premultiplied = [&](std::uint8_t c) {
            // Rounded premultiply: green 255 at alpha 128 gives (32640 + 127) / 255 = 128.
            return (c * s.A + 127) / 255;
        };
        const Pixel p = pixels[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(AlphaOf(p), s.A);
        // Red sits in bits 16 to 23, green in 8 to 15 and blue in 0 to 7. A tolerance of 1 allows
        // the decoder to round differently.
        EXPECT_NEAR((p >> 16) & 0xFF, premultiplied(s.R), 1);
        EXPECT_NEAR((p >> 8) & 0xFF, premultiplied(s.G), 1);
        EXPECT_NEAR(p & 0xFF, premultiplied(s.B), 1);
    }
}

TEST(Image, UndecodableOrOversizedDataGivesTheEmptyImage) {
    InitTessel();
    const std::vector<std::uint8_t> garbage{'n', 'o', 't', ' ', 'a', ' ', 'p', 'n', 'g'};
    EXPECT_EQ(CreateImageFromMemory(garbage)->GetWidth(), 0);
    EXPECT_EQ(CreateImageFromMemory({})->GetHeight(), 0);

    // A valid image padded with trailing bytes decodes up to the limit and is
    // left alone above it.
    std::vector<std::uint8_t> data = testpng::Solid(2, 3, {1, 2, 3, 255});
    // Padding to exactly MaxImageDataSize shows the limit is inclusive. The single byte pushed
    // next goes one past it.
    data.resize(MaxImageDataSize, 0);
    EXPECT_EQ(CreateImageFromMemory(data)->GetWidth(), 2);
    data.push_back(0);
    auto oversized = CreateImageFromMemory(data);
    EXPECT_EQ(oversized->GetWidth(), 0);
    EXPECT_EQ(oversized->GetHeight(), 0);
    // A null bitmap shows the size check rejected the data before any decode ran, not that
    // decoding failed.
    EXPECT_EQ(oversized->mBitmap, nullptr) << "not decoded at all";
}

TEST(Image, DecodesAFileByItsUTF8Path) {
    InitTessel();
    // The name holds non-ASCII UTF-8. Writing it through Text and std::filesystem::path checks
    // that CreateImageFromFile opens the same file.
    const std::string path = "velkora-image-test-\xE5\x9B\xBE.png";
    {
        const auto png = testpng::Solid(5, 4, {9, 9, 9, 255});
        std::ofstream out(std::filesystem::path(Text(path)), std::ios::binary);
        out.write(reinterpret_cast<const char*>(png.data()),
                  static_cast<std::streamsize>(png.size()));
    }
    auto image = CreateImageFromFile(path);
    EXPECT_EQ(image->GetWidth(), 5);
    EXPECT_EQ(image->GetHeight(), 4);
    // GDI+ keeps the file open for the life of the image, which is the whole run.
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing.
    std::filesystem::remove(std::filesystem::path(Text(path)), ignored);
}

TEST(ImageCache, KeepsTheFirstImageOfAName) {
    InitTessel();
    const std::string name = "cache-keeps-first.png";
    EXPECT_TRUE(PreloadImageFromMemory(name, testpng::Solid(2, 3, {0, 0, 0, 255})));
    // at throws if the name is absent, so this also proves the preload stored it.
    auto first = ImageCache().at(name);
    EXPECT_TRUE(PreloadImageFromMemory(name, testpng::Solid(7, 7, {0, 0, 0, 255})));
    EXPECT_EQ(ImageCache().at(name), first);
    EXPECT_EQ(first->GetWidth(), 2);
    // Served from the cache: there is no such file.
    EXPECT_EQ(LoadImageFromAsset(name), first);
    // A name differing only in case misses the cache and falls through to a file lookup.
    EXPECT_NE(LoadImageFromAsset("Cache-Keeps-First.png"), first) << "names are case-sensitive";
}

TEST(ImageCache, MissingFileGivesOneEmptyImageForGood) {
    InitTessel();
    const std::string name = "velkora-missing-asset.png";
    auto missing = LoadImageFromAsset(name);
    EXPECT_EQ(missing->GetWidth(), 0);
    EXPECT_EQ(missing->GetHeight(), 0);

    // Even once the file exists, the name stays bound to the empty image.
    {
        const auto png = testpng::Solid(3, 3, {9, 9, 9, 255});
        std::ofstream out(name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(png.data()),
                  static_cast<std::streamsize>(png.size()));
    }
    // The same pointer comes back, so a miss is cached and the file on disk is never read.
    EXPECT_EQ(LoadImageFromAsset(name), missing);
    std::error_code ignored;
    std::filesystem::remove(name, ignored);
}

HGLOBAL gAllocated = nullptr;
std::vector<HGLOBAL> gFreed;
// Keeps only the latest allocation, which is enough for one decode.
HGLOBAL WINAPI recordGlobalAlloc(UINT flags, SIZE_T bytes) {
    gAllocated = ::GlobalAlloc(flags, bytes);
    return gAllocated;
}
HGLOBAL WINAPI recordGlobalFree(HGLOBAL block) {
    // Logs every freed block, in order.
    gFreed.push_back(block);
    return ::GlobalFree(block);
}
// Fakes CreateStreamOnHGlobal failing, with a null stream as the out value.
HRESULT WINAPI failStream(HGLOBAL, BOOL, LPSTREAM* stream) {
    *stream = nullptr;
    return E_OUTOFMEMORY;
}

// The block that holds the image's bytes belongs to the stream once it
// exists; before that, a failure must free it here.
TEST(Image, MemoryBlockIsFreedWhenNoStreamCanBeMadeAndOnlyThen) {
    InitTessel();
    ProcSwap alloc(kernel32::Procs().GlobalAlloc, &recordGlobalAlloc);
    ProcSwap release(kernel32::Procs().GlobalFree, &recordGlobalFree);
    const auto png = testpng::Solid(2, 2, {1, 2, 3, 255});
    {
        ProcSwap stream(ole32::Procs().CreateStreamOnHGlobal, &failStream);
        // Resets the records so that only this decode's allocations and frees count.
        gAllocated = nullptr;
        gFreed.clear();
        auto image = CreateImageFromMemory(png);
        EXPECT_EQ(image->GetWidth(), 0);
        ASSERT_NE(gAllocated, nullptr);
        // Exactly one free, and of the block that was just allocated.
        EXPECT_EQ(gFreed, std::vector<HGLOBAL>{gAllocated});
    }
    // The failing stream swap has ended with its block, so this decode gets a real stream.
    gAllocated = nullptr;
    gFreed.clear();
    auto image = CreateImageFromMemory(png);
    EXPECT_EQ(image->GetWidth(), 2);
    EXPECT_NE(gAllocated, nullptr);
    // Nothing is freed during a successful decode, because the block now belongs to the stream.
    EXPECT_TRUE(gFreed.empty()) << "the stream owns the block of a decoded image";
}

} // namespace
} // namespace tessel
