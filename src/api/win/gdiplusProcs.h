/*
 * Holds the gdiplus procedures for start-up and image decoding in a table that Bind fills from
 * gdiplus.dll and Procs shares.
 */
#pragma once
// The gdiplus binding table (see gdi32Procs.h). The flat API is declared in
// Gdiplus::DllExports, hence the spelled-out slot types.

#include "api/win/WindowsSdk.h"

#include "api/win/Binding.h"

namespace tessel::gdiplus {

struct ProcTable {
    HMODULE Module = nullptr;
    // GdiplusStartup is declared in Gdiplus itself, not in DllExports, so its slot type names that
    // namespace.
    decltype(&Gdiplus::GdiplusStartup) GdiplusStartup = nullptr;
    decltype(&Gdiplus::DllExports::GdipCreateBitmapFromFile) GdipCreateBitmapFromFile = nullptr;
    decltype(&Gdiplus::DllExports::GdipCreateBitmapFromStream) GdipCreateBitmapFromStream = nullptr;
    decltype(&Gdiplus::DllExports::GdipCreateHBITMAPFromBitmap) GdipCreateHBITMAPFromBitmap =
        nullptr;
    decltype(&Gdiplus::DllExports::GdipDisposeImage) GdipDisposeImage = nullptr;

    template <class Binder> void Slots(Binder& bind) {
        bind.Library(L"gdiplus.dll", Module);
        // Each slot is listed here by hand to match the members above, since no X-macro list
        // exists to expand.
        VELKORA_PROC_REQUIRED(GdiplusStartup)
        VELKORA_PROC_REQUIRED(GdipCreateBitmapFromFile)
        VELKORA_PROC_REQUIRED(GdipCreateBitmapFromStream)
        VELKORA_PROC_REQUIRED(GdipCreateHBITMAPFromBitmap)
        VELKORA_PROC_REQUIRED(GdipDisposeImage)
    }
};

ProcTable& Procs();
Error Bind();

} // namespace tessel::gdiplus
