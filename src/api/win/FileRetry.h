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
#include <memory>
#include <string>

#include "api/Error.h"
#include "api/win/win.h"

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

// Whether a refusal is one that another program's open handle causes and
// that passes once it lets go: a sharing violation, a lock violation, a
// user-mapped file (a scanner or indexer reading through a mapping), and
// access denied only where `target` (UTF-8) is a file that is there, neither
// read-only nor a folder, and that another handle (a scanner's, a running
// program's image) keeps this program from opening for delete while sharing
// nothing. Access denied where that open is refused too (a policy, the
// file's permissions) or granted (nothing holds the file: the folder's
// permissions refused) is the file system's last word, and so is every other
// code. An empty target: access denied does not pass.
bool IsPassingRefusal(std::uint32_t code, const std::string& target);

// Runs `attempt` (true on success, else the system's code in `code`) until it
// succeeds, fails with a code that passes for neither `target` nor
// `otherTarget` (a rename's two files), or the policy's time is up. The pauses between attempts
// double from FirstPause up to LongestPause. The result is the last code, 0 on success (a failure
// without a code is ERROR_GEN_FAILURE).
std::uint32_t RetryRefused(const std::function<bool(std::uint32_t& code)>& attempt,
                           const FileRetry& retry, const std::string& target,
                           const std::string& otherTarget = {});

// Moves `from` to `to` (UTF-8), replacing a file there in one step, so that
// `to` is never missing in between. What `from` holds is flushed to the disk
// first and the rename is written through: a file put in place is whole
// after a power cut. (A file that cannot be opened for writing, a running
// program, was on the disk long before.)
Error ReplaceFile(const std::string& from, const std::string& to);
Error ReplaceFile(const std::string& from, const std::string& to, const FileRetry& retry);
// Removes the file `path`; one that is not there counts as removed.
Error RemoveFile(const std::string& path);
Error RemoveFile(const std::string& path, const FileRetry& retry);

// Opens `path` for appending, created if missing, shared so that another
// copy of the program may write, rename or remove it meanwhile. Null on failure.
std::FILE* OpenSharedAppend(const std::string& path);

// Opens `path` for reading in binary, sharing everything. A scanner that
// holds the file sharing nothing (the moment after it was written) is
// waited out as a rename would be. Null on failure.
std::FILE* OpenSharedRead(const std::string& path);
std::FILE* OpenSharedRead(const std::string& path, const FileRetry& retry);

// A file held open so that no other program can open it meanwhile (a scanner
// stepping in between a check and a rename), with its contents on the disk.
// Only a rename may share it: ReplaceFile moves it while it is held.
class HeldFile {
public:
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;
    ~HeldFile();

    // Opens and flushes `path`, waiting out a refusal as the operations above do.
    static Result<std::unique_ptr<HeldFile>> Hold(const std::string& path);
    static Result<std::unique_ptr<HeldFile>> Hold(const std::string& path, const FileRetry& retry);

    const std::string& Path() const { return mPath; }

private:
    HeldFile() = default;
    HANDLE mFile = nullptr;
    std::string mPath;
};

} // namespace tessel
