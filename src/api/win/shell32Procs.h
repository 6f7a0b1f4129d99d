/*
 * Lists the four shell32 procedures and declares their table; Slots names shell32.dll and marks
 * every listed name required for BindTable, which Bind in shell32.cpp calls.
 */
#pragma once
// The shell32 binding table (see gdi32Procs.h).

#include "api/win/WindowsSdk.h"

#include "api/win/Binding.h"

#define VELKORA_SHELL32_PROCS(X)                                                                   \
    X(CommandLineToArgvW)                                                                          \
    X(Shell_NotifyIconW)                                                                           \
    X(SHGetSpecialFolderPathW)                                                                     \
    X(SHQueryUserNotificationState)

namespace tessel::shell32 {

// Holds the module handle and one slot per listed name.
struct ProcTable {
    HMODULE Module = nullptr;
    VELKORA_SHELL32_PROCS(VELKORA_PROC_SLOT)

    template <class Binder> void Slots(Binder& bind) {
        bind.Library(L"shell32.dll", Module);
        VELKORA_SHELL32_PROCS(VELKORA_PROC_REQUIRED)
    }
};

ProcTable& Procs();
Error Bind();

} // namespace tessel::shell32
