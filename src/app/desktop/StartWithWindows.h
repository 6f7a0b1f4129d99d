#pragma once
// Starting with Windows, which the player turns on in the notification-area
// icon's menu (off until then): a value of the current user's Run key that
// starts the installed program minimised at sign-in. Task Manager's switch
// for it lives in a second key (StartupApproved); a value there that
// disables the entry means off, whatever the Run key holds.

#include <cstdint>
#include <string>
#include <vector>

#include "api/Error.h"

namespace velkora {

// The command-line option of a start at sign-in: "-minimized".
inline constexpr const char* kMinimizedOption = "minimized";

struct StartupKeys {
    std::string Run = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
    std::string Approved =
        "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
};

// Whether Task Manager's value for an entry turns it off: its first byte is
// odd (2 and 6 are on, 3 and 7 off). No value, or an empty one, is on.
bool ApprovalDisables(const std::vector<std::uint8_t>& approval);

// The Run value's text that starts `installedExe` minimised.
std::string StartupCommandLine(const std::string& installedExe);

class StartWithWindows {
public:
    // `valueName` names the entry in both keys (the application's Name).
    StartWithWindows(std::string valueName, std::string installedExe, StartupKeys keys = {});

    // True when the entry is there and Task Manager has not turned it off.
    bool IsOn() const;
    // Writes the entry, and takes away a Task Manager mark that would keep
    // it off: the player has just asked for it.
    tessel::Error TurnOn();
    // Removes the entry and its Task Manager mark.
    tessel::Error TurnOff();
    // An entry that starts anything other than StartupCommandLine of the
    // installed program (an older form, another folder) is written anew; no
    // entry stays none. True when it was written.
    bool KeepCurrent();

    const std::string& ValueName() const { return mValueName; }
    const StartupKeys& Keys() const { return mKeys; }

private:
    std::string mValueName;
    std::string mInstalledExe;
    StartupKeys mKeys;
};

} // namespace velkora
