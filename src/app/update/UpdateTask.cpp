#include "app/update/UpdateTask.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "app/common/InstallPaths.h"
#include "app/common/Utility.h"
#include "app/update/UpdateName.h"

namespace velkora {

namespace {

using namespace std::chrono_literals;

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
        view.SetLabel("已开启调试模式!");
        finish(services, view);
        return UpdateOutcome::Done;
    }

    const auto manifest = GetUpdateFileListInfo(settings.UpdateURL, services.Fetch);
    if (manifest.Err) {
        view.SetLabel("获取更新文件列表失败！");
        services.Sleep(3s);
        view.Close();
        return UpdateOutcome::Done;
    }

    // The files whose local copy differs from the published one.
    UpdateFileList downloads;
    std::int64_t total = 0;
    for (const UpdateFileInfo& info : manifest.Value.Files) {
        if (!CheckUpdateName(info.FileName).empty()) {
            continue; // would be written outside the install folder, or is no plain file
        }
        if (services.FileMD5(JoinPath(settings.RootDirectory, info.FileName)) != info.FileMD5) {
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
        const std::string target = JoinPath(settings.RootDirectory, info.FileName);
        const std::string temporary = target + kDownloadSuffix;
        std::error_code ec;
        std::filesystem::create_directories(PathFromUTF8(target).parent_path(), ec);
        const tessel::Error err = services.Download(info.FileURL, temporary, step);
        // Only a whole download with the listed digest may replace anything.
        if (err || services.FileMD5(temporary) != info.FileMD5) {
            removeQuietly(temporary);
            continue;
        }
        if (&info == executable) {
            newExecutable = temporary;
        } else if (!services.ReplaceFile(temporary, target)) {
            removeQuietly(temporary);
        }
    }

    UpdateOutcome outcome = UpdateOutcome::Done;
    if (!newExecutable.empty()) {
        const std::string old = SetAsideExecutable(settings.LaunchPath, settings.Name);
        const std::string installed = InstalledExecutable(settings.RootDirectory, settings.Name);
        removeQuietly(old);
        // A running program's file can be renamed, not overwritten.
        const bool setAside = services.ReplaceFile(settings.LaunchPath, old);
        if (services.ReplaceFile(newExecutable, installed)) {
            outcome = UpdateOutcome::NeedRestart;
            if (view.NeedRestart) {
                view.NeedRestart();
            }
        } else {
            // Keep a program to start: put the old one back where it was.
            if (setAside) {
                services.ReplaceFile(old, settings.LaunchPath);
            }
            removeQuietly(newExecutable);
        }
    }

    if (downloads.Files.empty()) {
        // As "%s" would: the version up to a NUL, which no label can hold.
        view.SetLabel("无需更新！- (" + std::string(manifest.Value.Version.c_str()) + ")");
    } else if (done >= total) {
        view.SetLabel("更新完成！");
    }
    finish(services, view);
    return outcome;
}

} // namespace velkora
