#pragma once
// The entry of a command-line tool: its arguments as UTF-8 on every platform.
// On Windows the narrow argv is in the ANSI code page, which cannot hold a
// path such as "服务器.crt" on most machines, so the tools start at wmain
// (linked with -municode) and convert the UTF-16 arguments with the binding
// layer's own conversion, the one the desktop program's command line uses.
//
// A tool defines `int ToolMain(const std::vector<std::string>& args)`, args[0]
// being the program, and includes this header in exactly one file.

#include <string>
#include <vector>

#ifdef _WIN32
// A tool may have brought in windows.h (the socket library does), whose
// macros of these names would rewrite the binding layer's functions.
#undef HIWORD
#undef MAKEINTRESOURCE
#include "api/win/win.h"
#endif

int ToolMain(const std::vector<std::string>& args);

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) {
        args.push_back(tessel::FromUTF16(argv[i]));
    }
    return ToolMain(args);
}
#else
int main(int argc, char** argv) {
    return ToolMain(std::vector<std::string>(argv, argv + argc));
}
#endif
