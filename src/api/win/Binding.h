#pragma once
// Filling a binding table: one typed slot per procedure, resolved by name.
//
// Every table lists its libraries and slots once, in its Slots() member (see
// gdi32Procs.h); BindTable() walks that list, so each library's Bind() is one
// line and a procedure added to a table's list is bound with no other change.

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

// Walks one table's Slots() in order: each library is loaded before the
// procedures listed after it. The first missing library or required procedure
// stops the walk and is the result. A missing optional library is no error:
// the procedures listed after it keep empty slots.
class TableBinder {
public:
    void Library(const UTF16Char* fileName, HMODULE& slot) { load(fileName, slot, true); }
    void OptionalLibrary(const UTF16Char* fileName, HMODULE& slot) { load(fileName, slot, false); }

    template <class F> void Required(const char* name, F& slot) {
        if (mErr) {
            return;
        }
        if (mModule == nullptr) {
            slot = nullptr;
            return;
        }
        mErr = BindProc(mModule, name, slot);
    }

    template <class F> void Optional(const char* name, F& slot) {
        if (mErr) {
            return;
        }
        if (mModule == nullptr) {
            slot = nullptr;
            return;
        }
        BindOptionalProc(mModule, name, slot);
    }

    Error Result() const { return mErr; }

private:
    void load(const UTF16Char* fileName, HMODULE& slot, bool required) {
        if (mErr) {
            return;
        }
        auto module = LoadSystemLibrary(fileName);
        mModule = module.Value;
        slot = module.Value;
        if (module.Err && required) {
            mErr = module.Err;
        }
    }

    HMODULE mModule = nullptr;
    Error mErr;
};

template <class Table> Error BindTable(Table& table) {
    TableBinder binder;
    table.Slots(binder);
    return binder.Result();
}

} // namespace tessel

// Declares one table slot per procedure, typed from the platform's declaration.
#define VELKORA_PROC_SLOT(name) decltype(&::name) name = nullptr;
// Lists one slot inside a table's Slots(Binder& bind).
#define VELKORA_PROC_REQUIRED(name) bind.Required(#name, name);
#define VELKORA_PROC_OPTIONAL(name) bind.Optional(#name, name);
