#include "app/common/InstallPaths.h"

#include <gtest/gtest.h>

#include "app/common/Utility.h"

namespace velkora {
namespace {

// Compared as paths: the separator is the platform's.
std::string path(const std::string& text) {
    return PathToUTF8(PathFromUTF8(text).make_preferred());
}

TEST(InstallPaths, StartUpAndTheUpdateTaskDeriveTheSameFiles) {
    const std::string local = path("/home/张三/AppData/Local");
    const std::string folder = InstallFolder(local, "Velkora");
    EXPECT_EQ(path(folder), path("/home/张三/AppData/Local/Velkora"));
    EXPECT_EQ(path(InstalledExecutable(folder, "Velkora")),
              path("/home/张三/AppData/Local/Velkora/Velkora.exe"));
    // Beside whatever copy runs, which need not be the installed one.
    EXPECT_EQ(path(SetAsideExecutable(path("/home/张三/下载/Velkora.exe"), "Velkora")),
              path("/home/张三/下载/Velkora.old"));
    EXPECT_EQ(path(JoinPath(folder, "data/maps.txt")),
              path("/home/张三/AppData/Local/Velkora/data/maps.txt"));
}

} // namespace
} // namespace velkora
