#pragma once
// The iphlpapi binding table (see gdi32Procs.h). Every procedure is optional:
// without them the program still recovers from a network change when a send
// fails, only later.

#include <winsock2.h>
#include <ws2ipdef.h>

#include <iphlpapi.h>
#include <netioapi.h>

#include "api/win/WindowsSdk.h"

#include "api/win/Binding.h"

#define VELKORA_IPHLPAPI_OPTIONAL_PROCS(X)                                                         \
    X(CancelMibChangeNotify2)                                                                      \
    X(NotifyIpInterfaceChange)                                                                     \
    X(NotifyUnicastIpAddressChange)

namespace tessel::iphlpapi {

struct ProcTable {
    HMODULE Module = nullptr;
    VELKORA_IPHLPAPI_OPTIONAL_PROCS(VELKORA_PROC_SLOT)

    template <class Binder> void Slots(Binder& bind) {
        bind.OptionalLibrary(L"iphlpapi.dll", Module);
        VELKORA_IPHLPAPI_OPTIONAL_PROCS(VELKORA_PROC_OPTIONAL)
    }
};

ProcTable& Procs();
// Never fails: a system without the library or its procedures leaves the
// slots empty.
Error Bind();

} // namespace tessel::iphlpapi
