#include "api/ui/Image.h"

#include <cstring>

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

std::shared_ptr<Image> CreateImageFromMemory(std::span<const std::uint8_t> data) {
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
    return image;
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

bool PreloadImageFromMemory(const std::string& name, std::span<const std::uint8_t> data) {
    auto& cache = ImageCache();
    if (!cache.contains(name)) {
        cache.emplace(name, CreateImageFromMemory(data));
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
