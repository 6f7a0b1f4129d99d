/*
 * Makes 32-bit top-down bitmaps with directly addressable pixels, zeroed before first use.
 */
#include "api/ui/PixelBitmap.h"

#include <cstddef>
#include <cstring>

#include "api/win/gdi32.h"

namespace tessel {

namespace {

constexpr std::uint32_t kBiRGB = 0;
constexpr std::uint32_t kDibRGBColors = 0;

} // namespace

HBITMAP CreatePixelBitmap(HDC reference, std::int32_t width, std::int32_t height,
                          std::uint8_t** pixels) {
    BITMAPINFOHEADER header{};
    header.BiSize = sizeof header;
    header.BiWidth = width;
    // A negative height makes the rows top-down, so row 0 is the top.
    header.BiHeight = -height;
    header.BiPlanes = 1;
    header.BiBitCount = 32;
    header.BiCompression = kBiRGB;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(reference, &header, kDibRGBColors, &bits, nullptr, 0);
    if (bitmap == nullptr || bits == nullptr) {
        *pixels = nullptr;
        // The bitmap is returned even without pixels, for the caller to delete.
        return bitmap;
    }
    // New bitmaps must start transparent black; the platform does not promise it.
    std::memset(bits, 0, static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    *pixels = static_cast<std::uint8_t*>(bits);
    return bitmap;
}

} // namespace tessel
