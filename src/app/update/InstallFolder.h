#pragma once
// Repairs of the install folder at start-up and after a failed restart. The
// executable swap is two renames ("Velkora.exe" to "Velkora.old", then the
// download to "Velkora.exe"); a process that ends between them, or a new
// executable that cannot start, must never leave the player without a
// program to run.

#include <string>

namespace velkora {

// Puts Name + ".old" back as Name + ".exe" when the executable is missing:
// an update stopped between its two renames. True when it did.
bool RecoverExecutable(const std::string& rootDirectory, const std::string& name);

// Removes every download that an earlier run left unfinished (files ending
// in kDownloadSuffix, in any folder under the install folder).
void RemoveLeftoverDownloads(const std::string& rootDirectory);

// The executable an update restart started did not come up: puts Name + ".old"
// back in its place and remembers the release (from the ".restarted" record)
// as rejected, so that it is not installed again until the version changes.
// False when there is no previous executable to put back.
bool RollBackExecutable(const std::string& rootDirectory, const std::string& name);

} // namespace velkora
