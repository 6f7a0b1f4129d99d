#include "app/desktop/WinPlatform.h"

#include "api/win/FileRetry.h"
#include "api/win/shell32.h"
#include "api/win/user32.h"
#include "app/common/FileOps.h"
#include "app/common/Platform.h"
#include "app/desktop/UpdateRestart.h"

namespace velkora {
namespace {

class WindowsPlatform final : public Platform {
public:
    std::string DesktopFolder() override { return tessel::DesktopFolder(); }
    void ShowErrorBox(const std::string& text) override {
        // A copy that shows a box has started; judging it is the player's.
        SignalStartedToWatch();
        tessel::MessageBox(nullptr, tessel::Text(text).c_str(), nullptr, tessel::MbIconError);
    }
};

} // namespace

void UseWindowsPlatform() {
    SetPlatform(std::make_shared<WindowsPlatform>());
    FileOperations operations;
    operations.Replace = [](const std::string& from, const std::string& to) {
        return tessel::ReplaceFile(from, to);
    };
    operations.Remove = [](const std::string& path) {
        return tessel::RemoveFile(path);
    };
    operations.OpenAppend = tessel::OpenSharedAppend;
    SetFileOperations(std::move(operations));
}

} // namespace velkora
