/*
 * Keeps one notification-area icon in step with the latest TraySummary on the main view's window,
 * and routes the icon's clicks to Actions and its menu to StartWithWindows. Show records the
 * wanted summary, then adds or modifies the icon only when the window or the summary changed. A
 * failed add clears the shown state, so the next Show or Explorer's TaskbarCreated broadcast tries
 * again. Pictures are cached per TrayState at the current small-icon size and all destroyed when
 * that size changes. Remove and the destructor delete the icon and forget both summaries.
 */
#include "app/desktop/TrayIcon.h"

#include "api/ui/TesselView.h"
#include "api/win/NotifyArea.h"
#include "api/win/user32.h"
#include "app/common/Log.h"
#include "app/desktop/TrayPicture.h"

namespace velkora {

namespace {

constexpr std::uint32_t kIconID = 1;

} // namespace

TrayIcon::TrayIcon(const std::shared_ptr<tessel::UIView>& view, StartWithWindows startup,
                   Actions actions)
    : mView(view), mStartup(std::move(startup)), mActions(std::move(actions)) {
    // The view owns its listeners, and this icon lives no longer than the
    // window's run (MainWindow keeps both): `this` cannot dangle there.
    view->AddMessageListen(WmTrayIcon,
                           [this](std::uint32_t, tessel::LPARAM lParam, tessel::WPARAM) {
                               // The low word of lParam holds the mouse or notify code that
                               // onNotify switches on.
                               onNotify(static_cast<std::uint32_t>(lParam & 0xFFFF));
                               return tessel::LRESULT{0};
                           });
    // Explorer broadcasts this registered message when it starts again; a zero result leaves no
    // listener and no message filter.
    mTaskbarCreated = tessel::RegisterWindowMessage("TaskbarCreated");
    if (mTaskbarCreated != 0) {
        view->AddMessageListen(mTaskbarCreated,
                               [this](std::uint32_t, tessel::LPARAM, tessel::WPARAM) {
                                   onTaskbarCreated();
                                   return tessel::LRESULT{0};
                               });
    }
    // Either message may change the small-icon size; onDisplayScale redraws only when it really
    // did.
    for (const std::uint32_t message : {tessel::WmDpiChanged, tessel::WmSettingChange}) {
        view->AddMessageListen(message, [this](std::uint32_t, tessel::LPARAM, tessel::WPARAM) {
            onDisplayScale();
            return tessel::LRESULT{0};
        });
    }
}

TrayIcon::~TrayIcon() {
    Remove();
    dropPictures();
}

void TrayIcon::dropPictures() {
    for (tessel::HICON& picture : mPictures) {
        tessel::DestroyIcon(picture);
        picture = nullptr;
    }
}

tessel::HICON TrayIcon::pictureFor(TrayState state) {
    const std::int32_t size = tessel::SmallIconSize();
    // The cached handles were drawn at the old size, so all of them are destroyed before any is
    // drawn at the new one.
    if (size != mPictureSize) {
        dropPictures();
        mPictureSize = size;
    }
    // Indexed by the state's number, so mPictures needs one slot for each TrayState value.
    tessel::HICON& picture = mPictures[static_cast<std::size_t>(state)];
    if (picture == nullptr) {
        picture = tessel::CreateIconFromPixels(size, TrayPicturePixels(state, size).data());
    }
    return picture;
}

void TrayIcon::onDisplayScale() {
    // Nothing is redrawn when the size is unchanged or no icon is in the area; a later Show draws
    // at the new size anyway.
    if (tessel::SmallIconSize() == mPictureSize || !mShown || mShownOn == nullptr) {
        return;
    }
    const TraySummary summary = *mShown;
    // The area holds the old picture: changed, not added again.
    mShown.reset();
    Show(summary);
    WriteLog("tray: the notification area's icons are %d px now; the icon is drawn again",
             mPictureSize);
}

void TrayIcon::Show(const TraySummary& summary) {
    mWanted = summary;
    const auto view = mView.lock();
    const tessel::HWND wnd = view ? view->GetHWND() : nullptr;
    if (wnd == nullptr) {
        return;
    }
    // Same window and same summary means the area already shows it, so no system call is made.
    if (mShownOn == wnd && mShown == summary) {
        return;
    }
    if (wnd != mFilteredOn && mTaskbarCreated != 0) {
        // Before the first add, which fails while Explorer is not there yet:
        // an elevated copy must hear Explorer announce itself then too.
        mFilteredOn = wnd;
        if (!tessel::AllowMessageFromLowerPrograms(wnd, mTaskbarCreated)) {
            WriteLog("tray: Explorer's restart cannot reach the window; the icon may not come "
                     "back");
        }
    }
    const std::string tip = TrayTip(summary);
    // Modified when this window already holds the icon, added otherwise; both take the same cached
    // picture.
    const bool shown =
        mShownOn == wnd
            ? tessel::ModifyNotifyIcon(wnd, kIconID, pictureFor(summary.State), tip)
            : tessel::AddNotifyIcon(wnd, kIconID, WmTrayIcon, pictureFor(summary.State), tip);
    if (!shown) {
        // No area to show it in (no Explorer yet): tried again at the next
        // change, and when Explorer announces itself.
        mShown.reset();
        mShownOn = nullptr;
        return;
    }
    mShown = summary;
    mShownOn = wnd;
}

void TrayIcon::Remove() {
    if (mShownOn != nullptr) {
        tessel::DeleteNotifyIcon(mShownOn, kIconID);
    }
    mShownOn = nullptr;
    mShown.reset();
    mWanted.reset();
}

void TrayIcon::onTaskbarCreated() {
    if (!mWanted) {
        return; // the first Show adds it
    }
    // Also when the last add found no area: this is the area coming.
    const TraySummary summary = *mWanted;
    // The new area holds nothing: added again, not changed.
    mShown.reset();
    mShownOn = nullptr;
    Show(summary);
    WriteLog("tray: the notification area started again; the icon is back");
}

bool TrayIcon::ShowBalloon(const std::string& text) {
    // False when no icon is in the area, so the caller can log that the balloon went nowhere.
    return mShownOn != nullptr && tessel::ShowNotifyBalloon(mShownOn, kIconID, "Velkora", text);
}

void TrayIcon::onNotify(std::uint32_t mouseMessage) {
    if (mouseMessage == tessel::NinBalloonUserClick) {
        if (mActions.BalloonClick) {
            mActions.BalloonClick();
        }
        return;
    }
    // A left click only brings the window back; it opens no menu.
    if (mouseMessage == tessel::WmLButtonUp) {
        mActions.ShowWindow();
        return;
    }
    if (mouseMessage != tessel::WmRButtonUp && mouseMessage != tessel::WmContextMenu) {
        return;
    }
    const auto view = mView.lock();
    if (!view) {
        return;
    }
    // Read from the registry each time the menu opens, so the start-with-Windows mark reflects a
    // switch made in Task Manager since.
    const bool on = mStartup.IsOn();
    WriteLog("tray: menu opened, start with Windows %s", on ? "on" : "off");
    onMenuChoice(tessel::ChooseFromMenu(view->GetHWND(), {{kTrayShowWindow, "显示窗口", false},
                                                          {kTrayStartWithWindows, "开机启动", on},
                                                          {kTrayExit, "退出", false}}));
}

void TrayIcon::onMenuChoice(std::uint32_t choice) {
    switch (choice) {
    case kTrayShowWindow:
        mActions.ShowWindow();
        break;
    case kTrayStartWithWindows: {
        // Read again rather than taken from the menu's mark, so the choice always flips the
        // current state.
        const bool on = mStartup.IsOn();
        const tessel::Error err = on ? mStartup.TurnOff() : mStartup.TurnOn();
        if (err) {
            WriteLog("tray: start with Windows cannot be turned %s: %s", on ? "off" : "on",
                     err.Message().c_str());
            // The player sees the system's message as well as the log.
            mActions.ShowError(err.Message());
        } else {
            WriteLog("tray: start with Windows turned %s", on ? "off" : "on");
        }
        break;
    }
    case kTrayExit:
        mActions.Exit();
        break;
    // Any other value does nothing.
    default:
        break;
    }
}

} // namespace velkora
