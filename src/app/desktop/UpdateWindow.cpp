#include "app/desktop/UpdateWindow.h"

#include <atomic>
#include <thread>

#include "api/Thread.h"
#include "api/ui/TesselButton.h"
#include "api/ui/TesselEvent.h"
#include "api/ui/TesselImage.h"
#include "api/ui/TesselLabel.h"
#include "api/ui/TesselProgress.h"
#include "api/ui/TesselView.h"
#include "api/win/kernel32.h"
#include "api/win/user32.h"
#include "app/desktop/UpdateRestart.h"
#include "app/desktop/UpdateWindowLink.h"
#include "app/desktop/WindowChrome.h"
#include "app/update/UpdateConfig.h"
#include "app/update/UpdateDownload.h"
#include "app/update/UpdateTask.h"

namespace velkora {

namespace {

UpdateServices windowsServices(const std::string& updateKeys) {
    UpdateServices services;
    services.Fetch = [](const std::string& address) {
        return GetURLFile(address);
    };
    services.Download = DownloadFileWithSteping;
    services.FileMD5 = GetFileMD5;
    services.FileSHA256 = GetFileSHA256;
    services.Verify = [keys = ReadUpdateKeys(updateKeys)](std::string_view message,
                                                          const ReleaseSignatureBytes& signature) {
        return VerifyReleaseSignature(keys, message, signature);
    };
    // ReplaceFile: the process's file operations, which wait out a scanner.
    services.Sleep = [](std::chrono::milliseconds d) {
        std::this_thread::sleep_for(d);
    };
    return services;
}

} // namespace

void UpdateWindow::build() {
    const WindowChrome chrome = CreateWindowChrome(*mApplication);
    mView = chrome.View;
    mBackground = chrome.Background;
    mCloseButton = chrome.Close;
    mMinimizeButton = chrome.Minimize;
    mTitleEffect = chrome.TitleEffect;
    const tessel::SIZE size = mBackground->GetSize();

    // Handlers hold the window weakly: it owns them, and must not be kept
    // alive by its own callbacks.
    const std::weak_ptr<tessel::UIView> weakView = mView;
    mCloseButton->AddUIEventListen(
        tessel::EventClick, [weakView, stopped = mStoppedByPlayer](tessel::UIEvent*) {
            auto view = weakView.lock();
            if (!view) {
                return;
            }
            const int answer = tessel::MessageBox(
                view->GetHWND(), tessel::Text("当前正在检查更新，是否停止并退出？").c_str(),
                tessel::Text("提示").c_str(), tessel::MbOkCancel | tessel::MbIconQuestion);
            if (answer == tessel::IdOk) {
                // The player asked to leave: the program ends instead of going on
                // to the main window (unless the new program is already in place).
                stopped->store(true);
                tessel::PostMessage(view->GetHWND(), tessel::WmClose, 0, 0);
            }
        });
    mMinimizeButton->AddUIEventListen(tessel::EventClick, [weakView](tessel::UIEvent*) {
        if (auto view = weakView.lock()) {
            tessel::ShowWindow(view->GetHWND(), tessel::SwMinimize);
        }
    });

    mProgress = tessel::CreateUIProgress("progress_update.png");
    const tessel::SIZE bar = mProgress->GetSize();
    mProgress->SetPosition((size.CX - bar.CX) / 2,
                           size.CY - static_cast<std::int32_t>(static_cast<float>(size.CY) / 2.6f));
    // Full while the check runs; downloads then show their own fraction.
    mProgress->SetProgress(1.0f);

    mLabel = tessel::CreateUILabel("正在检查更新...");
    mLabel->SetPosition(0, 12);
    mLabel->SetSize(bar.CX, bar.CY);
    mProgress->AddUIElement(mLabel);
    mView->AddUIElement(mProgress);

    FinishWindowChrome(chrome);
}

tessel::Error UpdateWindow::Run() {
    // The result slot: written by the task before it asks the window to
    // close, read after the window has gone.
    auto needRestart = std::make_shared<std::atomic<bool>>(false);
    build();

    UpdateSettings settings;
    settings.Debug = mApplication->Debug;
    settings.Name = mApplication->Name;
    settings.UpdateURL = mApplication->UpdateURL;
    settings.RootDirectory = mApplication->RootDirectory;

    // The task reaches the window only through the link, which the window's
    // thread cuts once the loop has ended: a task that outlives a window the
    // player closed stops at its next safe point, and neither keeps nor
    // destroys anything of the window.
    auto link = std::make_shared<UpdateWindowLink>(mView.get(), mLabel, mProgress);
    UpdateView view;
    view.SetLabel = [link](const std::string& text) {
        link->SetLabel(text);
    };
    view.SetProgress = [link](float fraction) {
        link->SetProgress(fraction);
    };
    view.Close = [link] {
        link->Close();
    };
    view.NeedRestart = [needRestart] {
        needRestart->store(true);
    };
    view.Stopped = [link] {
        return link->Cut();
    };
    view.Commit = [link](const std::function<void()>& swap) {
        return link->Commit(swap);
    };
    // On the task, so that the window goes on answering while it says that
    // the program restarts.
    view.Restart = mRestart;

    // A copy started after an update tells the copy that started it that its
    // window is up; posted work runs once the loop runs the window, whether
    // it is shown, minimised or hidden.
    if (!StartWatchName().empty()) {
        mView->Post([] { SignalStartedToWatch(); });
    }

    tessel::StartThread([settings, services = windowsServices(mApplication->UpdateKeys), view] {
        RunUpdateTask(settings, services, view);
    }).detach();

    {
        // Cut on every way out of the loop, a failure included; cutting waits
        // for a swap in progress, so the answer below is the final one.
        struct LinkCutter {
            std::shared_ptr<UpdateWindowLink> Link;
            ~LinkCutter() { Link->CutLink(); }
        } cutter{link};
        mView->DoModel();
    }
    if (needRestart->load()) {
        return ErrNeedRestart;
    }
    return mStoppedByPlayer->load() ? ErrStoppedByPlayer : tessel::Error{};
}

std::shared_ptr<UpdateWindow> CreateUpdateWindow(std::shared_ptr<Application> application) {
    return std::make_shared<UpdateWindow>(std::move(application));
}

} // namespace velkora
