// The notification-area icon's picture on Wine's own tray window ("Wine
// System Tray", which Wine draws when no desktop tray exists): it follows
// the servers' state, and Explorer's "TaskbarCreated" leaves it there once.
// The records are set here: the state comes from their round trip and
// silence. With VELKORA_TRAY_SHOTS set to a Unix folder, the tray is saved
// there in each state (tray-all-live.png, tray-some-silent.png,
// tray-none-answering.png).

#include "api/win/WindowsSdk.h"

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

} // namespace
} // namespace velkora
