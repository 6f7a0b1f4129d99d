#pragma once
// kernel32: handles, the single-instance mutex, the last-error code, process
// creation, the module handle and the global memory blocks behind in-memory images.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "api/win/win.h"

namespace tessel {

// The last-error code that CreateMutex saw, kept for the GetLastError call
// that follows it: between the two calls other platform calls may reset the
// thread's code. 0 means empty. Per thread, like the platform's own code.
inline thread_local std::uintptr_t SavedLastError = 0;

inline constexpr std::uint32_t ErrorAccessDenied = 5;
inline constexpr std::uint32_t ErrorAlreadyExists = 183;

bool CloseHandle(HANDLE handle);
// Saves the platform's last-error code, read right after the call, in SavedLastError.
HANDLE CreateMutex(void* securityAttributes, bool initialOwner, const UTF16Char* name);
// The code CreateMutex saved, if one is saved (the slot is then emptied);
// else the thread's own last-error code. The saved code goes to the first
// caller after CreateMutex and never to a later one.
std::uint32_t GetLastError();

// Starts `application` (UTF-8) with `commandLine`, shown normally, inheriting
// no handles, with this process's environment, in the folder `folder`: a
// started copy must not keep the folder it was launched from (a download
// folder, a USB stick) in use. On success the new process's handle, which
// the caller closes, when `keepProcess`; else it is closed at once. A start
// that a scanner refuses is tried again as the file operations' refusals are
// (FileRetry.h). The error carries the system's text and code.
Result<HANDLE> CreateProcess(const std::string& application, const std::string& commandLine,
                             const std::string& folder, bool keepProcess = false);

// The system's text for an error code, in UTF-8, with the code in brackets.
std::string SystemErrorMessage(std::uint32_t code);

// The full path of the running program's own file (UTF-8); empty on failure.
std::string ModuleFileName();
HINSTANCE GetModuleHandle(const UTF16Char* moduleName);
HGLOBAL GlobalAlloc(std::uint32_t flags, std::size_t bytes);
// Returns the block back on failure, nullptr on success.
HGLOBAL GlobalFree(HGLOBAL block);
void* GlobalLock(HGLOBAL block);
bool GlobalUnlock(HGLOBAL block);
const UTF16Char* GetCommandLine();
std::uint32_t GetEnvironmentVariable(const UTF16Char* name, UTF16Char* buffer, std::uint32_t size);
bool SetEnvironmentVariable(const UTF16Char* name, const UTF16Char* value);
void* LocalFree(void* memory);

// An environment variable read through the UTF-16 call, as UTF-8 (names are
// not case-sensitive); empty when it is not set.
std::string GetEnvironmentText(std::string_view name);

// Time since the system started: the interrupt time, which keeps counting
// while the PC sleeps (Windows 10 and later), and the unbiased interrupt
// time, which stops meanwhile. Empty where the system lacks the procedure.
std::optional<std::chrono::nanoseconds> InterruptTime();
std::optional<std::chrono::nanoseconds> UnbiasedInterruptTime();

// Renames and removals: FileRetry.h, which waits out another program's handle.

} // namespace tessel
