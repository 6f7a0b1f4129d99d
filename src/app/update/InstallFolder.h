#pragma once
// Repairs of the install folder at start-up and after a failed restart. The
// executable swap is two renames ("Velkora.exe" to "Velkora.old", then the
// download to "Velkora.exe"); a process that ends between them, or a new
// executable that cannot start, must never leave the player without a
// program to run.

#include <functional>
#include <string>

#include "api/Error.h"

namespace velkora {

// Puts Name + ".old" back as Name + ".exe" when the executable is missing:
// an update stopped between its two renames. True when it did.
bool RecoverExecutable(const std::string& rootDirectory, const std::string& name);

// An earlier rollback that could not put the previous program back: the
// installed executable is the release in Name + ".rejected" (its digest
// says so) and Name + ".old" is still there. Puts the old one back; true
// when it did. `fileMD5` gives a file's digest as the update list writes it.
bool RepairRejectedExecutable(const std::string& rootDirectory, const std::string& name,
                              const std::function<std::string(const std::string&)>& fileMD5);

// Whether the installed executable is the release in Name + ".rejected" (its
// digest says so). With no ".old" to put back, a copy of the program started
// from elsewhere replaces it at the next start: otherwise the relaunch would
// run the release that the restart watch turned down, at every start.
bool IsRejectedExecutable(const std::string& rootDirectory, const std::string& name,
                          const std::function<std::string(const std::string&)>& fileMD5);

// Removes every download that an earlier run left unfinished (files ending
// in kDownloadSuffix, in any folder under the install folder) and the
// install copies cut short (Name + ".exe.<8 hex digits>.part" in the folder).
void RemoveLeftoverDownloads(const std::string& rootDirectory);

// The executable an update restart started did not come up: puts Name + ".old"
// back in its place and remembers the release (from the ".restarted" record)
// as rejected, so that it is not installed again until the version changes.
// The error says why the previous program could not be put back (there is
// none, or the rename was refused for longer than the file operations wait).
tessel::Error RollBackExecutable(const std::string& rootDirectory, const std::string& name);

// Only remembers the release (from the ".restarted" record) as rejected: for
// a failed release that judges itself while it runs, whose file cannot be
// replaced until it has ended. The previous program, started from
// Name + ".old", then puts itself back (RepairRejectedExecutable).
void RejectRelease(const std::string& rootDirectory, const std::string& name);

// The same for an install folder that had no previous program (the update
// ran from a copy elsewhere): the release is remembered as rejected and its
// executable removed, so that nothing starts it unwatched.
tessel::Error RemoveRejectedExecutable(const std::string& rootDirectory, const std::string& name);

} // namespace velkora
