/*
 * Builds each install path by joining UTF-8 parts through the filesystem path type, so every
 * caller gets the same separators.
 */
#include "app/common/InstallPaths.h"

#include "app/common/Utility.h"

namespace velkora {

std::string JoinPath(const std::string& folder, const std::string& name) {
    return PathToUTF8(PathFromUTF8(folder) / PathFromUTF8(name));
}

std::string InstallFolder(const std::string& localAppData, const std::string& name) {
    return JoinPath(localAppData, name);
}

std::string InstalledExecutable(const std::string& installFolder, const std::string& name) {
    return JoinPath(installFolder, name + ".exe");
}

std::string SetAsideExecutable(const std::string& launchPath, const std::string& name) {
    // The running program's own folder, not the install folder: a launch path in folder D gives D
    // joined with "<name>.old", whatever the running file is called.
    return PathToUTF8(PathFromUTF8(launchPath).parent_path() / PathFromUTF8(name + ".old"));
}

} // namespace velkora
