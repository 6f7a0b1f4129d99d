/*
 * Holds the bcrypt procedures behind the digests and the signature check, as a table of slots that
 * Bind fills from bcrypt.dll and that Procs returns as one shared instance.
 */
#pragma once
// The bcrypt binding table (see gdi32Procs.h).

#include "api/win/WindowsSdk.h"

#include <bcrypt.h>

#include "api/win/Binding.h"

// One list drives both the member declarations and the binding steps, so a procedure added or
// removed here stays consistent in both.
#define VELKORA_BCRYPT_PROCS(X)                                                                    \
    X(BCryptCloseAlgorithmProvider)                                                                \
    X(BCryptCreateHash)                                                                            \
    X(BCryptDestroyHash)                                                                           \
    X(BCryptDestroyKey)                                                                            \
    X(BCryptFinishHash)                                                                            \
    X(BCryptHashData)                                                                              \
    X(BCryptImportKeyPair)                                                                         \
    X(BCryptOpenAlgorithmProvider)                                                                 \
    X(BCryptVerifySignature)

namespace tessel::bcrypt {

// Module holds the library's handle, and every other member is a procedure slot named as in the
// list.
struct ProcTable {
    HMODULE Module = nullptr;
    VELKORA_BCRYPT_PROCS(VELKORA_PROC_SLOT)

    template <class Binder> void Slots(Binder& bind) {
        bind.Library(L"bcrypt.dll", Module);
        VELKORA_BCRYPT_PROCS(VELKORA_PROC_REQUIRED)
    }
};

ProcTable& Procs();
Error Bind();

} // namespace tessel::bcrypt
