#pragma once
// Small helpers shared by the application: the file test and the error
// reporting behind the error box.

#include "api/Error.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

namespace velkora {

// True unless the file system answers that the path does not exist: a path
// that cannot be examined (access denied, for instance) counts as existing.
bool IsFileExist(const std::string& path);

// UTF-8 text to a path and back, so that names outside the ANSI code page
// survive on Windows.
std::filesystem::path PathFromUTF8(std::string_view text);
std::string PathToUTF8(const std::filesystem::path& path);

// Shows an error box with the text; returns when the user has closed it.
void ShowError(std::string_view text);
void ShowError(const tessel::Error& err);
void ShowError(const std::exception& failure);

// printf-style: the text is a format and the arguments are formatted into it.
template <class First, class... Rest>
void ShowError(const char* format, First first, Rest... rest) {
    const int size = std::snprintf(nullptr, 0, format, first, rest...);
    if (size < 0) {
        ShowError(std::string_view(format));
        return;
    }
    std::string text(static_cast<std::size_t>(size) + 1, '\0');
    std::snprintf(text.data(), text.size(), format, first, rest...);
    text.resize(static_cast<std::size_t>(size));
    ShowError(std::string_view(text));
}

// The text an error box shows for the failure in flight; empty when there is none.
std::string DescribeCurrentFailure();

// Call from a catch handler at the top of a task (`catch (...) { CheckPanic(); }`):
// the failure in flight is stopped there and shown with ShowError. Outside a
// handler it does nothing. Never throws, so the task ends normally.
void CheckPanic() noexcept;

} // namespace velkora
