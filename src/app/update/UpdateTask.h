#pragma once
// The update task: what the update window runs beside its message loop. It
// reads the manifest, downloads every file whose local digest differs, puts
// each one in place only when it arrived whole with the listed digest, and
// sets the program's own executable aside when a new one came. Portable: the
// network, the digest and the window are handed in, so the whole flow is
// tested natively.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "api/Error.h"
#include "app/update/UpdateManifest.h"
#include "app/update/UpdateSignature.h"

namespace velkora {

// What the task needs from the platform.
struct UpdateServices {
    FetchFunc Fetch; // GetURLFile
    std::function<tessel::Error(const std::string& address, const std::string& path,
                                const std::function<void(std::int64_t)>& step)>
        Download; // DownloadFileWithSteping
    std::function<std::string(const std::string& path)> FileMD5;
    // 64 lowercase hexadecimal digits; empty when the file cannot be read.
    std::function<std::string(const std::string& path)> FileSHA256;
    // Checks a release signature over `message` with each built-in key: the
    // number (from 1) of the key that made it, 0 when none did; an error when
    // the check could not run (no key built in, no ECDSA from the platform).
    // Empty: every release is refused.
    std::function<tessel::Result<int>(std::string_view message,
                                      const ReleaseSignatureBytes& signature)>
        Verify;
    // Optional. Moves `from` to `to`, replacing a file there in one step;
    // when empty, the process's file operations do it (FileOps.h), whose
    // errors say why.
    std::function<bool(const std::string& from, const std::string& to)> ReplaceFile;
    std::function<void(std::chrono::milliseconds)> Sleep;
};

// What the task changes in the window; called on the task's thread, so the
// window must hand each change to its own thread.
struct UpdateView {
    std::function<void(const std::string& text)> SetLabel;
    std::function<void(float fraction)> SetProgress;
    std::function<void()> Close; // posts WM_CLOSE
    // The new executable is in place: called before the window is asked to
    // close, so that the window's run sees it once it has closed.
    std::function<void()> NeedRestart;
    // Optional. True once the window has gone: the task then stops at its
    // next safe point (before a file, between chunks, before the swap).
    std::function<bool()> Stopped;
    // Optional. Runs the executable swap only if the window is still there,
    // and keeps the window from going while it runs, so that the window's
    // run either sees the swap and restarts, or finds no swap at all.
    // False when the window had gone and the swap did not run.
    std::function<bool(const std::function<void()>& swap)> Commit;
    // Optional. The new executable is in place: starts it and waits until it
    // is up or the previous program is back. The window stays meanwhile,
    // showing kRestartingText, and is asked to close afterwards.
    std::function<void()> Restart;
};

// What the update window says while the new program starts.
inline constexpr const char* kRestartingText = "更新完成，正在重新启动...";

struct UpdateSettings {
    bool Debug = false;
    std::string Name;          // "Velkora": the executable is Name + ".exe"
    std::string UpdateURL;     // the version file's address
    std::string RootDirectory; // the install folder; the only one an update changes
};

enum class UpdateOutcome {
    Done,
    // The executable was replaced: the program must start the new one.
    NeedRestart,
};

// The suffix of a download in progress, beside its target.
inline constexpr const char* kDownloadSuffix = ".velkora-download";

// The label of a check that failed, also of any unexpected failure in the task.
inline constexpr const char* kCheckFailedText = "获取更新文件列表失败！";

// The label when the release is refused: its signature is missing, made with
// another key or over other bytes, or it names other files, another version
// or an older release than the one installed.
inline constexpr const char* kRefusedText = "更新文件校验失败！";

// The label when some listed files could not be brought up to date.
std::string UpdateFailedText(int failedFiles);

// Never throws: any failure ends as a failed check (kCheckFailedText for
// 3 s, then the window is closed); a refused release ends the same way with
// kRefusedText, having downloaded and replaced nothing.
UpdateOutcome RunUpdateTask(const UpdateSettings& settings, const UpdateServices& services,
                            const UpdateView& view);

// "正在下载更新 %.2f%% " for a fraction clamped to 0..1.
std::string DownloadProgressText(float fraction);

} // namespace velkora
