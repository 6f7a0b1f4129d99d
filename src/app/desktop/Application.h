#pragma once
// The application record both windows hold and the start-up sequence that
// runs it.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/Error.h"
#include "api/ui/API.h"
#include "api/win/user32.h"
#include "app/desktop/UpdateRestart.h"

namespace velkora {

// Another start of the program asks the running copy's window to show itself
// with this message; both windows answer it.
inline constexpr std::uint32_t WmShowRunning = tessel::WmUser + 16; // 1040

// The window class of both windows. With the title (the application's Name)
// it is how another start finds the running copy's window.
inline constexpr const char* kWindowClassName = "VelkoraTesselWindow";

// The update flow returns this exact value when it has replaced the program's
// executable; Run recognises it by identity, not by its text.
extern const tessel::Error ErrNeedRestart;
// The update window returns this exact value when the player confirmed
// stopping the check and leaving: the program ends without its main window.
extern const tessel::Error ErrStoppedByPlayer;

class Application final : public tessel::Application,
                          public std::enable_shared_from_this<Application> {
public:
    std::string Name;
    std::string UpdateURL;
    // The publisher's public keys the releases must be signed with, as built
    // in beside UpdateURL; none refuses every release.
    std::string UpdateKeys;
    // The install folder, set by Run: the local application-data folder joined with Name.
    std::string RootDirectory;
    // The "debug" option: no single-instance check, no install or relaunch, no update check.
    bool Debug = false;
    // The "minimized" option: both windows start minimised (the start at
    // sign-in), and a restart passes the option on.
    bool StartMinimized = false;
    // The program as it was started (argv[0]): the first item of the wide
    // command line, in UTF-8, not necessarily a full path nor the running
    // program's file (see ProgramFile).
    std::string LaunchPath;
    // The running program's own file, full path in UTF-8 (the entry sets it
    // from the module's file name): what the install copies, whatever the
    // launch path.
    std::string ProgramFile;

    // Given, after its path, to every copy a restart starts (both the
    // relaunch and the restart after an update).
    std::vector<std::string> RestartArguments;
    // Test builds only: runs after the start-up repairs, before the update
    // window (a release that is slow to show its window, or fails at start).
    std::function<void()> BeforeWindow;

    tessel::Error Run() override;
    // Starts the installed executable as a new process (at most once per
    // process); the error carries the system's message.
    tessel::Error Restart();
    // The new executable is in place: starts it watched, and puts the
    // previous program back when it does not come up. Runs once per process;
    // a second call waits until the first has its answer.
    void RestartAfterUpdate();

    tessel::Error loadAllAssets();
    tessel::Error checkUpdate();
    tessel::Error showMainWindow();

private:
    void openLog();
    // Puts the running program into the install folder when no whole copy
    // is there. False when the installed executable is still not whole: the
    // program then runs where it is, without a relaunch.
    bool install(const std::string& installed);
    // What a restart after an update, or a rollback, starts and where.
    RestartPlan restartPlan(const std::string& installed) const;
};

std::shared_ptr<Application> CreateApplication(std::string name, std::string updateURL);

} // namespace velkora
