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

// Best effort: a file that cannot be opened for writing is a running
// program or one held by another writer, and was not written by us just now.
void flushToDisk(const UTF16Text& path) {
    const HANDLE file = Procs().CreateFileW(path.c_str(), GENERIC_WRITE,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        Procs().FlushFileBuffers(file);
        Procs().CloseHandle(file);
    }
}

// A C stream over `file`, which the C runtime takes over (fclose closes it);
// null, with the handle closed, when it cannot.
std::FILE* streamOf(HANDLE file, int flags, const char* mode) {
    const int descriptor = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(file), flags);
    if (descriptor == -1) {
        Procs().CloseHandle(file);
        return nullptr;
    }
    std::FILE* stream = ::_fdopen(descriptor, mode);
    if (stream == nullptr) {
        ::_close(descriptor);
    }
    return stream;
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

bool IsPassingRefusal(std::uint32_t code, const std::string& target) {
    if (code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION ||
        code == ERROR_USER_MAPPED_FILE) {
        return true;
    }
    if (code != ERROR_ACCESS_DENIED || target.empty()) {
        return false;
    }
    const UTF16Text wide = Text(target);
    const DWORD attributes = Procs().GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES ||
        (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        return false;
    }
    // Access denied says nothing of who refused. Asking for the right to
    // delete the file, sharing nothing, tells: another program's handle or a
    // running program's image refuses for sharing, and passes; refused again
    // (a policy, the file's permissions), or granted (nothing holds it: the
    // folder's permissions refused), it is final.
    const HANDLE probe = Procs().CreateFileW(wide.c_str(), DELETE, 0, nullptr, OPEN_EXISTING,
                                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (probe != INVALID_HANDLE_VALUE) {
        Procs().CloseHandle(probe);
        return false;
    }
    const DWORD why = Procs().GetLastError();
    return why == ERROR_SHARING_VIOLATION || why == ERROR_LOCK_VIOLATION;
}

std::uint32_t RetryRefused(const std::function<bool(std::uint32_t& code)>& attempt,
                           const FileRetry& given, const std::string& target,
                           const std::string& otherTarget) {
    const FileRetry retry = withDefaults(given);
    const auto deadline = retry.Now() + retry.Limit;
    auto pause = std::max(retry.FirstPause, std::chrono::milliseconds(1));
    for (;;) {
        std::uint32_t code = 0;
        if (attempt(code)) {
            return 0;
        }
        if (code == 0) {
            // A failure that left no code is still a failure, and not one that passes.
            return ERROR_GEN_FAILURE;
        }
        if (!IsPassingRefusal(code, target) &&
            (otherTarget.empty() || !IsPassingRefusal(code, otherTarget))) {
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
    flushToDisk(wideFrom);
    // Access denied on a rename over a file may be that file's (read-only, a
    // folder, a running program) or the source's, which a scanner may hold
    // the moment it was written: it passes when either is held.
    const bool over = Procs().GetFileAttributesW(wideTo.c_str()) != INVALID_FILE_ATTRIBUTES;
    const std::uint32_t code = RetryRefused(
        [&](std::uint32_t& failure) {
            if (Procs().MoveFileExW(wideFrom.c_str(), wideTo.c_str(),
                                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
                return true;
            }
            failure = Procs().GetLastError();
            return false;
        },
        retry, over ? to : from, over ? from : std::string());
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
        retry, path);
    return code == 0 ? Error{} : fileError("removing " + path, code);
}

std::FILE* OpenSharedAppend(const std::string& path) {
    const HANDLE file = Procs().CreateFileW(Text(path).c_str(), FILE_APPEND_DATA,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return nullptr;
    }
    return streamOf(file, _O_APPEND | _O_BINARY, "ab");
}

std::FILE* OpenSharedRead(const std::string& path) {
    return OpenSharedRead(path, CurrentFileRetry());
}

std::FILE* OpenSharedRead(const std::string& path, const FileRetry& retry) {
    const UTF16Text wide = Text(path);
    HANDLE file = INVALID_HANDLE_VALUE;
    const std::uint32_t code = RetryRefused(
        [&](std::uint32_t& failure) {
            file = Procs().CreateFileW(wide.c_str(), GENERIC_READ,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (file != INVALID_HANDLE_VALUE) {
                return true;
            }
            failure = Procs().GetLastError();
            return false;
        },
        retry, path);
    if (code != 0) {
        return nullptr;
    }
    return streamOf(file, _O_RDONLY | _O_BINARY, "rb");
}

HeldFile::~HeldFile() {
    if (mFile != nullptr) {
        Procs().CloseHandle(mFile);
    }
}

Result<std::unique_ptr<HeldFile>> HeldFile::Hold(const std::string& path) {
    return Hold(path, CurrentFileRetry());
}

Result<std::unique_ptr<HeldFile>> HeldFile::Hold(const std::string& path, const FileRetry& retry) {
    const UTF16Text wide = Text(path);
    HANDLE file = INVALID_HANDLE_VALUE;
    const std::uint32_t code = RetryRefused(
        [&](std::uint32_t& failure) {
            // Sharing delete alone: the rename that puts it in place may open
            // it, no reader or writer may.
            file =
                Procs().CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (file != INVALID_HANDLE_VALUE) {
                return true;
            }
            failure = Procs().GetLastError();
            return false;
        },
        retry, path);
    if (code != 0) {
        return {nullptr, fileError("holding " + path, code)};
    }
    std::unique_ptr<HeldFile> held(new HeldFile());
    held->mFile = file;
    held->mPath = path;
    if (!Procs().FlushFileBuffers(file)) {
        return {nullptr, fileError("writing " + path + " to the disk", Procs().GetLastError())};
    }
    return {std::move(held), {}};
}

} // namespace tessel
