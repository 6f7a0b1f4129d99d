#pragma once
// The file operations of the install folder that another program may refuse
// for a moment: replacing a file by a rename, removing one, and opening the
// log for appending. Portable code calls these; the program on Windows puts
// in the binding layer's, which try a refused operation again for a while
// and keep the system's own error code and text. The default, for the native
// builds and the tools, is the standard library's.

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "api/Error.h"

namespace velkora {

struct FileOperations {
    // Moves `from` to `to`, replacing a file there in one step.
    std::function<tessel::Error(const std::string& from, const std::string& to)> Replace;
    // The same, tried once: for what must never wait (the log at exit).
    std::function<tessel::Error(const std::string& from, const std::string& to)> ReplaceOnce;
    // Removes a file; one that is not there counts as removed.
    std::function<tessel::Error(const std::string& path)> Remove;
    // Opens a file for appending, created if missing, so that other
    // processes may rename or remove it while it is open. Null on failure.
    std::function<std::FILE*(const std::string& path)> OpenAppend;
    // Holds a file that is about to be put in place, so that no other
    // program can open it until the holder lets go (Replace still may move
    // it), and writes its contents to the disk. The standard library's holds
    // nothing.
    std::function<tessel::Result<std::shared_ptr<void>>(const std::string& path)> Hold;
    // Takes the lock named `name` that every process of this user shares,
    // without waiting: empty when another holder has it (or it cannot be
    // had). Let go when the last copy of the result goes, or when the
    // process ends, however it ends. The standard library's is shared by the
    // threads of this process only.
    std::function<std::shared_ptr<void>(const std::string& name)> TryLock;
};

// The standard library's operations.
FileOperations StandardFileOperations();

// Set once at start-up, before any task runs; tests set theirs and put the
// old ones back. Missing members are the standard library's.
void SetFileOperations(FileOperations operations);
FileOperations CurrentFileOperations();

// Paths are UTF-8.
tessel::Error ReplaceFile(const std::string& from, const std::string& to);
tessel::Error ReplaceFileOnce(const std::string& from, const std::string& to);
tessel::Error RemoveFile(const std::string& path);
std::FILE* OpenAppend(const std::string& path);
tessel::Result<std::shared_ptr<void>> HoldFile(const std::string& path);
std::shared_ptr<void> TryLock(const std::string& name);

} // namespace velkora
