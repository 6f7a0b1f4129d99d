#pragma once
// gdi32 and msimg32: memory contexts, bitmaps, clipping, blits and the
// per-pixel-alpha blit. Thin wrappers over the bound procedures.

#include "api/win/win.h"

namespace tessel {

// GetDeviceCaps index: dots per inch of the display, vertically.
inline constexpr std::int32_t LogPixelsY = 90;

bool BitBlt(HDC dst, std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height,
            HDC src, std::int32_t srcX, std::int32_t srcY, std::uint32_t rop);
HBITMAP CreateCompatibleBitmap(HDC dc, std::int32_t width, std::int32_t height);
HDC CreateCompatibleDC(HDC dc);
HBITMAP CreateDIBSection(HDC dc, const BITMAPINFOHEADER* info, std::uint32_t usage, void** bits,
                         HANDLE section, std::uint32_t offset);
// A font like `font` (its face, weight and character set) but `pixelHeight`
// pixels high whatever the display's DPI: LOGFONT's height in pixels, given
// negative so that it is the characters' height, not the cell's.
HGDIOBJ CreateFontLike(HGDIOBJ font, std::int32_t pixelHeight);
HRGN CreateRectRgn(std::int32_t left, std::int32_t top, std::int32_t right, std::int32_t bottom);
bool DeleteDC(HDC dc);
bool DeleteObject(HGDIOBJ object);
bool GdiFlush();
std::int32_t GetDeviceCaps(HDC dc, std::int32_t index);
std::int32_t GetObject(HANDLE object, std::int32_t size, void* out);
HGDIOBJ GetStockObject(std::int32_t index);
std::int32_t IntersectClipRect(HDC dc, std::int32_t left, std::int32_t top, std::int32_t right,
                               std::int32_t bottom);
HGDIOBJ SelectObject(HDC dc, HGDIOBJ object);
std::int32_t SetBkMode(HDC dc, std::int32_t mode);
std::uint32_t SetTextColor(HDC dc, std::uint32_t color);
bool StretchBlt(HDC dst, std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height,
                HDC src, std::int32_t srcX, std::int32_t srcY, std::int32_t srcWidth,
                std::int32_t srcHeight, std::uint32_t rop);
bool AlphaBlend(HDC dst, std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height,
                HDC src, std::int32_t srcX, std::int32_t srcY, std::int32_t srcWidth,
                std::int32_t srcHeight, BLENDFUNCTION blend);

} // namespace tessel
