// The notification area's balloon and the full-screen test, on the binding
// table's slots: Wine answers SHQueryUserNotificationState with "accepts
// notifications" always, so the shell's other answers come from fakes.

#include "api/win/shell32Procs.h"
#include "api/win/user32Procs.h"

#include "api/win/NotifyArea.h"

#include <gtest/gtest.h>

#include <cwchar>
#include <string>

#include "support/ProcSwap.h"

namespace tessel {
namespace {

// What each fake answers and what fakeNotify last saw. The members are static because the table
// holds plain function pointers that cannot capture. Nothing resets them between tests, so each
// case sets every field it relies on.
struct Shell {
    static inline QUERY_USER_NOTIFICATION_STATE State = QUNS_ACCEPTS_NOTIFICATIONS;
    static inline HRESULT Result = S_OK;
    static inline ::HWND Front = nullptr;
    static inline ::HWND Desktop = nullptr;
    static inline ::RECT Window{};
    static inline ::RECT Monitor{0, 0, 1920, 1080};
    static inline DWORD Message = 0;
    static inline NOTIFYICONDATAW Sent{};
};

// State is written even when Result is a failure, so the E_FAIL case shows that the HRESULT
// decides, not only the state.
HRESULT WINAPI fakeQuery(QUERY_USER_NOTIFICATION_STATE* state) {
    *state = Shell::State;
    return Shell::Result;
}
::HWND WINAPI fakeForeground() {
    return Shell::Front;
}
::HWND WINAPI fakeShellWindow() {
    return Shell::Desktop;
}
// The handle is ignored: whatever window is asked about gets Shell::Window.
BOOL WINAPI fakeWindowRect(::HWND, LPRECT r) {
    *r = Shell::Window;
    return TRUE;
}
HMONITOR WINAPI fakeMonitorFromWindow(::HWND, DWORD) {
    // Any non-null monitor handle does, since fakeMonitorInfo ignores it and always answers
    // Shell::Monitor.
    return reinterpret_cast<HMONITOR>(std::uintptr_t{1});
}
BOOL WINAPI fakeMonitorInfo(HMONITOR, LPMONITORINFO info) {
    info->rcMonitor = Shell::Monitor;
    return TRUE;
}
BOOL WINAPI fakeNotify(DWORD message, PNOTIFYICONDATAW data) {
    Shell::Message = message;
    // A copy of the structure, so its fields can still be checked after the call returns.
    Shell::Sent = *data;
    return TRUE;
}

// Each member points one shell32 or user32 slot of the binding table at its fake for the test.
class FakeShell : public ::testing::Test {
protected:
    ProcSwap<decltype(&::SHQueryUserNotificationState)> mQuery{
        shell32::Procs().SHQueryUserNotificationState, &fakeQuery};
    ProcSwap<decltype(&::GetForegroundWindow)> mFront{user32::Procs().GetForegroundWindow,
                                                      &fakeForeground};
    ProcSwap<decltype(&::GetShellWindow)> mDesktop{user32::Procs().GetShellWindow,
                                                   &fakeShellWindow};
    ProcSwap<decltype(&::GetWindowRect)> mRect{user32::Procs().GetWindowRect, &fakeWindowRect};
    ProcSwap<decltype(&::MonitorFromWindow)> mMonitor{user32::Procs().MonitorFromWindow,
                                                      &fakeMonitorFromWindow};
    ProcSwap<decltype(&::GetMonitorInfoW)> mInfo{user32::Procs().GetMonitorInfoW, &fakeMonitorInfo};
    ProcSwap<decltype(&::Shell_NotifyIconW)> mNotify{shell32::Procs().Shell_NotifyIconW,
                                                     &fakeNotify};
};

::HWND window(std::uintptr_t n) {
    return reinterpret_cast<::HWND>(n);
}

// Only QUNS_BUSY makes the window matter: D3D full screen and presentation mode count even for an
// overlay. A window equal to the monitor, or up to a pixel beyond it on every side, counts as
// covering it. The 400 by 280 overlay does not.
TEST_F(FakeShell, AFullScreenProgramIsWhatTheShellSaysOrABusyWindowCoveringItsMonitor) {
    const ::RECT covering{0, 0, 1920, 1080};
    const ::RECT overlay{1500, 20, 1900, 300};
    struct Case {
        const char* Name;
        QUERY_USER_NOTIFICATION_STATE State;
        HRESULT Result;
        ::HWND Front;
        ::RECT Window;
        bool FullScreen;
    } cases[] = {
        {"accepts notifications (Wine, always)", QUNS_ACCEPTS_NOTIFICATIONS, S_OK, window(7),
         covering, false},
        {"a Direct3D game in full screen", QUNS_RUNNING_D3D_FULL_SCREEN, S_OK, window(7), overlay,
         true},
        {"presentation mode", QUNS_PRESENTATION_MODE, S_OK, window(7), overlay, true},
        {"busy: a borderless game covers the monitor", QUNS_BUSY, S_OK, window(7), covering, true},
        {"busy: a borderless game a pixel beyond it", QUNS_BUSY, S_OK, window(7),
         ::RECT{-1, -1, 1921, 1081}, true},
        {"busy: an overlay", QUNS_BUSY, S_OK, window(7), overlay, false},
        {"busy: the desktop in front", QUNS_BUSY, S_OK, window(9), covering, false},
        {"busy: nothing in front", QUNS_BUSY, S_OK, nullptr, covering, false},
        {"quiet time", QUNS_QUIET_TIME, S_OK, window(7), covering, false},
        {"the shell cannot tell", QUNS_BUSY, E_FAIL, window(7), covering, false},
    };
    // The shell window is window(9), so the case with window(9) in front is the desktop, not a
    // program.
    Shell::Desktop = window(9);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Shell::State = c.State;
        // With E_FAIL, even QUNS_BUSY and a covering window give false: an unanswered query is not
        // taken as full screen.
        Shell::Result = c.Result;
        Shell::Front = c.Front;
        Shell::Window = c.Window;
        EXPECT_EQ(FullScreenProgramRuns(), c.FullScreen);
    }
}

TEST_F(FakeShell, ABalloonIsTheAreasOwnTitledAndKeptBackInQuietTime) {
    const std::string longText(300, 'x');
    // The non-ASCII text checks that the UTF-8 arguments arrive intact in the wide fields.
    ASSERT_TRUE(ShowNotifyBalloon(window(5), 3, "Velkora", "北京 有空位了（9 / 10）"));
    EXPECT_EQ(Shell::Message, static_cast<DWORD>(NIM_MODIFY));
    EXPECT_EQ(Shell::Sent.hWnd, window(5));
    EXPECT_EQ(Shell::Sent.uID, 3u);
    // NIM_MODIFY with only NIF_INFO changes just the balloon of the existing icon (hWnd 5, uID 3),
    // leaving its other fields as they are.
    EXPECT_EQ(Shell::Sent.uFlags, static_cast<UINT>(NIF_INFO));
    // NIIF_RESPECT_QUIET_TIME asks the shell not to show the balloon during quiet time.
    EXPECT_EQ(Shell::Sent.dwInfoFlags, static_cast<DWORD>(NIIF_INFO | NIIF_RESPECT_QUIET_TIME));
    EXPECT_EQ(std::wstring(Shell::Sent.szInfoTitle), L"Velkora");
    EXPECT_EQ(std::wstring(Shell::Sent.szInfo), L"北京 有空位了（9 / 10）");
    ASSERT_TRUE(ShowNotifyBalloon(window(5), 3, "Velkora", longText));
    // szInfo holds 256 wide characters, so 300 characters are cut to 255 plus the terminator.
    EXPECT_EQ(std::wstring(Shell::Sent.szInfo), std::wstring(255, L'x'));
}

} // namespace
} // namespace tessel
