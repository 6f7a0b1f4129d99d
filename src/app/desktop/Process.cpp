#include "app/desktop/Process.h"

#include "api/win/WindowsSdk.h"
#include "api/win/win.h"

#include <string>

namespace velkora {

namespace {

std::string systemMessage(DWORD code) {
    wchar_t* buffer = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text = length > 0 && buffer != nullptr ? std::wstring(buffer, length) : L"";
    if (buffer != nullptr) {
        ::LocalFree(buffer);
    }
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) {
        text.pop_back();
    }
    std::string out =
        text.empty() ? "system error"
                     : tessel::FromUTF16(reinterpret_cast<const tessel::UTF16Char*>(text.c_str()));
    return out + " (" + std::to_string(code) + ")";
}

} // namespace

std::string QuoteCommandLineItem(const std::string& path) {
    // The program name is split by its quotes alone (no backslash escapes), and
    // a Windows path cannot hold a quote, so quoting the whole path suffices.
    return "\"" + path + "\"";
}

tessel::Error StartProcess(const std::string& path, const std::string& commandLine) {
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
        return tessel::Error::New(systemMessage(::GetLastError()));
    }
    ::CloseHandle(info.hThread);
    ::CloseHandle(info.hProcess);
    return {};
}

std::string ModuleFilePath() {
    // Paths may pass MAX_PATH; the call says so by filling the whole buffer.
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            return {};
        }
        if (length < buffer.size()) {
            buffer.resize(length);
            return tessel::FromUTF16(reinterpret_cast<const tessel::UTF16Char*>(buffer.c_str()));
        }
        if (buffer.size() >= 32768) {
            return {};
        }
        buffer.resize(buffer.size() * 2);
    }
}

} // namespace velkora
