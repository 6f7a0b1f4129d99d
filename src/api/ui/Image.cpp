#include "api/ui/Image.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <utility>

#include "api/win/gdi32.h"
#include "api/win/gdiplus.h"
#include "api/win/kernel32.h"
#include "api/win/ole32.h"

namespace tessel {

namespace {

// Turns the decoded GDI+ bitmap into the GDI bitmap that blits read, and
// selects it into the image's own context. No step is checked: a failure
// leaves the empty image.
void finishImage(Image& image) {
    if (image.mBitmap == nullptr) {
        return;
    }
    GdipCreateHBITMAPFromBitmap(image.mBitmap, &image.mHBitmap, 0);
    if (image.mHBitmap == nullptr) {
        return;
    }
    SelectObject(image.mHDC, image.mHBitmap);
    GetObject(image.mHBitmap, sizeof(BITMAP), &image.mBitmapInfo);
}

} // namespace

namespace {

// Decodes into a new image. Unless `keepDecoded`, only the GDI bitmap stays:
// the GDI+ bitmap and its stream, as large again as the pixels, are let go.
std::shared_ptr<Image> decode(std::span<const std::uint8_t> data, bool keepDecoded) {
    auto image = std::make_shared<Image>();
    if (data.empty() || data.size() > MaxImageDataSize) {
        return image;
    }
    image->mHDC = CreateCompatibleDC(nullptr);

    HGLOBAL block = GlobalAlloc(0, data.size());
    if (block == nullptr) {
        return image;
    }
    void* bytes = GlobalLock(block);
    if (bytes == nullptr) {
        GlobalFree(block);
        return image;
    }
    std::memcpy(bytes, data.data(), data.size());
    GlobalUnlock(block);

    // The stream owns the block and must live as long as the GDI+ bitmap,
    // which may read it again. Until the stream exists the block is ours.
    IStream* stream = nullptr;
    CreateStreamOnHGlobal(block, true, &stream);
    if (stream == nullptr) {
        GlobalFree(block);
        return image;
    }
    GdipCreateBitmapFromMemory(stream, &image->mBitmap);
    if (image->mBitmap == nullptr) {
        ReleaseStream(stream);
        return image;
    }
    finishImage(*image);
    if (!keepDecoded) {
        GdipDisposeImage(image->mBitmap);
        image->mBitmap = nullptr;
        ReleaseStream(stream);
    }
    return image;
}

// Lets the pixels go, keeping the size.
void releasePixels(Image& image) {
    if (image.mHDC != nullptr) {
        DeleteDC(image.mHDC);
        image.mHDC = nullptr;
    }
    if (image.mHBitmap != nullptr) {
        DeleteObject(image.mHBitmap);
        image.mHBitmap = nullptr;
    }
    if (image.mBitmap != nullptr) {
        GdipDisposeImage(image.mBitmap);
        image.mBitmap = nullptr;
    }
}

} // namespace

std::shared_ptr<Image> CreateImageFromMemory(std::span<const std::uint8_t> data) {
    return decode(data, true);
}

std::shared_ptr<Image> CreateImageFromFile(std::string_view path) {
    auto image = std::make_shared<Image>();
    image->mHDC = CreateCompatibleDC(nullptr);
    const UTF16Text widePath = Text(path);
    GdipCreateBitmapFromFile(widePath.c_str(), &image->mBitmap);
    finishImage(*image);
    return image;
}

ImageCacheMap& ImageCache() {
    static ImageCacheMap cache;
    return cache;
}

bool ParseScaledImageName(std::string_view name, std::string* baseName, float* scale) {
    const std::size_t at = name.rfind('@');
    const std::size_t dot = name.rfind('.');
    if (at == std::string_view::npos || dot == std::string_view::npos || dot < at + 3 ||
        name[dot - 1] != 'x') {
        return false;
    }
    const std::string_view number = name.substr(at + 1, dot - 1 - (at + 1));
    float value = 0.0f;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (error != std::errc{} || end != number.data() + number.size() || !(value > 1.0f) ||
        !(value <= 16.0f)) {
        return false;
    }
    *baseName = std::string(name.substr(0, at)) + std::string(name.substr(dot));
    *scale = value;
    return true;
}

std::shared_ptr<Image> ImageForScale(const std::shared_ptr<Image>& image, float scale,
                                     float* pickedScale) {
    *pickedScale = 1.0f;
    if (image == nullptr || image->mVariants.empty()) {
        return image;
    }
    Image::ScaledVariant* best = nullptr;
    float bestDistance = std::fabs(scale - 1.0f);
    for (Image::ScaledVariant& variant : image->mVariants) {
        const float distance = std::fabs(scale - variant.Scale);
        // On a tie the larger: variants are all above 1.
        if (distance < bestDistance ||
            (distance == bestDistance && (best == nullptr || variant.Scale > best->Scale))) {
            best = &variant;
            bestDistance = distance;
        }
    }
    if (best != nullptr && best->Decoded == nullptr) {
        // Drawn from its GDI bitmap only: nothing reads the GDI+ one again.
        best->Decoded = decode(best->Encoded, false);
        // Decoded once: the bytes are not needed again.
        best->Encoded = {};
    }
    if (best != nullptr && best->Decoded->GetWidth() != 0) {
        if (image->mHBitmap != nullptr && !image->mKeepPixels && !image->mEncoded.empty()) {
            releasePixels(*image);
        }
        *pickedScale = best->Scale;
        return best->Decoded;
    }
    if (image->mHBitmap == nullptr && !image->mEncoded.empty()) {
        // Needed again after all (a window at 100 % too): decoded for good.
        const auto fresh = decode(image->mEncoded, true);
        image->mHDC = std::exchange(fresh->mHDC, nullptr);
        image->mHBitmap = std::exchange(fresh->mHBitmap, nullptr);
        image->mBitmap = std::exchange(fresh->mBitmap, nullptr);
        image->mKeepPixels = true;
    }
    return image;
}

bool PreloadImageFromMemory(const std::string& name, std::span<const std::uint8_t> data) {
    auto& cache = ImageCache();
    std::string baseName;
    float scale = 1.0f;
    if (ParseScaledImageName(name, &baseName, &scale)) {
        if (const auto base = cache.find(baseName); base != cache.end()) {
            auto& variants = base->second->mVariants;
            const bool known = std::any_of(variants.begin(), variants.end(),
                                           [&](const auto& v) { return v.Scale == scale; });
            if (!known) {
                variants.push_back({scale, {data.begin(), data.end()}, nullptr});
            }
            return true;
        }
    }
    if (!cache.contains(name)) {
        auto image = CreateImageFromMemory(data);
        if (image->GetWidth() != 0) {
            image->mEncoded.assign(data.begin(), data.end());
        }
        cache.emplace(name, std::move(image));
    }
    return true;
}

std::shared_ptr<Image> LoadImageFromAsset(const std::string& name) {
    auto& cache = ImageCache();
    if (auto found = cache.find(name); found != cache.end()) {
        return found->second;
    }
    auto image = CreateImageFromFile(name);
    cache.emplace(name, image);
    return image;
}

} // namespace tessel
