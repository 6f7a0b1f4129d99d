// Toolkit windows on a real X screen, run with DoModel and driven the way a
// player drives them: the pointer moved and pressed with xdotool, the result
// read from the screen with xwd. The window's loop runs on the test's main
// thread; a driver thread waits for frames, sends input and checks.

#include "api/ui/TesselView.h"

#include "api/ui/TesselButton.h"
#include "api/ui/TesselImage.h"
#include "api/ui/TesselLabel.h"
#include "api/ui/TesselListView.h"
#include "api/ui/TesselProgress.h"
#include "api/win/user32.h"

#include <gtest/gtest.h>

#include <array>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "ScreenCapture.h"
#include "UITestSupport.h"

namespace tessel {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// Counts the frames that were drawn; the driver thread waits on it.
class FrameSignal : public UIElement {
public:
    void Render(Graphics*) override {
        {
            std::lock_guard lock(mMutex);
            ++mFrames;
        }
        mChanged.notify_all();
    }
    int Frames() {
        std::lock_guard lock(mMutex);
        return mFrames;
    }
    // Waits until `count` frames have been drawn in all.
    bool WaitFrames(int count) {
        std::unique_lock lock(mMutex);
        return mChanged.wait_for(lock, 30s, [&] { return mFrames >= count; });
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    int mFrames = 0;
};

// Runs the view's loop here and `drive` on another thread, which returns a
// problem or an empty text; the window is closed when the driver is done.
class ScreenInputTest : public ::testing::Test {
protected:
    void SetUp() override {
        VELKORA_REQUIRE_DISPLAY();
        ASSERT_NE(::GetFileAttributesW(L"Z:\\usr\\bin\\xwd"), INVALID_FILE_ATTRIBUTES)
            << "/usr/bin/xwd is missing (Debian package x11-apps)";
        ASSERT_NE(::GetFileAttributesW(L"Z:\\usr\\bin\\xdotool"), INVALID_FILE_ATTRIBUTES)
            << "/usr/bin/xdotool is missing (Debian package xdotool)";
        InitTessel();
        mView = CreateUIView();
        mFrames = std::make_shared<FrameSignal>();
    }

    // `drive` runs after the first frame; it gets the window's screen rectangle.
    std::string Run(const std::function<std::string(const RECT&)>& drive) {
        // Added last: drawn after everything else in the frame.
        mView->AddUIElement(mFrames);
        std::string problem;
        std::thread driver([&] {
            if (!mFrames->WaitFrames(1)) {
                problem = "the window drew no frame";
            } else {
                RECT rect{};
                tessel::GetWindowRect(mView->GetHWND(), &rect);
                problem = drive(rect);
            }
            mView->Post([this] { tessel::PostMessage(mView->GetHWND(), WM_CLOSE, 0, 0); });
        });
        mView->DoModel();
        driver.join();
        return problem;
    }

    // Reads a value on the window's thread, between frames.
    template <class T> T OnWindowThread(std::function<T()> read) {
        std::promise<T> result;
        auto future = result.get_future();
        mView->Post([&] { result.set_value(read()); });
        if (future.wait_for(30s) != std::future_status::ready) {
            return T{};
        }
        return future.get();
    }

    std::string Xdotool(const std::string& args) {
        std::string problem;
        RunUnix("xdotool " + args, problem);
        return problem;
    }

    std::shared_ptr<UIView> mView;
    std::shared_ptr<FrameSignal> mFrames;
};

std::string hex(std::uint32_t v) {
    std::ostringstream s;
    s << std::hex << v;
    return s.str();
}

// X pointer events reach the button as window messages, the cursor position
// picks it and a press and release inside click it.
TEST_F(ScreenInputTest, PointerClickReachesTheButton) {
    PreloadBands("real-button", 40, 20,
                 {{200, 0, 0, 255}, {0, 200, 0, 255}, {0, 0, 200, 255}, {90, 90, 90, 255}});
    mView->SetSize(200, 120);
    auto button = CreateUIButton("real-button");
    button->SetPosition(50, 40);
    mView->AddUIElement(button);
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::int32_t> notifications;
    for (std::int32_t code : {EventHoverBegin, EventClick}) {
        button->AddUIEventListen(code, [&](UIEvent* ev) {
            EXPECT_EQ(ev->Source, button);
            std::lock_guard lock(mutex);
            notifications.push_back(ev->Event);
            changed.notify_all();
        });
    }
    const std::string problem = Run([&](const RECT& rect) -> std::string {
        const int x = rect.Left + 50 + 20;
        const int y = rect.Top + 40 + 10;
        if (auto p =
                Xdotool("mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 1");
            !p.empty()) {
            return p;
        }
        std::unique_lock lock(mutex);
        if (!changed.wait_for(lock, 30s, [&] {
                return std::find(notifications.begin(), notifications.end(), EventClick) !=
                       notifications.end();
            })) {
            return "no click arrived";
        }
        return "";
    });
    ASSERT_EQ(problem, "");
    EXPECT_EQ(notifications, (std::vector<std::int32_t>{EventHoverBegin, EventClick}));
    EXPECT_EQ(button->mButtonState, ButtonStateHover);
}

// A press on empty area moves the window with the pointer; afterwards the
// frames keep drawing it at its new place instead of putting it back.
TEST_F(ScreenInputTest, DragOnEmptyAreaMovesTheWindow) {
    PreloadBands("drag-background", 160, 100, {{0, 160, 160, 255}});
    mView->SetSize(160, 100);
    mView->AddUIElement(CreateUIImage("drag-background"));
    RECT moved{};
    RECT recorded{};
    const std::string problem = Run([&](const RECT& start) -> std::string {
        const int x = start.Left + 30;
        const int y = start.Top + 30;
        if (auto p =
                Xdotool("mousemove " + std::to_string(x) + " " + std::to_string(y) +
                        " mousedown 1 sleep 0.2 mousemove " + std::to_string(x + 20) + " " +
                        std::to_string(y + 10) + " sleep 0.2 mousemove " + std::to_string(x + 70) +
                        " " + std::to_string(y + 40) + " sleep 0.2 mouseup 1");
            !p.empty()) {
            return p;
        }
        // No event tells when the platform's move has ended: look until the
        // window has arrived, then let a few frames pass.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        do {
            tessel::GetWindowRect(mView->GetHWND(), &moved);
            if (moved.Left == start.Left + 70 && moved.Top == start.Top + 40) {
                break;
            }
            ::Sleep(10);
        } while (std::chrono::steady_clock::now() < deadline);
        if (!mFrames->WaitFrames(mFrames->Frames() + 3)) {
            return "no frames after the move";
        }
        tessel::GetWindowRect(mView->GetHWND(), &moved);
        recorded = OnWindowThread<RECT>([&] { return mView->mWndRect; });
        if (moved.Left != start.Left + 70 || moved.Top != start.Top + 40) {
            return "the window is at " + std::to_string(moved.Left) + "," +
                   std::to_string(moved.Top) + ", expected " + std::to_string(start.Left + 70) +
                   "," + std::to_string(start.Top + 40);
        }
        std::string capture;
        for (int attempt = 0; attempt < 50; ++attempt) {
            auto screen = captureScreen(capture);
            if (!screen) {
                return capture;
            }
            if (screen->At(moved.Left + 80, moved.Top + 50) == 0x00A0A0 &&
                screen->At(moved.Left + 155, moved.Top + 95) == 0x00A0A0) {
                return "";
            }
        }
        return "the screen does not show the window at its new place";
    });
    ASSERT_EQ(problem, "");
    EXPECT_EQ(recorded.Left, moved.Left);
    EXPECT_EQ(recorded.Top, moved.Top);
    EXPECT_EQ(recorded.Right, moved.Right);
}

// A small tree on the screen. Each checked pixel would be wrong if a skin's
// source rectangle, the list's clip or its row positions were wrong.
TEST_F(ScreenInputTest, TreePixelsOnTheScreen) {
    const testpng::Rgba navy{0, 0, 64, 255};
    PreloadBands("px-background", 240, 160, {navy});
    PreloadBands("px-button", 40, 20,
                 {{200, 0, 0, 255}, {0, 200, 0, 255}, {0, 0, 200, 255}, {90, 90, 90, 255}});
    PreloadBands("px-progress", 100, 10, {{80, 80, 80, 255}, {250, 250, 0, 255}});
    const std::uint32_t rowColours[10] = {0x100000, 0x200000, 0x300000, 0x400000, 0x500000,
                                          0x600000, 0x700000, 0xA00000, 0x00C000, 0xE0E000};
    for (int i = 0; i < 10; ++i) {
        const std::uint32_t c = rowColours[i];
        PreloadBands("px-row-" + std::to_string(i), 180, 23,
                     {{static_cast<std::uint8_t>(c >> 16), static_cast<std::uint8_t>(c >> 8),
                       static_cast<std::uint8_t>(c), 255}});
    }
    mView->SetSize(240, 160);
    mView->AddUIElement(CreateUIImage("px-background"));
    auto button = CreateUIButton("px-button");
    button->SetPosition(10, 10);
    mView->AddUIElement(button);
    auto label = CreateUILabel("WWWWWWWW");
    label->SetPosition(60, 8);
    mView->AddUIElement(label);
    auto progress = CreateUIProgress("px-progress");
    progress->SetPosition(10, 40);
    progress->SetProgress(0.5f);
    mView->AddUIElement(progress);

    // Rows are wider (180) than the list (150); 10 rows of 23 in 60 pixels
    // scroll at most 170.
    auto row = CreateUIElement();
    row->SetEnabled(true);
    auto picture = CreateUIImage("px-row-0");
    picture->SetUIElementID(1);
    row->AddUIElement(picture);
    auto list = CreateUIListView(row);
    list->SetPosition(10, 80);
    list->SetSize(150, 60);
    for (int i = 0; i < 10; ++i) {
        list->AddItem(i);
    }
    list->OnUpdateRenderItem([](const std::shared_ptr<IUIElement>& r, const std::any& item) {
        auto image = std::dynamic_pointer_cast<UIImage>(r->FindUIElementByID(1));
        image->SetImage("px-row-" + std::to_string(std::any_cast<int>(item)));
    });
    mView->AddUIElement(list);

    std::optional<Screen> screen;
    RECT at{};
    const std::string problem = Run([&](const RECT& rect) -> std::string {
        at = rect;
        // The pointer over the button gives it its hover look.
        if (auto p = Xdotool("mousemove " + std::to_string(rect.Left + 30) + " " +
                             std::to_string(rect.Top + 20));
            !p.empty()) {
            return p;
        }
        mView->Post([&] { list->Scroll(1000); });
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            const bool ready = OnWindowThread<bool>(
                [&] { return list->mScroll == 170 && button->mButtonState == ButtonStateHover; });
            if (ready) {
                break;
            }
            mFrames->WaitFrames(mFrames->Frames() + 1);
        }
        mFrames->WaitFrames(mFrames->Frames() + 2);
        std::string capture;
        for (int attempt = 0; attempt < 50; ++attempt) {
            screen = captureScreen(capture);
            if (!screen) {
                return capture;
            }
            if (screen->At(rect.Left + 30, rect.Top + 20) == 0x00C800 &&
                screen->At(rect.Left + 20, rect.Top + 130) == 0xE0E000) {
                return "";
            }
        }
        return "the window never showed the hovered button and the last row: " +
               hex(screen->At(rect.Left + 30, rect.Top + 20)) + " " +
               hex(screen->At(rect.Left + 20, rect.Top + 130));
    });
    ASSERT_EQ(problem, "");
    ASSERT_TRUE(screen);
    const auto px = [&](int x, int y) {
        return screen->At(at.Left + x, at.Top + y);
    };
    // Button: the hover frame (second band), over its whole 40 x 20.
    EXPECT_EQ(px(10, 10), 0x00C800u);
    EXPECT_EQ(px(49, 29), 0x00C800u);
    EXPECT_EQ(px(50, 30), 0x000040u) << "the button is 40 x 20";
    // Progress: upper half only, left half filled.
    EXPECT_EQ(px(35, 42), 0xFAFA00u) << "fill from the left, from the skin's lower row";
    EXPECT_EQ(px(85, 42), 0x505050u) << "track from the skin's upper row";
    EXPECT_EQ(px(35, 49), 0xFAFA00u);
    EXPECT_EQ(px(35, 52), 0x000040u) << "the lower half stays unpainted";
    // List scrolled to its end (170): row i's top is at 80 + 23 i - 170.
    EXPECT_EQ(px(20, 85), 0xA00000u) << "row 7, cut at the list's top";
    EXPECT_EQ(px(20, 100), 0x00C000u) << "row 8";
    EXPECT_EQ(px(20, 139), 0xE0E000u) << "row 9";
    EXPECT_EQ(px(20, 75), 0x000040u) << "row 7 above the list is clipped";
    EXPECT_EQ(px(165, 100), 0x000040u) << "rows are clipped at the list's right edge";
    EXPECT_EQ(px(20, 145), 0x000040u) << "nothing below the last row";
    // The label's text: light pixels inside its rectangle, none outside.
    int light = 0;
    for (int y = 8; y < 33; ++y) {
        for (int x = 60; x < 160; ++x) {
            const std::uint32_t p = px(x, y);
            light += ((p >> 16) & 0xFF) > 160 && ((p >> 8) & 0xFF) > 160 && (p & 0xFF) > 160;
        }
    }
    EXPECT_GT(light, 20) << "the label's text is not on the screen";
}

// A list on a real screen, as a player uses it: a right click on a row
// selects it and asks for its menu; the keys (from the X keyboard, through
// the window's key messages) move the selection, ask for the menu with the
// menu key and Shift+F10, and activate with Enter; the selected row shows
// its picture on the screen.
TEST_F(ScreenInputTest, RightClickAndKeysOnAList) {
    PreloadBands("keys-background", 200, 160, {{0, 0, 64, 255}});
    PreloadBands("keys-selected", 180, 23, {{0, 200, 120, 255}});
    mView->SetSize(200, 160);
    mView->AddUIElement(CreateUIImage("keys-background"));
    auto row = CreateUIElement();
    row->SetEnabled(true);
    auto list = CreateUIListView(row);
    list->SetPosition(10, 10);
    list->SetSize(180, 140);
    for (int i = 0; i < 5; ++i) {
        list->AddItem(i);
    }
    list->SetSelectImage("keys-selected");
    list->OnUpdateRenderItem([](const std::shared_ptr<IUIElement>&, const std::any&) {});
    mView->AddUIElement(list);
    std::mutex mutex;
    std::condition_variable changed;
    // (event, selection, mouse type)
    std::vector<std::array<std::int32_t, 3>> raised;
    for (std::int32_t code : {EventContextMenu, EventItemActivate}) {
        list->AddUIEventListen(code, [&](UIEvent* ev) {
            std::lock_guard lock(mutex);
            raised.push_back({ev->Event, list->GetSelectIndex(), ev->Mouse.Type});
            changed.notify_all();
        });
    }
    const auto waitRaised = [&](std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 30s, [&] { return raised.size() >= count; });
    };
    std::int32_t selectedAfterDown = -1;
    std::uint32_t selectedPixel = 0;
    const std::string problem = Run([&](const RECT& rect) -> std::string {
        const auto at = [&](int x, int y) {
            return std::to_string(rect.Left + x) + " " + std::to_string(rect.Top + y);
        };
        if (auto p = Xdotool("mousemove " + at(50, 10 + 2 * 23 + 11) + " click 3"); !p.empty()) {
            return p;
        }
        if (!waitRaised(1)) {
            return "no menu after the right click";
        }
        // The click gave the window the keyboard.
        if (auto p = Xdotool("key Down"); !p.empty()) {
            return p;
        }
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline &&
               OnWindowThread<std::int32_t>([&] { return list->GetSelectIndex(); }) != 3) {
            mFrames->WaitFrames(mFrames->Frames() + 1);
        }
        selectedAfterDown = OnWindowThread<std::int32_t>([&] { return list->GetSelectIndex(); });
        mFrames->WaitFrames(mFrames->Frames() + 2);
        std::string capture;
        for (int attempt = 0; attempt < 50; ++attempt) {
            auto screen = captureScreen(capture);
            if (!screen) {
                return capture;
            }
            selectedPixel = screen->At(rect.Left + 100, rect.Top + 10 + 3 * 23 + 11);
            if (selectedPixel == 0x00C878) {
                break;
            }
        }
        if (auto p = Xdotool("key Menu"); !p.empty()) {
            return p;
        }
        if (!waitRaised(2)) {
            return "no menu after the menu key";
        }
        if (auto p = Xdotool("key shift+F10"); !p.empty()) {
            return p;
        }
        if (!waitRaised(3)) {
            return "no menu after Shift+F10";
        }
        if (auto p = Xdotool("key Return"); !p.empty()) {
            return p;
        }
        if (!waitRaised(4)) {
            return "no activation after Enter";
        }
        return "";
    });
    ASSERT_EQ(problem, "");
    EXPECT_EQ(selectedAfterDown, 3);
    EXPECT_EQ(selectedPixel, 0x00C878u) << "the selected row shows its picture";
    std::lock_guard lock(mutex);
    EXPECT_EQ(raised,
              (std::vector<std::array<std::int32_t, 3>>{{EventContextMenu, 2, MouseTypeRight},
                                                        {EventContextMenu, 3, 0},
                                                        {EventContextMenu, 3, 0},
                                                        {EventItemActivate, 3, 0}}));
}

} // namespace
} // namespace tessel
