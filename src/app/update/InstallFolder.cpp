/*
 * Start-up and rollback repairs of the install folder, built on the installed executable's path,
 * its set-aside path, and the restarted and rejected update markers read and written through
 * UpdateMarker. RecoverExecutable and RepairRejectedExecutable each move the set-aside program
 * back with ReplaceFile, but only when their conditions hold, so each does nothing on a folder
 * that needs no repair. IsRejectedExecutable only reports. RejectRelease copies the restarted
 * marker to the rejected one; RollBackExecutable and RemoveRejectedExecutable call it before they
 * touch the executable. RemoveLeftoverDownloads sweeps unfinished files and logs, rather than
 * returns, what it cannot remove.
 */
#include "app/update/InstallFolder.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "app/common/FileOps.h"
#include "app/common/InstallPaths.h"
#include "app/common/Log.h"
#include "app/common/Utility.h"
#include "app/update/UpdateMarker.h"
#include "app/update/UpdateTask.h"

namespace velkora {

namespace fs = std::filesystem;

namespace {

fs::path inRoot(const std::string& rootDirectory, const std::string& fileName) {
    return PathFromUTF8(rootDirectory) / PathFromUTF8(fileName);
}

// symlink_status makes a link count by itself, even one whose target is gone. A status that cannot
// be read counts as absent, since exists is false for an unknown status.
bool present(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

} // namespace

bool RecoverExecutable(const std::string& rootDirectory, const std::string& name) {
    const std::string installed = InstalledExecutable(rootDirectory, name);
    const fs::path executable = PathFromUTF8(installed);
    const fs::path old = PathFromUTF8(SetAsideExecutable(installed, name));
    // Acts only on a half-finished swap: an executable that exists is left alone even when a
    // set-aside copy is there too, and with neither file there is nothing to move back.
    if (present(executable) || !present(old)) {
        return false;
    }
    // On failure the reason goes to the log, and the caller sees only false.
    if (tessel::Error err = ReplaceFile(PathToUTF8(old), installed)) {
        WriteLog("repair: " + err.Message());
        return false;
    }
    return true;
}

bool RepairRejectedExecutable(const std::string& rootDirectory, const std::string& name,
                              const std::function<std::string(const std::string&)>& fileMD5) {
    const std::string installed = InstalledExecutable(rootDirectory, name);
    const std::string old = SetAsideExecutable(installed, name);
    const auto rejected =
        ReadUpdateMarker(PathToUTF8(inRoot(rootDirectory, name + kRejectedSuffix)));
    // All of these must hold: a marker with a digest, a set-aside program to restore, and an
    // installed file whose digest is the rejected one. A marker without a digest never matches, so
    // any other installed file is kept.
    if (!rejected || rejected->ExecutableMD5.empty() || !present(PathFromUTF8(old)) ||
        fileMD5(installed) != rejected->ExecutableMD5) {
        return false;
    }
    if (tessel::Error err = ReplaceFile(old, installed)) {
        WriteLog("repair: the rejected program stays in place: " + err.Message());
        return false;
    }
    WriteLog("repair: the rejected program was replaced by the previous one");
    return true;
}

bool IsRejectedExecutable(const std::string& rootDirectory, const std::string& name,
                          const std::function<std::string(const std::string&)>& fileMD5) {
    const std::string installed = InstalledExecutable(rootDirectory, name);
    const auto rejected =
        ReadUpdateMarker(PathToUTF8(inRoot(rootDirectory, name + kRejectedSuffix)));
    // Unlike the repair, it does not look for a set-aside program; it needs only the marker's
    // digest and an installed file.
    return rejected && !rejected->ExecutableMD5.empty() && present(PathFromUTF8(installed)) &&
           fileMD5(installed) == rejected->ExecutableMD5;
}

namespace {

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() > suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// InstallCopy's temporary: "<target>.<8 hex digits>.part".
bool isInstallCopyPart(const std::string& file) {
    // Example: "Velkora.exe.0a1b2c3d.part" ends in 14 such characters. The dot sits at size - 14,
    // the hex digits at size - 13 to size - 6, and the rest, "Velkora.exe", must end in ".exe".
    constexpr std::size_t kTail = 1 + 8 + 5; // ".xxxxxxxx.part"
    // A name no longer than the tail has no target name before it.
    if (!endsWith(file, ".part") || file.size() <= kTail || file[file.size() - kTail] != '.') {
        return false;
    }
    for (std::size_t i = file.size() - kTail + 1; i < file.size() - 5; ++i) {
        const char c = file[i];
        // Only lowercase hex digits count; a name with an uppercase digit is left in place.
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    // endsWith needs text strictly longer than the suffix, so a bare ".exe" before the tail does
    // not count.
    return endsWith(file.substr(0, file.size() - kTail), ".exe");
}

} // namespace

void RemoveLeftoverDownloads(const std::string& rootDirectory) {
    const std::string suffix = kDownloadSuffix;
    std::error_code ec;
    // Folders that deny permission are skipped. Any other error ends the walk early, and only the
    // files collected so far are removed.
    fs::recursive_directory_iterator it(PathFromUTF8(rootDirectory),
                                        fs::directory_options::skip_permission_denied, ec);
    // Collected first: removing while iterating invalidates the iterator.
    std::vector<fs::path> leftovers;
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code typeError;
        if (!it->is_regular_file(typeError)) {
            continue;
        }
        const std::string file = PathToUTF8(it->path().filename());
        // Downloads count at any depth; install copies count only directly in the root folder.
        if (endsWith(file, suffix) || (it.depth() == 0 && isInstallCopyPart(file))) {
            leftovers.push_back(it->path());
        }
    }
    for (const fs::path& path : leftovers) {
        // A file that cannot be removed does not stop the removal of the rest.
        if (tessel::Error err = RemoveFile(PathToUTF8(path))) {
            WriteLog("start: a leftover stays: " + err.Message());
        }
    }
}

// A rejected release is never the installed one, however far it got.
void RejectRelease(const std::string& rootDirectory, const std::string& name) {
    // The pending release is dropped first, whether or not a restarted marker exists. Without that
    // marker, no rejected marker is written.
    DropPendingRelease(rootDirectory, name);
    if (auto tried = ReadUpdateMarker(PathToUTF8(inRoot(rootDirectory, name + kRestartedSuffix)))) {
        WriteUpdateMarker(PathToUTF8(inRoot(rootDirectory, name + kRejectedSuffix)), *tried);
    }
}

tessel::Error RemoveRejectedExecutable(const std::string& rootDirectory, const std::string& name) {
    RejectRelease(rootDirectory, name);
    // Only the removal's result is returned; the marker writes report nothing.
    return RemoveFile(InstalledExecutable(rootDirectory, name));
}

tessel::Error RollBackExecutable(const std::string& rootDirectory, const std::string& name) {
    const std::string installed = InstalledExecutable(rootDirectory, name);
    const std::string old = SetAsideExecutable(installed, name);
    // Dropped even when there is nothing to put back and an error follows.
    DropPendingRelease(rootDirectory, name);
    if (!present(PathFromUTF8(old))) {
        return tessel::Error::New("there is no previous program " + old + " to put back");
    }
    // Remembered before the swap back: should the process end in between,
    // the next start still refuses the release, and repairs the folder.
    RejectRelease(rootDirectory, name);
    tessel::Error err = ReplaceFile(old, installed);
    if (err) {
        // Once more: the file operations wait out a scanner's moment, and a
        // new program that has just been ended may hold its file a little longer.
        err = ReplaceFile(old, installed);
    }
    return err;
}

} // namespace velkora
