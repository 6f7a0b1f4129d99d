/*
 * Declares the gdi32 and msimg32 procedure lists and the table of slots that Bind fills from both
 * libraries, shared through Procs. Each list is an X-macro expanded once into members and once
 * into binding steps.
 */
#pragma once
// The gdi32 and msimg32 binding tables. Includes windows.h: for the binding
// layer's .cpp files and for tests that put fakes into a slot.

#include "api/win/WindowsSdk.h"

#include "api/win/Binding.h"

#define VELKORA_GDI32_PROCS(X)                                                                     \
    X(BitBlt)                                                                                      \
    X(CreateBitmap)                                                                                \
    X(CreateCompatibleBitmap)                                                                      \
    X(CreateCompatibleDC)                                                                          \
    X(CreateDIBSection)                                                                            \
    X(CreateFontIndirectW)                                                                         \
    X(CreateRectRgn)                                                                               \
    X(DeleteDC)                                                                                    \
    X(DeleteObject)                                                                                \
    X(GdiFlush)                                                                                    \
    X(GetDeviceCaps)                                                                               \
    X(GetObjectW)                                                                                  \
    X(GetStockObject)                                                                              \
    X(IntersectClipRect)                                                                           \
    X(SelectObject)                                                                                \
    X(SetBkMode)                                                                                   \
    X(SetTextColor)                                                                                \
    X(StretchBlt)

// AlphaBlend is exported by msimg32.dll rather than gdi32.dll, so it has its own list, bound after
// a separate Library call.
#define VELKORA_MSIMG32_PROCS(X) X(AlphaBlend)

namespace tessel::gdi32 {

// Module and Msimg32 hold the two libraries' handles; the other members are procedure slots named
// as in the lists.
struct ProcTable {
    HMODULE Module = nullptr;
    HMODULE Msimg32 = nullptr;
    VELKORA_GDI32_PROCS(VELKORA_PROC_SLOT)
    VELKORA_MSIMG32_PROCS(VELKORA_PROC_SLOT)

    template <class Binder> void Slots(Binder& bind) {
        // Each Library call comes just before that library's procedures: gdi32's list follows
        // gdi32.dll, and AlphaBlend follows msimg32.dll.
        bind.Library(L"gdi32.dll", Module);
        VELKORA_GDI32_PROCS(VELKORA_PROC_REQUIRED)
        bind.Library(L"msimg32.dll", Msimg32);
        VELKORA_MSIMG32_PROCS(VELKORA_PROC_REQUIRED)
    }
};

// Mutable so that tests can put a fake into a slot (see tests/support/ProcSwap.h).
ProcTable& Procs();

// Loads gdi32.dll and msimg32.dll and fills the table.
Error Bind();

} // namespace tessel::gdi32
