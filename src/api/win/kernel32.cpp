/*
 * Binds kernel32 and wraps its procedures: Bind fills the one table that every wrapper reads
 * through Procs(), so it must run before any wrapper. Besides plain forwarding, the file keeps
 * CreateMutex's error code for the next GetLastError, retries refused process starts, converts
 * UTF-16 results to UTF-8 in growing buffers and turns interrupt-time ticks into nanoseconds.
 */
#include "api/win/kernel32Procs.h"

#include "api/win/kernel32.h"

#include "api/win/FileRetry.h"

#include <utility>

// Our constants must equal windows.h's, because code that never includes it compares last-error
// codes against them.
static_assert(tessel::ErrorAlreadyExists == ERROR_ALREADY_EXISTS &&
              tessel::ErrorAccessDenied == ERROR_ACCESS_DENIED);

namespace tessel::kernel32 {

ProcTable& Procs() {
    static ProcTable table;
    return table;
}

Error Bind() {
    ProcTable& t = Procs();
    // On a load failure Bind returns before touching the table, so Module and every slot stay as
    // they were.
    auto module = LoadSystemLibrary(L"kernel32.dll");
    if (module.Err) {
        return module.Err;
    }
    t.Module = module.Value;
#define X(name) VELKORA_BIND_PROC(t.Module, t, name)
    // Both lists are expanded here, so a name added to either in kernel32Procs.h is bound with no
    // other change.
    VELKORA_KERNEL32_PROCS(X)
#undef X
#define X(name) BindOptionalProc(t.Module, #name, t.name);
    VELKORA_KERNEL32_OPTIONAL_PROCS(X)
#undef X
    return {};
}

} // namespace tessel::kernel32

namespace tessel {

using kernel32::Procs;

bool CloseHandle(HANDLE handle) {
    return Procs().CloseHandle(handle) != 0;
}

HANDLE CreateMutex(void* securityAttributes, bool initialOwner, const UTF16Char* name) {
    HANDLE mutex = Procs().CreateMutexW(static_cast<::LPSECURITY_ATTRIBUTES>(securityAttributes),
                                        initialOwner ? TRUE : FALSE, name);
    // Read at once, before another call can overwrite it; a CreateMutex that leaves code 0 saves
    // nothing, because 0 means empty.
    const std::uint32_t code = Procs().GetLastError();
    SavedLastError = code;
    return mutex;
}

std::uint32_t GetLastError() {
    // The thread's code first: reaching a thread_local may go through
    // TlsGetValue (MinGW's emulated TLS), which clears it.
    const std::uint32_t code = Procs().GetLastError();
    // Example: a CreateMutex that found the named mutex already there saves 183; this call returns
    // 183 and empties the slot, and the next returns the thread's own code.
    if (SavedLastError != 0) {
        return static_cast<std::uint32_t>(std::exchange(SavedLastError, 0));
    }
    return code;
}

Result<HANDLE> CreateProcess(const std::string& application, const std::string& commandLine,
                             const std::string& folder, bool keepProcess) {
    const UTF16Text wideApplication = Text(application);
    // CreateProcessW may write into the command line, so it gets its own buffer.
    UTF16Text line = Text(commandLine);
    const UTF16Text wideFolder = Text(folder);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_SHOWNORMAL;
    PROCESS_INFORMATION info{};
    // A file just written is opened by a scanner before it may run: the
    // start is refused as a rename would be, and waited out the same way.
    const std::uint32_t code = RetryRefused(
        [&](std::uint32_t& failure) {
            if (Procs().CreateProcessW(
                    wideApplication.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                    folder.empty() ? nullptr : wideFolder.c_str(), &startup, &info)) {
                return true;
            }
            failure = Procs().GetLastError();
            // The failed call may have written into `line`, so the next attempt gets a fresh copy
            // of the original text.
            line = Text(commandLine);
            return false;
        },
        CurrentFileRetry(), application);
    // A nonzero result from RetryRefused is taken as failure: the message names the application,
    // and the error keeps the code in the system category.
    if (code != 0) {
        return {nullptr,
                Error::New("starting " + application + ": " + SystemErrorMessage(code),
                           std::error_code(static_cast<int>(code), std::system_category()))};
    }
    // The thread handle is never handed out, so it is closed on every success.
    Procs().CloseHandle(info.hThread);
    if (!keepProcess) {
        Procs().CloseHandle(info.hProcess);
        return {nullptr, {}};
    }
    return {info.hProcess, {}};
}

HINSTANCE GetModuleHandle(const UTF16Char* moduleName) {
    return Procs().GetModuleHandleW(moduleName);
}

HGLOBAL GlobalAlloc(std::uint32_t flags, std::size_t bytes) {
    return Procs().GlobalAlloc(flags, bytes);
}

HGLOBAL GlobalFree(HGLOBAL block) {
    return Procs().GlobalFree(block);
}

void* GlobalLock(HGLOBAL block) {
    return Procs().GlobalLock(block);
}

bool GlobalUnlock(HGLOBAL block) {
    return Procs().GlobalUnlock(block) != 0;
}

const UTF16Char* GetCommandLine() {
    return Procs().GetCommandLineW();
}

std::uint32_t GetEnvironmentVariable(const UTF16Char* name, UTF16Char* buffer, std::uint32_t size) {
    return Procs().GetEnvironmentVariableW(name, buffer, size);
}

bool SetEnvironmentVariable(const UTF16Char* name, const UTF16Char* value) {
    return Procs().SetEnvironmentVariableW(name, value) != 0;
}

void* LocalFree(void* memory) {
    return Procs().LocalFree(memory);
}

std::optional<std::chrono::nanoseconds> InterruptTime() {
    const auto query = kernel32::Procs().QueryInterruptTime;
    if (query == nullptr) {
        return std::nullopt;
    }
    ULONGLONG ticks = 0; // units of 100 ns
    // Example: 12,345 ticks become 1,234,500 ns; this query reports no failure, so only a missing
    // procedure gives empty.
    query(&ticks);
    return std::chrono::nanoseconds(static_cast<std::int64_t>(ticks) * 100);
}

std::optional<std::chrono::nanoseconds> UnbiasedInterruptTime() {
    const auto query = kernel32::Procs().QueryUnbiasedInterruptTime;
    ULONGLONG ticks = 0;
    if (query == nullptr || !query(&ticks)) {
        return std::nullopt;
    }
    return std::chrono::nanoseconds(static_cast<std::int64_t>(ticks) * 100);
}

std::string GetEnvironmentText(std::string_view name) {
    const UTF16Text wideName = Text(name);
    UTF16Text value(256, UTF16Char{});
    // The variable may grow between the two calls, hence the few attempts.
    for (int attempt = 0; attempt < 4; ++attempt) {
        const std::uint32_t length = GetEnvironmentVariable(
            wideName.c_str(), value.data(), static_cast<std::uint32_t>(value.size()));
        // An unset variable gives 0, so empty text. Example: a 300-unit value returns 301 for 256
        // units; the buffer grows to 301 and the next call returns 300, which fits.
        if (length < value.size()) {
            return FromUTF16(value.c_str(), length);
        }
        // Too small: the answer is the size needed, terminator included.
        value.assign(length, UTF16Char{});
    }
    // Still too small after four tries: empty, as if the variable were not set.
    return {};
}

std::string SystemErrorMessage(std::uint32_t code) {
    const std::string text = PlatformErrorText(code);
    // When the platform's text is just "error N", the code is already in it and is not added
    // twice; any other text T becomes "T (N)".
    return text == "error " + std::to_string(code) ? text
                                                   : text + " (" + std::to_string(code) + ")";
}

std::string ModuleFileName() {
    // Paths may pass MAX_PATH; the call says so by filling the whole buffer.
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            Procs().GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            return {};
        }
        if (length < buffer.size()) {
            buffer.resize(length);
            return tessel::FromUTF16(reinterpret_cast<const tessel::UTF16Char*>(buffer.c_str()));
        }
        // Sizes go 260, 520, and so on up to 33280; if a 33280-unit buffer is still filled, the
        // loop gives up with empty.
        if (buffer.size() >= 32768) {
            return {};
        }
        buffer.resize(buffer.size() * 2);
    }
}

} // namespace tessel
