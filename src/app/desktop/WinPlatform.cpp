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
        // Before its window, a copy started after an update does not show
        // a failure: it tells the watch, which puts the previous program
        // back. A box there would keep a release that cannot start.
        if (ReportFailureToWatch(text)) {
            return;
        }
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
    operations.ReplaceOnce = [](const std::string& from, const std::string& to) {
        tessel::FileRetry once = tessel::CurrentFileRetry();
        once.Limit = std::chrono::milliseconds(0);
        return tessel::ReplaceFile(from, to, once);
    };
    operations.Remove = [](const std::string& path) {
        return tessel::RemoveFile(path);
    };
    operations.OpenAppend = tessel::OpenSharedAppend;
    operations.Hold = [](const std::string& path) -> tessel::Result<std::shared_ptr<void>> {
        auto held = tessel::HeldFile::Hold(path);
        return {std::shared_ptr<void>(std::move(held.Value)), held.Err};
    };
    SetFileOperations(std::move(operations));
}

} // namespace velkora
