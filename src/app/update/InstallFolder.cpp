#include "app/update/InstallFolder.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "app/common/InstallPaths.h"
#include "app/common/Utility.h"
#include "app/update/UpdateMarker.h"
#include "app/update/UpdateTask.h"

namespace velkora {

namespace fs = std::filesystem;

namespace {

fs::path inRoot(const std::string& rootDirectory, const std::string& fileName) {
    return PathFromUTF8(rootDirectory) / PathFromUTF8(fileName);
}

bool present(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

} // namespace

bool RecoverExecutable(const std::string& rootDirectory, const std::string& name) {
    const std::string installed = InstalledExecutable(rootDirectory, name);
    const fs::path executable = PathFromUTF8(installed);
    const fs::path old = PathFromUTF8(SetAsideExecutable(installed, name));
    if (present(executable) || !present(old)) {
        return false;
    }
    std::error_code ec;
    fs::rename(old, executable, ec);
    return !ec;
}

void RemoveLeftoverDownloads(const std::string& rootDirectory) {
    const std::string suffix = kDownloadSuffix;
    std::error_code ec;
    fs::recursive_directory_iterator it(PathFromUTF8(rootDirectory),
                                        fs::directory_options::skip_permission_denied, ec);
    // Collected first: removing while iterating invalidates the iterator.
    std::vector<fs::path> leftovers;
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code typeError;
        if (!it->is_regular_file(typeError)) {
            continue;
        }
        const std::string file = PathToUTF8(it->path().filename());
        if (file.size() > suffix.size() &&
            file.compare(file.size() - suffix.size(), suffix.size(), suffix) == 0) {
            leftovers.push_back(it->path());
        }
    }
    for (const fs::path& path : leftovers) {
        std::error_code ignored;
        fs::remove(path, ignored);
    }
}

bool RollBackExecutable(const std::string& rootDirectory, const std::string& name) {
    const std::string installed = InstalledExecutable(rootDirectory, name);
    const fs::path executable = PathFromUTF8(installed);
    const fs::path old = PathFromUTF8(SetAsideExecutable(installed, name));
    if (!present(old)) {
        return false;
    }
    // Remembered before the swap back: should the process end in between,
    // the next start still refuses the release.
    if (auto tried = ReadUpdateMarker(PathToUTF8(inRoot(rootDirectory, name + kRestartedSuffix)))) {
        WriteUpdateMarker(PathToUTF8(inRoot(rootDirectory, name + kRejectedSuffix)), *tried);
    }
    std::error_code ec;
    fs::rename(old, executable, ec);
    return !ec;
}

} // namespace velkora
