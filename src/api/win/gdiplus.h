#pragma once
// gdiplus: start-up and the decoding of images into GDI bitmaps.

#include "api/win/win.h"

namespace tessel {

// The platform's GdiplusStartupInput.
struct GdiplusStartupInput {
    std::uint32_t GdiplusVersion;
    void* DebugEventCallback;
    std::int32_t SuppressBackgroundThread;
    std::int32_t SuppressExternalCodecs;
};

// Each returns the GDI+ status, 0 for success.
std::int32_t GdiplusStartup(std::uintptr_t* token, const GdiplusStartupInput* input, void* output);
std::int32_t GdipCreateBitmapFromFile(const UTF16Char* fileName, GpBitmap** bitmap);
// Decodes from a stream (GdipCreateBitmapFromStream).
std::int32_t GdipCreateBitmapFromMemory(IStream* stream, GpBitmap** bitmap);
std::int32_t GdipCreateHBITMAPFromBitmap(GpBitmap* bitmap, HBITMAP* out, std::uint32_t background);
// Frees the decoded bitmap and what GDI+ holds for it.
std::int32_t GdipDisposeImage(GpBitmap* bitmap);

} // namespace tessel
