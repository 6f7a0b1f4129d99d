#include "app/desktop/WinPlatform.h"

#include "api/win/FileRetry.h"
#include "api/win/kernel32.h"
#include "api/win/shell32.h"
#include "api/win/user32.h"
#include "app/common/FileOps.h"
#include "app/common/Platform.h"
#include "app/common/Utility.h"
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
    operations.TryLock = TrySystemLock;
    SetFileOperations(std::move(operations));
}

std::shared_ptr<void> TrySystemLock(const std::string& name) {
    // A named mutex that only exists while a holder has it open: the
    // system lets go of it for a process that ends, however it ends. The
    // name is a digest, since a path's backslashes are not allowed there.
    std::uint64_t digest = 14695981039346656037ULL;
    for (const char c : name) {
        digest = (digest ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    }
    const std::string object =
        FormatPrintf("Local\\Velkora.Lock.%016llx", static_cast<unsigned long long>(digest));
    tessel::HANDLE mutex = tessel::CreateMutex(nullptr, false, tessel::Text(object).c_str());
    const std::uint32_t code = tessel::GetLastError();
    if (mutex == nullptr) {
        return nullptr;
    }
    if (code == tessel::ErrorAlreadyExists) {
        tessel::CloseHandle(mutex);
        return nullptr;
    }
    return std::shared_ptr<void>(mutex, [](void* held) { tessel::CloseHandle(held); });
}

} // namespace velkora
