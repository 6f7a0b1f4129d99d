#include "api/ui/Graphics.h"

#include <cstring>

#include "api/win/gdi32.h"
#include "api/win/user32.h"

namespace tessel {

namespace {

constexpr std::uint32_t kSrcCopy = 0x00CC0020;
constexpr std::uint32_t kSrcPaint = 0x00EE0086;
constexpr std::int32_t kDefaultGuiFont = 17;
constexpr std::int32_t kTransparentBackground = 1;
constexpr std::uint32_t kWhite = 0x00FFFFFF;
constexpr std::uint32_t kUpdateAlpha = 2;
constexpr std::int32_t kClearSize = 16;
constexpr std::uint32_t kBiRGB = 0;
constexpr std::uint32_t kDibRGBColors = 0;

// A 32-bit top-down bitmap: it carries an alpha byte whatever the display's
// depth, and its pixels can be reached directly.
HBITMAP createPixelBitmap(HDC reference, std::int32_t width, std::int32_t height,
                          std::uint8_t** pixels) {
    BITMAPINFOHEADER header{};
    header.BiSize = sizeof header;
    header.BiWidth = width;
    header.BiHeight = -height;
    header.BiPlanes = 1;
    header.BiBitCount = 32;
    header.BiCompression = kBiRGB;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(reference, &header, kDibRGBColors, &bits, nullptr, 0);
    if (bitmap == nullptr || bits == nullptr) {
        *pixels = nullptr;
        return bitmap;
    }
    // New bitmaps must start transparent black; the platform does not promise it.
    std::memset(bits, 0, static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    *pixels = static_cast<std::uint8_t*>(bits);
    return bitmap;
}

} // namespace

std::shared_ptr<Graphics> CreateGraphics(CanvasHost& view) {
    auto g = std::make_shared<Graphics>();
    g->mUIView = &view;
    g->mHDCWnd = view.mWnd;
    g->mHDC = GetDC(view.mWnd);
    g->mDefaultBlend = {0, 0, 255, 1};
    g->mClearDC = CreateCompatibleDC(g->mHDC);
    std::uint8_t* clearPixels = nullptr;
    g->mClearBitmap = createPixelBitmap(g->mHDC, kClearSize, kClearSize, &clearPixels);
    SelectObject(g->mClearDC, g->mClearBitmap);
    g->ResetSize(view.mWndSize.CX, view.mWndSize.CY);
    return g;
}

Graphics::~Graphics() {
    // A context goes before the bitmap selected into it.
    if (mCanvasDC != nullptr) {
        DeleteDC(mCanvasDC);
    }
    if (mCanvasBitmap != nullptr) {
        DeleteObject(mCanvasBitmap);
    }
    if (mCanvasRgn != nullptr) {
        DeleteObject(mCanvasRgn);
    }
    if (mClearDC != nullptr) {
        DeleteDC(mClearDC);
    }
    if (mClearBitmap != nullptr) {
        DeleteObject(mClearBitmap);
    }
    if (mHDC != nullptr) {
        ReleaseDC(mHDCWnd, mHDC);
    }
}

void Graphics::ResetSize(std::int32_t width, std::int32_t height) {
    if (width == mCanvasSize.CX && height == mCanvasSize.CY) {
        return;
    }
    mCanvasSize = {width, height};
    if (mCanvasDC != nullptr) {
        DeleteDC(mCanvasDC);
    }
    if (mCanvasBitmap != nullptr) {
        DeleteObject(mCanvasBitmap);
    }
    if (mCanvasRgn != nullptr) {
        DeleteObject(mCanvasRgn);
    }
    mCanvasDC = CreateCompatibleDC(mHDC);
    mCanvasRgn = CreateRectRgn(0, 0, width, height);
    mCanvasBitmap = nullptr;
    if (width > 0 && height > 0) {
        std::uint8_t* pixels = nullptr;
        mCanvasBitmap = createPixelBitmap(mHDC, width, height, &pixels);
        SelectObject(mCanvasDC, mCanvasBitmap);
    }
}

void Graphics::Begin() {
    StretchBlt(mCanvasDC, 0, 0, mCanvasSize.CX, mCanvasSize.CY, mClearDC, 0, 0, kClearSize,
               kClearSize, kSrcCopy);
}

void Graphics::Flush() {
    if (mUIView == nullptr) {
        return;
    }
    POINT position{mUIView->mWndRect.Left, mUIView->mWndRect.Top};
    SIZE size = mUIView->mWndSize;
    POINT source{0, 0};
    UpdateLayeredWindow(mUIView->mWnd, mHDC, &position, &size, mCanvasDC, &source, 0,
                        &mDefaultBlend, kUpdateAlpha);
}

void Graphics::SetClipRect(std::int32_t x, std::int32_t y, std::int32_t width,
                           std::int32_t height) {
    IntersectClipRect(mCanvasDC, x, y, x + width, y + height);
}

void Graphics::ClearClipRect() {
    SelectObject(mCanvasDC, mCanvasRgn);
}

void Graphics::DrawImageEx(const std::shared_ptr<Image>& image, std::int32_t x, std::int32_t y,
                           std::int32_t width, std::int32_t height, std::int32_t srcX,
                           std::int32_t srcY, std::int32_t srcWidth, std::int32_t srcHeight) {
    if (image == nullptr) {
        return;
    }
    AlphaBlend(mCanvasDC, x, y, width, height, image->mHDC, srcX, srcY, srcWidth, srcHeight,
               mDefaultBlend);
}

void Graphics::DrawTextAlign(std::string_view text, std::int32_t x, std::int32_t y,
                             std::int32_t width, std::int32_t height, std::uint32_t format) {
    UTF16Text wide = Text(text);
    if (width <= 0 || height <= 0) {
        return;
    }
    HDC textDC = CreateCompatibleDC(mHDC);
    std::uint8_t* pixels = nullptr;
    HBITMAP textBitmap = createPixelBitmap(mHDC, width, height, &pixels);
    if (textDC == nullptr || textBitmap == nullptr || pixels == nullptr) {
        if (textDC != nullptr) {
            DeleteDC(textDC);
        }
        if (textBitmap != nullptr) {
            DeleteObject(textBitmap);
        }
        return;
    }
    SelectObject(textDC, textBitmap);
    SelectObject(textDC, GetStockObject(kDefaultGuiFont));
    SetBkMode(textDC, kTransparentBackground);
    SetTextColor(textDC, kWhite);
    RECT rect{0, 0, width, height};
    DrawTextEx(textDC, wide.data(), -1, &rect, format, nullptr);
    // The OR below must leave the canvas's alpha alone, so the text bitmap's
    // alpha bytes have to be 0 whatever the text output wrote into them.
    GdiFlush();
    const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    for (std::size_t i = 0; i < count; ++i) {
        pixels[i * 4 + 3] = 0;
    }
    BitBlt(mCanvasDC, x, y, width, height, textDC, 0, 0, kSrcPaint);
    DeleteDC(textDC);
    DeleteObject(textBitmap);
}

} // namespace tessel
