/*
 * Wraps the notification area, small icons and pop-up menus on top of the bound user32, gdi32 and
 * shell32 procedure tables. Each icon call builds a record keyed by window and id through
 * iconData. It sets only the flags of the fields it fills and hands the record to
 * Shell_NotifyIconW, so the other fields keep what the area already holds. CreateIconFromPixels
 * turns 32-bit pixels into a colour bitmap and a monochrome mask. ChooseFromMenu and
 * ChooseFromMenuAt share trackMenu and differ only in the point and the alignment.
 */
#include "api/win/gdi32Procs.h"
#include "api/win/shell32Procs.h"
#include "api/win/user32Procs.h"

#include "api/win/NotifyArea.h"

#include <algorithm>
#include <cstring>
#include <vector>

// Ties the header's own numbers to the platform's, so callers that never include the platform
// headers can still compare lParam with them.
static_assert(tessel::WmLButtonUp == WM_LBUTTONUP && tessel::WmRButtonUp == WM_RBUTTONUP &&
              tessel::WmContextMenu == WM_CONTEXTMENU &&
              tessel::NinBalloonUserClick == NIN_BALLOONUSERCLICK);

namespace tessel {

namespace {

// A zeroed record whose hWnd and uID name the icon; cbSize is the full record size.
NOTIFYICONDATAW iconData(HWND wnd, std::uint32_t id) {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = wnd;
    data.uID = id;
    return data;
}

// Copies `text` into a fixed field of the record, cut to fit with its NUL.
template <std::size_t N> void putText(WCHAR (&field)[N], const std::string& text) {
    const UTF16Text wide = Text(text);
    // With N = 128 a tip of 200 units keeps 127 units, and field[127] gets the NUL.
    const std::size_t units = std::min(wide.size(), N - 1);
    std::copy_n(wide.c_str(), units, field);
    field[units] = 0;
}

void setTip(NOTIFYICONDATAW& data, const std::string& tip) {
    // Breaks the build if the header's NotifyTipUnits and the record's szTip ever differ.
    static_assert(sizeof data.szTip / sizeof data.szTip[0] == NotifyTipUnits);
    putText(data.szTip, tip);
    data.uFlags |= NIF_TIP;
}

// A window whose rectangle reaches every edge of its monitor counts as covering it: on a
// 0,0–1920,1080 monitor a window of 0,0–1920,1080 covers it, and one of 0,0–1920,1040 does not.
bool foregroundCoversItsMonitor() {
    const auto& u = user32::Procs();
    HWND front = u.GetForegroundWindow();
    // The desktop covers its monitor too, and is no game.
    if (front == nullptr || front == u.GetShellWindow()) {
        return false;
    }
    ::RECT window{};
    if (u.GetWindowRect(front, &window) == 0) {
        return false;
    }
    // A window on no monitor gives null here and so counts as not covering.
    HMONITOR monitor = u.MonitorFromWindow(front, MONITOR_DEFAULTTONULL);
    MONITORINFO info{};
    info.cbSize = sizeof info;
    if (monitor == nullptr || u.GetMonitorInfoW(monitor, &info) == 0) {
        return false;
    }
    return window.left <= info.rcMonitor.left && window.top <= info.rcMonitor.top &&
           window.right >= info.rcMonitor.right && window.bottom >= info.rcMonitor.bottom;
}

} // namespace

// Prefers the size at the taskbar's DPI, falls back to the system metric, and as a last resort
// uses 16.
std::int32_t SmallIconSize() {
    const auto& procs = user32::Procs();
    if (procs.GetDpiForWindow != nullptr && procs.GetSystemMetricsForDpi != nullptr) {
        // The taskbar's own window is per-monitor aware: its DPI is its
        // monitor's scale as it is now.
        if (const HWND taskbar = procs.FindWindowW(L"Shell_TrayWnd", nullptr); taskbar != nullptr) {
            if (const UINT dpi = procs.GetDpiForWindow(taskbar); dpi != 0) {
                if (const int size = procs.GetSystemMetricsForDpi(SM_CXSMICON, dpi); size > 0) {
                    return size;
                }
            }
        }
    }
    // Reached when the DPI procedures are not bound, the taskbar is not found, or either DPI call
    // gives nothing usable.
    const std::int32_t size = procs.GetSystemMetrics(SM_CXSMICON);
    return size > 0 ? size : 16;
}

// Changes only this window's filter for this one message.
bool AllowMessageFromLowerPrograms(HWND wnd, std::uint32_t message) {
    const auto change = user32::Procs().ChangeWindowMessageFilterEx;
    if (change == nullptr) {
        return true; // before Windows 7: no filter for one window
    }
    return change(wnd, message, MSGFLT_ALLOW, nullptr) != 0;
}

// `pixels` must hold size × size values.
HICON CreateIconFromPixels(std::int32_t size, const std::uint32_t* pixels) {
    if (size <= 0) {
        return nullptr;
    }
    BITMAPV5HEADER header{};
    header.bV5Size = sizeof header;
    header.bV5Width = size;
    header.bV5Height = -size; // top row first
    header.bV5Planes = 1;
    header.bV5BitCount = 32;
    header.bV5Compression = BI_BITFIELDS;
    header.bV5RedMask = 0x00FF0000;
    header.bV5GreenMask = 0x0000FF00;
    header.bV5BlueMask = 0x000000FF;
    header.bV5AlphaMask = 0xFF000000;
    void* bits = nullptr;
    HDC screen = user32::Procs().GetDC(nullptr);
    HBITMAP colour = gdi32::Procs().CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header),
                                                     DIB_RGB_COLORS, &bits, nullptr, 0);
    user32::Procs().ReleaseDC(nullptr, screen);
    if (colour == nullptr || bits == nullptr) {
        if (colour != nullptr) {
            gdi32::Procs().DeleteObject(colour);
        }
        return nullptr;
    }
    // A size of 16 copies 1024 bytes.
    std::memcpy(bits, pixels, static_cast<std::size_t>(size) * static_cast<std::size_t>(size) * 4);
    // Set bits are transparent. Rows of a monochrome bitmap take whole
    // 16-bit words.
    const std::size_t stride = (static_cast<std::size_t>(size) + 15) / 16 * 2;
    // A size of 20 gives a stride of (20 + 15) / 16 × 2 = 4 bytes per row.
    std::vector<std::uint8_t> maskBits(stride * static_cast<std::size_t>(size), 0);
    for (std::int32_t y = 0; y < size; ++y) {
        for (std::int32_t x = 0; x < size; ++x) {
            // An alpha of 0 sets the mask bit; for x = 10 that is byte 1 of the row, bit 0x80 >> 2
            // = 0x20.
            if ((pixels[y * size + x] >> 24) == 0) {
                maskBits[static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x / 8)] |=
                    static_cast<std::uint8_t>(0x80u >> (x % 8));
            }
        }
    }
    HBITMAP mask = gdi32::Procs().CreateBitmap(size, size, 1, 1, maskBits.data());
    ICONINFO info{};
    info.fIcon = TRUE;
    info.hbmMask = mask;
    info.hbmColor = colour;
    // CreateIconIndirect copies both bitmaps, so they are deleted below whether or not the icon
    // was made.
    HICON icon = user32::Procs().CreateIconIndirect(&info);
    gdi32::Procs().DeleteObject(colour);
    if (mask != nullptr) {
        gdi32::Procs().DeleteObject(mask);
    }
    return icon;
}

// A null icon gives false without calling the system.
bool DestroyIcon(HICON icon) {
    return icon != nullptr && user32::Procs().DestroyIcon(icon) != 0;
}

std::uint32_t RegisterWindowMessage(const std::string& name) {
    return user32::Procs().RegisterWindowMessageW(Text(name).c_str());
}

bool AddNotifyIcon(HWND wnd, std::uint32_t id, std::uint32_t callbackMessage, HICON icon,
                   const std::string& tip) {
    // NIF_MESSAGE and NIF_ICON are set here; setTip adds NIF_TIP.
    NOTIFYICONDATAW data = iconData(wnd, id);
    data.uFlags = NIF_MESSAGE | NIF_ICON;
    data.uCallbackMessage = callbackMessage;
    data.hIcon = icon;
    setTip(data, tip);
    if (shell32::Procs().Shell_NotifyIconW(NIM_ADD, &data) != 0) {
        return true;
    }
    // Already there (the area kept it while this window thought it gone).
    return shell32::Procs().Shell_NotifyIconW(NIM_MODIFY, &data) != 0;
}

// Without NIF_MESSAGE the callback message set by AddNotifyIcon stays as it was.
bool ModifyNotifyIcon(HWND wnd, std::uint32_t id, HICON icon, const std::string& tip) {
    NOTIFYICONDATAW data = iconData(wnd, id);
    data.uFlags = NIF_ICON;
    data.hIcon = icon;
    setTip(data, tip);
    return shell32::Procs().Shell_NotifyIconW(NIM_MODIFY, &data) != 0;
}

// Only hWnd and uID are needed to name the icon that goes.
bool DeleteNotifyIcon(HWND wnd, std::uint32_t id) {
    NOTIFYICONDATAW data = iconData(wnd, id);
    return shell32::Procs().Shell_NotifyIconW(NIM_DELETE, &data) != 0;
}

bool ShowNotifyBalloon(HWND wnd, std::uint32_t id, const std::string& title,
                       const std::string& text) {
    NOTIFYICONDATAW data = iconData(wnd, id);
    // Only NIF_INFO is set, so the icon's picture and tip stay untouched.
    data.uFlags = NIF_INFO;
    putText(data.szInfoTitle, title);
    putText(data.szInfo, text);
    data.dwInfoFlags = NIIF_INFO | NIIF_RESPECT_QUIET_TIME;
    return shell32::Procs().Shell_NotifyIconW(NIM_MODIFY, &data) != 0;
}

bool FullScreenProgramRuns() {
    QUERY_USER_NOTIFICATION_STATE state{};
    // When the shell cannot be asked, no full-screen program is assumed.
    if (FAILED(shell32::Procs().SHQueryUserNotificationState(&state))) {
        return false;
    }
    switch (state) {
    case QUNS_RUNNING_D3D_FULL_SCREEN:
    case QUNS_PRESENTATION_MODE:
        return true;
    case QUNS_BUSY:
        return foregroundCoversItsMonitor();
    default:
        return false;
    }
}

namespace {

// TPM_RETURNCMD makes the call return the chosen ID instead of posting a command. TPM_NONOTIFY
// keeps menu notifications from the window. A menu that cannot be made gives 0, the same as no
// choice.
std::uint32_t trackMenu(HWND wnd, const std::vector<MenuItem>& items, POINT at,
                        std::uint32_t align) {
    HMENU menu = user32::Procs().CreatePopupMenu();
    if (menu == nullptr) {
        return 0;
    }
    for (const MenuItem& item : items) {
        user32::Procs().AppendMenuW(menu, MF_STRING | (item.Checked ? MF_CHECKED : MF_UNCHECKED),
                                    item.ID, Text(item.Text).c_str());
    }
    user32::Procs().SetForegroundWindow(wnd);
    const BOOL chosen = user32::Procs().TrackPopupMenuEx(
        menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON | align, at.X, at.Y, wnd, nullptr);
    // The platform's documented remedy for a menu that closes only on the
    // second click elsewhere.
    user32::Procs().PostMessageW(wnd, WM_NULL, 0, 0);
    // Destroyed only after the choice is known, since the result is the ID and not a menu handle.
    user32::Procs().DestroyMenu(menu);
    return chosen > 0 ? static_cast<std::uint32_t>(chosen) : 0;
}

} // namespace

std::uint32_t ChooseFromMenu(HWND wnd, const std::vector<MenuItem>& items) {
    POINT at{};
    user32::Procs().GetCursorPos(reinterpret_cast<::POINT*>(&at));
    // Bottom alignment opens the menu above the pointer.
    return trackMenu(wnd, items, at, TPM_BOTTOMALIGN);
}

std::uint32_t ChooseFromMenuAt(HWND wnd, const std::vector<MenuItem>& items, POINT screen) {
    return trackMenu(wnd, items, screen, TPM_TOPALIGN | TPM_LEFTALIGN);
}

} // namespace tessel
