#include "app/update/UpdateTask.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <vector>

#include "app/common/FileOps.h"
#include "app/common/InstallPaths.h"
#include "app/common/Log.h"
#include "app/common/Utility.h"
#include "app/update/UpdateMarker.h"
#include "app/update/UpdateName.h"

namespace velkora {

namespace {

using namespace std::chrono_literals;

// Thrown from a safe point once the window has gone; never leaves the task.
struct UpdateStopped {};

void removeQuietly(const std::string& path) {
    if (tessel::Error err = RemoveFile(path)) {
        WriteLog("update: " + err.Message());
    }
}

float clampFraction(float fraction) {
    if (std::isnan(fraction) || fraction < 0.0f) {
        return 0.0f;
    }
    return fraction > 1.0f ? 1.0f : fraction;
}

void finish(const UpdateServices& services, const UpdateView& view) {
    services.Sleep(1s);
    view.Close();
}

void stopPoint(const UpdateView& view) {
    if (view.Stopped && view.Stopped()) {
        throw UpdateStopped{};
    }
}

// Downloads finished but not yet in place; whatever is still here when the
// task leaves (stopped, or failed unexpectedly) is removed.
class PendingDownloads {
public:
    PendingDownloads() = default;
    PendingDownloads(const PendingDownloads&) = delete;
    PendingDownloads& operator=(const PendingDownloads&) = delete;
    ~PendingDownloads() {
        for (const std::string& path : mPaths) {
            removeQuietly(path);
        }
    }
    void Add(const std::string& path) { mPaths.push_back(path); }
    void Forget(const std::string& path) { std::erase(mPaths, path); }

private:
    std::vector<std::string> mPaths;
};

// The entries the task may act on: a name that is safe to write, and the
// first of those that lead to one file (a server that tells names apart by
// letter case would otherwise have two entries fight over one file).
std::vector<UpdateFileInfo> usableEntries(const UpdateFileList& list) {
    std::vector<UpdateFileInfo> usable;
    for (const UpdateFileInfo& info : list.Files) {
        if (!CheckUpdateName(info.FileName).empty()) {
            continue;
        }
        const bool seen = std::any_of(usable.begin(), usable.end(), [&](const UpdateFileInfo& e) {
            return SameUpdateName(e.FileName, info.FileName);
        });
        if (!seen) {
            usable.push_back(info);
        }
    }
    return usable;
}

bool sameRelease(const std::optional<UpdateMarker>& marker, const std::string& version) {
    return marker && marker->Version == version;
}

class UpdateRun {
public:
    UpdateRun(const UpdateSettings& settings, const UpdateServices& services,
              const UpdateView& view)
        : mSettings(settings), mServices(services), mView(view) {}

    UpdateOutcome Run() {
        if (mSettings.Debug) {
            WriteLog("update: skipped in debug mode");
            mView.SetLabel("已开启调试模式!");
            finish(mServices, mView);
            return mOutcome;
        }
        auto version = mServices.Fetch(mSettings.UpdateURL);
        if (version.Err) {
            WriteLog("update: checking " + mSettings.UpdateURL +
                     " failed: " + version.Err.Message());
            failedCheck();
            return mOutcome;
        }
        const std::string release = UpdateBaseAddress(mSettings.UpdateURL) + version.Value + "/";
        // Nothing of update.txt is read before the signature holds.
        ReleaseSignature signature;
        if (const std::string why = checkSignature(version.Value, release, signature);
            !why.empty()) {
            refuse(why);
            return mOutcome;
        }
        auto list = mServices.Fetch(release + "update.txt");
        if (list.Err) {
            WriteLog("update: checking " + release + "update.txt failed: " + list.Err.Message());
            failedCheck();
            return mOutcome;
        }
        UpdateFileListInfo manifest;
        static_cast<UpdateFileList&>(manifest) = ReadUpdateFileList(list.Value, release);
        manifest.Version = std::move(version.Value);
        // A name the publisher did not sign (a planted library) refuses the
        // whole release, not only that file.
        if (const std::string why = CompareSignedNames(signature, manifest); !why.empty()) {
            refuse(why);
            return mOutcome;
        }
        update(manifest, signature);
        return mOutcome;
    }

    // What an unexpected failure ends as.
    UpdateOutcome Failed() {
        failedCheck();
        return mOutcome;
    }

private:
    void failedCheck() {
        showOutcome(kCheckFailedText);
        mServices.Sleep(3s);
        mView.Close();
    }

    // The window's last word on the check, kept in the log too: it stands
    // for a second or three, and the player may ask what it said.
    void showOutcome(const std::string& text) {
        WriteLog("update: the window says \"" + text + "\"");
        mView.SetLabel(text);
    }

    // Ends like a list that cannot be fetched: nothing was downloaded, the
    // program goes on with what it has, and the next start checks again.
    void refuse(const std::string& why) {
        WriteLog("update: release refused: " + why);
        showOutcome(kRefusedText);
        mServices.Sleep(3s);
        mView.Close();
    }

    InstalledRelease installedRelease() const {
        return ReadInstalledRelease(inRoot(mSettings.Name + kReleaseSuffix))
            .value_or(InstalledRelease{});
    }

    // Empty when the signature file at `release` is well formed, made by a
    // built-in key, for `version`, and not older than the release installed;
    // otherwise which check failed.
    std::string checkSignature(const std::string& version, const std::string& release,
                               ReleaseSignature& out) const {
        const std::string address = release + kSignatureFileName;
        const auto body = mServices.Fetch(address);
        if (body.Err) {
            return "the signature file " + address + " cannot be fetched: " + body.Err.Message();
        }
        auto read = ReadReleaseSignature(body.Value);
        if (read.Err) {
            return "the signature file " + address + " is malformed: " + read.Err.Message();
        }
        const ReleaseSignature& sig = read.Value;
        if (!mServices.Verify) {
            return "this build has no means to check a signature";
        }
        const auto key = mServices.Verify(sig.SignedBytes, sig.Signature);
        if (key.Err) {
            return "the signature cannot be checked: " + key.Err.Message();
        }
        if (key.Value <= 0) {
            return "the signature in " + address +
                   " was made by no built-in key over these bytes (another key, or bytes "
                   "changed after signing)";
        }
        WriteLog("update: the signature of release " + std::to_string(sig.Release) +
                 " verifies with built-in key " + std::to_string(key.Value));
        if (sig.Version != version) {
            return "the version file says \"" + version + "\" but the signature is for \"" +
                   sig.Version + "\"";
        }
        const InstalledRelease installed = installedRelease();
        if (sig.Release < installed.Number) {
            return "release " + std::to_string(sig.Release) + " (\"" + sig.Version +
                   "\") is older than the installed release " + std::to_string(installed.Number) +
                   " (\"" + installed.Version + "\")";
        }
        if (sig.Release == installed.Number && sig.Version != installed.Version) {
            return "release " + std::to_string(sig.Release) + " is signed for \"" + sig.Version +
                   "\", but the installed release of that number is \"" + installed.Version + "\"";
        }
        out = std::move(read.Value);
        return {};
    }

    // Whether the file at `path` is the signed one; `md5` is the list's digest,
    // which it must match as well.
    bool isSigned(const std::string& path, const std::string& md5, const SignedFile& signedFile,
                  std::string* why) const {
        if (mServices.FileMD5(path) != md5) {
            if (why != nullptr) {
                *why = "the digest does not match";
            }
            return false;
        }
        std::error_code ec;
        const auto size = std::filesystem::file_size(PathFromUTF8(path), ec);
        if (ec || static_cast<std::uintmax_t>(signedFile.Size) != size) {
            if (why != nullptr) {
                *why = "its size is not the signed " + std::to_string(signedFile.Size) + " bytes";
            }
            return false;
        }
        if (!mServices.FileSHA256 || mServices.FileSHA256(path) != signedFile.SHA256) {
            if (why != nullptr) {
                *why = "its SHA-256 does not match the signature";
            }
            return false;
        }
        return true;
    }

    tessel::Error replace(const std::string& from, const std::string& to) const {
        if (mServices.ReplaceFile) {
            return mServices.ReplaceFile(from, to)
                       ? tessel::Error{}
                       : tessel::Error::New("renaming " + from + " to " + to + " failed");
        }
        return ReplaceFile(from, to);
    }

    std::string inRoot(const std::string& name) const {
        return JoinPath(mSettings.RootDirectory, name);
    }

    // An executable of this release restarted the program once already, or
    // could not start: it is not installed again until the version changes.
    bool executableHeldBack(const UpdateFileInfo& info, const std::string& version) const {
        const std::string base = mSettings.Name;
        if (sameRelease(ReadUpdateMarker(inRoot(base + kRestartedSuffix)), version)) {
            return true;
        }
        const auto rejected = ReadUpdateMarker(inRoot(base + kRejectedSuffix));
        return sameRelease(rejected, version) && rejected->ExecutableMD5 == info.FileMD5;
    }

    void update(const UpdateFileListInfo& manifest, const ReleaseSignature& signature) {
        const std::string executableName = mSettings.Name + ".exe";
        UpdateFileList downloads;
        std::int64_t total = 0;
        int failed = 0;
        WriteLog("update: " + mSettings.UpdateURL + " lists version " + manifest.Version +
                 " with " + std::to_string(manifest.Files.size()) + " files");
        // Every listed name is signed (CompareSignedNames).
        const auto signedFile = [&signature](const UpdateFileInfo& info) -> const SignedFile& {
            return *signature.Find(info.FileName);
        };
        for (const UpdateFileInfo& info : usableEntries(manifest)) {
            if (isSigned(inRoot(info.FileName), info.FileMD5, signedFile(info), nullptr)) {
                continue;
            }
            if (SameUpdateName(info.FileName, executableName) &&
                executableHeldBack(info, manifest.Version)) {
                WriteLog("update: " + info.FileName +
                         ": held back, this release restarted or was rejected before");
                ++failed; // listed, differs, and stays as it is
                continue;
            }
            total += std::max<std::int64_t>(info.FileSize, 0);
            downloads.Files.push_back(info);
        }
        const UpdateFileInfo* executable = downloads.GetFileInfo(executableName);

        std::int64_t done = 0;
        const auto step = [&](std::int64_t n) {
            stopPoint(mView);
            done += std::max<std::int64_t>(n, 0);
            const float fraction = clampFraction(
                static_cast<float>(static_cast<double>(done) / static_cast<double>(total)));
            mView.SetProgress(fraction);
            mView.SetLabel(DownloadProgressText(fraction));
        };

        PendingDownloads pending;
        std::string newExecutable; // the executable's download, held back until the end
        for (const UpdateFileInfo& info : downloads.Files) {
            stopPoint(mView);
            const std::string target = inRoot(info.FileName);
            const std::string temporary = target + kDownloadSuffix;
            std::error_code ec;
            std::filesystem::create_directories(PathFromUTF8(target).parent_path(), ec);
            pending.Add(temporary);
            const tessel::Error err = mServices.Download(info.FileURL, temporary, step);
            // Only a whole download with the listed digest and the signed
            // size and SHA-256 may replace anything.
            std::string why;
            if (err || !isSigned(temporary, info.FileMD5, signedFile(info), &why)) {
                WriteLog("update: " + info.FileName +
                         ": download failed: " + (err ? err.Message() : why));
                ++failed;
                continue; // the temporary goes with `pending`
            }
            if (&info == executable) {
                newExecutable = temporary;
                WriteLog("update: " + info.FileName + ": downloaded, replaced at the end");
            } else if (const tessel::Error replaced = replace(temporary, target)) {
                WriteLog(
                    "update: " + info.FileName +
                    ": downloaded, but it could not replace the old file: " + replaced.Message());
                ++failed;
            } else {
                pending.Forget(temporary);
                WriteLog("update: " + info.FileName + ": updated");
            }
        }

        if (!newExecutable.empty()) {
            bool swapped = false;
            const InstalledRelease release{signature.Release, manifest.Version};
            const auto swap = [&] {
                swapped = swapExecutable(newExecutable, executable->FileMD5, manifest.Version,
                                         failed == 0 ? &release : nullptr);
            };
            if (mView.Commit) {
                if (!mView.Commit(swap)) {
                    throw UpdateStopped{};
                }
            } else {
                stopPoint(mView);
                swap();
            }
            if (swapped) {
                pending.Forget(newExecutable);
                WriteLog("update: the program was replaced; restarting");
            } else {
                WriteLog("update: the new program could not be put in place; the old one stays");
                ++failed;
            }
        }

        if (failed == 0 && mOutcome != UpdateOutcome::NeedRestart) {
            raiseInstalledRelease(signature.Release, manifest.Version);
        }
        if (failed > 0) {
            WriteLog("update: " + std::to_string(failed) + " files not updated");
            showOutcome(UpdateFailedText(failed));
        } else if (downloads.Files.empty()) {
            WriteLog("update: every file is up to date");
            // As "%s" would: the version up to a NUL, which no label can hold.
            showOutcome("无需更新！- (" + std::string(manifest.Version.c_str()) + ")");
        } else {
            showOutcome("更新完成！");
        }
        if (mOutcome == UpdateOutcome::NeedRestart && mView.Restart) {
            // The window stays, saying so, while the new program is watched.
            mView.SetLabel(kRestartingText);
            mView.Restart();
            mView.Close();
            return;
        }
        finish(mServices, mView);
    }

    // A running program's file can be renamed, not overwritten: it goes to
    // Name + ".old", where the next start finds it should the process end
    // before the new file is in place. Only the install folder is touched: a
    // copy running from elsewhere updates the installed copy and leaves its
    // own file alone. The download is held from before the first rename
    // until it is in place, so that no scanner can step in between the two:
    // the folder lacks a whole Velkora.exe for no longer than two renames.
    // The ".restarted" record follows the swap, never precedes it: a swap
    // that a scanner refused is tried again at the next start instead of
    // holding the release back for good.
    // The release is in and the program did not change: from now on nothing
    // older is taken.
    void raiseInstalledRelease(std::uint64_t number, const std::string& version) {
        const InstalledRelease now = installedRelease();
        if (now.Number == number && now.Version == version) {
            return;
        }
        if (WriteInstalledRelease(inRoot(mSettings.Name + kReleaseSuffix), {number, version})) {
            WriteLog("update: release " + std::to_string(number) + " is installed");
        } else {
            WriteLog("update: the installed release record cannot be written");
        }
    }

    // `pending`, when given, is the release that becomes the installed one
    // once the restart watch sees the new program up.
    bool swapExecutable(const std::string& download, const std::string& md5,
                        const std::string& version, const InstalledRelease* pending) {
        const std::string installed = InstalledExecutable(mSettings.RootDirectory, mSettings.Name);
        const std::string old = SetAsideExecutable(installed, mSettings.Name);
        auto held = HoldFile(download);
        if (held.Err) {
            WriteLog("update: the new program cannot be held for the swap: " + held.Err.Message());
            return false;
        }
        removeQuietly(old);
        std::error_code ec;
        const auto status = std::filesystem::status(PathFromUTF8(installed), ec);
        const bool previous = std::filesystem::is_regular_file(status);
        if (!previous && std::filesystem::exists(status)) {
            // Something other than a program holds its name (a folder): not
            // ours to move.
            WriteLog("update: " + installed + " is not a file; the new program cannot go there");
            return false;
        }
        if (previous) {
            if (const tessel::Error err = replace(installed, old)) {
                WriteLog("update: setting the installed program aside failed: " + err.Message());
                return false;
            }
        }
        if (const tessel::Error err = replace(download, installed)) {
            WriteLog("update: putting the new program in place failed: " + err.Message());
            held.Value.reset();
            putBack(previous, installed, old);
            return false;
        }
        held.Value.reset();
        if (!WriteUpdateMarker(inRoot(mSettings.Name + kRestartedSuffix), {version, md5})) {
            // Without the record a new program that cannot start would be
            // installed again at every start: the swap is undone.
            WriteLog("update: the restart record cannot be written; the swap is undone");
            putBack(previous, installed, old);
            return false;
        }
        if (pending != nullptr &&
            !WriteInstalledRelease(inRoot(mSettings.Name + kPendingReleaseSuffix), *pending)) {
            // The number stays where it was; a later start that finds every
            // file in place raises it.
            WriteLog("update: the pending release record cannot be written");
        }
        mOutcome = UpdateOutcome::NeedRestart;
        if (mView.NeedRestart) {
            mView.NeedRestart();
        }
        return true;
    }

    // Keeps a program to start: the one set aside goes back where it was;
    // without one, the folder is left without a program, as it was.
    void putBack(bool previous, const std::string& installed, const std::string& old) {
        if (!previous) {
            removeQuietly(installed);
            return;
        }
        if (const tessel::Error err = replace(old, installed)) {
            // The next start puts it back (RecoverExecutable).
            WriteLog("update: putting the old program back failed: " + err.Message());
        }
    }

    const UpdateSettings& mSettings;
    const UpdateServices& mServices;
    const UpdateView& mView;
    UpdateOutcome mOutcome = UpdateOutcome::Done;
};

} // namespace

std::string DownloadProgressText(float fraction) {
    char text[64];
    std::snprintf(text, sizeof(text), "正在下载更新 %.2f%% ",
                  static_cast<double>(clampFraction(fraction)) * 100.0);
    return text;
}

std::string UpdateFailedText(int failedFiles) {
    return FormatPrintf("更新未完成：%d 个文件未能更新", failedFiles);
}

UpdateOutcome RunUpdateTask(const UpdateSettings& settings, const UpdateServices& services,
                            const UpdateView& view) {
    UpdateRun run(settings, services, view);
    try {
        return run.Run();
    } catch (const UpdateStopped&) {
        // The window has gone and the program moved on; there is no one to tell.
        return UpdateOutcome::Done;
    } catch (...) {
        WriteLog("update: failed: " + DescribeCurrentFailure());
    }
    try {
        return run.Failed();
    } catch (...) {
        // Not even the failure could be shown; the window's own close ends it.
        return UpdateOutcome::Done;
    }
}

} // namespace velkora
