#pragma once
// The notification-area icon of the main window: its picture and tip show
// the servers' state; a click brings the window back; its menu shows the
// window, turns starting with Windows on or off, and exits (asking first, as
// the close button does). It comes back when Explorer starts again.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "api/win/win.h"
#include "app/desktop/StartWithWindows.h"
#include "app/desktop/TraySummary.h"

namespace tessel {
class UIView;
}

namespace velkora {

// The message the icon's clicks come as (WmShowRunning is 1040).
inline constexpr std::uint32_t WmTrayIcon = 0x400 + 17; // 1041

// The menu's choices.
inline constexpr std::uint32_t kTrayShowWindow = 1;
inline constexpr std::uint32_t kTrayStartWithWindows = 2;
inline constexpr std::uint32_t kTrayExit = 3;

class TrayIcon {
public:
    struct Actions {
        std::function<void()> ShowWindow;
        // Asks as the close button does, and closes on yes.
        std::function<void()> Exit;
        // Tells the player that starting with Windows could not be changed.
        std::function<void(const std::string&)> ShowError;
        // The player clicked the last balloon.
        std::function<void()> BalloonClick;
    };

    // Listens on `view` for the icon's clicks and for Explorer's start. The
    // icon appears at the first Show once the view has its window.
    TrayIcon(const std::shared_ptr<tessel::UIView>& view, StartWithWindows startup,
             Actions actions);
    ~TrayIcon();
    TrayIcon(const TrayIcon&) = delete;
    TrayIcon& operator=(const TrayIcon&) = delete;

    // Shows `summary`: adds the icon when it is not there yet, else changes
    // its picture and tip when they differ from what it shows.
    void Show(const TraySummary& summary);
    // Shows a balloon titled "Velkora" from the icon (when it is there).
    bool ShowBalloon(const std::string& text);
    // Takes the icon away (the window is closing).
    void Remove();

    // The icon's click, as the window gets it (lParam: the mouse message).
    void onNotify(std::uint32_t mouseMessage);
    // Explorer started again: its area is empty.
    void onTaskbarCreated();
    // The display scale may have changed (WM_DPICHANGED, WM_SETTINGCHANGE):
    // the pictures are drawn again when the area's icon size changed.
    void onDisplayScale();
    // Runs one menu choice.
    void onMenuChoice(std::uint32_t choice);

    StartWithWindows& Startup() { return mStartup; }

private:
    tessel::HICON pictureFor(TrayState state);

    std::weak_ptr<tessel::UIView> mView;
    StartWithWindows mStartup;
    Actions mActions;
    void dropPictures();

    std::array<tessel::HICON, 4> mPictures{};
    std::int32_t mPictureSize = 0; // the edge the pictures were drawn at
    std::uint32_t mTaskbarCreated = 0;
    tessel::HWND mFilteredOn = nullptr; // the window that hears TaskbarCreated from below
    std::optional<TraySummary> mShown;
    std::optional<TraySummary> mWanted; // the last Show's, until Remove
    tessel::HWND mShownOn = nullptr;
};

} // namespace velkora
