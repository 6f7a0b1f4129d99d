#include "api/win/kernel32Procs.h"

#include "api/win/FileRetry.h"

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <mutex>
#include <system_error>
#include <thread>

#include "api/win/kernel32.h"

namespace tessel {

using kernel32::Procs;

namespace {

std::mutex gRetryGuard;

FileRetry& retrySlot() {
    static FileRetry retry;
    return retry;
}

FileRetry withDefaults(FileRetry retry) {
    if (!retry.Now) {
        retry.Now = [] {
            return std::chrono::steady_clock::now();
        };
    }
    if (!retry.Sleep) {
        retry.Sleep = [](std::chrono::milliseconds pause) {
            std::this_thread::sleep_for(pause);
        };
    }
    return retry;
}

Error fileError(const std::string& what, std::uint32_t code) {
    return Error::New(what + ": " + SystemErrorMessage(code),
                      std::error_code(static_cast<int>(code), std::system_category()));
}

} // namespace

FileRetry CurrentFileRetry() {
    std::lock_guard lock(gRetryGuard);
    return retrySlot();
}

void SetFileRetry(FileRetry retry) {
    std::lock_guard lock(gRetryGuard);
    retrySlot() = std::move(retry);
}

bool IsPassingRefusal(std::uint32_t code) {
    return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION ||
           code == ERROR_ACCESS_DENIED;
}

std::uint32_t RetryRefused(const std::function<bool(std::uint32_t& code)>& attempt,
                           const FileRetry& given) {
    const FileRetry retry = withDefaults(given);
    const auto deadline = retry.Now() + retry.Limit;
    auto pause = std::max(retry.FirstPause, std::chrono::milliseconds(1));
    for (;;) {
        std::uint32_t code = 0;
        if (attempt(code)) {
            return 0;
        }
        if (!IsPassingRefusal(code)) {
            return code;
        }
        const auto now = retry.Now();
        if (now >= deadline) {
            return code;
        }
        // The last pause ends at the deadline, so one attempt falls on it.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        retry.Sleep(std::min(pause, std::max(left, std::chrono::milliseconds(1))));
        pause = std::min(pause * 2, std::max(retry.LongestPause, std::chrono::milliseconds(1)));
    }
}

Error ReplaceFile(const std::string& from, const std::string& to) {
    return ReplaceFile(from, to, CurrentFileRetry());
}

Error ReplaceFile(const std::string& from, const std::string& to, const FileRetry& retry) {
    const UTF16Text wideFrom = Text(from);
    const UTF16Text wideTo = Text(to);
    const std::uint32_t code = RetryRefused(
        [&](std::uint32_t& failure) {
            if (Procs().MoveFileExW(wideFrom.c_str(), wideTo.c_str(), MOVEFILE_REPLACE_EXISTING)) {
                return true;
            }
            failure = Procs().GetLastError();
            return false;
        },
        retry);
    return code == 0 ? Error{} : fileError("renaming " + from + " to " + to, code);
}

Error RemoveFile(const std::string& path) {
    return RemoveFile(path, CurrentFileRetry());
}

Error RemoveFile(const std::string& path, const FileRetry& retry) {
    const UTF16Text wide = Text(path);
    const std::uint32_t code = RetryRefused(
        [&](std::uint32_t& failure) {
            if (Procs().DeleteFileW(wide.c_str())) {
                return true;
            }
            failure = Procs().GetLastError();
            return failure == ERROR_FILE_NOT_FOUND || failure == ERROR_PATH_NOT_FOUND;
        },
        retry);
    return code == 0 ? Error{} : fileError("removing " + path, code);
}

std::FILE* OpenSharedAppend(const std::string& path) {
    const HANDLE file = Procs().CreateFileW(Text(path).c_str(), FILE_APPEND_DATA,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return nullptr;
    }
    // The C runtime takes the handle over: fclose closes it.
    const int descriptor =
        ::_open_osfhandle(reinterpret_cast<std::intptr_t>(file), _O_APPEND | _O_BINARY);
    if (descriptor == -1) {
        Procs().CloseHandle(file);
        return nullptr;
    }
    std::FILE* stream = ::_fdopen(descriptor, "ab");
    if (stream == nullptr) {
        ::_close(descriptor);
    }
    return stream;
}

} // namespace tessel
