#pragma once
// Shared by the canvas and image tests: a canvas without a window (its
// contexts are then compatible with the screen) and pixel read-back.

#include "api/win/WindowsSdk.h"

#include "api/ui/Tessel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "support/TestPng.h"

namespace tessel::testing_support {

// 0xAARRGGBB, as the 32-bit pixels sit in memory.
using Pixel = std::uint32_t;

constexpr Pixel Argb(std::uint32_t a, std::uint32_t r, std::uint32_t g, std::uint32_t b) {
    return (a << 24) | (r << 16) | (g << 8) | b;
}
constexpr std::uint32_t AlphaOf(Pixel p) {
    return p >> 24;
}

// Reads a bitmap back, top row first, through GetDIBits.
inline std::vector<Pixel> ReadPixels(HBITMAP bitmap, int width, int height) {
    std::vector<Pixel> pixels(static_cast<std::size_t>(width * height));
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    HDC screen = ::GetDC(nullptr);
    const int rows = ::GetDIBits(screen, bitmap, 0, static_cast<UINT>(height), pixels.data(), &info,
                                 DIB_RGB_COLORS);
    ::ReleaseDC(nullptr, screen);
    EXPECT_EQ(rows, height) << "GetDIBits failed";
    return pixels;
}

class CanvasTest : public ::testing::Test {
protected:
    static constexpr int W = 40;
    static constexpr int H = 30;

    void SetUp() override {
        InitTessel();
        mHost.mWndSize = {W, H};
        mGraphics = CreateGraphics(mHost);
    }

    std::vector<Pixel> Canvas() const {
        return ReadPixels(mGraphics->mCanvasBitmap, mGraphics->mCanvasSize.CX,
                          mGraphics->mCanvasSize.CY);
    }
    Pixel At(const std::vector<Pixel>& pixels, int x, int y) const {
        return pixels[static_cast<std::size_t>(y * mGraphics->mCanvasSize.CX + x)];
    }

    static std::shared_ptr<Image> SolidImage(int w, int h, testpng::Rgba colour) {
        const auto png = testpng::Solid(w, h, colour);
        return CreateImageFromMemory(png);
    }

    // Covers the whole canvas with one colour through the image path.
    void Fill(testpng::Rgba colour) {
        auto image = SolidImage(1, 1, colour);
        mGraphics->DrawImageEx(image, 0, 0, mGraphics->mCanvasSize.CX, mGraphics->mCanvasSize.CY, 0,
                               0, 1, 1);
    }

    CanvasHost mHost;
    std::shared_ptr<Graphics> mGraphics;
};

// The smallest rectangle holding every pixel drawn (not zero) on a canvas
// `width` pixels wide; Found is false when nothing was drawn.
struct InkBox {
    bool Found = false;
    int Left = 0, Top = 0, Right = -1, Bottom = -1;
};
inline InkBox InkOf(const std::vector<Pixel>& pixels, int width) {
    InkBox box;
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        if (pixels[i] == 0) {
            continue;
        }
        const int x = static_cast<int>(i % static_cast<std::size_t>(width));
        const int y = static_cast<int>(i / static_cast<std::size_t>(width));
        if (!box.Found) {
            box = {true, x, y, x, y};
        }
        box.Left = std::min(box.Left, x);
        box.Right = std::max(box.Right, x);
        box.Top = std::min(box.Top, y);
        box.Bottom = std::max(box.Bottom, y);
    }
    return box;
}

} // namespace tessel::testing_support
