#pragma once
// The application record both windows hold, the start-up sequence that runs
// it, and the process-wide start-up state (the debug option and the launch
// path) that the windows read.

#include <memory>
#include <string>

#include "api/Error.h"
#include "api/ui/API.h"

namespace velkora {

// The update flow returns this exact value when it has replaced the program's
// executable; Run recognises it by identity, not by its text.
extern const tessel::Error ErrNeedRestart;

class Application final : public tessel::Application,
                          public std::enable_shared_from_this<Application> {
public:
    std::string Name;
    std::string UpdateURL;
    // The install folder, set by Run: the local application-data folder joined with Name.
    std::string RootDirectory;

    tessel::Error Run() override;
    // Starts the installed executable as a new process (at most once per
    // process); the error carries the system's message.
    tessel::Error Restart();

    tessel::Error loadAllAssets();
    tessel::Error checkUpdate();
    tessel::Error showMainWindow();

private:
    void openLog();
    // Puts the running program into the install folder when no whole copy is there.
    void install(const std::string& installed);
};

std::shared_ptr<Application> CreateApplication(std::string name, std::string updateURL);

// ---- Process-wide start-up state, written by the entry before LaunchApplication ----

// The "debug" option: no single-instance check, no install or relaunch, no update check.
bool IsDebug();
void SetDebug(bool debug);

// The program as it was started: the first item of the wide command line, in
// UTF-8, not necessarily a full path.
const std::string& LaunchPath();
void SetLaunchPath(std::string path);

// The running program's own file, full path in UTF-8 (the entry sets it from
// the module's file name): what the install copies, whatever the launch path.
const std::string& ProgramFile();
void SetProgramFile(std::string path);

} // namespace velkora
