#include "app/desktop/Application.h"

#include <atomic>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "VelkoraAssets.h"
#include "api/ui/Image.h"
#include "api/ui/TesselView.h"
#include "api/win/DebugConsole.h"
#include "api/win/kernel32.h"
#include "api/win/user32.h"
#include "app/common/InstallCopy.h"
#include "app/common/InstallPaths.h"
#include "app/common/Log.h"
#include "app/common/Utility.h"
#include "app/desktop/MainWindow.h"
#include "app/desktop/Process.h"
#include "app/desktop/StartWithWindows.h"
#include "app/desktop/UpdateRestart.h"
#include "app/desktop/UpdateWindow.h"
#include "app/update/InstallFolder.h"
#include "app/update/UpdateDownload.h"

#include <cstdio>

namespace velkora {

const tessel::Error ErrNeedRestart = tessel::Error::New("need restart");
const tessel::Error ErrStoppedByPlayer = tessel::Error::New("stopped by the player");

namespace {

#ifdef VELKORA_VERSION
constexpr const char* kVersion = VELKORA_VERSION;
#else
constexpr const char* kVersion = "unknown";
#endif

// Shared by every copy of the program for one user session.
constexpr const char* kInstanceMutexName = "Velkora.SingleInstance.{5f0c7d1e-2b44-4c4e-9a3c}";

// A copy started by Restart finds kRelaunchedMark in its environment and never
// relaunches itself again, whatever its launch path looks like: a relaunch
// that could not recognise the installed copy would otherwise repeat without end.

// Closed by the user-interface thread, or by the update task when it
// restarts the program, whichever comes first.
std::atomic<tessel::HANDLE> gInstanceMutex = nullptr;
bool gRestarted = false;
std::once_flag gRestartedAfterUpdate;

void closeInstanceMutex() {
    if (tessel::HANDLE mutex = gInstanceMutex.exchange(nullptr); mutex != nullptr) {
        tessel::CloseHandle(mutex);
    }
}

// True when this process was started by Restart; the mark is taken away so
// that a process this one starts is judged on its own.
bool takeRelaunchedMark() {
    const std::string mark = tessel::GetEnvironmentText(kRelaunchedMark);
    if (mark.empty()) {
        return false;
    }
    tessel::SetEnvironmentVariable(tessel::Text(kRelaunchedMark).c_str(), nullptr);
    if (mark.starts_with(kStartWatchPrefix)) {
        SetStartWatchName(mark.substr(std::string_view(kStartWatchPrefix).size()));
    }
    return true;
}

// The box for a second start, then the running copy's window is asked to
// come forward.
void wakeRunningCopy(const std::string& title) {
    tessel::MessageBox(nullptr, tessel::Text("请勿重复启动！").c_str(), nullptr, tessel::MbOk);
    tessel::HWND running =
        tessel::FindWindow(tessel::Text(kWindowClassName).c_str(), tessel::Text(title).c_str());
    if (running == nullptr) {
        return;
    }
    // Windows lets only the process the player just used bring a window to
    // the front; without handing that right on, the running window shows
    // behind whatever the player has open.
    if (const std::uint32_t owner = tessel::GetWindowThreadProcessId(running); owner != 0) {
        tessel::AllowSetForegroundWindow(owner);
    }
    tessel::PostMessage(running, WmShowRunning, 0, 0);
}

// False when this copy must end: another copy runs (its window has then been
// asked to come forward), or whether one runs cannot be told (the player has
// been told why). Two copies would update the same files and bind the same
// ports, so the lock fails closed.
bool claimSingleInstance(const std::string& title) {
    gInstanceMutex = tessel::CreateMutex(nullptr, false, tessel::Text(kInstanceMutexName).c_str());
    const std::uint32_t code = tessel::GetLastError();
    if (gInstanceMutex.load() != nullptr && code != tessel::ErrorAlreadyExists) {
        return true;
    }
    closeInstanceMutex();
    // A copy running elevated makes the mutex with a security that refuses
    // this one: refused means it exists.
    if (code == tessel::ErrorAlreadyExists || code == tessel::ErrorAccessDenied) {
        SignalStartedToWatch(); // a copy that lost the race to a second start has started
        wakeRunningCopy(title);
        return false;
    }
    // Any other refusal (the name held by another kind of object, no
    // resources left) says nothing about another copy.
    ShowError("无法确认 %s 是否已在运行，本次不启动：\n%s", title.c_str(),
              tessel::SystemErrorMessage(code).c_str());
    return false;
}

} // namespace

std::shared_ptr<Application> CreateApplication(std::string name, std::string updateURL) {
    auto app = std::make_shared<Application>();
    app->Name = std::move(name);
    app->UpdateURL = std::move(updateURL);
    return app;
}

tessel::Error Application::Run() {
    // Closed before CheckPanic shows anything, so that the box of a failure
    // does not keep a new start from running.
    struct MutexCloser {
        ~MutexCloser() { closeInstanceMutex(); }
    };
    try {
        MutexCloser closer;
        const bool relaunched = takeRelaunchedMark();
        // From here the restart watch gives this copy its time for the
        // window: what came before (the loader, a scanner checking the new
        // file) is not the release's doing.
        SignalAliveToWatch();
        if (!Debug && !claimSingleInstance(Name)) {
            return {};
        }

        const std::string localAppData = tessel::GetEnvironmentText("LocalAppdata");
        if (localAppData.empty()) {
            ShowError("获取 %LocalAppdata% 路径失败！");
            return {};
        }
        RootDirectory = InstallFolder(localAppData, Name);
        std::error_code ignored;
        std::filesystem::create_directory(PathFromUTF8(RootDirectory), ignored);
        openLog();
        const std::string installed = InstalledExecutable(RootDirectory, Name);

        if (!Debug) {
            // Before anything copies itself here: an update stopped between
            // its renames left the previous program as Name + ".old", and a
            // rollback that was refused left the rejected build installed.
            if (RecoverExecutable(RootDirectory, Name)) {
                WriteLog("repair: the previous program was put back as %s", installed.c_str());
            }
            RepairRejectedExecutable(RootDirectory, Name, GetFileMD5);
            RemoveLeftoverDownloads(RootDirectory);
            // A release whose watching copy ended during the watch is judged
            // by its own start. A rollback from here starts the previous
            // program, which must find the lock free.
            SetBeforeRollbackStart(closeInstanceMutex);
            if (TakeOverAbandonedWatch(restartPlan(installed), ProgramFile, GetFileMD5) ==
                WatchTakeOver::RolledBack) {
                return {}; // the previous program runs in this copy's place
            }
            if (!install(installed)) {
                // Relaunching would start nothing, or a copy cut short.
                WriteLog("relaunch: none, the program runs from where it was started");
            } else if (LaunchPath != installed && !relaunched) {
                WriteLog("relaunch: started as %s, starting the installed copy",
                         LaunchPath.c_str());
                if (tessel::Error err = Restart()) {
                    ShowError("无法启动已安装的程序：\n%s\n\n%s", installed.c_str(),
                              err.Message().c_str());
                }
                return {};
            }
            WriteLog(relaunched ? "relaunch: this is the relaunched copy"
                                : "relaunch: running as the installed copy");
            // An entry an older copy wrote, or one for another folder, must
            // start the program that is installed now.
            if (StartWithWindows(Name, installed).KeepCurrent()) {
                WriteLog("start with Windows: the entry now starts %s", installed.c_str());
            }
        } else {
            WriteLog("install and relaunch: skipped in debug mode");
        }

        // Only in the install folder: a copy running from elsewhere never
        // touches what lies beside it.
        const std::string old = SetAsideExecutable(installed, Name);
        const bool removable = old != LaunchPath && old != ProgramFile;
        // A copy started after an update keeps the previous program until its
        // window is up: the copy that started it may still have to put it back.
        // Tried once, not waited for: the previous copy may still be ending,
        // and a later start removes it.
        const bool watched = !StartWatchName().empty();
        if (!watched && removable && IsFileExist(old)) {
            std::filesystem::remove(PathFromUTF8(old), ignored);
        }

        loadAllAssets();
        if (BeforeWindow) {
            BeforeWindow();
        }
        tessel::Error checked = checkUpdate();
        if (checked == ErrStoppedByPlayer) {
            // Let go of the lock first: a second start must find none. The
            // window is gone by now, so removing the partial downloads (which
            // may wait out a scanner) keeps nobody waiting; what still stays,
            // the next start removes.
            closeInstanceMutex();
            WriteLog("update: the player stopped the check and left");
            RemoveLeftoverDownloads(RootDirectory);
            return {};
        }
        if (checked == ErrNeedRestart) {
            // Done by the update task while its window said so, unless the
            // player closed the window first; then it is done, or awaited, here.
            RestartAfterUpdate();
            return ErrNeedRestart;
        }
        if (watched && removable && IsFileExist(old)) {
            std::filesystem::remove(PathFromUTF8(old), ignored);
        }
        return showMainWindow();
    } catch (...) {
        CheckPanic();
    }
    return {};
}

tessel::Error Application::Restart() {
    // One new process per process, whatever asks for it.
    if (gRestarted) {
        return {};
    }
    gRestarted = true;
    const std::string installed = InstalledExecutable(RootDirectory, Name);
    closeInstanceMutex();
    tessel::SetEnvironmentVariable(tessel::Text(kRelaunchedMark).c_str(),
                                   tessel::Text("1").c_str());
    tessel::Error err =
        StartProcess(installed, RestartCommandLine(installed, RestartArguments), RootDirectory);
    tessel::SetEnvironmentVariable(tessel::Text(kRelaunchedMark).c_str(), nullptr);
    if (err) {
        WriteLog("restart: %s cannot be started: %s", installed.c_str(), err.Message().c_str());
    }
    return err;
}

RestartPlan Application::restartPlan(const std::string& installed) const {
    RestartPlan plan;
    plan.RootDirectory = RootDirectory;
    plan.Name = Name;
    plan.Installed = installed;
    plan.Fallback = ProgramFile;
    plan.Arguments = RestartArguments;
    return plan;
}

void Application::RestartAfterUpdate() {
    std::call_once(gRestartedAfterUpdate, [this] {
        closeInstanceMutex();
        velkora::RestartAfterUpdate(restartPlan(InstalledExecutable(RootDirectory, Name)));
    });
}

void Application::openLog() {
    LogSettings settings;
    settings.Path = JoinPath(RootDirectory, Name + ".log");
    if (Debug) {
        settings.Echo = tessel::OpenDebugEcho();
    }
    OpenProcessLog(std::move(settings));
    // A failure the window loop caught: the window stays, the log keeps the fact.
    tessel::SetUIFailureReport([](const std::string& text) { WriteLog(text); });
    WriteLog("start: %s %s, debug %s, minimized %s, launched as %s, running from %s", Name.c_str(),
             kVersion, Debug ? "on" : "off", StartMinimized ? "on" : "off", LaunchPath.c_str(),
             ProgramFile.c_str());
}

bool Application::install(const std::string& installed) {
    // The running module, not the launch path: a start by bare name through
    // PATH names no file here.
    const std::string& running = ProgramFile;
    const char* why = nullptr;
    if (!IsFileExist(installed)) {
        why = "missing";
    } else if (running != installed && !IsWholeExecutable(installed)) {
        // A copy cut short would be launched, and fail, on every start.
        why = "not a whole executable";
    } else if (running != installed && IsRejectedExecutable(RootDirectory, Name, GetFileMD5) &&
               GetFileMD5(running) != GetFileMD5(installed)) {
        // A rollback that had nothing to put back and could not remove it.
        why = "the release the restart watch rejected";
    }
    if (why == nullptr) {
        WriteLog("install: %s is in place; kept", installed.c_str());
        return true;
    }
    if (running.empty()) {
        WriteLog("install: %s is %s, and the running program's file is unknown; nothing copied",
                 installed.c_str(), why);
        return false;
    }
    if (tessel::Error err = InstallCopy(installed, running)) {
        WriteLog("install: %s is %s; copying %s failed: %s", installed.c_str(), why,
                 running.c_str(), err.Message().c_str());
        return false;
    }
    WriteLog("install: %s was %s; copied from %s", installed.c_str(), why, running.c_str());
    return true;
}

tessel::Error Application::loadAllAssets() {
    for (const EmbeddedAsset& asset : BuiltinImages()) {
        tessel::PreloadImageFromMemory(asset.Name, asset.Data);
    }
    return {};
}

tessel::Error Application::checkUpdate() {
    return CreateUpdateWindow(shared_from_this())->Run();
}

tessel::Error Application::showMainWindow() {
    return CreateMainWindow(shared_from_this())->Run();
}

} // namespace velkora
