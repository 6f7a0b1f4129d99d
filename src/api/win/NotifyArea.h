#pragma once
// The notification area: an icon a window owns there, its picture and tip,
// and the pop-up menu it opens. Clicks on the icon come to the owning window
// as the message it chose, with the mouse message in lParam.

#include <cstdint>
#include <string>
#include <vector>

#include "api/win/win.h"

namespace tessel {

// Mouse messages as the icon reports them in lParam.
inline constexpr std::uint32_t WmLButtonUp = 0x0202;
inline constexpr std::uint32_t WmRButtonUp = 0x0205;
inline constexpr std::uint32_t WmContextMenu = 0x007B;
// The player clicked the icon's balloon.
inline constexpr std::uint32_t NinBalloonUserClick = 0x0405;

// The tip's room in the platform's record, its NUL included.
inline constexpr std::size_t NotifyTipUnits = 128;

// Sent to every top-level window when a system setting changes (the display
// scale among them).
inline constexpr std::uint32_t WmSettingChange = 0x001A;

// The edge of a small icon, as the notification area shows it now, in
// pixels: at the taskbar's DPI, which follows the player's display scale
// while the program runs (the system metrics keep the scale of its start).
std::int32_t SmallIconSize();

// Lets `message` reach `wnd` from programs of a lower integrity level: an
// elevated copy's window otherwise never hears Explorer's "TaskbarCreated".
// True where the system has no such filter.
bool AllowMessageFromLowerPrograms(HWND wnd, std::uint32_t message);

// An icon of size x size from straight-alpha pixels (0xAARRGGBB), top row
// first; null when it cannot be made. Its mask is transparent where alpha is
// 0, for whatever draws the icon without its alpha. DestroyIcon lets it go.
HICON CreateIconFromPixels(std::int32_t size, const std::uint32_t* pixels);
bool DestroyIcon(HICON icon);

// The number of a message that every program registering `name` gets alike
// ("TaskbarCreated"); 0 when it cannot be had.
std::uint32_t RegisterWindowMessage(const std::string& name);

// Adds icon `id` of window `wnd`, or changes its picture and tip when the
// area holds it already. A tip longer than the area takes is cut.
bool AddNotifyIcon(HWND wnd, std::uint32_t id, std::uint32_t callbackMessage, HICON icon,
                   const std::string& tip);
bool ModifyNotifyIcon(HWND wnd, std::uint32_t id, HICON icon, const std::string& tip);
bool DeleteNotifyIcon(HWND wnd, std::uint32_t id);

// Shows a balloon from icon `id` of window `wnd`: the area's own, titled
// `title`, which Windows keeps back during its quiet time (Focus Assist).
// Texts longer than the area takes are cut.
bool ShowNotifyBalloon(HWND wnd, std::uint32_t id, const std::string& title,
                       const std::string& text);

// Whether a full-screen game or presentation has the screen: the shell
// says a Direct3D program runs full screen or presentation mode is on, or
// says it is busy while the foreground window covers its whole monitor
// (borderless full-screen games are "busy"; so are overlays, which do not
// cover the screen).
bool FullScreenProgramRuns();

struct MenuItem {
    std::uint32_t ID = 0; // not 0: 0 is the answer for no choice
    std::string Text;
    bool Checked = false;
};

// Shows a pop-up menu of `items` at the pointer for window `wnd`, which it
// brings to the front first (or the menu would not close when the player
// clicks elsewhere), and waits for the choice: its ID, 0 for none.
std::uint32_t ChooseFromMenu(HWND wnd, const std::vector<MenuItem>& items);
// The same menu with its top-left corner at `screen` (screen pixels), where
// the platform fits it on the monitor: a menu asked for from the keyboard
// opens at its row, not wherever the pointer happens to be.
std::uint32_t ChooseFromMenuAt(HWND wnd, const std::vector<MenuItem>& items, POINT screen);

} // namespace tessel
