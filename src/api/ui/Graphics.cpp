#include "api/ui/Graphics.h"

#include <algorithm>
#include <cmath>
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

// Scales a coordinate or an edge: nearest pixel, halves up (as everywhere
// else that lays pixels out), 64-bit on the way so a row
// scrolled far away cannot wrap.
std::int32_t scaleEdge(float scale, std::int64_t units) {
    const double pixels = std::floor(static_cast<double>(units) * scale + 0.5);
    return static_cast<std::int32_t>(std::clamp<double>(pixels, INT32_MIN, INT32_MAX));
}

RECT intersect(const RECT& a, const RECT& b) {
    RECT r{std::max(a.Left, b.Left), std::max(a.Top, b.Top), std::min(a.Right, b.Right),
           std::min(a.Bottom, b.Bottom)};
    if (r.Left >= r.Right || r.Top >= r.Bottom) {
        return {};
    }
    return r;
}

bool isEmpty(const RECT& r) {
    return r.Left >= r.Right || r.Top >= r.Bottom;
}

RECT unite(const RECT& a, const RECT& b) {
    if (isEmpty(a)) {
        return b;
    }
    if (isEmpty(b)) {
        return a;
    }
    return {std::min(a.Left, b.Left), std::min(a.Top, b.Top), std::max(a.Right, b.Right),
            std::max(a.Bottom, b.Bottom)};
}

bool sameRect(const RECT& a, const RECT& b) {
    return a.Left == b.Left && a.Top == b.Top && a.Right == b.Right && a.Bottom == b.Bottom;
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
    mTextCache.clear();
    mTextCacheBytes = 0;
    mDrawnCalls.clear();
    mFlushNeeded = true;
    if (mTextFont != nullptr) {
        if (mTextDC != nullptr) {
            SelectObject(mTextDC, GetStockObject(kDefaultGuiFont));
        }
        DeleteObject(mTextFont);
        mTextFont = nullptr;
    }
    if (mTextDC != nullptr) {
        mTextFont =
            CreateFontLike(GetStockObject(kDefaultGuiFont), ScaleLength(mScale, TextPixelHeight));
        if (mTextFont != nullptr) {
            SelectObject(mTextDC, mTextFont);
        }
    }
}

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
    // The scratch bitmap cannot be taken out of its context: both go, and
    // the font with them; the first text makes them again.
    if (mTextDC != nullptr) {
        DeleteDC(mTextDC);
        mTextDC = nullptr;
    }
    if (mTextBitmap != nullptr) {
        DeleteObject(mTextBitmap);
        mTextBitmap = nullptr;
    }
    if (mTextFont != nullptr) {
        DeleteObject(mTextFont);
        mTextFont = nullptr;
    }
    mTextPixels = nullptr;
    mTextSize = {};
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
        mCanvasBitmap = createPixelBitmap(mHDC, width, height, &mCanvasPixels);
        SelectObject(mCanvasDC, mCanvasBitmap);
    }
}

void Graphics::record(DrawCall call) {
    if (mCalls.empty()) {
        mFrameClipRect = mClipRect;
    }
    mCalls.push_back(std::move(call));
}

bool Graphics::damagedRect(RECT* damage) const {
    if (mCalls.size() != mDrawnCalls.size() || mDrawnCalls.empty() ||
        !sameRect(mFrameClipRect, mDrawnFrameClipRect)) {
        return false;
    }
    const RECT whole{0, 0, mCanvasSize.CX, mCanvasSize.CY};
    RECT clip = mFrameClipRect;
    RECT damaged{};
    for (std::size_t i = 0; i < mCalls.size(); ++i) {
        const DrawCall& now = mCalls[i];
        const DrawCall& was = mDrawnCalls[i];
        if (now.What != was.What) {
            return false;
        }
        const auto area = [&clip](const DrawCall& c) {
            const std::int64_t right = std::int64_t{c.X} + c.Width;
            const std::int64_t bottom = std::int64_t{c.Y} + c.Height;
            return intersect(
                clip,
                {c.X, c.Y, static_cast<std::int32_t>(std::min<std::int64_t>(right, INT32_MAX)),
                 static_cast<std::int32_t>(std::min<std::int64_t>(bottom, INT32_MAX))});
        };
        switch (now.What) {
        case DrawCall::Kind::Begin:
        case DrawCall::Kind::Clip:
            // Another clip changes what everything after it covers.
            if (!(now == was)) {
                return false;
            }
            if (now.What == DrawCall::Kind::Clip) {
                clip = area(now);
            }
            break;
        case DrawCall::Kind::ClearClip:
            clip = whole;
            break;
        case DrawCall::Kind::Image:
        case DrawCall::Kind::Text:
            if (!(now == was)) {
                damaged = unite(damaged, unite(area(now), area(was)));
            }
            break;
        }
    }
    *damage = damaged;
    return true;
}

bool Graphics::drawRecorded() {
    if (mCalls == mDrawnCalls) {
        mCalls.clear();
        return false;
    }
    const RECT whole{0, 0, mCanvasSize.CX, mCanvasSize.CY};
    RECT damage = whole;
    if (!damagedRect(&damage)) {
        damage = whole;
    } else if (isEmpty(damage)) {
        // Every difference is clipped away: the canvas shows this frame already.
        mDrawnCalls.swap(mCalls);
        mCalls.clear();
        return false;
    }
    // The calls below narrow the clip again from where the frame began, all
    // within the damage; afterwards the context's clip is where the frame
    // left it, as the next frame's calls expect.
    const RECT endClip = mClipRect;
    const RECT start = intersect(mFrameClipRect, damage);
    SelectObject(mCanvasDC, mCanvasRgn);
    IntersectClipRect(mCanvasDC, start.Left, start.Top, start.Right, start.Bottom);
    mClipRect = start;
    mReplaying = true;
    mReplayRect = damage;
    mRecordFrames = false;
    for (const DrawCall& c : mCalls) {
        switch (c.What) {
        case DrawCall::Kind::Begin:
            Begin();
            break;
        case DrawCall::Kind::Clip:
            clipPixels(c.X, c.Y, c.Width, c.Height);
            break;
        case DrawCall::Kind::ClearClip:
            ClearClipRect();
            break;
        case DrawCall::Kind::Image:
            imagePixels(c.Picture, c.X, c.Y, c.Width, c.Height, c.SrcX, c.SrcY, c.SrcWidth,
                        c.SrcHeight);
            break;
        case DrawCall::Kind::Text:
            textPixels(c.Text, c.X, c.Y, c.Width, c.Height, c.Format);
            break;
        }
    }
    mRecordFrames = true;
    mReplaying = false;
    SelectObject(mCanvasDC, mCanvasRgn);
    if (!sameRect(endClip, whole)) {
        IntersectClipRect(mCanvasDC, endClip.Left, endClip.Top, endClip.Right, endClip.Bottom);
    }
    mClipRect = endClip;
    mDamage = unite(mDamage, damage);
    mDrawnFrameClipRect = mFrameClipRect;
    mDrawnCalls.swap(mCalls);
    mCalls.clear();
    return true;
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

void Graphics::Flush() {
    if (mUIView == nullptr) {
        return;
    }
    POINT position{mUIView->mWndRect.Left, mUIView->mWndRect.Top};
    SIZE size = mUIView->mWndSize;
    const bool placed = !mFlushNeeded && mFlushedWnd == mUIView->mWnd &&
                        mFlushedPosition.X == position.X && mFlushedPosition.Y == position.Y &&
                        mFlushedSize.CX == size.CX && mFlushedSize.CY == size.CY;
    if (mCanvasReleased) {
        if (!mRecordFrames || mCalls.empty() || (placed && mCalls == mDrawnCalls)) {
            mCalls.clear();
            return; // nothing new to hand over: no canvas is needed
        }
        // A new canvas holds nothing: the frame is drawn and handed over
        // whole. The clip where the frame left it stays.
        const RECT endClip = mClipRect;
        ResetSize(mCanvasSize.CX, mCanvasSize.CY);
        mClipRect = endClip;
    }
    if (mRecordFrames && !drawRecorded() && placed) {
        // The window shows these very calls already. Shown long enough
        // unchanged, it needs no canvas until something changes.
        // Only a canvas the next frame clears whole: one that starts
        // clipped keeps what earlier frames left outside its clip.
        const bool unclipped = sameRect(mClipRect, {0, 0, mCanvasSize.CX, mCanvasSize.CY});
        if (++mIdleFrames >= mReleaseAfterIdleFrames && unclipped) {
            releaseCanvas();
        }
        return;
    }
    mIdleFrames = 0;
    if (mRecordFrames) {
        // Recorded frames know where they differ from what the window was
        // handed: the damage. No copy of the window's pixels is kept.
        const RECT whole{0, 0, mCanvasSize.CX, mCanvasSize.CY};
        const bool shown = !mFlushNeeded && mFlushedWnd == mUIView->mWnd &&
                           mFlushedPosition.X == position.X && mFlushedPosition.Y == position.Y &&
                           mFlushedSize.CX == size.CX && mFlushedSize.CY == size.CY;
        const RECT dirty = shown ? intersect(mDamage, whole) : whole;
        if (shown && isEmpty(dirty)) {
            return;
        }
        GdiFlush();
        POINT source{0, 0};
        const bool handed = (shown && UpdateLayeredWindowIndirect(
                                          mUIView->mWnd, mHDC, &position, &size, mCanvasDC, &source,
                                          0, &mDefaultBlend, kUpdateAlpha, &dirty)) ||
                            UpdateLayeredWindow(mUIView->mWnd, mHDC, &position, &size, mCanvasDC,
                                                &source, 0, &mDefaultBlend, kUpdateAlpha);
        mFlushedPixels = {}; // stale for drawing at once
        if (!handed) {
            mFlushNeeded = true;
            return;
        }
        mFlushNeeded = false;
        mDamage = {};
        mFlushedWnd = mUIView->mWnd;
        mFlushedPosition = position;
        mFlushedSize = size;
        return;
    }
    const std::size_t bytes = mCanvasPixels == nullptr
                                  ? 0
                                  : static_cast<std::size_t>(mCanvasSize.CX) *
                                        static_cast<std::size_t>(mCanvasSize.CY) * 4;
    // Drawing may still be queued; the comparison must see its result.
    GdiFlush();
    const bool sameWindow = !mFlushNeeded && bytes != 0 && mFlushedWnd == mUIView->mWnd &&
                            mFlushedPosition.X == position.X && mFlushedPosition.Y == position.Y &&
                            mFlushedSize.CX == size.CX && mFlushedSize.CY == size.CY &&
                            mFlushedPixels.size() == bytes;
    RECT dirty{0, 0, mCanvasSize.CX, mCanvasSize.CY};
    if (sameWindow) {
        if (!changedRect(dirty, &dirty)) {
            return; // the window shows exactly this
        }
    }
    POINT source{0, 0};
    // Only the changed part goes to the window when it shows the rest
    // already: the hand-over of a whole frame is most of a frame's cost.
    const bool handed = (sameWindow && UpdateLayeredWindowIndirect(
                                           mUIView->mWnd, mHDC, &position, &size, mCanvasDC,
                                           &source, 0, &mDefaultBlend, kUpdateAlpha, &dirty)) ||
                        UpdateLayeredWindow(mUIView->mWnd, mHDC, &position, &size, mCanvasDC,
                                            &source, 0, &mDefaultBlend, kUpdateAlpha);
    if (!handed) {
        mFlushNeeded = true;
        return;
    }
    mFlushNeeded = false;
    mFlushedWnd = mUIView->mWnd;
    mFlushedPosition = position;
    mFlushedSize = size;
    if (sameWindow) {
        const std::size_t stride = static_cast<std::size_t>(mCanvasSize.CX) * 4;
        const std::size_t from = stride * static_cast<std::size_t>(dirty.Top);
        const std::size_t to = stride * static_cast<std::size_t>(dirty.Bottom);
        std::memcpy(mFlushedPixels.data() + from, mCanvasPixels + from, to - from);
    } else {
        mFlushedPixels.assign(mCanvasPixels, mCanvasPixels + bytes);
    }
}

bool Graphics::changedRect(const RECT& within, RECT* changed) const {
    const RECT area = intersect(within, {0, 0, mCanvasSize.CX, mCanvasSize.CY});
    if (isEmpty(area)) {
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

void Graphics::DrawTextAlign(std::string_view text, std::int32_t x, std::int32_t y,
                             std::int32_t width, std::int32_t height, std::uint32_t format) {
    const RECT r = scaleRect(x, y, width, height);
    textPixels(text, r.Left, r.Top, r.Right - r.Left, r.Bottom - r.Top, format);
}

void Graphics::textPixels(std::string_view text, std::int32_t x, std::int32_t y, std::int32_t width,
                          std::int32_t height, std::uint32_t format) {
    if (isClippedAway(x, y, width, height)) {
        return;
    }
    if (mRecordFrames) {
        DrawCall c{};
        c.What = DrawCall::Kind::Text;
        c.X = x;
        c.Y = y;
        c.Width = width;
        c.Height = height;
        c.Format = format;
        c.Text = text;
        record(std::move(c));
        return;
    }
    UTF16Text wide = Text(text);
    if (!reserveTextBitmap(width, height)) {
        return;
    }
    const std::size_t stride = static_cast<std::size_t>(mTextSize.CX) * 4;
    const std::size_t rowBytes = static_cast<std::size_t>(width) * 4;
    const auto rowAt = [&](std::int32_t row) {
        return mTextPixels + stride * static_cast<std::size_t>(row);
    };
    TextKey key{std::move(wide), width, height, format};
    // Earlier drawing may still be queued on the scratch bitmap.
    GdiFlush();
    const auto cached = mTextCache.find(key);
    if (cached != mTextCache.end()) {
        const CachedText& kept = cached->second;
        const std::int32_t inkWidth = kept.Ink.Right - kept.Ink.Left;
        const std::size_t inkBytes = static_cast<std::size_t>(inkWidth) * 4;
        for (std::int32_t row = 0; row < kept.Ink.Bottom - kept.Ink.Top; ++row) {
            std::memcpy(rowAt(kept.Ink.Top + row) + static_cast<std::size_t>(kept.Ink.Left) * 4,
                        kept.Pixels.data() + inkBytes * static_cast<std::size_t>(row), inkBytes);
        }
    } else {
        // The OR below adds these colours to the canvas: what an earlier
        // text left in the scratch bitmap must go first.
        for (std::int32_t row = 0; row < height; ++row) {
            std::memset(rowAt(row), 0, rowBytes);
        }
        RECT rect{0, 0, width, height};
        DrawTextEx(mTextDC, key.Text.data(), -1, &rect, format, nullptr);
        // The OR must leave the canvas's alpha alone, so the text bitmap's
        // alpha bytes have to be 0 whatever the text output wrote into them.
        GdiFlush();
        CachedText kept;
        kept.Ink = {width, height, 0, 0};
        for (std::int32_t row = 0; row < height; ++row) {
            std::uint8_t* line = rowAt(row);
            for (std::int32_t column = 0; column < width; ++column) {
                std::uint8_t* pixel = line + static_cast<std::size_t>(column) * 4;
                pixel[3] = 0;
                if (pixel[0] != 0 || pixel[1] != 0 || pixel[2] != 0) {
                    kept.Ink = {std::min(kept.Ink.Left, column), std::min(kept.Ink.Top, row),
                                std::max(kept.Ink.Right, column + 1),
                                std::max(kept.Ink.Bottom, row + 1)};
                }
            }
        }
        if (isEmpty(kept.Ink)) {
            kept.Ink = {};
        }
        // Only the inked part is kept, and drawn: the rest of a label's box
        // is 0, which the OR leaves as it is. A list's text is a fraction of
        // its box, the more so at larger scales.
        const std::int32_t inkWidth = kept.Ink.Right - kept.Ink.Left;
        const std::size_t inkBytes = static_cast<std::size_t>(inkWidth) * 4;
        kept.Pixels.resize(inkBytes * static_cast<std::size_t>(kept.Ink.Bottom - kept.Ink.Top));
        for (std::int32_t row = 0; row < kept.Ink.Bottom - kept.Ink.Top; ++row) {
            std::memcpy(kept.Pixels.data() + inkBytes * static_cast<std::size_t>(row),
                        rowAt(kept.Ink.Top + row) + static_cast<std::size_t>(kept.Ink.Left) * 4,
                        inkBytes);
        }
        const std::size_t bytes = kept.Pixels.size() + sizeof(CachedText);
        if (mTextCacheBytes + bytes > mTextCacheLimit) {
            mTextCache.clear();
            mTextCacheBytes = 0;
        }
        if (bytes <= mTextCacheLimit) {
            mTextCacheBytes += bytes;
            const RECT ink = kept.Ink;
            mTextCache.emplace(std::move(key), std::move(kept));
            if (!isEmpty(ink)) {
                BitBlt(mCanvasDC, x + ink.Left, y + ink.Top, ink.Right - ink.Left,
                       ink.Bottom - ink.Top, mTextDC, ink.Left, ink.Top, kSrcPaint);
            }
            return;
        }
        if (!isEmpty(kept.Ink)) {
            BitBlt(mCanvasDC, x + kept.Ink.Left, y + kept.Ink.Top, inkWidth,
                   kept.Ink.Bottom - kept.Ink.Top, mTextDC, kept.Ink.Left, kept.Ink.Top, kSrcPaint);
        }
        return;
    }
    const RECT& ink = cached->second.Ink;
    if (!isEmpty(ink)) {
        BitBlt(mCanvasDC, x + ink.Left, y + ink.Top, ink.Right - ink.Left, ink.Bottom - ink.Top,
               mTextDC, ink.Left, ink.Top, kSrcPaint);
    }
}

std::size_t Graphics::TextKeyHash::operator()(const TextKey& key) const {
    std::size_t hash = std::hash<UTF16Text>{}(key.Text);
    for (const std::uint32_t part : {static_cast<std::uint32_t>(key.Width),
                                     static_cast<std::uint32_t>(key.Height), key.Format}) {
        hash ^= part + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2);
    }
    return hash;
}

bool Graphics::reserveTextBitmap(std::int32_t width, std::int32_t height) {
    if (mTextDC == nullptr) {
        mTextDC = CreateCompatibleDC(mHDC);
        if (mTextDC == nullptr) {
            return false;
        }
        mTextFont =
            CreateFontLike(GetStockObject(kDefaultGuiFont), ScaleLength(mScale, TextPixelHeight));
        SelectObject(mTextDC, mTextFont != nullptr ? mTextFont : GetStockObject(kDefaultGuiFont));
        SetBkMode(mTextDC, kTransparentBackground);
        SetTextColor(mTextDC, kWhite);
    }
    if (mTextBitmap != nullptr && width <= mTextSize.CX && height <= mTextSize.CY) {
        return true;
    }
    const SIZE size{std::max(width, mTextSize.CX), std::max(height, mTextSize.CY)};
    std::uint8_t* pixels = nullptr;
    HBITMAP bitmap = createPixelBitmap(mHDC, size.CX, size.CY, &pixels);
    if (bitmap == nullptr || pixels == nullptr) {
        if (bitmap != nullptr) {
            DeleteObject(bitmap);
        }
        return false;
    }
    SelectObject(mTextDC, bitmap);
    if (mTextBitmap != nullptr) {
        DeleteObject(mTextBitmap);
    }
    mTextBitmap = bitmap;
    mTextPixels = pixels;
    mTextSize = size;
    return true;
}

} // namespace tessel
