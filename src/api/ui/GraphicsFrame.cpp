/*
 * Works out how much of the canvas a recorded frame must redraw, and redraws just that.
 * Graphics::record gathers the calls while recording is on and notes the clip the frame began
 * under. drawRecorded compares them, through FrameDamage, with the calls the canvas last drew. It
 * then skips the frame, replays it inside the damaged rectangle, or replays it over the whole
 * canvas. replay turns recording off so the same drawing methods paint, then restores the
 * context's clip. mDrawnCalls and mDrawnFrameClipRect hold the frame the canvas shows, and each
 * frame swaps into them.
 */
#include "api/ui/GraphicsFrame.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "api/ui/Graphics.h"
#include "api/ui/PixelRect.h"
#include "api/win/gdi32.h"

namespace tessel {

namespace {

// What a call covers under `clip`: 64-bit on the way, so a row scrolled far
// away cannot wrap.
RECT coveredUnder(const RECT& clip, const DrawCall& c) {
    const std::int64_t right = std::int64_t{c.X} + c.Width;
    const std::int64_t bottom = std::int64_t{c.Y} + c.Height;
    return IntersectRect(
        clip, {c.X, c.Y, static_cast<std::int32_t>(std::min<std::int64_t>(right, INT32_MAX)),
               static_cast<std::int32_t>(std::min<std::int64_t>(bottom, INT32_MAX))});
}

} // namespace

bool FrameDamage(const std::vector<DrawCall>& now, const RECT& nowClip,
                 const std::vector<DrawCall>& was, const RECT& wasClip, SIZE canvas, RECT* damage) {
    // A different count, a different starting clip, or nothing drawn yet cannot be matched call by
    // call, so the whole canvas is redrawn.
    if (now.size() != was.size() || was.empty() || !SameRect(nowClip, wasClip)) {
        return false;
    }
    const RECT whole{0, 0, canvas.CX, canvas.CY};
    RECT clip = nowClip;
    // Starts empty, so the first UniteRect simply takes the first changed rectangle.
    RECT damaged{};
    for (std::size_t i = 0; i < now.size(); ++i) {
        const DrawCall& is = now[i];
        const DrawCall& drawn = was[i];
        // A different kind at the same index means the frame's structure changed, not just its
        // content.
        if (is.What != drawn.What) {
            return false;
        }
        switch (is.What) {
        case DrawCall::Kind::Begin:
        case DrawCall::Kind::Clip:
            // Another clip changes what everything after it covers.
            if (!(is == drawn)) {
                return false;
            }
            if (is.What == DrawCall::Kind::Clip) {
                clip = coveredUnder(clip, is);
            }
            break;
        case DrawCall::Kind::ClearClip:
            // After a ClearClip, later calls are cut only to the canvas bounds.
            clip = whole;
            break;
        case DrawCall::Kind::Image:
        case DrawCall::Kind::Text:
            if (!(is == drawn)) {
                // Both extents count: the old pixels must be painted over and the new ones drawn.
                // Example: clip {0,0,100,100}, text moved from X=80 to X=90, Y=10, 40x20: old
                // {80,10,100,30}, new {90,10,100,30}, damage {80,10,100,30}.
                damaged = UniteRect(damaged,
                                    UniteRect(coveredUnder(clip, is), coveredUnder(clip, drawn)));
            }
            break;
        }
    }
    *damage = damaged;
    return true;
}

void Graphics::record(DrawCall call) {
    if (mCalls.empty()) {
        // The first call of a frame notes the clip in force, which FrameDamage and replay start
        // from.
        mFrameClipRect = mClipRect;
    }
    mCalls.push_back(std::move(call));
}

bool Graphics::drawRecorded() {
    // An identical frame draws nothing; the calls are dropped so the next frame records afresh.
    if (mCalls == mDrawnCalls) {
        mCalls.clear();
        return false;
    }
    const RECT whole{0, 0, mCanvasSize.CX, mCanvasSize.CY};
    RECT damage = whole;
    if (!FrameDamage(mCalls, mFrameClipRect, mDrawnCalls, mDrawnFrameClipRect, mCanvasSize,
                     &damage)) {
        damage = whole;
    } else if (IsEmptyRect(damage)) {
        // Every difference is clipped away: the canvas shows this frame already.
        mDrawnCalls.swap(mCalls);
        mCalls.clear();
        return false;
    }
    replay(damage);
    // Damage adds up across frames rather than replacing what an earlier frame left.
    mDamage = UniteRect(mDamage, damage);
    mDrawnFrameClipRect = mFrameClipRect;
    mDrawnCalls.swap(mCalls);
    mCalls.clear();
    return true;
}

void Graphics::replay(const RECT& damage) {
    // The calls below narrow the clip again from where the frame began, all
    // within the damage; afterwards the context's clip is where the frame
    // left it, as the next frame's calls expect.
    const RECT whole{0, 0, mCanvasSize.CX, mCanvasSize.CY};
    const RECT endClip = mClipRect;
    // Each replayed call is confined to the damage, starting from the clip the frame began under.
    const RECT start = IntersectRect(mFrameClipRect, damage);
    SelectObject(mCanvasDC, mCanvasRgn);
    IntersectClipRect(mCanvasDC, start.Left, start.Top, start.Right, start.Bottom);
    mClipRect = start;
    // With recording off, the drawing methods below paint instead of appending to mCalls.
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
    // The whole-canvas clip needs no narrowing once the canvas region is selected again.
    if (!SameRect(endClip, whole)) {
        IntersectClipRect(mCanvasDC, endClip.Left, endClip.Top, endClip.Right, endClip.Bottom);
    }
    mClipRect = endClip;
}

} // namespace tessel
