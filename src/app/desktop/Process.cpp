#include "app/desktop/Process.h"

#include "api/win/kernel32.h"

#include <string>

namespace velkora {

std::string QuoteCommandLineItem(const std::string& path) {
    // The program name is split by its quotes alone (no backslash escapes), and
    // a Windows path cannot hold a quote, so quoting the whole path suffices.
    return "\"" + path + "\"";
}

std::string QuoteCommandLineArgument(const std::string& argument) {
    if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos) {
        return argument;
    }
    std::string quoted = "\"";
    std::size_t backslashes = 0;
    for (const char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are literal unless a quote follows: then each doubles,
        // and the quote gets one of its own.
        quoted.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        quoted += c;
    }
    // Before the closing quote, every backslash doubles.
    quoted.append(backslashes * 2, '\\');
    quoted += '"';
    return quoted;
}

tessel::Error StartProcess(const std::string& path, const std::string& commandLine,
                           const std::string& folder) {
    return tessel::CreateProcess(path, commandLine, folder).Err;
}

} // namespace velkora
