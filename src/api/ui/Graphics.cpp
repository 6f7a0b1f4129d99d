#include "api/ui/Graphics.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "api/ui/PixelBitmap.h"
#include "api/ui/PixelRect.h"
#include "api/win/gdi32.h"
#include "api/win/user32.h"

namespace tessel {

namespace {

constexpr std::uint32_t kSrcCopy = 0x00CC0020;
constexpr std::uint32_t kUpdateAlpha = 2;
constexpr std::int32_t kClearSize = 16;

// Scales a coordinate or an edge: nearest pixel, halves up (as everywhere
// else that lays pixels out), 64-bit on the way so a row
// scrolled far away cannot wrap.
std::int32_t scaleEdge(float scale, std::int64_t units) {
    const double pixels = std::floor(static_cast<double>(units) * scale + 0.5);
    return static_cast<std::int32_t>(std::clamp<double>(pixels, INT32_MIN, INT32_MAX));
}

// Scales differing by less than this are the same: 1.25 from 120 / 96 must
// pick the 1.25 variant and draw it unstretched.
constexpr float kSameScale = 1.0f / 512.0f;

} // namespace

std::int32_t ScaleLength(float scale, std::int32_t units) {
    return scaleEdge(scale, units);
}

RECT Graphics::scaleRect(std::int32_t x, std::int32_t y, std::int32_t width,
                         std::int32_t height) const {
    return {scaleEdge(mScale, x), scaleEdge(mScale, y), scaleEdge(mScale, std::int64_t{x} + width),
            scaleEdge(mScale, std::int64_t{y} + height)};
}

void Graphics::SetScale(float scale) {
    if (!(scale > 0.0f) || scale == mScale) {
        return;
    }
    mScale = scale;
    dropKeptTexts();
    mDrawnCalls.clear();
    mFlushNeeded = true;
    rescaleTextFont();
}

std::shared_ptr<Graphics> CreateGraphics(CanvasHost& view) {
    auto g = std::make_shared<Graphics>();
    g->mUIView = &view;
    g->mHDCWnd = view.mWnd;
    g->mHDC = GetDC(view.mWnd);
    g->mDefaultBlend = {0, 0, 255, 1};
    g->mClearDC = CreateCompatibleDC(g->mHDC);
    std::uint8_t* clearPixels = nullptr;
    g->mClearBitmap = CreatePixelBitmap(g->mHDC, kClearSize, kClearSize, &clearPixels);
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
    if (mTextDC != nullptr) {
        DeleteDC(mTextDC);
    }
    if (mTextBitmap != nullptr) {
        DeleteObject(mTextBitmap);
    }
    if (mTextFont != nullptr) {
        DeleteObject(mTextFont);
    }
    if (mHDC != nullptr) {
        ReleaseDC(mHDCWnd, mHDC);
    }
}

void Graphics::ReleaseCanvas() {
    releaseCanvas();
    // What the window shows may be gone meanwhile; the pictures the calls
    // hold may be let go (see ReleaseUnusedImagePixels).
    mFlushNeeded = true;
    mCalls.clear();
    mDrawnCalls.clear();
    // The new canvas holds nothing outside any clip: the next frame begins
    // unclipped, as on any new canvas.
    mClipRect = {0, 0, mCanvasSize.CX, mCanvasSize.CY};
}

void Graphics::releaseCanvas() {
    if (mCanvasBitmap == nullptr) {
        return;
    }
    // mCanvasSize stays: it is what the canvas is made at again.
    mCanvasReleased = true;
    // A context goes before the bitmap selected into it.
    DeleteDC(mCanvasDC);
    mCanvasDC = nullptr;
    DeleteObject(mCanvasBitmap);
    mCanvasBitmap = nullptr;
    mCanvasPixels = nullptr;
    if (mCanvasRgn != nullptr) {
        DeleteObject(mCanvasRgn);
        mCanvasRgn = nullptr;
    }
    mIdleFrames = 0;
    mFlushedPixels = {};
    releaseTextBitmap();
}

void Graphics::ResetSize(std::int32_t width, std::int32_t height) {
    if (!mCanvasReleased && width == mCanvasSize.CX && height == mCanvasSize.CY) {
        return;
    }
    mCanvasReleased = false;
    mCanvasSize = {width, height};
    mClipRect = {0, 0, width, height};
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
    mCanvasPixels = nullptr;
    mFlushNeeded = true;
    mDrawnCalls.clear(); // the new canvas holds nothing
    mDamage = {0, 0, width, height};
    if (width > 0 && height > 0) {
        mCanvasBitmap = CreatePixelBitmap(mHDC, width, height, &mCanvasPixels);
        SelectObject(mCanvasDC, mCanvasBitmap);
    }
}

void Graphics::Begin() {
    // Recorded frames make the canvas again only if it must show something new.
    if (!mRecordFrames && mCanvasReleased) {
        ResetSize(mCanvasSize.CX, mCanvasSize.CY);
    }
    if (mRecordFrames) {
        mCalls.clear();
        DrawCall c{};
        c.What = DrawCall::Kind::Begin;
        record(std::move(c));
        return;
    }
    StretchBlt(mCanvasDC, 0, 0, mCanvasSize.CX, mCanvasSize.CY, mClearDC, 0, 0, kClearSize,
               kClearSize, kSrcCopy);
}

bool Graphics::showsLastHandOver() const {
    return !mFlushNeeded && mFlushedWnd == mUIView->mWnd &&
           mFlushedPosition.X == mUIView->mWndRect.Left &&
           mFlushedPosition.Y == mUIView->mWndRect.Top && mFlushedSize.CX == mUIView->mWndSize.CX &&
           mFlushedSize.CY == mUIView->mWndSize.CY;
}

void Graphics::Flush() {
    if (mUIView == nullptr) {
        return;
    }
    const bool shown = showsLastHandOver();
    if (mCanvasReleased && !remakeReleasedCanvas(shown)) {
        return;
    }
    if (mRecordFrames) {
        flushRecorded(shown);
    } else {
        flushDrawnAtOnce();
    }
}

bool Graphics::remakeReleasedCanvas(bool shown) {
    if (!mRecordFrames || mCalls.empty() || (shown && mCalls == mDrawnCalls)) {
        mCalls.clear();
        return false; // nothing new to hand over: no canvas is needed
    }
    // A new canvas holds nothing: the frame is drawn and handed over whole.
    // The clip where the frame left it stays.
    const RECT endClip = mClipRect;
    ResetSize(mCanvasSize.CX, mCanvasSize.CY);
    mClipRect = endClip;
    return true;
}

void Graphics::flushRecorded(bool shown) {
    if (!drawRecorded() && shown) {
        // The window shows these very calls already. Shown long enough
        // unchanged, it needs no canvas until something changes.
        // Only a canvas the next frame clears whole: one that starts
        // clipped keeps what earlier frames left outside its clip.
        const bool unclipped = SameRect(mClipRect, {0, 0, mCanvasSize.CX, mCanvasSize.CY});
        if (++mIdleFrames >= mReleaseAfterIdleFrames && unclipped) {
            releaseCanvas();
        }
        return;
    }
    mIdleFrames = 0;
    // Recorded frames know where they differ from what the window was
    // handed: the damage. No copy of the window's pixels is kept. (A canvas
    // made again above is handed over whole.)
    const bool handedBefore = showsLastHandOver();
    const RECT dirty = handedBefore ? IntersectRect(mDamage, {0, 0, mCanvasSize.CX, mCanvasSize.CY})
                                    : RECT{0, 0, mCanvasSize.CX, mCanvasSize.CY};
    if (handedBefore && IsEmptyRect(dirty)) {
        return;
    }
    GdiFlush();
    const bool handed = handOver(handedBefore ? &dirty : nullptr);
    mFlushedPixels = {}; // stale for drawing at once
    if (handed) {
        mDamage = {};
    }
}

void Graphics::flushDrawnAtOnce() {
    mIdleFrames = 0;
    const std::size_t bytes = mCanvasPixels == nullptr
                                  ? 0
                                  : static_cast<std::size_t>(mCanvasSize.CX) *
                                        static_cast<std::size_t>(mCanvasSize.CY) * 4;
    // Drawing may still be queued; the comparison must see its result.
    GdiFlush();
    const bool sameWindow = bytes != 0 && showsLastHandOver() && mFlushedPixels.size() == bytes;
    RECT dirty{0, 0, mCanvasSize.CX, mCanvasSize.CY};
    if (sameWindow && !changedRect(dirty, &dirty)) {
        return; // the window shows exactly this
    }
    // Only the changed part goes to the window when it shows the rest
    // already: the hand-over of a whole frame is most of a frame's cost.
    if (!handOver(sameWindow ? &dirty : nullptr)) {
        return;
    }
    if (sameWindow) {
        const std::size_t stride = static_cast<std::size_t>(mCanvasSize.CX) * 4;
        const std::size_t from = stride * static_cast<std::size_t>(dirty.Top);
        const std::size_t to = stride * static_cast<std::size_t>(dirty.Bottom);
        std::memcpy(mFlushedPixels.data() + from, mCanvasPixels + from, to - from);
    } else {
        mFlushedPixels.assign(mCanvasPixels, mCanvasPixels + bytes);
    }
}

bool Graphics::handOver(const RECT* dirty) {
    POINT position{mUIView->mWndRect.Left, mUIView->mWndRect.Top};
    SIZE size = mUIView->mWndSize;
    POINT source{0, 0};
    const bool handed =
        (dirty != nullptr &&
         UpdateLayeredWindowIndirect(mUIView->mWnd, mHDC, &position, &size, mCanvasDC, &source, 0,
                                     &mDefaultBlend, kUpdateAlpha, dirty)) ||
        UpdateLayeredWindow(mUIView->mWnd, mHDC, &position, &size, mCanvasDC, &source, 0,
                            &mDefaultBlend, kUpdateAlpha);
    if (!handed) {
        mFlushNeeded = true;
        return false;
    }
    mFlushNeeded = false;
    mFlushedWnd = mUIView->mWnd;
    mFlushedPosition = position;
    mFlushedSize = size;
    return true;
}

bool Graphics::changedRect(const RECT& within, RECT* changed) const {
    const RECT area = IntersectRect(within, {0, 0, mCanvasSize.CX, mCanvasSize.CY});
    if (IsEmptyRect(area)) {
        return false;
    }
    const std::size_t stride = static_cast<std::size_t>(mCanvasSize.CX) * 4;
    const std::size_t from = static_cast<std::size_t>(area.Left) * 4;
    const std::size_t span = static_cast<std::size_t>(area.Right - area.Left) * 4;
    const auto rowDiffers = [&](std::int32_t y) {
        const std::size_t at = stride * static_cast<std::size_t>(y) + from;
        return std::memcmp(mFlushedPixels.data() + at, mCanvasPixels + at, span) != 0;
    };
    std::int32_t top = area.Top;
    while (top < area.Bottom && !rowDiffers(top)) {
        ++top;
    }
    if (top == area.Bottom) {
        return false;
    }
    std::int32_t bottom = area.Bottom;
    while (!rowDiffers(bottom - 1)) {
        --bottom;
    }
    std::int32_t left = area.Right;
    std::int32_t right = area.Left;
    for (std::int32_t y = top; y < bottom; ++y) {
        const std::size_t at = stride * static_cast<std::size_t>(y);
        const auto* was = reinterpret_cast<const std::uint32_t*>(mFlushedPixels.data() + at);
        const auto* now = reinterpret_cast<const std::uint32_t*>(mCanvasPixels + at);
        for (std::int32_t x = area.Left; x < left; ++x) {
            if (was[x] != now[x]) {
                left = x;
                break;
            }
        }
        for (std::int32_t x = area.Right - 1; x >= right; --x) {
            if (was[x] != now[x]) {
                right = x + 1;
                break;
            }
        }
    }
    *changed = {left, top, right, bottom};
    return true;
}

void Graphics::SetClipRect(std::int32_t x, std::int32_t y, std::int32_t width,
                           std::int32_t height) {
    const RECT r = scaleRect(x, y, width, height);
    clipPixels(r.Left, r.Top, r.Right - r.Left, r.Bottom - r.Top);
}

void Graphics::clipPixels(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height) {
    if (mRecordFrames) {
        DrawCall c{};
        c.What = DrawCall::Kind::Clip;
        c.X = x;
        c.Y = y;
        c.Width = width;
        c.Height = height;
        record(std::move(c));
    } else {
        IntersectClipRect(mCanvasDC, x, y, x + width, y + height);
    }
    mClipRect.Left = std::max(mClipRect.Left, x);
    mClipRect.Top = std::max(mClipRect.Top, y);
    mClipRect.Right = std::min(mClipRect.Right, x + width);
    mClipRect.Bottom = std::min(mClipRect.Bottom, y + height);
}

void Graphics::ClearClipRect() {
    if (mRecordFrames) {
        DrawCall c{};
        c.What = DrawCall::Kind::ClearClip;
        record(std::move(c));
    } else {
        SelectObject(mCanvasDC, mCanvasRgn);
    }
    mClipRect = {0, 0, mCanvasSize.CX, mCanvasSize.CY};
    if (mReplaying) {
        IntersectClipRect(mCanvasDC, mReplayRect.Left, mReplayRect.Top, mReplayRect.Right,
                          mReplayRect.Bottom);
        mClipRect = mReplayRect;
    }
}

bool Graphics::isClippedAway(std::int32_t x, std::int32_t y, std::int32_t width,
                             std::int32_t height) const {
    if (width <= 0 || height <= 0) {
        return true;
    }
    // 64-bit: a row scrolled far away must not wrap into view.
    return std::int64_t{x} >= mClipRect.Right || std::int64_t{y} >= mClipRect.Bottom ||
           std::int64_t{x} + width <= mClipRect.Left || std::int64_t{y} + height <= mClipRect.Top;
}

void Graphics::DrawImageEx(const std::shared_ptr<Image>& image, std::int32_t x, std::int32_t y,
                           std::int32_t width, std::int32_t height, std::int32_t srcX,
                           std::int32_t srcY, std::int32_t srcWidth, std::int32_t srcHeight) {
    float pictureScale = 1.0f;
    const std::shared_ptr<Image> picture = ImageForScale(image, mScale, &pictureScale);
    if (mScale == 1.0f && pictureScale == 1.0f) {
        imagePixels(picture, x, y, width, height, srcX, srcY, srcWidth, srcHeight);
        return;
    }
    RECT dst = scaleRect(x, y, width, height);
    // The source in the picked picture's own pixels, by its edges like the
    // destination.
    const RECT src{scaleEdge(pictureScale, srcX), scaleEdge(pictureScale, srcY),
                   scaleEdge(pictureScale, std::int64_t{srcX} + srcWidth),
                   scaleEdge(pictureScale, std::int64_t{srcY} + srcHeight)};
    if (std::fabs(pictureScale - mScale) < kSameScale && width == srcWidth && height == srcHeight) {
        // Drawn for this very scale: copied pixel for pixel, never resampled
        // by a pixel of rounding.
        dst.Right = dst.Left + (src.Right - src.Left);
        dst.Bottom = dst.Top + (src.Bottom - src.Top);
    }
    imagePixels(picture, dst.Left, dst.Top, dst.Right - dst.Left, dst.Bottom - dst.Top, src.Left,
                src.Top, src.Right - src.Left, src.Bottom - src.Top);
}

void Graphics::imagePixels(const std::shared_ptr<Image>& image, std::int32_t x, std::int32_t y,
                           std::int32_t width, std::int32_t height, std::int32_t srcX,
                           std::int32_t srcY, std::int32_t srcWidth, std::int32_t srcHeight) {
    if (image == nullptr || isClippedAway(x, y, width, height)) {
        return;
    }
    if (mRecordFrames) {
        DrawCall c{};
        c.What = DrawCall::Kind::Image;
        c.X = x;
        c.Y = y;
        c.Width = width;
        c.Height = height;
        c.SrcX = srcX;
        c.SrcY = srcY;
        c.SrcWidth = srcWidth;
        c.SrcHeight = srcHeight;
        c.Picture = image;
        record(std::move(c));
        return;
    }
    AlphaBlend(mCanvasDC, x, y, width, height, image->mHDC, srcX, srcY, srcWidth, srcHeight,
               mDefaultBlend);
}

} // namespace tessel
