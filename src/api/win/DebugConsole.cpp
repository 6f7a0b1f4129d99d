#include "api/win/kernel32Procs.h"

#include "api/win/DebugConsole.h"

#include <cstdio>
#include <memory>
#include <string>

#include "api/win/win.h"

namespace tessel {

using kernel32::Procs;

namespace {

// A console window shows UTF-16; bytes written to it would be read in the
// console's code page and Chinese text would come out garbled.
class ConsoleOut {
public:
    explicit ConsoleOut(HANDLE out) : mOut(out) {}
    ~ConsoleOut() { Procs().CloseHandle(mOut); }
    ConsoleOut(const ConsoleOut&) = delete;
    ConsoleOut& operator=(const ConsoleOut&) = delete;

    void Write(std::string_view line) {
        UTF16Text text = Text(line);
        text += L"\r\n";
        DWORD written = 0;
        Procs().WriteConsoleW(mOut, text.data(), static_cast<DWORD>(text.size()), &written,
                              nullptr);
    }

private:
    HANDLE mOut;
};

bool leadsSomewhere(HANDLE handle) {
    return handle != nullptr && handle != INVALID_HANDLE_VALUE &&
           Procs().GetFileType(handle) != FILE_TYPE_UNKNOWN;
}

} // namespace

DebugEchoFun OpenDebugEcho() {
    if (leadsSomewhere(Procs().GetStdHandle(STD_ERROR_HANDLE))) {
        return [](std::string_view line) {
            std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
            std::fflush(stderr);
        };
    }
    // Refused when a console is attached already (Wine hands a windowed child
    // its parent's console); either way CONOUT$ below is the console, if any.
    Procs().AttachConsole(ATTACH_PARENT_PROCESS);
    // The console's own output buffer, whatever this process's standard
    // handles were left as.
    HANDLE out = Procs().CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_WRITE,
                                     nullptr, OPEN_EXISTING, 0, nullptr);
    if (out == INVALID_HANDLE_VALUE) {
        return {};
    }
    auto console = std::make_shared<ConsoleOut>(out);
    return [console](std::string_view line) {
        console->Write(line);
    };
}

} // namespace tessel
