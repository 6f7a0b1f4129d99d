#pragma once
// Renames, replaces and removes in folders that other programs visit: a
// virus scanner or an indexer opens each new file for a moment, without
// sharing delete, and Windows then refuses to rename or remove it. Those
// refusals pass; every other error is final. The error keeps the system's
// code and text, so that the log says what happened.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "api/Error.h"

namespace tessel {

// How long a refused operation is tried again, and how the waiting is done;
// tests give their own clock and sleep so that nothing really waits.
struct FileRetry {
    std::chrono::milliseconds Limit{10000};
    std::chrono::milliseconds FirstPause{50};
    std::chrono::milliseconds LongestPause{1000};
    std::function<std::chrono::steady_clock::time_point()> Now;
    std::function<void(std::chrono::milliseconds)> Sleep;
};

// The policy the operations below use when given none; a default one (real
// clock, real sleep, about 10 s) until set. Tests set theirs and put it back.
FileRetry CurrentFileRetry();
void SetFileRetry(FileRetry retry);

// Whether the system's error code is one that another program's open handle
// causes and that passes once it lets go: sharing violation, lock violation,
// access denied.
bool IsPassingRefusal(std::uint32_t code);

// Runs `attempt` (true on success, else the system's code in `code`) until it
// succeeds, fails with a code that does not pass, or the policy's time is up.
// The pauses between attempts double from FirstPause up to LongestPause. The
// result is the last code, 0 on success.
std::uint32_t RetryRefused(const std::function<bool(std::uint32_t& code)>& attempt,
                           const FileRetry& retry);

// Moves `from` to `to` (UTF-8), replacing a file there in one step, so that
// `to` is never missing in between.
Error ReplaceFile(const std::string& from, const std::string& to);
Error ReplaceFile(const std::string& from, const std::string& to, const FileRetry& retry);
// Removes the file `path`; one that is not there counts as removed.
Error RemoveFile(const std::string& path);
Error RemoveFile(const std::string& path, const FileRetry& retry);

// Opens `path` for appending, created if missing, shared so that another
// copy of the program may write, rename or remove it meanwhile. Null on failure.
std::FILE* OpenSharedAppend(const std::string& path);

} // namespace tessel
