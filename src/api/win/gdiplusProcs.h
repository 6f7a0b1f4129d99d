#pragma once
// The gdiplus binding table (see gdi32Procs.h). The flat API is declared in
// Gdiplus::DllExports, hence the spelled-out slot types.

#include "api/win/WindowsSdk.h"

#include "api/win/Binding.h"

namespace tessel::gdiplus {

struct ProcTable {
    HMODULE Module = nullptr;
    decltype(&Gdiplus::GdiplusStartup) GdiplusStartup = nullptr;
    decltype(&Gdiplus::DllExports::GdipCreateBitmapFromFile) GdipCreateBitmapFromFile = nullptr;
    decltype(&Gdiplus::DllExports::GdipCreateBitmapFromStream) GdipCreateBitmapFromStream = nullptr;
    decltype(&Gdiplus::DllExports::GdipCreateHBITMAPFromBitmap) GdipCreateHBITMAPFromBitmap =
        nullptr;
    decltype(&Gdiplus::DllExports::GdipDisposeImage) GdipDisposeImage = nullptr;
};

ProcTable& Procs();
Error Bind();

} // namespace tessel::gdiplus
