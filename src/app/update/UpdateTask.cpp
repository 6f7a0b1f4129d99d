#include "app/update/UpdateTask.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "app/common/Log.h"
#include "app/common/Utility.h"
#include "app/update/UpdateName.h"

namespace velkora {

namespace {

using namespace std::chrono_literals;

std::string joinPath(const std::string& folder, const std::string& name) {
    return PathToUTF8(PathFromUTF8(folder) / PathFromUTF8(name));
}

void removeQuietly(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove(PathFromUTF8(path), ec);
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

} // namespace

std::string DownloadProgressText(float fraction) {
    char text[64];
    std::snprintf(text, sizeof(text), "正在下载更新 %.2f%% ",
                  static_cast<double>(clampFraction(fraction)) * 100.0);
    return text;
}

UpdateOutcome RunUpdateTask(const UpdateSettings& settings, const UpdateServices& services,
                            const UpdateView& view) {
    if (settings.Debug) {
        WriteLog("update: skipped in debug mode");
        view.SetLabel("已开启调试模式!");
        finish(services, view);
        return UpdateOutcome::Done;
    }

    const auto manifest = GetUpdateFileListInfo(settings.UpdateURL, services.Fetch);
    if (manifest.Err) {
        WriteLog("update: checking " + settings.UpdateURL + " failed: " + manifest.Err.Message());
        view.SetLabel("获取更新文件列表失败！");
        services.Sleep(3s);
        view.Close();
        return UpdateOutcome::Done;
    }

    // The files whose local copy differs from the published one.
    UpdateFileList downloads;
    std::int64_t total = 0;
    WriteLog(FormatPrintf("update: %s lists version %s with %zu files", settings.UpdateURL.c_str(),
                          manifest.Value.Version.c_str(), manifest.Value.Files.size()));
    for (const UpdateFileInfo& info : manifest.Value.Files) {
        if (const std::string why = CheckUpdateName(info.FileName); !why.empty()) {
            WriteLog("update: " + info.FileName + ": skipped: " + why);
            continue; // would be written outside the install folder, or is no plain file
        }
        if (services.FileMD5(joinPath(settings.RootDirectory, info.FileName)) != info.FileMD5) {
            total += info.FileSize;
            downloads.Files.push_back(info);
        }
    }
    const UpdateFileInfo* executable = downloads.GetFileInfo(settings.Name + ".exe");

    std::int64_t done = 0;
    const auto step = [&](std::int64_t n) {
        done += n;
        const float fraction = clampFraction(
            static_cast<float>(static_cast<double>(done) / static_cast<double>(total)));
        view.SetProgress(fraction);
        view.SetLabel(DownloadProgressText(fraction));
    };

    std::string newExecutable; // the executable's download, held back until the end
    for (const UpdateFileInfo& info : downloads.Files) {
        const std::string target = joinPath(settings.RootDirectory, info.FileName);
        const std::string temporary = target + kDownloadSuffix;
        std::error_code ec;
        std::filesystem::create_directories(PathFromUTF8(target).parent_path(), ec);
        const tessel::Error err = services.Download(info.FileURL, temporary, step);
        // Only a whole download with the listed digest may replace anything.
        if (err || services.FileMD5(temporary) != info.FileMD5) {
            WriteLog("update: " + info.FileName + ": download failed: " +
                     (err ? err.Message() : std::string("the digest does not match")));
            removeQuietly(temporary);
            continue;
        }
        if (&info == executable) {
            newExecutable = temporary;
            WriteLog("update: " + info.FileName + ": downloaded, replaced at the end");
        } else if (!services.ReplaceFile(temporary, target)) {
            WriteLog("update: " + info.FileName +
                     ": downloaded, but it could not replace the old file");
            removeQuietly(temporary);
        } else {
            WriteLog("update: " + info.FileName + ": updated");
        }
    }

    UpdateOutcome outcome = UpdateOutcome::Done;
    if (!newExecutable.empty()) {
        const std::filesystem::path launch = PathFromUTF8(settings.LaunchPath);
        const std::string old =
            PathToUTF8(launch.parent_path() / PathFromUTF8(settings.Name + ".old"));
        const std::string installed = joinPath(settings.RootDirectory, settings.Name + ".exe");
        removeQuietly(old);
        // A running program's file can be renamed, not overwritten.
        const bool setAside = services.ReplaceFile(settings.LaunchPath, old);
        if (services.ReplaceFile(newExecutable, installed)) {
            WriteLog("update: the program was replaced; restarting");
            outcome = UpdateOutcome::NeedRestart;
            if (view.NeedRestart) {
                view.NeedRestart();
            }
        } else {
            WriteLog("update: the new program could not replace " + installed +
                     "; the old one stays");
            // Keep a program to start: put the old one back where it was.
            if (setAside) {
                services.ReplaceFile(old, settings.LaunchPath);
            }
            removeQuietly(newExecutable);
        }
    }

    if (downloads.Files.empty()) {
        WriteLog("update: every file is up to date");
        // As "%s" would: the version up to a NUL, which no label can hold.
        view.SetLabel("无需更新！- (" + std::string(manifest.Value.Version.c_str()) + ")");
    } else if (done >= total) {
        view.SetLabel("更新完成！");
    }
    finish(services, view);
    return outcome;
}

} // namespace velkora
