#pragma once
// The bitmaps the canvas draws on: 32-bit and top-down, so they carry an
// alpha byte whatever the display's depth and their pixels can be reached
// directly.

#include <cstdint>

#include "api/win/win.h"

namespace tessel {

// Made compatible with `reference`, all 0 (transparent black). On failure
// *pixels is null; the bitmap, if any was made, is the caller's to delete.
HBITMAP CreatePixelBitmap(HDC reference, std::int32_t width, std::int32_t height,
                          std::uint8_t** pixels);

} // namespace tessel
