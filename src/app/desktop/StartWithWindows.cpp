/*
 * Reads and writes the current user's Run and StartupApproved values under one value name,
 * treating the entry as on only when the Run value exists and the approval value is absent or does
 * not disable it. TurnOn and TurnOff both delete the approval value after changing the Run value,
 * so a Task Manager mark never outlives the player's own choice.
 */
#include "app/desktop/StartWithWindows.h"

#include "api/win/advapi32.h"
#include "app/desktop/UpdateRestart.h"

namespace velkora {

bool ApprovalDisables(const std::vector<std::uint8_t>& approval) {
    // Only the low bit of the first byte counts: a first byte of 3 gives 3 & 1 = 1, off; a first
    // byte of 2 gives 0, on.
    return !approval.empty() && (approval.front() & 1) != 0;
}

std::string StartupCommandLine(const std::string& installedExe) {
    return RestartCommandLine(installedExe, {std::string("-") + kMinimizedOption});
}

StartWithWindows::StartWithWindows(std::string valueName, std::string installedExe,
                                   StartupKeys keys)
    : mValueName(std::move(valueName)), mInstalledExe(std::move(installedExe)),
      mKeys(std::move(keys)) {}

bool StartWithWindows::IsOn() const {
    if (!tessel::ReadUserText(mKeys.Run, mValueName)) {
        return false;
    }
    const auto approval = tessel::ReadUserBytes(mKeys.Approved, mValueName);
    return !approval || !ApprovalDisables(*approval);
}

tessel::Error StartWithWindows::TurnOn() {
    if (tessel::Error err =
            tessel::WriteUserText(mKeys.Run, mValueName, StartupCommandLine(mInstalledExe))) {
        return err;
    }
    return tessel::DeleteUserValue(mKeys.Approved, mValueName);
}

tessel::Error StartWithWindows::TurnOff() {
    if (tessel::Error err = tessel::DeleteUserValue(mKeys.Run, mValueName)) {
        return err;
    }
    return tessel::DeleteUserValue(mKeys.Approved, mValueName);
}

bool StartWithWindows::KeepCurrent() {
    const auto entry = tessel::ReadUserText(mKeys.Run, mValueName);
    const std::string wanted = StartupCommandLine(mInstalledExe);
    // A missing entry stays missing, and a matching one is left untouched, so nothing is written
    // on most starts.
    if (!entry || *entry == wanted) {
        return false;
    }
    return !tessel::WriteUserText(mKeys.Run, mValueName, wanted);
}

} // namespace velkora
