#include "app/desktop/Process.h"

#include "api/win/WindowsSdk.h"
#include "api/win/win.h"

namespace velkora {

std::string QuoteCommandLineItem(const std::string& path) {
    // The program name is split by its quotes alone (no backslash escapes), and
    // a Windows path cannot hold a quote, so quoting the whole path suffices.
    return "\"" + path + "\"";
}

bool StartProcess(const std::string& path, const std::string& commandLine) {
    const tessel::UTF16Text application = tessel::Text(path);
    // CreateProcessW may write into the command line, so it gets its own buffer.
    tessel::UTF16Text line = tessel::Text(commandLine);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_SHOWNORMAL;
    PROCESS_INFORMATION info{};
    const BOOL ok = ::CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, FALSE, 0,
                                     nullptr, nullptr, &startup, &info);
    if (!ok) {
        return false;
    }
    ::CloseHandle(info.hThread);
    ::CloseHandle(info.hProcess);
    return true;
}

} // namespace velkora
