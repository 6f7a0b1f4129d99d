// A scanner that opens a program the moment it is started, as on-access
// scanners do, cannot be stood in for by a process that polls the folder:
// the restart follows the rename into place within microseconds. This test
// release hands the moment over instead. With VELKORA_TEST_SCAN_AT_START=NAME
// in its environment, its first start of a Velkora.exe signals the event
// NAME-starting and waits (at most a minute) for NAME-held, which the
// scanner stand-in sets once it holds that file; then the start goes on as
// in the product, refused until the stand-in lets go. Each start of a
// Velkora.exe refused after that sets NAME-refused, which the stand-in waits
// for before it lets go: the refusal is seen, not assumed from a time.

#include "ScanAtStart.h"

#include "api/win/kernel32Procs.h"

#include <atomic>
#include <string>

namespace velkora::testing {
namespace {

decltype(&::CreateProcessW) gRealCreateProcess = nullptr;
std::wstring gEventName;
std::atomic<bool> gHandedOver{false};
HANDLE gRefused = nullptr;

bool namesVelkora(const wchar_t* text) {
    return text != nullptr && std::wstring(text).find(L"Velkora.exe") != std::wstring::npos;
}

BOOL WINAPI createProcess(LPCWSTR application, LPWSTR commandLine, LPSECURITY_ATTRIBUTES process,
                          LPSECURITY_ATTRIBUTES thread, BOOL inherit, DWORD flags,
                          LPVOID environment, LPCWSTR directory, LPSTARTUPINFOW startup,
                          LPPROCESS_INFORMATION information) {
    auto& k = tessel::kernel32::Procs();
    const bool velkora = namesVelkora(application) || namesVelkora(commandLine);
    if (velkora && !gHandedOver.exchange(true)) {
        gRefused = k.CreateEventW(nullptr, TRUE, FALSE, (gEventName + L"-refused").c_str());
        HANDLE starting = k.CreateEventW(nullptr, TRUE, FALSE, (gEventName + L"-starting").c_str());
        HANDLE held = k.CreateEventW(nullptr, TRUE, FALSE, (gEventName + L"-held").c_str());
        if (starting != nullptr && held != nullptr) {
            k.SetEvent(starting);
            k.WaitForSingleObject(held, 60000);
        }
        for (HANDLE h : {starting, held}) {
            if (h != nullptr) {
                k.CloseHandle(h);
            }
        }
    }
    const BOOL started = gRealCreateProcess(application, commandLine, process, thread, inherit,
                                            flags, environment, directory, startup, information);
    if (velkora && !started && gRefused != nullptr) {
        const DWORD error = k.GetLastError();
        k.SetEvent(gRefused);
        ::SetLastError(error);
    }
    return started;
}

} // namespace

void ScanAtProcessStart() {
    auto& k = tessel::kernel32::Procs();
    wchar_t name[128] = {};
    const DWORD n = k.GetEnvironmentVariableW(L"VELKORA_TEST_SCAN_AT_START", name, 128);
    if (n == 0 || n >= 128 || gRealCreateProcess != nullptr) {
        return;
    }
    gEventName = name;
    gRealCreateProcess = k.CreateProcessW;
    k.CreateProcessW = createProcess;
}

} // namespace velkora::testing
