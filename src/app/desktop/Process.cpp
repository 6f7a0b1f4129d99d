#include "app/desktop/Process.h"

#include "api/win/kernel32.h"

#include <string>

namespace velkora {

std::string QuoteCommandLineItem(const std::string& path) {
    // The program name is split by its quotes alone (no backslash escapes), and
    // a Windows path cannot hold a quote, so quoting the whole path suffices.
    return "\"" + path + "\"";
}

tessel::Error StartProcess(const std::string& path, const std::string& commandLine,
                           const std::string& folder) {
    return tessel::CreateProcess(path, commandLine, folder).Err;
}

} // namespace velkora
