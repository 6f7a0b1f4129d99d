/*
 * Binds shell32 and turns its results into UTF-8: the platform splits a command line and each
 * argument is converted, and the desktop folder is read into a fixed buffer.
 */
#include "api/win/shell32Procs.h"

#include "api/win/shell32.h"

#include "api/win/kernel32.h"

namespace tessel::shell32 {

ProcTable& Procs() {
    static ProcTable table;
    return table;
}

Error Bind() {
    return BindTable(Procs());
}

} // namespace tessel::shell32

namespace tessel {

bool SHGetSpecialFolderPath(HWND owner, UTF16Char* path, std::int32_t folder, bool create) {
    return shell32::Procs().SHGetSpecialFolderPathW(owner, path, folder, create ? TRUE : FALSE) !=
           0;
}

UTF16Char** CommandLineToArgv(const UTF16Char* commandLine, std::int32_t* count) {
    int n = 0;
    UTF16Char** args = shell32::Procs().CommandLineToArgvW(commandLine, &n);
    *count = n;
    return args;
}

std::vector<std::string> SplitCommandLine(const UTF16Char* commandLine) {
    std::int32_t count = 0;
    UTF16Char** args = CommandLineToArgv(commandLine, &count);
    std::vector<std::string> out;
    // A failed split gives an empty vector, not an error.
    if (args == nullptr) {
        return out;
    }
    out.reserve(static_cast<std::size_t>(count));
    for (std::int32_t i = 0; i < count; ++i) {
        out.push_back(FromUTF16(args[i]));
    }
    // Each argument has already been copied into UTF-8, so the platform's single block can now be
    // freed.
    LocalFree(args);
    return out;
}

std::vector<std::string> CommandLineArguments() {
    return SplitCommandLine(GetCommandLine());
}

std::string DesktopFolder() {
    UTF16Char path[MAX_PATH + 1] = {};
    if (!SHGetSpecialFolderPath(nullptr, path, CsidlDesktopDirectory, false)) {
        return {};
    }
    return FromUTF16(path, MAX_PATH);
}

} // namespace tessel
