#pragma once
// The window that brings the program up to date before the main window opens:
// a progress bar with one line of text, while the update task (UpdateTask.h)
// runs beside the window's message loop and closes the window when done.

#include <atomic>
#include <functional>
#include <memory>

#include "api/Error.h"
#include "app/desktop/Application.h"

namespace tessel {
class UIView;
class UIButton;
class UIImage;
class UILabel;
class UIProgress;
} // namespace tessel

namespace velkora {

class UpdateWindow {
public:
    explicit UpdateWindow(std::shared_ptr<Application> application)
        : mApplication(std::move(application)) {
        mRestart = [application = mApplication] {
            application->RestartAfterUpdate();
        };
    }

    // Builds the window, starts the update task, runs the window until it has
    // closed; ErrNeedRestart when the program's executable was replaced, else
    // ErrStoppedByPlayer when the player confirmed "停止并退出", else none.
    tessel::Error Run();

    // Whether the player confirmed stopping and leaving with the close button.
    bool StoppedByPlayer() const { return mStoppedByPlayer->load(); }

    // The element tree and its handlers, without a window yet.
    void build();

    std::shared_ptr<tessel::UIView> mView;
    std::shared_ptr<tessel::UIImage> mBackground;
    std::shared_ptr<tessel::UIButton> mCloseButton;
    std::shared_ptr<tessel::UIButton> mMinimizeButton;
    std::shared_ptr<tessel::UIProgress> mProgress;
    std::shared_ptr<tessel::UILabel> mLabel;
    std::shared_ptr<tessel::UIImage> mTitleEffect;
    // The watched restart once a new executable is in place, run on the
    // update task; tests put a fake here.
    std::function<void()> mRestart;

private:
    std::shared_ptr<Application> mApplication;
    std::shared_ptr<std::atomic<bool>> mStoppedByPlayer =
        std::make_shared<std::atomic<bool>>(false);
};

std::shared_ptr<UpdateWindow> CreateUpdateWindow(std::shared_ptr<Application> application);

} // namespace velkora
