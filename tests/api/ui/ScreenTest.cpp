// The whole way to the screen: a layered window shows the canvas after Flush.
// The X screen is captured with xwd (x11-apps) and a few pixels are checked.

#include "api/ui/Graphics.h"
#include "api/win/kernel32.h"
#include "api/win/user32.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "CanvasTestSupport.h"
#include "ScreenCapture.h"

namespace tessel {
namespace {

using namespace testing_support;

TEST(Screen, LayeredWindowShowsTheCanvasAfterFlush) {
    VELKORA_REQUIRE_DISPLAY();
    ASSERT_NE(::GetFileAttributesW(L"Z:\\usr\\bin\\xwd"), INVALID_FILE_ATTRIBUTES)
        << "/usr/bin/xwd is missing (Debian package x11-apps, installed by scripts/setup)";

    InitTessel();
    WNDCLASSEX wndClass{};
    wndClass.CbSize = sizeof wndClass;
    wndClass.LpfnWndProc = [](HWND wnd, std::uint32_t message, WPARAM w, LPARAM l) -> LRESULT {
        return tessel::DefWindowProc(wnd, message, w, l);
    };
    wndClass.HInstance = tessel::GetModuleHandle(nullptr);
    wndClass.LpszClassName = L"VelkoraScreenTest";
    tessel::RegisterClassEx(&wndClass);

    // Top-left corner, above everything: other windows appear centred.
    CanvasHost host;
    host.mWndSize = {60, 40};
    host.mWndRect = {4, 4, 64, 44};
    host.mWnd = tessel::CreateWindowEx(WS_EX_LAYERED | WS_EX_TOPMOST | WS_EX_TOOLWINDOW,
                                       L"VelkoraScreenTest", L"Velkora", WS_POPUP, 4, 4, 60, 40,
                                       nullptr, nullptr, wndClass.HInstance, nullptr);
    ASSERT_NE(host.mWnd, nullptr);

    auto g = CreateGraphics(host);
    g->Begin();
    const auto red = CreateImageFromMemory(testpng::Solid(1, 1, {255, 0, 0, 255}));
    const auto green = CreateImageFromMemory(testpng::Solid(1, 1, {0, 255, 0, 255}));
    // The bottom rows stay transparent.
    g->DrawImageEx(red, 0, 0, 30, 32, 0, 0, 1, 1);
    g->DrawImageEx(green, 30, 0, 30, 32, 0, 0, 1, 1);
    g->Flush();
    tessel::ShowWindow(host.mWnd, SW_SHOWNOACTIVATE);
    g->Flush();

    // The X server draws in its own time; there is no event to wait for, so
    // the capture is repeated for a while until the window has arrived.
    std::string problem;
    std::optional<Screen> screen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool shown = false;
    while (!shown && std::chrono::steady_clock::now() < deadline) {
        pumpMessages();
        screen = captureScreen(problem);
        ASSERT_TRUE(screen) << problem;
        shown = screen->At(4 + 10, 4 + 20) == 0xFF0000 && screen->At(4 + 45, 4 + 20) == 0x00FF00;
    }
    ::DestroyWindow(host.mWnd);
    ASSERT_TRUE(shown) << "the window did not show the canvas: pixels " << std::hex
                       << screen->At(4 + 10, 4 + 20) << " and " << screen->At(4 + 45, 4 + 20);
    EXPECT_EQ(screen->At(4 + 29, 4 + 31), 0xFF0000u);
    EXPECT_EQ(screen->At(4 + 30, 4), 0x00FF00u);
    EXPECT_NE(screen->At(4 + 10, 4 + 36), 0xFF0000u) << "transparent canvas pixels show no colour";
    EXPECT_NE(screen->At(4 + 10, 4 + 45), 0xFF0000u) << "nothing is drawn below the window";
}

} // namespace
} // namespace tessel
