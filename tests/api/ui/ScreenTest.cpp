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

namespace tessel {
namespace {

using namespace testing_support;

std::uint32_t bigEndian32(const std::vector<std::uint8_t>& d, std::size_t at) {
    return (std::uint32_t{d[at]} << 24) | (std::uint32_t{d[at + 1]} << 16) |
           (std::uint32_t{d[at + 2]} << 8) | std::uint32_t{d[at + 3]};
}

// An xwd dump of the root window, as 0xRRGGBB per pixel.
struct Screen {
    int Width = 0;
    int Height = 0;
    std::vector<std::uint32_t> Rgb;
    std::uint32_t At(int x, int y) const { return Rgb[static_cast<std::size_t>(y * Width + x)]; }
};

std::optional<Screen> parseXwd(const std::vector<std::uint8_t>& d) {
    if (d.size() < 100 || bigEndian32(d, 4) != 7) {
        return std::nullopt;
    }
    const std::uint32_t headerSize = bigEndian32(d, 0);
    const std::uint32_t format = bigEndian32(d, 8);
    Screen s;
    s.Width = static_cast<int>(bigEndian32(d, 16));
    s.Height = static_cast<int>(bigEndian32(d, 20));
    const std::uint32_t byteOrder = bigEndian32(d, 28);
    const std::uint32_t bitsPerPixel = bigEndian32(d, 44);
    const std::uint32_t bytesPerLine = bigEndian32(d, 48);
    const std::uint32_t masks[3] = {bigEndian32(d, 56), bigEndian32(d, 60), bigEndian32(d, 64)};
    const std::uint32_t colours = bigEndian32(d, 76);
    const std::size_t pixelsAt = headerSize + std::size_t{colours} * 12;
    // With windows of several visuals on screen (a layered window is 32-bit
    // ARGB) xwd writes packed 24-bit pixels in rows as long as 32-bit ones.
    const std::uint32_t stride = bitsPerPixel / 8;
    if (format != 2 || (bitsPerPixel != 24 && bitsPerPixel != 32) ||
        std::size_t{bytesPerLine} < std::size_t{stride} * static_cast<std::size_t>(s.Width) ||
        d.size() < pixelsAt + std::size_t{bytesPerLine} * static_cast<std::size_t>(s.Height)) {
        return std::nullopt;
    }
    const auto channel = [](std::uint32_t value, std::uint32_t mask) {
        int shift = 0;
        while (mask != 0 && (mask & 1) == 0) {
            mask >>= 1;
            ++shift;
        }
        return (value >> shift) & 0xFF;
    };
    s.Rgb.resize(static_cast<std::size_t>(s.Width * s.Height));
    for (int y = 0; y < s.Height; ++y) {
        for (int x = 0; x < s.Width; ++x) {
            const std::size_t at = pixelsAt +
                                   std::size_t{bytesPerLine} * static_cast<std::size_t>(y) +
                                   std::size_t{stride} * static_cast<std::size_t>(x);
            std::uint32_t v = 0;
            for (std::uint32_t k = 0; k < stride; ++k) {
                const std::uint32_t byte = d[at + k];
                v |= byteOrder == 0 ? byte << (8 * k) : byte << (8 * (stride - 1 - k));
            }
            s.Rgb[static_cast<std::size_t>(y * s.Width + x)] =
                channel(v, masks[0]) << 16 | channel(v, masks[1]) << 8 | channel(v, masks[2]);
        }
    }
    return s;
}

// Runs the Linux xwd through Wine, which starts Unix programs as they are.
// Wine cannot wait for a Unix child, so the dump is written under a temporary
// name and renamed when complete; its arrival is polled for.
std::optional<Screen> captureScreen(std::string& problem) {
    const std::string unixFile =
        "/tmp/velkora-screen-" + std::to_string(::GetCurrentProcessId()) + ".xwd";
    const std::wstring windowsFile = L"Z:" + Text(unixFile);
    std::filesystem::remove(std::filesystem::path(windowsFile));
    std::wstring command = Text("sh -c \"xwd -root -silent -out " + unixFile + ".part && mv " +
                                unixFile + ".part " + unixFile + "\"");
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(L"Z:\\bin\\sh", command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                          nullptr, &startup, &process)) {
        problem = "sh could not be started: " + PlatformErrorText(::GetLastError());
        return std::nullopt;
    }
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(std::filesystem::path(windowsFile))) {
        if (std::chrono::steady_clock::now() > deadline) {
            problem = "xwd wrote no screen dump within 30 s";
            return std::nullopt;
        }
        ::Sleep(20);
    }
    std::ifstream in(std::filesystem::path(windowsFile), std::ios::binary);
    const std::vector<std::uint8_t> data{std::istreambuf_iterator<char>(in), {}};
    in.close();
    std::filesystem::remove(std::filesystem::path(windowsFile));
    auto screen = parseXwd(data);
    if (!screen) {
        problem = "unexpected xwd output (" + std::to_string(data.size()) + " bytes, header";
        for (std::size_t at = 0; at + 4 <= std::min<std::size_t>(data.size(), 100); at += 4) {
            problem += " " + std::to_string(bigEndian32(data, at));
        }
        problem += ")";
    }
    return screen;
}

void pumpMessages() {
    MSG msg{};
    while (tessel::PeekMessage(&msg, nullptr, 0, 0, 1)) {
        tessel::TranslateMessage(&msg);
        tessel::DispatchMessage(&msg);
    }
}

TEST(Screen, LayeredWindowShowsTheCanvasAfterFlush) {
    wchar_t display[256] = {};
    if (::GetEnvironmentVariableW(L"DISPLAY", display, 256) == 0) {
        GTEST_SKIP() << "no X display (DISPLAY is not set): the screen cannot be captured";
    }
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
