/*
 * Lists the WinHTTP functions the program calls through a table bound from winhttp.dll at run
 * time, not linked directly. The one X-macro list is expanded twice: through VELKORA_PROC_SLOT it
 * gives ProcTable a slot per function, and through VELKORA_PROC_REQUIRED, inside Slots, it passes
 * each function to a binder. Slots hands the binder the library name and the Module handle before
 * any function. Procs and Bind give access to the shared table.
 */
#pragma once
// The winhttp binding table (see gdi32Procs.h).

#include "api/win/WindowsSdk.h"

#include <winhttp.h>

#include "api/win/Binding.h"

// Because both expansions read this one list, a name added here gets a slot and a binding entry
// together.
#define VELKORA_WINHTTP_PROCS(X)                                                                   \
    X(WinHttpCloseHandle)                                                                          \
    X(WinHttpConnect)                                                                              \
    X(WinHttpCrackUrl)                                                                             \
    X(WinHttpGetIEProxyConfigForCurrentUser)                                                       \
    X(WinHttpGetProxyForUrl)                                                                       \
    X(WinHttpOpen)                                                                                 \
    X(WinHttpOpenRequest)                                                                          \
    X(WinHttpQueryHeaders)                                                                         \
    X(WinHttpReadData)                                                                             \
    X(WinHttpReceiveResponse)                                                                      \
    X(WinHttpSendRequest)                                                                          \
    X(WinHttpSetTimeouts)

namespace tessel::winhttp {

struct ProcTable {
    HMODULE Module = nullptr;
    VELKORA_WINHTTP_PROCS(VELKORA_PROC_SLOT)

    template <class Binder> void Slots(Binder& bind) {
        // The library comes first so that the function entries that follow can be looked up in the
        // module it yields.
        bind.Library(L"winhttp.dll", Module);
        VELKORA_WINHTTP_PROCS(VELKORA_PROC_REQUIRED)
    }
};

ProcTable& Procs();
Error Bind();

} // namespace tessel::winhttp
