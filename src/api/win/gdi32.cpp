/*
 * Forwards each GDI and msimg32 call to the procedure bound in the shared gdi32 table. It turns
 * BOOL results into bool and converts the program's own structure types to the platform's.
 * CreateFontLike is the one wrapper that combines two calls. Bind must have filled the table
 * before any wrapper runs, because each one calls through its slot.
 */
#include "api/win/gdi32Procs.h"

#include "api/win/gdi32.h"

#include <cstring>

// Keeps the header's constant equal to the SDK's, so the value callers pass to GetDeviceCaps is
// the platform's index.
static_assert(tessel::LogPixelsY == LOGPIXELSY);

namespace tessel::gdi32 {

ProcTable& Procs() {
    static ProcTable table;
    return table;
}

Error Bind() {
    return BindTable(Procs());
}

} // namespace tessel::gdi32

namespace tessel {

using gdi32::Procs;

bool BitBlt(HDC dst, std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height,
            HDC src, std::int32_t srcX, std::int32_t srcY, std::uint32_t rop) {
    // The platform's BOOL is nonzero on success, so != 0 maps it to true; each bool wrapper below
    // does the same.
    return Procs().BitBlt(dst, x, y, width, height, src, srcX, srcY, rop) != 0;
}

HBITMAP CreateCompatibleBitmap(HDC dc, std::int32_t width, std::int32_t height) {
    return Procs().CreateCompatibleBitmap(dc, width, height);
}

HDC CreateCompatibleDC(HDC dc) {
    return Procs().CreateCompatibleDC(dc);
}

HBITMAP CreateDIBSection(HDC dc, const BITMAPINFOHEADER* info, std::uint32_t usage, void** bits,
                         HANDLE section, std::uint32_t offset) {
    // BITMAPINFO begins with its BITMAPINFOHEADER, so the header's address is passed as the whole
    // structure's.
    return Procs().CreateDIBSection(dc, reinterpret_cast<const ::BITMAPINFO*>(info), usage, bits,
                                    section, offset);
}

HGDIOBJ CreateFontLike(HGDIOBJ font, std::int32_t pixelHeight) {
    ::LOGFONTW like{};
    // GetObjectW returns the bytes it wrote; anything short of a full LOGFONTW, as for a handle
    // that is not a font, gives nullptr.
    if (Procs().GetObjectW(font, sizeof like, &like) != sizeof like) {
        return nullptr;
    }
    like.lfHeight = -pixelHeight;
    // A zero width lets the font mapper pick the width that suits the new height instead of
    // keeping the old font's.
    like.lfWidth = 0;
    return Procs().CreateFontIndirectW(&like);
}

HRGN CreateRectRgn(std::int32_t left, std::int32_t top, std::int32_t right, std::int32_t bottom) {
    return Procs().CreateRectRgn(left, top, right, bottom);
}

bool DeleteDC(HDC dc) {
    return Procs().DeleteDC(dc) != 0;
}

bool DeleteObject(HGDIOBJ object) {
    return Procs().DeleteObject(object) != 0;
}

bool GdiFlush() {
    return Procs().GdiFlush() != 0;
}

std::int32_t GetDeviceCaps(HDC dc, std::int32_t index) {
    return Procs().GetDeviceCaps(dc, index);
}

std::int32_t GetObject(HANDLE object, std::int32_t size, void* out) {
    return Procs().GetObjectW(object, size, out);
}

HGDIOBJ GetStockObject(std::int32_t index) {
    return Procs().GetStockObject(index);
}

std::int32_t IntersectClipRect(HDC dc, std::int32_t left, std::int32_t top, std::int32_t right,
                               std::int32_t bottom) {
    return Procs().IntersectClipRect(dc, left, top, right, bottom);
}

HGDIOBJ SelectObject(HDC dc, HGDIOBJ object) {
    return Procs().SelectObject(dc, object);
}

std::int32_t SetBkMode(HDC dc, std::int32_t mode) {
    return Procs().SetBkMode(dc, mode);
}

std::uint32_t SetTextColor(HDC dc, std::uint32_t color) {
    return Procs().SetTextColor(dc, color);
}

bool StretchBlt(HDC dst, std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height,
                HDC src, std::int32_t srcX, std::int32_t srcY, std::int32_t srcWidth,
                std::int32_t srcHeight, std::uint32_t rop) {
    return Procs().StretchBlt(dst, x, y, width, height, src, srcX, srcY, srcWidth, srcHeight,
                              rop) != 0;
}

bool AlphaBlend(HDC dst, std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height,
                HDC src, std::int32_t srcX, std::int32_t srcY, std::int32_t srcWidth,
                std::int32_t srcHeight, BLENDFUNCTION blend) {
    ::BLENDFUNCTION platform;
    // The program's BLENDFUNCTION is copied byte for byte, so its layout must match the
    // platform's; memcpy avoids reading one struct type through another.
    std::memcpy(&platform, &blend, sizeof platform);
    return Procs().AlphaBlend(dst, x, y, width, height, src, srcX, srcY, srcWidth, srcHeight,
                              platform) != 0;
}

} // namespace tessel
