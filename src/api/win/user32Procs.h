/*
 * Names the user32 procedures the program calls, in two X-macro lists, and turns them into a table
 * of procedure slots that a binder fills at start-up. Each list takes a macro X and applies it to
 * every name, so the same list yields both the member slots of ProcTable and the binding steps in
 * Slots. Adding a name to a list therefore adds its slot and its binding together. Slots hands a
 * binder the library first, then the required names, then the optional ones. Procs gives access to
 * the table, and Bind reports the outcome as an Error.
 */
#pragma once
// The user32 binding table (see gdi32Procs.h).

#include "api/win/WindowsSdk.h"

#include "api/win/Binding.h"

// Names in this list pass through VELKORA_PROC_REQUIRED in Slots, and those in the optional list
// through VELKORA_PROC_OPTIONAL. Moving a name between the lists changes only which of these
// macros it goes through; its slot is made the same way either way.
#define VELKORA_USER32_PROCS(X)                                                                    \
    X(AllowSetForegroundWindow)                                                                    \
    X(AppendMenuW)                                                                                 \
    X(CreateIconIndirect)                                                                          \
    X(CreatePopupMenu)                                                                             \
    X(DestroyIcon)                                                                                 \
    X(DestroyMenu)                                                                                 \
    X(RegisterWindowMessageW)                                                                      \
    X(TrackPopupMenuEx)                                                                            \
    X(CreateWindowExW)                                                                             \
    X(DefWindowProcW)                                                                              \
    X(DestroyWindow)                                                                               \
    X(DispatchMessageW)                                                                            \
    X(DrawTextExW)                                                                                 \
    X(FindWindowW)                                                                                 \
    X(ClientToScreen)                                                                              \
    X(GetCursorPos)                                                                                \
    X(GetKeyState)                                                                                 \
    X(GetDC)                                                                                       \
    X(GetForegroundWindow)                                                                         \
    X(GetMonitorInfoW)                                                                             \
    X(GetShellWindow)                                                                              \
    X(GetSystemMetrics)                                                                            \
    X(GetWindowThreadProcessId)                                                                    \
    X(GetWindowLongPtrW)                                                                           \
    X(GetWindowRect)                                                                               \
    X(IsIconic)                                                                                    \
    X(IsWindow)                                                                                    \
    X(IsWindowEnabled)                                                                             \
    X(IsWindowVisible)                                                                             \
    X(LoadCursorW)                                                                                 \
    X(LoadIconW)                                                                                   \
    X(MessageBoxW)                                                                                 \
    X(MonitorFromWindow)                                                                           \
    X(MoveWindow)                                                                                  \
    X(MsgWaitForMultipleObjectsEx)                                                                 \
    X(PeekMessageW)                                                                                \
    X(PostMessageW)                                                                                \
    X(PostQuitMessage)                                                                             \
    X(RegisterClassExW)                                                                            \
    X(ReleaseDC)                                                                                   \
    X(ScreenToClient)                                                                              \
    X(SendMessageW)                                                                                \
    X(SetForegroundWindow)                                                                         \
    X(SetWindowLongPtrW)                                                                           \
    X(ShowWindow)                                                                                  \
    X(TranslateMessage)                                                                            \
    X(UpdateLayeredWindow)                                                                         \
    X(UpdateWindow)

// Bound when present, never required.
#define VELKORA_USER32_OPTIONAL_PROCS(X)                                                           \
    X(AddClipboardFormatListener)                                                                  \
    X(ChangeWindowMessageFilterEx)                                                                 \
    X(GetDpiForWindow)                                                                             \
    X(GetSystemMetricsForDpi)                                                                      \
    X(SetThreadDpiAwarenessContext)                                                                \
    X(UpdateLayeredWindowIndirect)

namespace tessel::user32 {

// Holds the module handle and one slot per listed name. The members follow the lists' order, with
// the optional slots after the required ones.
struct ProcTable {
    // Passed by reference to bind.Library, so the binder can store the loaded user32 handle here;
    // it is nullptr until then.
    HMODULE Module = nullptr;
    // Each name becomes a member through VELKORA_PROC_SLOT, so callers reach a procedure as
    // Procs().Name, as winhttp.cpp does with its own table.
    VELKORA_USER32_PROCS(VELKORA_PROC_SLOT)
    VELKORA_USER32_OPTIONAL_PROCS(VELKORA_PROC_SLOT)

    template <class Binder> void Slots(Binder& bind) {
        // The library is named before any procedure, so the binder receives the module slot first
        // and the procedure names after it.
        bind.Library(L"user32.dll", Module);
        // Required names are walked before optional ones, and both go through the same binder
        // object, so it sees the whole table in one pass.
        VELKORA_USER32_PROCS(VELKORA_PROC_REQUIRED)
        VELKORA_USER32_OPTIONAL_PROCS(VELKORA_PROC_OPTIONAL)
    }
};

// Callers reach every user32 procedure through this reference.
ProcTable& Procs();
// Fills Procs() for user32. The returned Error tests true on failure, which is how
// BindWindowsLibraries checks it with if (Error err = bind()).
Error Bind();

} // namespace tessel::user32
