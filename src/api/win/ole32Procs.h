/*
 * Lists ole32's one procedure; Slots names ole32.dll and marks each listed name required, and Bind
 * in ole32.cpp hands this table to BindTable.
 */
#pragma once
// The ole32 binding table (see gdi32Procs.h).

#include "api/win/WindowsSdk.h"

#include "api/win/Binding.h"

#define VELKORA_OLE32_PROCS(X) X(CreateStreamOnHGlobal)

namespace tessel::ole32 {

struct ProcTable {
    HMODULE Module = nullptr;
    VELKORA_OLE32_PROCS(VELKORA_PROC_SLOT)

    template <class Binder> void Slots(Binder& bind) {
        bind.Library(L"ole32.dll", Module);
        VELKORA_OLE32_PROCS(VELKORA_PROC_REQUIRED)
    }
};

ProcTable& Procs();
Error Bind();

} // namespace tessel::ole32
