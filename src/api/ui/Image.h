#pragma once
// Images: decoded bitmaps held ready for per-pixel-alpha blits, and the
// process-wide cache that serves them by name. UI thread only.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "api/win/win.h"

namespace tessel {

class Image {
public:
    // A memory context compatible with the screen that holds mHBitmap for the
    // image's whole life, so that drawing the image is one blit.
    HDC mHDC = nullptr;
    // The decoded GDI+ bitmap; never disposed.
    GpBitmap* mBitmap = nullptr;
    // 32-bit premultiplied pixels made from mBitmap.
    HBITMAP mHBitmap = nullptr;
    // mHBitmap's properties as the platform reports them; all 0 when decoding failed.
    BITMAP mBitmapInfo{};

    std::int32_t GetWidth() const { return mBitmapInfo.BmWidth; }
    std::int32_t GetHeight() const { return mBitmapInfo.BmHeight; }

    // The same picture drawn for a larger display scale (1.5 holds it at
    // one and a half times this image's pixel size). Kept encoded until a
    // window at that scale first draws it: most runs use one scale, and a
    // decoded 2x background alone is megabytes.
    struct ScaledVariant {
        float Scale = 1.0f;
        std::vector<std::uint8_t> Encoded;
        std::shared_ptr<Image> Decoded;
    };
    std::vector<ScaledVariant> mVariants;
    // A preloaded image's encoded bytes. While a variant is drawn in its
    // place, its own pixels are let go (only their size stays, which widgets
    // are laid out by) and decoded again from these if it is needed once
    // more; from then on they stay.
    std::vector<std::uint8_t> mEncoded;
    bool mKeepPixels = false;
};

// The picture to draw at `scale`: of this image and its variants, the one
// whose scale is nearest (the larger on a tie), decoded now if need be.
// `pickedScale` receives that one's scale; a variant that fails to decode
// gives the image itself at 1.
std::shared_ptr<Image> ImageForScale(const std::shared_ptr<Image>& image, float scale,
                                     float* pickedScale);

// "name@1.5x.png" is the 1.5x variant of "name.png": true, with the base
// name and the scale, for a name of that form with a scale above 1.
bool ParseScaledImageName(std::string_view name, std::string* baseName, float* scale);

// In-memory image data above this size gives the empty image without being
// decoded; the built-in assets are far smaller.
inline constexpr std::size_t MaxImageDataSize = 16 * 1024 * 1024;

// Each decodes anew and always returns an image; data that cannot be decoded
// gives the empty image (0 x 0), which draws nothing.
std::shared_ptr<Image> CreateImageFromMemory(std::span<const std::uint8_t> data);
// `path` is UTF-8, handed to the platform as it is (relative to the current folder).
std::shared_ptr<Image> CreateImageFromFile(std::string_view path);

using ImageCacheMap = std::unordered_map<std::string, std::shared_ptr<Image>>;

// Name (exact, case-sensitive) to image, for the whole run; never evicted.
ImageCacheMap& ImageCache();

// Decodes `data` under `name` unless the name is cached already; the first
// image of a name stays. A variant's name ("name@2x.png", see
// ParseScaledImageName) adds the data, undecoded, to the cached image of its
// base name instead, which must be preloaded first; without one it is cached
// under its own name like any image. Always true.
bool PreloadImageFromMemory(const std::string& name, std::span<const std::uint8_t> data);

// The cached image of `name`, else the file `name` decoded and cached, also
// when it failed: a missing file is looked for once.
std::shared_ptr<Image> LoadImageFromAsset(const std::string& name);

} // namespace tessel
