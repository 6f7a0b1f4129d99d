// Where a windowed program's -debug lines go, checked with a real windowed
// child program (ConsoleChild.cpp) started the three ways a player or a test
// starts Velkora.exe: with its standard error on a pipe, from a console
// (cmd), and from a program with neither.

#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

std::wstring childPath() {
    wchar_t self[MAX_PATH];
    const DWORD length = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring path(self, length);
    return path.substr(0, path.find_last_of(L"\\/") + 1) + L"velkora-console-child.exe";
}

// What the child is told to show; it adds " 服务器".
std::wstring uniqueLine(const char* tag) {
    return L"velkora-debug-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
           std::to_wstring(::GetTickCount64()) + L"-" + std::wstring(tag, tag + std::strlen(tag));
}

std::wstring shownLine(const std::wstring& line) {
    return line + L" 服务器";
}

std::string utf8(const std::wstring& text) {
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                        nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                          nullptr, nullptr);
    return out;
}

// Runs the child with `line`; `errorOut` becomes its standard error (nullptr:
// none at all). Returns its exit code.
DWORD runChild(const std::wstring& line, HANDLE errorOut) {
    const std::wstring app = childPath();
    std::wstring commandLine = L"\"" + app + L"\" \"" + line + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdError = errorOut;
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(app.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                          nullptr, &startup, &info)) {
        ADD_FAILURE() << "cannot start the child: " << ::GetLastError();
        return 99;
    }
    ::CloseHandle(info.hThread);
    EXPECT_EQ(::WaitForSingleObject(info.hProcess, 60000), WAIT_OBJECT_0);
    DWORD code = 98;
    ::GetExitCodeProcess(info.hProcess, &code);
    ::CloseHandle(info.hProcess);
    return code;
}

// Everything the console's screen buffer holds, as one string.
std::wstring consoleText() {
    HANDLE out = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
    if (out == INVALID_HANDLE_VALUE) {
        return L"";
    }
    CONSOLE_SCREEN_BUFFER_INFO info{};
    std::wstring text;
    if (::GetConsoleScreenBufferInfo(out, &info)) {
        text.resize(static_cast<std::size_t>(info.dwSize.X) * info.dwSize.Y);
        DWORD read = 0;
        ::ReadConsoleOutputCharacterW(out, text.data(), static_cast<DWORD>(text.size()), {0, 0},
                                      &read);
        text.resize(read);
    }
    ::CloseHandle(out);
    return text;
}

TEST(DebugEcho, LinesGoToTheStandardErrorTheStarterGave) {
    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    ASSERT_TRUE(::CreatePipe(&readEnd, &writeEnd, &inherit, 0));
    ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    const std::wstring line = uniqueLine("pipe");
    EXPECT_EQ(runChild(line, writeEnd), 0u);
    ::CloseHandle(writeEnd);
    std::string got;
    char buffer[4096];
    DWORD read = 0;
    while (::ReadFile(readEnd, buffer, sizeof(buffer), &read, nullptr) && read > 0) {
        got.append(buffer, read);
    }
    ::CloseHandle(readEnd);
    // The C runtime's text mode: a Windows line end.
    EXPECT_EQ(got, utf8(shownLine(line)) + "\r\n");
}

// Started from cmd, a windowed program has no standard error: the line goes
// to the console of the program that started it, Chinese text intact.
TEST(DebugEcho, WithoutAStandardErrorLinesGoToTheStartersConsole) {
    ::FreeConsole();
    ASSERT_TRUE(::AllocConsole()) << ::GetLastError();
    const std::wstring line = uniqueLine("console");
    EXPECT_EQ(runChild(line, nullptr), 0u);
    const std::wstring shown = consoleText();
    ::FreeConsole();
    EXPECT_NE(shown.find(shownLine(line)), std::wstring::npos) << utf8(shown);
}

// Started by a program with no console (a shortcut, Explorer): nowhere to
// show the lines, and the program goes on.
TEST(DebugEcho, WithNeitherThereIsNowhereAndNothingFails) {
    ::FreeConsole();
    EXPECT_EQ(runChild(uniqueLine("none"), nullptr), 2u);
}

} // namespace
