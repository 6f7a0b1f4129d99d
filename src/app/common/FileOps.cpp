/*
 * Keeps one process-wide FileOperations table, built from the standard library on first use, which
 * SetFileOperations replaces under a mutex and CurrentFileOperations copies out. Each free
 * function takes such a copy and calls one member on it, so a replacement made during a call does
 * not affect that call. The standard TryLock records held names in a set, and the deleter of the
 * pointer it returns erases that name when the last copy goes.
 */
#include "app/common/FileOps.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>

#include "app/common/Utility.h"

namespace velkora {

namespace {

std::mutex gOperationsGuard;

FileOperations& operationsSlot() {
    // Filled on the first call; the standard table is in place until SetFileOperations replaces
    // it.
    static FileOperations operations = StandardFileOperations();
    return operations;
}

tessel::Error failed(const std::string& what, const std::error_code& ec) {
    return tessel::Error::New(what + ": " + ec.message(), ec);
}

// The locks the standard library's TryLock hands out, by name.
struct LocalLocks {
    std::mutex Guard;
    std::set<std::string> Held;
};

LocalLocks& localLocks() {
    // Allocated and never freed, so a lock result let go late in the process's exit still finds
    // the set its deleter erases from.
    static LocalLocks* const locks = new LocalLocks;
    return *locks;
}

} // namespace

FileOperations StandardFileOperations() {
    FileOperations operations;
    operations.Replace = [](const std::string& from, const std::string& to) {
        std::error_code ec;
        std::filesystem::rename(PathFromUTF8(from), PathFromUTF8(to), ec);
        return ec ? failed("renaming " + from + " to " + to, ec) : tessel::Error{};
    };
    // The standard rename never retries, so trying once is the same operation.
    operations.ReplaceOnce = operations.Replace;
    operations.Remove = [](const std::string& path) {
        std::error_code ec;
        std::filesystem::remove(PathFromUTF8(path), ec);
        return ec ? failed("removing " + path, ec) : tessel::Error{};
    };
    operations.OpenAppend = [](const std::string& path) -> std::FILE* {
#ifdef _WIN32
        return _wfopen(PathFromUTF8(path).c_str(), L"ab");
#else
        return std::fopen(path.c_str(), "ab");
#endif
    };
    operations.Hold = [](const std::string&) -> tessel::Result<std::shared_ptr<void>> {
        // An owner of nothing with no error: holding a file is a no-op here.
        return {std::make_shared<int>(0), {}};
    };
    operations.TryLock = [](const std::string& name) -> std::shared_ptr<void> {
        LocalLocks& locks = localLocks();
        std::lock_guard lock(locks.Guard);
        // The insert fails when the name is already in the set; a second TryLock of a name then
        // returns null until the first result is let go.
        if (!locks.Held.insert(name).second) {
            return nullptr;
        }
        // The result owns a heap copy of the name, and its deleter erases that name from the set
        // under the same guard.
        return std::shared_ptr<void>(new std::string(name), [](void* held) {
            std::unique_ptr<std::string> owned(static_cast<std::string*>(held));
            LocalLocks& all = localLocks();
            std::lock_guard relock(all.Guard);
            all.Held.erase(*owned);
        });
    };
    return operations;
}

void SetFileOperations(FileOperations operations) {
    // Every member left empty is taken from the standard table, so the calls below never invoke an
    // empty function.
    const FileOperations standard = StandardFileOperations();
    if (!operations.Replace) {
        operations.Replace = standard.Replace;
    }
    if (!operations.ReplaceOnce) {
        operations.ReplaceOnce = standard.ReplaceOnce;
    }
    if (!operations.Remove) {
        operations.Remove = standard.Remove;
    }
    if (!operations.OpenAppend) {
        operations.OpenAppend = standard.OpenAppend;
    }
    if (!operations.Hold) {
        operations.Hold = standard.Hold;
    }
    if (!operations.TryLock) {
        operations.TryLock = standard.TryLock;
    }
    // Only the swap is under the lock; building the standard table above happens outside it.
    std::lock_guard lock(gOperationsGuard);
    operationsSlot() = std::move(operations);
}

FileOperations CurrentFileOperations() {
    std::lock_guard lock(gOperationsGuard);
    return operationsSlot();
}

tessel::Error ReplaceFile(const std::string& from, const std::string& to) {
    // The table is copied under the lock and called outside it, so a slow Replace does not block
    // SetFileOperations or the other calls.
    return CurrentFileOperations().Replace(from, to);
}

tessel::Error ReplaceFileOnce(const std::string& from, const std::string& to) {
    return CurrentFileOperations().ReplaceOnce(from, to);
}

tessel::Error RemoveFile(const std::string& path) {
    return CurrentFileOperations().Remove(path);
}

std::FILE* OpenAppend(const std::string& path) {
    return CurrentFileOperations().OpenAppend(path);
}

tessel::Result<std::shared_ptr<void>> HoldFile(const std::string& path) {
    return CurrentFileOperations().Hold(path);
}

std::shared_ptr<void> TryLock(const std::string& name) {
    return CurrentFileOperations().TryLock(name);
}

} // namespace velkora
