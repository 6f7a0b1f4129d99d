#pragma once
// Screen tests: the X screen captured with xwd (x11-apps) and Unix commands
// such as xdotool run from inside Wine, which starts Unix programs as they are.

#include "api/win/WindowsSdk.h"

#include "api/win/win.h"

#include <gtest/gtest.h>

#include "support/ScratchFolder.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

// Screen tests need an X display. Without one they are skipped on a
// developer's machine, but fail under CI (CI set): there a missing or broken
// Xvfb must show as red, not as a quiet skip.
#define VELKORA_REQUIRE_DISPLAY()                                                                  \
    do {                                                                                           \
        wchar_t display_[256] = {};                                                                \
        if (::GetEnvironmentVariableW(L"DISPLAY", display_, 256) == 0) {                           \
            if (::GetEnvironmentVariableW(L"CI", display_, 256) != 0) {                            \
                FAIL() << "no X display (DISPLAY is not set), and CI is set";                      \
            }                                                                                      \
            GTEST_SKIP() << "no X display (DISPLAY is not set): the screen cannot be used";        \
        }                                                                                          \
    } while (false)

namespace tessel::testing_support {

// A scratch folder that Unix programs started through Wine can name too: made
// under /tmp (drive Z: in Wine), one per test process.
struct UnixScratch {
    testsupport::ScratchFolder Folder{std::filesystem::path(L"Z:\\tmp")};
    std::string UnixPath = "/tmp/" + Folder.Path().filename().string();
};
inline const UnixScratch& unixScratch() {
    static const UnixScratch scratch;
    return scratch;
}

inline std::uint32_t bigEndian32(const std::vector<std::uint8_t>& d, std::size_t at) {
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

inline std::optional<Screen> parseXwd(const std::vector<std::uint8_t>& d) {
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
inline std::optional<Screen> captureScreen(std::string& problem) {
    static int serial = 0;
    const std::string unixFile =
        unixScratch().UnixPath + "/screen-" + std::to_string(++serial) + ".xwd";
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

inline void pumpMessages() {
    MSG msg{};
    while (tessel::PeekMessage(&msg, nullptr, 0, 0, 1)) {
        tessel::TranslateMessage(&msg);
        tessel::DispatchMessage(&msg);
    }
}

// Runs `command` under sh and waits until it has finished: Wine cannot wait
// for a Unix child, so the command touches a file at its end and the file's
// arrival is polled for. False (with `problem` set) on failure or time-out.
inline bool RunUnix(const std::string& command, std::string& problem) {
    static int serial = 0;
    const std::string done = unixScratch().UnixPath + "/unix-" + std::to_string(++serial) + ".done";
    const std::wstring windowsDone = L"Z:" + Text(done);
    std::filesystem::remove(std::filesystem::path(windowsDone));
    std::wstring line = Text("sh -c \"" + command + " ; touch " + done + "\"");
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(L"Z:\\bin\\sh", line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                          &startup, &process)) {
        problem = "sh could not be started: " + PlatformErrorText(::GetLastError());
        return false;
    }
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(std::filesystem::path(windowsDone))) {
        if (std::chrono::steady_clock::now() > deadline) {
            problem = "'" + command + "' did not finish within 30 s";
            return false;
        }
        ::Sleep(10);
    }
    std::filesystem::remove(std::filesystem::path(windowsDone));
    return true;
}

} // namespace tessel::testing_support
