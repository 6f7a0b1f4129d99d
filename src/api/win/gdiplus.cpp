/*
 * Forwards the GDI+ start-up and image calls to the bound gdiplus procedures and casts the
 * program's own types to the SDK's. The static_asserts check that the startup structure mirrors
 * the SDK's, so that cast reads the same fields.
 */
#include "api/win/gdiplusProcs.h"

#include "api/win/gdiplus.h"

#include <cstddef>

namespace tessel::gdiplus {

ProcTable& Procs() {
    static ProcTable table;
    return table;
}

Error Bind() {
    return BindTable(Procs());
}

} // namespace tessel::gdiplus

namespace tessel {

static_assert(sizeof(GdiplusStartupInput) == sizeof(Gdiplus::GdiplusStartupInput));
// Size alone could match with fields moved, so the offsets of the callback and codec fields are
// compared too.
static_assert(offsetof(GdiplusStartupInput, DebugEventCallback) ==
              offsetof(Gdiplus::GdiplusStartupInput, DebugEventCallback));
static_assert(offsetof(GdiplusStartupInput, SuppressExternalCodecs) ==
              offsetof(Gdiplus::GdiplusStartupInput, SuppressExternalCodecs));

using gdiplus::Procs;

std::int32_t GdiplusStartup(std::uintptr_t* token, const GdiplusStartupInput* input, void* output) {
    return Procs().GdiplusStartup(reinterpret_cast<ULONG_PTR*>(token),
                                  reinterpret_cast<const Gdiplus::GdiplusStartupInput*>(input),
                                  static_cast<Gdiplus::GdiplusStartupOutput*>(output));
}

std::int32_t GdipCreateBitmapFromFile(const UTF16Char* fileName, GpBitmap** bitmap) {
    return Procs().GdipCreateBitmapFromFile(fileName, bitmap);
}

std::int32_t GdipCreateBitmapFromMemory(IStream* stream, GpBitmap** bitmap) {
    return Procs().GdipCreateBitmapFromStream(stream, bitmap);
}

std::int32_t GdipCreateHBITMAPFromBitmap(GpBitmap* bitmap, HBITMAP* out, std::uint32_t background) {
    return Procs().GdipCreateHBITMAPFromBitmap(bitmap, out, background);
}

std::int32_t GdipDisposeImage(GpBitmap* bitmap) {
    // The flat API's dispose call takes a GpImage, and a GpBitmap is one, so the pointer is cast
    // up.
    return Procs().GdipDisposeImage(reinterpret_cast<Gdiplus::GpImage*>(bitmap));
}

} // namespace tessel
