#pragma once
// Filling a binding table: one typed slot per procedure, resolved by name.

#include "api/win/win.h"

namespace tessel {

template <class F> Error BindProc(HMODULE module, const char* name, F& slot) {
    auto proc = GetProcedure(module, name);
    if (proc.Err) {
        return proc.Err;
    }
    slot = reinterpret_cast<F>(proc.Value);
    return {};
}

// Optional procedures exist only on some systems; a missing one leaves its
// slot empty and start-up goes on.
template <class F> void BindOptionalProc(HMODULE module, const char* name, F& slot) {
    auto proc = GetProcedure(module, name);
    slot = proc.Err ? nullptr : reinterpret_cast<F>(proc.Value);
}

} // namespace tessel

// Declares one table slot per procedure, typed from the platform's declaration.
#define VELKORA_PROC_SLOT(name) decltype(&::name) name = nullptr;
#define VELKORA_BIND_PROC(module, table, name)                                                     \
    if (::tessel::Error err = ::tessel::BindProc(module, #name, table.name)) {                     \
        return err;                                                                                \
    }
