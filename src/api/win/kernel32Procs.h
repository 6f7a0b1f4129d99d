/*
 * Lists kernel32's procedures in two X-macro lists and declares the table that holds them.
 * ProcTable expands both lists through VELKORA_PROC_SLOT, which gives one slot per name, and Bind
 * in kernel32.cpp expands the same lists again to fill those slots. Adding a name to a list is
 * therefore enough to get both a slot and its binding. Unlike the other tables, this one has no
 * Slots member, because kernel32.cpp walks the lists itself. Procs() returns the single table that
 * Bind fills and that the wrappers read.
 */
#pragma once
// The kernel32 binding table. Includes windows.h: for the binding layer's .cpp
// files and for tests that put fakes into a slot.

#include "api/win/WindowsSdk.h"

#include "api/win/Binding.h"

// These are the procedures the program needs: each goes through VELKORA_BIND_PROC, and the
// wrappers call these slots with no null check.
#define VELKORA_KERNEL32_PROCS(X)                                                                  \
    X(AttachConsole)                                                                               \
    X(CloseHandle)                                                                                 \
    X(CreateEventW)                                                                                \
    X(CreateFileW)                                                                                 \
    X(CreateMutexW)                                                                                \
    X(CreateProcessW)                                                                              \
    X(DeleteFileW)                                                                                 \
    X(FlushFileBuffers)                                                                            \
    X(GetCommandLineW)                                                                             \
    X(GetCurrentProcessId)                                                                         \
    X(GetEnvironmentVariableW)                                                                     \
    X(GetFileAttributesW)                                                                          \
    X(GetFileType)                                                                                 \
    X(GetLastError)                                                                                \
    X(GetModuleFileNameW)                                                                          \
    X(GetModuleHandleW)                                                                            \
    X(GetStdHandle)                                                                                \
    X(GlobalAlloc)                                                                                 \
    X(GlobalFree)                                                                                  \
    X(GlobalLock)                                                                                  \
    X(GlobalUnlock)                                                                                \
    X(LocalFree)                                                                                   \
    X(MoveFileExW)                                                                                 \
    X(OpenEventW)                                                                                  \
    X(SetEnvironmentVariableW)                                                                     \
    X(SetFileInformationByHandle)                                                                  \
    X(SetEvent)                                                                                    \
    X(TerminateProcess)                                                                            \
    X(VirtualAlloc)                                                                                \
    X(WaitForMultipleObjects)                                                                      \
    X(WaitForSingleObject)                                                                         \
    X(WriteConsoleW)

// Bound when present, never required.
#define VELKORA_KERNEL32_OPTIONAL_PROCS(X)                                                         \
    X(GetPhysicallyInstalledSystemMemory)                                                          \
    X(GetThreadUILanguage)                                                                         \
    X(QueryInterruptTime)                                                                          \
    X(QueryUnbiasedInterruptTime)

namespace tessel::kernel32 {

// Holds the module handle and one slot per listed name; tests may replace a slot with a fake
// before the code under test reads it.
struct ProcTable {
    // Set by Bind from LoadSystemLibrary; it stays null when the library did not load.
    HMODULE Module = nullptr;
    VELKORA_KERNEL32_PROCS(VELKORA_PROC_SLOT)
    VELKORA_KERNEL32_OPTIONAL_PROCS(VELKORA_PROC_SLOT)
};

// Returns the same object on every call, shared by Bind, the wrappers and tests.
ProcTable& Procs();
// Returns the library's load error, if there is one, before filling any slot.
Error Bind();

} // namespace tessel::kernel32
