#pragma once
// The entry of a command-line tool: its arguments as UTF-8 on every platform.
// On Windows the narrow argv is in the ANSI code page, which cannot hold a
// path such as "服务器.crt" on most machines, so the tools start at wmain
// (linked with -municode) and convert the UTF-16 command line themselves.
//
// A tool defines `int ToolMain(const std::vector<std::string>& args)`, args[0]
// being the program, and includes this header in exactly one file.

#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

int ToolMain(const std::vector<std::string>& args);

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) {
        const int wide = static_cast<int>(wcslen(argv[i]));
        const int size =
            WideCharToMultiByte(CP_UTF8, 0, argv[i], wide, nullptr, 0, nullptr, nullptr);
        std::string arg(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
        if (size > 0) {
            WideCharToMultiByte(CP_UTF8, 0, argv[i], wide, arg.data(), size, nullptr, nullptr);
        }
        args.push_back(std::move(arg));
    }
    return ToolMain(args);
}
#else
int main(int argc, char** argv) {
    return ToolMain(std::vector<std::string>(argv, argv + argc));
}
#endif
