#pragma once
// Graphics: the canvas of one layered window. Every frame the host clears it
// (Begin), the element tree draws into it, and Flush hands it to the platform,
// which composes it onto the desktop with its per-pixel alpha. UI thread only.
//
// Drawing calls take layout units, 96 to the inch; the canvas itself is in
// the display's pixels, mScale of them to a unit. Rectangles are scaled by
// their edges, so that neighbours stay neighbours; images are drawn from the
// variant made for the nearest scale, texts in a font sized for the scale.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "api/ui/GraphicsFrame.h"
#include "api/ui/GraphicsText.h"
#include "api/ui/Image.h"
#include "api/win/win.h"

namespace tessel {

// What a canvas needs of the window it feeds, in the display's pixels. The
// window host keeps these fields current; Flush places the window at
// mWndRect's top-left corner every frame, so a moved window must have its
// rectangle refreshed.
struct CanvasHost {
    HWND mWnd = nullptr;
    SIZE mWndSize{};
    RECT mWndRect{};
};

// DrawText format flags that the toolkit passes.
inline constexpr std::uint32_t TextAlignCenter = 0x1;
inline constexpr std::uint32_t TextAlignVCenter = 0x4;

// The text font's character height at scale 1, in pixels: the platform's
// default GUI font at 96 DPI. A font given in points would grow with the
// display's DPI on its own, out of the boxes the layout gives it.
inline constexpr std::int32_t TextPixelHeight = 11;

// A length of layout units in pixels at `scale`, rounded to nearest.
std::int32_t ScaleLength(float scale, std::int32_t units);

class Graphics {
public:
    // The window's device context, kept for the canvas's life; every context
    // and bitmap below is made compatible with it.
    HDC mHDC = nullptr;
    // The window mHDC belongs to: the host may have a new window by the time
    // this canvas is dropped.
    HWND mHDCWnd = nullptr;
    CanvasHost* mUIView = nullptr;
    HDC mCanvasDC = nullptr;
    // (0, 0)-(width, height): selecting it lifts every clip rectangle.
    HRGN mCanvasRgn = nullptr;
    SIZE mCanvasSize{};
    HBITMAP mCanvasBitmap = nullptr;
    HDC mClearDC = nullptr;
    // 16 x 16, all 0 (transparent black), never drawn on.
    HBITMAP mClearBitmap = nullptr;
    BLENDFUNCTION mDefaultBlend{0, 0, 255, 1};
    // Pixels per layout unit (the window's DPI / 96).
    float mScale = 1.0f;
    // The text font for mScale; made with the text context.
    HGDIOBJ mTextFont = nullptr;
    // The clip region, which is always one rectangle: drawing that falls
    // wholly outside it is skipped before any platform call (a list draws
    // every row each frame, most of them clipped away).
    RECT mClipRect{};
    // Text is drawn here first, at the top-left; kept and grown to the
    // largest text rectangle so far instead of made anew for every text.
    HDC mTextDC = nullptr;
    HBITMAP mTextBitmap = nullptr;
    std::uint8_t* mTextPixels = nullptr;
    SIZE mTextSize{};
    // The canvas's own pixels, and what the last Flush handed to the window:
    // a frame that shows the same at the same place is not handed over again
    // (that hand-over is most of a frame's cost, and an idle window draws the
    // same frame 30 times a second). Only drawing at once keeps the copy:
    // recorded frames know their damage.
    std::uint8_t* mCanvasPixels = nullptr;
    std::vector<std::uint8_t> mFlushedPixels;
    HWND mFlushedWnd = nullptr;
    POINT mFlushedPosition{};
    SIZE mFlushedSize{};
    bool mFlushNeeded = true;
    // The kept text renderings (see GraphicsText.h), emptied whole when they
    // would grow past mTextCacheLimit bytes.
    TextRenderings mTextCache;
    std::size_t mTextCacheBytes = 0;
    std::size_t mTextCacheLimit = 8 * 1024 * 1024;

    // With mRecordFrames on (the window host's loop sets it), Begin, the
    // clip calls and the drawing calls are only written down, and Flush
    // draws them: a frame whose calls equal the last one's is neither drawn
    // nor handed over, which is what an idle window shows 30 times a second.
    // Off, every call draws at once. (GraphicsFrame.cpp)
    bool mRecordFrames = false;
    std::vector<DrawCall> mCalls;
    std::vector<DrawCall> mDrawnCalls; // what the canvas holds now
    // The clip when the frame's first call was written down, and when the
    // frame the canvas holds was.
    RECT mFrameClipRect{};
    RECT mDrawnFrameClipRect{};
    // A frame whose calls differ from the ones the canvas holds only in
    // some pictures and texts is drawn again only where those were or are
    // now: a list whose one text changed redraws that row's strip, not the
    // whole window. While it is drawn the clip never leaves this rectangle.
    bool mReplaying = false;
    RECT mReplayRect{};
    // Where the canvas of recorded frames may differ from what the window
    // was last handed: what Flush hands over.
    RECT mDamage{};
    // Whether the canvas is let go; mCanvasSize keeps the size it is made at
    // again. Recorded frames let it go after mReleaseAfterIdleFrames frames
    // in a row that the window showed already (about 2 s at 30 frames a
    // second), keeping the calls: the window holds their pixels, and a frame
    // with the same calls needs no canvas. The first frame that differs is
    // drawn whole on a new one. A frame that leaves the clip narrowed keeps
    // its canvas: the next one clears only inside that clip.
    bool mCanvasReleased = false;
    std::int32_t mIdleFrames = 0;
    std::int32_t mReleaseAfterIdleFrames = 60;

    Graphics() = default;
    // Releases the contexts, bitmaps and region, and the window's context.
    ~Graphics();
    Graphics(const Graphics&) = delete;
    Graphics& operator=(const Graphics&) = delete;

    // Pixels per layout unit from now on. A new scale drops what was drawn
    // and the texts kept, so the next frame draws everything anew.
    void SetScale(float scale);
    float GetScale() const { return mScale; }

    // In pixels. A new size, or any size after ReleaseCanvas, gives a new
    // canvas, all 0 and unclipped; the current size keeps content and clip.
    void ResetSize(std::int32_t width, std::int32_t height);
    // Every pixel inside the clip region becomes 0; the clip stays.
    void Begin();
    // Shows the canvas in the host's window at the host's recorded position,
    // unless the window shows exactly that already.
    void Flush();
    // The next Flush hands the canvas over even if nothing changed: for a
    // window that was hidden or minimised meanwhile.
    void InvalidateFlush() { mFlushNeeded = true; }
    // Whether the last `frames` recorded frames in a row changed nothing on
    // screen (a canvas let go for that reason is such a run, unbroken).
    bool Unchanged(std::int32_t frames) const {
        return mRecordFrames && (mCanvasReleased || mIdleFrames >= frames);
    }
    // For a window that shows nothing (minimised or hidden): lets the canvas
    // and the text scratch bitmap go, which at 150 % is over 1.5 MiB the
    // player never sees, and forgets the calls drawn. The next frame makes
    // them anew at the same size, unclipped, and is drawn and handed over
    // whole.
    void ReleaseCanvas();
    // Narrows the clip region; successive calls intersect.
    void SetClipRect(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height);
    void ClearClipRect();
    // Blends the source rectangle of `image` into the destination rectangle
    // with its per-pixel alpha, stretching when the sizes differ.
    void DrawImageEx(const std::shared_ptr<Image>& image, std::int32_t x, std::int32_t y,
                     std::int32_t width, std::int32_t height, std::int32_t srcX, std::int32_t srcY,
                     std::int32_t srcWidth, std::int32_t srcHeight);
    // Draws UTF-8 text in white in the default GUI font, cut to the rectangle,
    // with DrawText `format` flags. It changes only the colour channels: the
    // canvas's alpha stays as it was.
    void DrawTextAlign(std::string_view text, std::int32_t x, std::int32_t y, std::int32_t width,
                       std::int32_t height, std::uint32_t format);

private:
    // The canvas and its hand-over (Graphics.cpp).
    // Lets the canvas, the text bitmap and its context go; keeps the calls.
    void releaseCanvas();
    // Whether the window shows the last hand-over at the host's window,
    // position and size.
    bool showsLastHandOver() const;
    // For a released canvas about to be flushed: makes it again when the
    // frame must be drawn; false when the window shows it already.
    bool remakeReleasedCanvas(bool shown);
    void flushRecorded(bool shown);
    void flushDrawnAtOnce();
    // Hands the canvas to the window, only `dirty` of it when given; false
    // when the platform refused it.
    bool handOver(const RECT* dirty);
    // The smallest rectangle holding every pixel inside `within` that
    // differs from what the window shows; false when none does.
    bool changedRect(const RECT& within, RECT* changed) const;
    bool isClippedAway(std::int32_t x, std::int32_t y, std::int32_t width,
                       std::int32_t height) const;
    // The drawing calls in pixels: what is recorded and drawn.
    void clipPixels(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height);
    void imagePixels(const std::shared_ptr<Image>& image, std::int32_t x, std::int32_t y,
                     std::int32_t width, std::int32_t height, std::int32_t srcX, std::int32_t srcY,
                     std::int32_t srcWidth, std::int32_t srcHeight);
    // The pixel rectangle of a layout rectangle.
    RECT scaleRect(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height) const;

    // The recorded frame and its damage (GraphicsFrame.cpp).
    void record(DrawCall call);
    // Draws the calls written down since Begin, unless the canvas holds them.
    // False when it holds them already.
    bool drawRecorded();
    // Draws the calls written down, clipped to `damage`.
    void replay(const RECT& damage);

    // The kept text renderings (GraphicsText.cpp).
    void textPixels(std::string_view text, std::int32_t x, std::int32_t y, std::int32_t width,
                    std::int32_t height, std::uint32_t format);
    // Lays `key` out in the scratch bitmap, keeps it, and returns its ink.
    RECT renderText(TextKey key);
    void keepText(TextKey key, KeptText kept);
    void dropKeptTexts();
    // Makes the scratch text bitmap at least width x height; false if it cannot.
    bool reserveTextBitmap(std::int32_t width, std::int32_t height);
    // The text context's font again, for mScale.
    void rescaleTextFont();
    void releaseTextBitmap();
};

// Made by the host once its window exists; sized to the host's mWndSize.
std::shared_ptr<Graphics> CreateGraphics(CanvasHost& view);

} // namespace tessel
