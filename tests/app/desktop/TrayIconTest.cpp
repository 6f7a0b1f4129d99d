// The notification-area icon's picture on Wine's own tray window ("Wine
// System Tray", which Wine draws when no desktop tray exists): it follows
// the servers' state, and Explorer's "TaskbarCreated" leaves it there once.
// The records are set here: the state comes from their round trip and
// silence. With VELKORA_TRAY_SHOTS set to a Unix folder, the tray is saved
// there in each state (tray-all-live.png, tray-some-silent.png,
// tray-none-answering.png).

#include "api/win/shell32Procs.h"
#include "api/win/user32Procs.h"

#include "api/win/user32.h"

#include "api/ui/ScreenCapture.h"

#include "app/desktop/TrayIcon.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "api/ui/TesselView.h"
#include "app/desktop/TrayPicture.h"
#include "support/ProcSwap.h"

namespace velkora {
namespace {

using namespace tessel::testing_support;

bool closeTo(std::uint32_t a, std::uint32_t b) {
    for (int shift : {0, 8, 16}) {
        const int d = static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF);
        if (d < -10 || d > 10) {
            return false;
        }
    }
    return true;
}

std::optional<RECT> trayRect() {
    HWND tray = ::FindWindowW(nullptr, L"Wine System Tray");
    RECT r{};
    if (tray == nullptr || !::IsWindowVisible(tray) || !::GetWindowRect(tray, &r)) {
        return std::nullopt;
    }
    return r;
}

// How many pixels of the tray window are `colour`.
int pixelsOf(const Screen& screen, const RECT& r, std::uint32_t colour) {
    int count = 0;
    for (int y = std::max<int>(r.top, 0); y < std::min<int>(r.bottom, screen.Height); ++y) {
        for (int x = std::max<int>(r.left, 0); x < std::min<int>(r.right, screen.Width); ++x) {
            count += closeTo(screen.At(x, y), colour) ? 1 : 0;
        }
    }
    return count;
}

ServerRecord server(std::optional<std::int32_t> roundTrip, bool notAnswering) {
    ServerRecord r;
    r.RoundTripMs = roundTrip;
    r.NotAnswering = notAnswering;
    return r;
}

class TrayIconScreen : public ::testing::Test {
protected:
    void SetUp() override {
        mView = tessel::CreateUIView();
        mView->SetWindowNames({"VelkoraTrayTest", "Velkora tray test"});
        mView->SetVisible(false);
        ASSERT_TRUE(mView->initWindow());
        StartupKeys keys;
        keys.Run = "Software\\VelkoraTest\\tray\\Run";
        keys.Approved = "Software\\VelkoraTest\\tray\\Approved";
        mTray = std::make_unique<TrayIcon>(mView, StartWithWindows("Velkora", "C:\\x.exe", keys),
                                           TrayIcon::Actions{});
    }
    void TearDown() override {
        mTray.reset();
        if (mView && mView->GetHWND() != nullptr) {
            ::DestroyWindow(mView->GetHWND());
        }
        pumpMessages();
    }

    // Waits until the tray shows `state`'s colour and none of the others';
    // the count of its pixels, or 0 on time-out.
    int waitForState(TrayState state, Screen* shown) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            pumpMessages();
            std::string problem;
            const auto rect = trayRect();
            const auto screen = rect ? captureScreen(problem) : std::nullopt;
            if (rect && screen) {
                const int own = pixelsOf(*screen, *rect, TrayStateColour(state));
                int others = 0;
                for (TrayState other :
                     {TrayState::AllLive, TrayState::SomeSilent, TrayState::NoneAnswering}) {
                    if (other != state) {
                        others += pixelsOf(*screen, *rect, TrayStateColour(other));
                    }
                }
                if (own > 20 && others == 0) {
                    *shown = *screen;
                    return own;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return 0;
    }

    std::shared_ptr<tessel::UIView> mView;
    std::unique_ptr<TrayIcon> mTray;
};

TEST_F(TrayIconScreen, ThePictureFollowsTheServersStateAndTaskbarCreatedLeavesOneIcon) {
    VELKORA_REQUIRE_DISPLAY();
    struct Case {
        const char* Shot;
        std::vector<ServerRecord> Records;
        TrayState Want;
    };
    const std::vector<Case> cases = {
        {"tray-all-live.png", {server(31, false), server(58, false)}, TrayState::AllLive},
        {"tray-some-silent.png", {server(31, false), server(58, true)}, TrayState::SomeSilent},
        {"tray-none-answering.png", {server(31, true), server(58, true)}, TrayState::NoneAnswering},
        {"", {server(12, false), server(40, false)}, TrayState::AllLive},
    };
    const char* shots = std::getenv("VELKORA_TRAY_SHOTS");
    int onePicture = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.Want));
        mTray->Show(SummariseServers(c.Records));
        Screen screen;
        onePicture = waitForState(c.Want, &screen);
        ASSERT_GT(onePicture, 0) << "the tray never showed the state's picture alone";
        if (shots != nullptr && *c.Shot != 0) {
            const RECT r = *trayRect();
            std::string problem;
            EXPECT_TRUE(RunUnix("import -window root -crop " + std::to_string(r.right - r.left) +
                                    "x" + std::to_string(r.bottom - r.top) + "+" +
                                    std::to_string(r.left) + "+" + std::to_string(r.top) +
                                    " +repage " + shots + "/" + c.Shot,
                                problem))
                << problem;
        }
    }
    // Explorer started again (as far as the window can tell): the icon is
    // added anew, and is there once, not twice.
    const RECT before = *trayRect();
    ::SendMessageW(mView->GetHWND(), ::RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
    Screen screen;
    EXPECT_EQ(waitForState(TrayState::AllLive, &screen), onePicture);
    const RECT after = *trayRect();
    EXPECT_EQ(after.right - after.left, before.right - before.left);
    // Gone with the window's run.
    mTray->Remove();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int left = -1;
    while (left != 0 && std::chrono::steady_clock::now() < deadline) {
        pumpMessages();
        std::string problem;
        const auto rect = trayRect();
        const auto shot = rect ? captureScreen(problem) : std::nullopt;
        left = !rect ? 0 : shot ? pixelsOf(*shot, *rect, TrayStateColour(TrayState::AllLive)) : -1;
    }
    EXPECT_EQ(left, 0) << "the icon stayed after Remove";
}

// What the notification area and the system were asked, through fakes in
// the binding table: Wine neither changes the display scale while it runs
// nor filters messages by integrity level.
struct AreaCalls {
    UINT TaskbarDpi = 96;
    bool AreaThere = true;
    std::vector<DWORD> Notified;  // NIM_ADD, NIM_MODIFY, ... in order
    std::vector<HICON> Icons;     // the icon of each add or change
    std::vector<UINT> Filtered;   // messages let through the filter
    std::vector<HWND> FilteredOn; // and the windows
    std::vector<DWORD> FilterAction;
};
AreaCalls gArea;
HWND const kTaskbar = reinterpret_cast<HWND>(std::intptr_t{0x7A5C});
decltype(&::FindWindowW) gRealFindWindow = nullptr;

HWND WINAPI fakeFindWindow(LPCWSTR className, LPCWSTR title) {
    if (className != nullptr && std::wstring(className) == L"Shell_TrayWnd") {
        return kTaskbar;
    }
    return gRealFindWindow(className, title);
}
UINT WINAPI fakeDpiForWindow(HWND wnd) {
    return wnd == kTaskbar ? gArea.TaskbarDpi : 96;
}
int WINAPI fakeMetricsForDpi(int index, UINT dpi) {
    return index == SM_CXSMICON ? static_cast<int>(16 * dpi / 96) : 0;
}
BOOL WINAPI fakeNotifyIcon(DWORD message, PNOTIFYICONDATAW data) {
    gArea.Notified.push_back(message);
    if (message == NIM_ADD || message == NIM_MODIFY) {
        gArea.Icons.push_back(data->hIcon);
    }
    return gArea.AreaThere ? TRUE : FALSE;
}
BOOL WINAPI fakeFilter(HWND wnd, UINT message, DWORD action, PCHANGEFILTERSTRUCT) {
    gArea.Filtered.push_back(message);
    gArea.FilteredOn.push_back(wnd);
    gArea.FilterAction.push_back(action);
    return TRUE;
}

struct IconBits {
    int Size = 0;
    std::vector<std::uint8_t> Mask; // monochrome rows, whole 16-bit words each
};

IconBits bitsOf(HICON icon) {
    ICONINFO info{};
    if (icon == nullptr || !::GetIconInfo(icon, &info)) {
        return {};
    }
    BITMAP colour{};
    ::GetObjectW(info.hbmColor, sizeof colour, &colour);
    BITMAP mask{};
    ::GetObjectW(info.hbmMask, sizeof mask, &mask);
    IconBits bits;
    bits.Size = colour.bmWidth;
    bits.Mask.resize(static_cast<std::size_t>(mask.bmWidthBytes) * mask.bmHeight);
    ::GetBitmapBits(info.hbmMask, static_cast<LONG>(bits.Mask.size()), bits.Mask.data());
    ::DeleteObject(info.hbmColor);
    ::DeleteObject(info.hbmMask);
    return bits;
}

class TrayIconArea : public TrayIconScreen {
protected:
    void SetUp() override {
        gArea = {};
        gRealFindWindow = tessel::user32::Procs().FindWindowW;
        TrayIconScreen::SetUp();
    }
    ProcSwap<decltype(&::FindWindowW)> mFind{tessel::user32::Procs().FindWindowW, &fakeFindWindow};
    ProcSwap<decltype(&::GetDpiForWindow)> mDpi{tessel::user32::Procs().GetDpiForWindow,
                                                &fakeDpiForWindow};
    ProcSwap<decltype(&::GetSystemMetricsForDpi)> mMetrics{
        tessel::user32::Procs().GetSystemMetricsForDpi, &fakeMetricsForDpi};
    ProcSwap<decltype(&::Shell_NotifyIconW)> mNotify{tessel::shell32::Procs().Shell_NotifyIconW,
                                                     &fakeNotifyIcon};
    ProcSwap<decltype(&::ChangeWindowMessageFilterEx)> mFilter{
        tessel::user32::Procs().ChangeWindowMessageFilterEx, &fakeFilter};
};

// The player changes the display scale: the area's icons change size, and
// the picture is drawn again at it, with a mask that is transparent exactly
// where the picture is. A notice that leaves the size alone changes nothing.
TEST_F(TrayIconArea, ThePictureIsDrawnAgainAtTheAreasScaleWithADefinedMask) {
    VELKORA_REQUIRE_DISPLAY();
    const TraySummary summary = SummariseServers(std::vector<ServerRecord>{server(31, false)});
    // The picture at `size`, its mask set exactly where it is transparent.
    const auto expectPictureAt = [](HICON icon, int size) {
        const IconBits bits = bitsOf(icon);
        EXPECT_EQ(bits.Size, size);
        const auto pixels = TrayPicturePixels(TrayState::AllLive, size);
        const std::size_t stride = (static_cast<std::size_t>(size) + 15) / 16 * 2;
        ASSERT_EQ(bits.Mask.size(), stride * size);
        int wrong = 0;
        for (int y = 0; y < size; ++y) {
            for (int x = 0; x < size; ++x) {
                const bool transparent = (pixels[y * size + x] >> 24) == 0;
                const bool set = (bits.Mask[y * stride + x / 8] & (0x80 >> (x % 8))) != 0;
                wrong += transparent != set ? 1 : 0;
            }
        }
        EXPECT_EQ(wrong, 0) << "mask pixels that disagree with the picture's alpha";
    };
    mTray->Show(summary);
    ASSERT_EQ(gArea.Icons.size(), 1u);
    expectPictureAt(gArea.Icons.back(), 16);

    struct {
        const char* Notice;
        UINT Message;
        UINT Dpi;
        int Size; // 0: no change is asked of the area
    } notices[] = {
        {"WM_DPICHANGED to 200 %", WM_DPICHANGED, 192, 32},
        {"WM_SETTINGCHANGE to 150 %", WM_SETTINGCHANGE, 144, 24},
        {"WM_SETTINGCHANGE, scale unchanged", WM_SETTINGCHANGE, 144, 0},
        {"WM_DPICHANGED back to 100 %", WM_DPICHANGED, 96, 16},
    };
    for (const auto& notice : notices) {
        SCOPED_TRACE(notice.Notice);
        gArea.TaskbarDpi = notice.Dpi;
        const std::size_t before = gArea.Icons.size();
        RECT suggested{};
        ::GetWindowRect(mView->GetHWND(), &suggested);
        ::SendMessageW(mView->GetHWND(), notice.Message,
                       notice.Message == WM_DPICHANGED ? MAKEWPARAM(notice.Dpi, notice.Dpi) : 0,
                       notice.Message == WM_DPICHANGED ? reinterpret_cast<LPARAM>(&suggested) : 0);
        if (notice.Size == 0) {
            EXPECT_EQ(gArea.Icons.size(), before);
            continue;
        }
        ASSERT_EQ(gArea.Icons.size(), before + 1);
        EXPECT_EQ(gArea.Notified.back(), static_cast<DWORD>(NIM_MODIFY)) << "changed, not added";
        expectPictureAt(gArea.Icons.back(), notice.Size);
    }
}

// Explorer's "TaskbarCreated" is let through the message filter of an
// elevated copy before the first add, which fails while no Explorer runs;
// once per window.
TEST_F(TrayIconArea, TaskbarCreatedIsLetThroughTheFilterBeforeTheFirstAdd) {
    VELKORA_REQUIRE_DISPLAY();
    const UINT taskbarCreated = ::RegisterWindowMessageW(L"TaskbarCreated");
    gArea.AreaThere = false;
    mTray->Show(SummariseServers(std::vector<ServerRecord>{server(31, false)}));
    ASSERT_EQ(gArea.Filtered.size(), 1u);
    EXPECT_EQ(gArea.Filtered[0], taskbarCreated);
    EXPECT_EQ(gArea.FilteredOn[0], mView->GetHWND());
    EXPECT_EQ(gArea.FilterAction[0], static_cast<DWORD>(MSGFLT_ALLOW));

    // Explorer starts and announces itself: the icon is added then, and the
    // filter is not asked again.
    gArea.AreaThere = true;
    const std::size_t before = gArea.Notified.size();
    ::SendMessageW(mView->GetHWND(), taskbarCreated, 0, 0);
    ASSERT_EQ(gArea.Notified.size(), before + 1);
    EXPECT_EQ(gArea.Notified[before], static_cast<DWORD>(NIM_ADD));
    EXPECT_EQ(gArea.Filtered.size(), 1u);
}

} // namespace
} // namespace velkora
