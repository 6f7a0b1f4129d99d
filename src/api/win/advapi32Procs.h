/*
 * Lists the advapi32 registry procedures the program calls and gathers their slots into a table
 * that Bind fills from advapi32.dll; Procs returns the one shared table.
 */
#pragma once
// The advapi32 binding table (see gdi32Procs.h): the registry, for the one
// setting Velkora keeps there (starting with Windows).

#include "api/win/WindowsSdk.h"

#include "api/win/Binding.h"

// Each name is expanded twice, by VELKORA_PROC_SLOT into a member and by VELKORA_PROC_REQUIRED
// into a binding step, so adding a procedure here adds both.
#define VELKORA_ADVAPI32_PROCS(X)                                                                  \
    X(RegCloseKey)                                                                                 \
    X(RegCreateKeyExW)                                                                             \
    X(RegDeleteKeyW)                                                                               \
    X(RegDeleteValueW)                                                                             \
    X(RegOpenKeyExW)                                                                               \
    X(RegQueryValueExW)                                                                            \
    X(RegSetValueExW)

namespace tessel::advapi32 {

struct ProcTable {
    HMODULE Module = nullptr;
    VELKORA_ADVAPI32_PROCS(VELKORA_PROC_SLOT)

    template <class Binder> void Slots(Binder& bind) {
        bind.Library(L"advapi32.dll", Module);
        VELKORA_ADVAPI32_PROCS(VELKORA_PROC_REQUIRED)
    }
};

ProcTable& Procs();
Error Bind();

} // namespace tessel::advapi32
