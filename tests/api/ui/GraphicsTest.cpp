/*
 * Checks the Graphics canvas by drawing on it for real and reading the pixels back. Each fixture
 * test gets a canvas of W x H from CanvasTest, draws through DrawImageEx, DrawTextAlign and the
 * clip calls, and compares the pixels read back with expected values or with a second canvas drawn
 * without recording. The hand-over to the window goes through user32::Procs(). ProcSwap puts fakes
 * into that table, and the fakes copy their arguments into the globals gUpdate, gDirty and
 * gReleased, which each test resets before it reads them. BlendRecorder scopes count the image
 * draws that reach the platform, which shows what a Flush actually redraws.
 */
#include "api/ui/Graphics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "CanvasTestSupport.h"
#include "UITestSupport.h"
#include "api/win/user32Procs.h"
#include "support/ProcSwap.h"

namespace tessel {
namespace {

using namespace testing_support;
using testpng::Rgba;

// This is what Fill({0, 0, 255, 255}) reads back as.
constexpr Pixel kOpaqueBlue = Argb(255, 0, 0, 255);
// This is what a {16, 16, 16, 255} fill reads back as.
constexpr Pixel kDark = Argb(255, 16, 16, 16);

// Counts the pixels of a rectangle that differ from `reference`.
int changedIn(const std::vector<Pixel>& now, const std::vector<Pixel>& reference, int width, int x0,
              int y0, int x1, int y1) {
    // The rectangle is half-open, [x0, x1) by [y0, y1), and width is the row stride of both
    // vectors.
    int changed = 0;
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
            const auto i = static_cast<std::size_t>(y * width + x);
            changed += now[i] != reference[i] ? 1 : 0;
        }
    }
    return changed;
}

using GraphicsTest = CanvasTest;

TEST_F(GraphicsTest, NewCanvasIsTransparentBlackAtTheHostsSize) {
    EXPECT_EQ(mGraphics->mCanvasSize.CX, W);
    EXPECT_EQ(mGraphics->mCanvasSize.CY, H);
    // A new canvas is all zero: transparent black.
    for (Pixel p : Canvas()) {
        ASSERT_EQ(p, 0u);
    }
}

TEST_F(GraphicsTest, BeginClearsInsideTheClipRegionOnly) {
    Fill({0, 0, 255, 255});
    // The clip starts at (10, 5) and is 8 x 6, which covers columns 10..17 and rows 5..10. Only
    // that area is cleared, and everything else keeps the blue.
    mGraphics->SetClipRect(10, 5, 8, 6);
    mGraphics->Begin();
    const auto pixels = Canvas();
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            const bool inside = x >= 10 && x < 18 && y >= 5 && y < 11;
            ASSERT_EQ(At(pixels, x, y), inside ? 0u : kOpaqueBlue) << x << "," << y;
        }
    }
}

TEST_F(GraphicsTest, NestedClipsIntersectAndClearClipRectLiftsThem) {
    // Nested clips intersect: (0..20) with (10..30) gives 10..20 on both axes, so the fill lands
    // only there.
    mGraphics->SetClipRect(0, 0, 20, 20);
    mGraphics->SetClipRect(10, 10, 20, 20);
    Fill({0, 0, 255, 255});
    auto pixels = Canvas();
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            const bool inside = x >= 10 && x < 20 && y >= 10 && y < 20;
            ASSERT_EQ(At(pixels, x, y), inside ? kOpaqueBlue : 0u) << x << "," << y;
        }
    }

    // One ClearClipRect lifts both nested clips at once.
    mGraphics->ClearClipRect();
    Fill({0, 0, 255, 255});
    pixels = Canvas();
    EXPECT_EQ(At(pixels, 0, 0), kOpaqueBlue);
    EXPECT_EQ(At(pixels, W - 1, H - 1), kOpaqueBlue);
    mGraphics->Begin();
    EXPECT_EQ(At(Canvas(), W - 1, H - 1), 0u) << "Begin clears the whole canvas again";
}

TEST_F(GraphicsTest, DrawImageBlendsPerPixelAndStretches) {
    Fill({0, 0, 255, 255});
    // Half-transparent red over opaque blue: source over, premultiplied.
    auto red = SolidImage(1, 1, {255, 0, 0, 128});
    mGraphics->DrawImageEx(red, 0, 0, 4, 4, 0, 0, 1, 1);
    // Fully transparent pixels leave the canvas as it was.
    auto clear = SolidImage(1, 1, {255, 255, 255, 0});
    // This covers columns 4..7, and (5, 1) must stay blue.
    mGraphics->DrawImageEx(clear, 4, 0, 4, 4, 0, 0, 1, 1);
    // A 2 x 1 image (red | green) stretched over 8 x 2 pixels.
    auto pair = CreateImageFromMemory(testpng::Encode(2, 1, {{255, 0, 0, 255}, {0, 255, 0, 255}}));
    // Each source pixel is stretched over 4 columns: red on columns 10..13 and green on 14..17.
    // Column 18 keeps the blue from Fill.
    mGraphics->DrawImageEx(pair, 10, 10, 8, 2, 0, 0, 2, 1);
    // Only the frame asked for is drawn from a strip of frames.
    auto strip = CreateImageFromMemory(testpng::Encode(
        1, 4, {{255, 0, 0, 255}, {0, 255, 0, 255}, {255, 255, 0, 255}, {0, 0, 0, 0}}));
    // The source rectangle (0, 2, 1, 1) takes only the third row (yellow) of the 1 x 4 strip and
    // stretches it over 3 x 3 pixels at (20, 20).
    mGraphics->DrawImageEx(strip, 20, 20, 3, 3, 0, 2, 1, 1);

    const auto pixels = Canvas();
    const Pixel blended = At(pixels, 1, 1);
    EXPECT_EQ(AlphaOf(blended), 255u);
    EXPECT_NEAR((blended >> 16) & 0xFF, 128, 2);
    EXPECT_NEAR(blended & 0xFF, 127, 2);
    EXPECT_EQ(At(pixels, 5, 1), kOpaqueBlue);
    for (int x = 10; x < 14; ++x) {
        EXPECT_EQ(At(pixels, x, 11), Argb(255, 255, 0, 0)) << x;
    }
    for (int x = 14; x < 18; ++x) {
        EXPECT_EQ(At(pixels, x, 11), Argb(255, 0, 255, 0)) << x;
    }
    EXPECT_EQ(At(pixels, 18, 11), kOpaqueBlue);
    EXPECT_EQ(At(pixels, 21, 21), Argb(255, 255, 255, 0));
}

TEST_F(GraphicsTest, WhiteTextChangesColourButNeverAlpha) {
    // Left half opaque dark, right half transparent.
    auto dark = SolidImage(1, 1, {16, 16, 16, 255});
    // The dark half covers columns 0..19.
    mGraphics->DrawImageEx(dark, 0, 0, W / 2, H, 0, 0, 1, 1);
    const auto before = Canvas();
    mGraphics->DrawTextAlign("WWWWWWWWWW", 0, 0, W, H, TextAlignVCenter);
    const auto after = Canvas();

    int brightened = 0;
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            const Pixel p = At(after, x, y);
            // Alpha stays the same per pixel, so on the transparent right half the text stays at
            // alpha 0 and does not show.
            ASSERT_EQ(AlphaOf(p), AlphaOf(At(before, x, y))) << x << "," << y;
            // Changed pixels are counted only on the dark half. Their blue must stay at 16 or
            // above, so the text only brightens.
            if (x < W / 2 && p != kDark) {
                ++brightened;
                EXPECT_GE(p & 0xFF, 16u);
            }
        }
    }
    EXPECT_GT(brightened, 10) << "the glyphs show on the opaque half";
}

TEST_F(GraphicsTest, TextIsCutAtItsRectangle) {
    Fill({16, 16, 16, 255});
    const auto before = Canvas();
    // Far too long and too tall for 20 x 8 pixels.
    mGraphics->DrawTextAlign("MMMMMMMMMMMMMMMM\nMMMMMMMM", 10, 10, 20, 8, TextAlignVCenter);
    const auto after = Canvas();
    EXPECT_GT(changedIn(after, before, W, 10, 10, 30, 18), 0);
    EXPECT_EQ(changedIn(after, before, W, 0, 0, W, 10), 0);
    EXPECT_EQ(changedIn(after, before, W, 0, 18, W, H), 0);
    EXPECT_EQ(changedIn(after, before, W, 0, 10, 10, 18), 0);
    EXPECT_EQ(changedIn(after, before, W, 30, 10, W, 18), 0);
}

TEST_F(GraphicsTest, LineBreakDrawsASecondLineBelowTheFirstFromTheTop) {
    // Vertical centring applies to single lines only, which the toolkit never
    // asks for: text starts at the rectangle's top.
    const auto rowsWithInk = [&](const char* text) {
        // The canvas is filled opaque black on each call, so the two runs differ only by their
        // text.
        Fill({0, 0, 0, 255});
        mGraphics->DrawTextAlign(text, 0, 0, W, H, TextAlignVCenter);
        const auto pixels = Canvas();
        std::vector<bool> ink(H, false);
        for (int y = 0; y < H; ++y) {
            for (int x = 0; x < W; ++x) {
                ink[static_cast<std::size_t>(y)] =
                    ink[static_cast<std::size_t>(y)] || At(pixels, x, y) != Argb(255, 0, 0, 0);
            }
        }
        return ink;
    };
    const auto one = rowsWithInk("H");
    const auto two = rowsWithInk("H\nH");
    const auto last = [](const std::vector<bool>& ink) {
        // This returns the index of the last row with ink, or -1 if there is none.
        int found = -1;
        for (std::size_t y = 0; y < ink.size(); ++y) {
            found = ink[y] ? static_cast<int>(y) : found;
        }
        return found;
    };
    ASSERT_GE(last(one), 0);
    EXPECT_LT(last(one), H / 2) << "a single line is drawn from the top, not centred";
    // The second line ends more than 5 rows below the first.
    EXPECT_GT(last(two), last(one) + 5) << "the second line lies below the first";
    // The rows of the first line are the same in both runs, so the second line does not move the
    // first.
    for (int y = 0; y <= last(one); ++y) {
        EXPECT_EQ(one[static_cast<std::size_t>(y)], two[static_cast<std::size_t>(y)]) << y;
    }
}

TEST_F(GraphicsTest, TextWithAnEmptyRectangleDrawsNothing) {
    Fill({16, 16, 16, 255});
    const auto before = Canvas();
    // A zero width, a zero height and a negative width all leave the whole canvas unchanged.
    mGraphics->DrawTextAlign("Velkora", 0, 0, 0, H, 0);
    mGraphics->DrawTextAlign("Velkora", 0, 0, W, 0, 0);
    mGraphics->DrawTextAlign("Velkora", 0, 0, -5, 10, 0);
    EXPECT_EQ(Canvas(), before);
}

TEST_F(GraphicsTest, ChineseTextRendersDistinctGlyphs) {
    // Missing glyphs would all come out as the same box.
    std::vector<std::vector<Pixel>> renders;
    for (const char* glyph : {"\xE7\xBB\xB4", "\xE6\xB5\x81", "\xE8\xBE\x83"}) { // 维 流 较
        // Each glyph is drawn on a new black fill. It must change more than 15 pixels, and
        // neighbouring glyphs must differ.
        Fill({0, 0, 0, 255});
        mGraphics->DrawTextAlign(glyph, 0, 0, W, H, 0);
        renders.push_back(Canvas());
        EXPECT_GT(
            changedIn(renders.back(), std::vector<Pixel>(W * H, Argb(255, 0, 0, 0)), W, 0, 0, W, H),
            15)
            << glyph;
    }
    EXPECT_NE(renders[0], renders[1]);
    EXPECT_NE(renders[1], renders[2]);
}

// SrcPos starts at -1 and Key at 1, so a call that passes zeros shows up as a change. Calls counts
// the calls.
struct LayeredUpdate {
    HWND Wnd = nullptr;
    HDC Dst = nullptr;
    ::POINT Pos{};
    ::SIZE Size{};
    HDC Src = nullptr;
    ::POINT SrcPos{-1, -1};
    COLORREF Key = 1;
    ::BLENDFUNCTION Blend{};
    DWORD Flags = 0;
    int Calls = 0;
};
LayeredUpdate gUpdate;

BOOL WINAPI fakeUpdateLayeredWindow(HWND wnd, HDC dst, ::POINT* pos, ::SIZE* size, HDC src,
                                    ::POINT* srcPos, COLORREF key, ::BLENDFUNCTION* blend,
                                    DWORD flags) {
    // Each pointed-to argument is copied by value, so the test can read it after Flush returns.
    // Calls carries over from the previous value.
    gUpdate = {wnd, dst, *pos, *size, src, *srcPos, key, *blend, flags, gUpdate.Calls + 1};
    return TRUE;
}

// The window is placed at the host's recorded rectangle on every Flush, so a
// moved window follows its record.
TEST_F(GraphicsTest, FlushHandsTheCanvasToTheHostsWindowAtItsRecordedPlace) {
    // The UpdateLayeredWindow entry in user32::Procs() is replaced by the fake, and the swap
    // object is held for the whole test.
    ProcSwap swap(user32::Procs().UpdateLayeredWindow, &fakeUpdateLayeredWindow);
    // gUpdate is shared by several tests, so it is reset before use.
    gUpdate = {};
    mHost.mWnd = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(0x1234));
    mHost.mWndRect = {300, 200, 300 + W, 200 + H};
    mGraphics->Flush();
    mHost.mWndRect = {-50, 710, -50 + W, 710 + H};
    // The fake keeps only the last call, so the checks see the second place, (-50, 710).
    mGraphics->Flush();

    EXPECT_EQ(gUpdate.Calls, 2);
    EXPECT_EQ(gUpdate.Wnd, mHost.mWnd);
    EXPECT_EQ(gUpdate.Dst, mGraphics->mHDC);
    EXPECT_EQ(gUpdate.Pos.x, -50);
    EXPECT_EQ(gUpdate.Pos.y, 710);
    EXPECT_EQ(gUpdate.Size.cx, W);
    EXPECT_EQ(gUpdate.Size.cy, H);
    EXPECT_EQ(gUpdate.Src, mGraphics->mCanvasDC);
    EXPECT_EQ(gUpdate.SrcPos.x, 0);
    EXPECT_EQ(gUpdate.SrcPos.y, 0);
    // Key 0 with ULW_ALPHA means the window is blended by per-pixel alpha.
    EXPECT_EQ(gUpdate.Key, 0u);
    EXPECT_EQ(gUpdate.Blend.BlendOp, AC_SRC_OVER);
    EXPECT_EQ(gUpdate.Blend.SourceConstantAlpha, 255);
    EXPECT_EQ(gUpdate.Blend.AlphaFormat, AC_SRC_ALPHA);
    EXPECT_EQ(gUpdate.Flags, static_cast<DWORD>(ULW_ALPHA));
}

TEST_F(GraphicsTest, ResetSizeKeepsContentAtTheSameSizeOnly) {
    Fill({0, 0, 255, 255});
    mGraphics->SetClipRect(0, 0, 5, 5);
    const HBITMAP bitmap = mGraphics->mCanvasBitmap;
    // A reset to the same size keeps the same bitmap handle, its content and its clip.
    mGraphics->ResetSize(W, H);
    EXPECT_EQ(mGraphics->mCanvasBitmap, bitmap);
    EXPECT_EQ(At(Canvas(), W - 1, H - 1), kOpaqueBlue);
    mGraphics->Begin();
    // Begin clears only inside the 5 x 5 clip that survived, so the far corner stays blue.
    EXPECT_EQ(At(Canvas(), W - 1, H - 1), kOpaqueBlue) << "the clip survived the same-size reset";

    // Any other size gives a new canvas, cleared to zero and without the old clip.
    mGraphics->ResetSize(W + 10, H - 10);
    EXPECT_EQ(mGraphics->mCanvasSize.CX, W + 10);
    EXPECT_EQ(mGraphics->mCanvasSize.CY, H - 10);
    auto pixels = Canvas();
    ASSERT_EQ(pixels.size(), static_cast<std::size_t>((W + 10) * (H - 10)));
    for (Pixel p : pixels) {
        ASSERT_EQ(p, 0u);
    }
    Fill({0, 0, 255, 255});
    pixels = Canvas();
    EXPECT_EQ(pixels.back(), kOpaqueBlue) << "the new canvas is unclipped";
    EXPECT_EQ(pixels.front(), kOpaqueBlue);
}

// An unchanged frame at the same place is not handed over again; any change
// of pixels, place or window, or an invalidation, is.
TEST_F(GraphicsTest, FlushSkipsAFrameTheWindowAlreadyShows) {
    ProcSwap swap(user32::Procs().UpdateLayeredWindow, &fakeUpdateLayeredWindow);
    gUpdate = {};
    mHost.mWnd = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(0x1234));
    mHost.mWndRect = {300, 200, 300 + W, 200 + H};
    const auto red = SolidImage(1, 1, {255, 0, 0, 255});
    // Each frame starts with Begin, so pixels differ only when redX does.
    const auto frame = [&](int redX) {
        mGraphics->Begin();
        mGraphics->DrawImageEx(red, redX, 3, 4, 4, 0, 0, 1, 1);
        mGraphics->Flush();
    };
    frame(5);
    EXPECT_EQ(gUpdate.Calls, 1);
    // The pixels, place and window are all unchanged, so these two Flush calls do nothing.
    frame(5);
    frame(5);
    EXPECT_EQ(gUpdate.Calls, 1) << "the same frame again";
    frame(6);
    EXPECT_EQ(gUpdate.Calls, 2) << "one column moved";
    mHost.mWndRect = {301, 200, 301 + W, 200 + H};
    frame(6);
    EXPECT_EQ(gUpdate.Calls, 3) << "the window moved";
    // InvalidateFlush forces the next Flush to hand the frame over even though nothing changed.
    mGraphics->InvalidateFlush();
    frame(6);
    EXPECT_EQ(gUpdate.Calls, 4) << "after an invalidation";
    mHost.mWnd = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(0x5678));
    frame(6);
    EXPECT_EQ(gUpdate.Calls, 5) << "another window";
    // A new canvas forces a hand-over.
    mGraphics->ResetSize(W + 1, H);
    frame(6);
    EXPECT_EQ(gUpdate.Calls, 6) << "a new canvas";
}

struct DirtyUpdate {
    ::RECT Dirty{};
    bool HadDirty = false;
    int Calls = 0;
    BOOL Result = TRUE;
};
DirtyUpdate gDirty;

// The fake records only whether a dirty rectangle came and what it was. gDirty.Result lets a test
// make the call fail.
BOOL WINAPI fakeUpdateLayeredWindowIndirect(HWND, const ::UPDATELAYEREDWINDOWINFO* info) {
    ++gDirty.Calls;
    gDirty.HadDirty = info->prcDirty != nullptr;
    if (info->prcDirty != nullptr) {
        gDirty.Dirty = *info->prcDirty;
    }
    return gDirty.Result;
}

// A window that shows the last frame gets only the rectangle around the
// changed pixels; a window that does not (first frame, moved, a failed
// partial hand-over) gets the whole canvas.
TEST_F(GraphicsTest, FlushHandsOverOnlyTheChangedRectangle) {
    ProcSwap whole(user32::Procs().UpdateLayeredWindow, &fakeUpdateLayeredWindow);
    ProcSwap part(user32::Procs().UpdateLayeredWindowIndirect, &fakeUpdateLayeredWindowIndirect);
    gUpdate = {};
    gDirty = {};
    mHost.mWnd = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(0x1234));
    mHost.mWndRect = {300, 200, 300 + W, 200 + H};
    const auto red = SolidImage(1, 1, {255, 0, 0, 255});
    const auto frame = [&](int redX, int redY) {
        mGraphics->Begin();
        mGraphics->DrawImageEx(red, redX, redY, 4, 4, 0, 0, 1, 1);
        mGraphics->Flush();
    };
    frame(5, 3);
    // The window shows nothing yet, so the whole canvas goes through UpdateLayeredWindow.
    EXPECT_EQ(gUpdate.Calls, 1) << "the first frame goes whole";
    EXPECT_EQ(gDirty.Calls, 0);

    struct Case {
        const char* What;
        int RedX, RedY;
        ::RECT Dirty;
    };
    // In the first case the square moves from columns 5..8 to 6..9. Column 5 is cleared and column
    // 9 is newly red, so the box is (5, 3, 10, 7). In the second case the old square (6..9, 3..6)
    // and the new one (36..39, 26..29) span (6, 3) to (W, H).
    const Case cases[] = {
        {"moved one column right", 6, 3, {5, 3, 10, 7}},
        {"moved to the far corner", W - 4, H - 4, {6, 3, W, H}},
        {"back where it started", 5, 3, {5, 3, W, H}},
    };
    for (const Case& c : cases) {
        frame(c.RedX, c.RedY);
        EXPECT_EQ(gUpdate.Calls, 1) << c.What;
        ASSERT_TRUE(gDirty.HadDirty) << c.What;
        EXPECT_EQ(gDirty.Dirty.left, c.Dirty.left) << c.What;
        EXPECT_EQ(gDirty.Dirty.top, c.Dirty.top) << c.What;
        EXPECT_EQ(gDirty.Dirty.right, c.Dirty.right) << c.What;
        EXPECT_EQ(gDirty.Dirty.bottom, c.Dirty.bottom) << c.What;
    }
    // This is the count of partial hand-overs so far, used as the baseline.
    const int partial = gDirty.Calls;
    frame(5, 3);
    EXPECT_EQ(gDirty.Calls, partial) << "nothing changed: nothing handed over";

    mHost.mWndRect = {301, 200, 301 + W, 200 + H};
    // After the window moves, only a whole hand-over is made, and no partial one.
    frame(6, 3);
    EXPECT_EQ(gUpdate.Calls, 2) << "a moved window gets the whole canvas";
    EXPECT_EQ(gDirty.Calls, partial);

    gDirty.Result = FALSE;
    // The partial call fails, and Flush follows it with a whole hand-over.
    frame(7, 3);
    EXPECT_EQ(gDirty.Calls, partial + 1);
    EXPECT_EQ(gUpdate.Calls, 3) << "a failed partial hand-over is made whole";
    gDirty.Result = TRUE;
    frame(8, 3);
    // The window now shows the frame with the square at column 7. Moving it to 8 clears column 7,
    // so the box starts there.
    EXPECT_EQ(gDirty.Dirty.left, 7) << "what the window shows is the last whole frame";
}

// With recording on, Flush draws what was written down: the same pixels as
// drawing at once, clips included; a frame whose calls equal the last one's
// is neither drawn nor handed over, unless the canvas or the window needs it.
TEST_F(GraphicsTest, RecordedFramesAreDrawnOnlyWhenTheirCallsChange) {
    ProcSwap swap(user32::Procs().UpdateLayeredWindow, &fakeUpdateLayeredWindow);
    gUpdate = {};
    mHost.mWnd = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(0x1234));
    mHost.mWndRect = {300, 200, 300 + W, 200 + H};
    const auto red = SolidImage(1, 1, {255, 0, 0, 255});
    // One frame holds a clipped image, a text, a lifted clip and an unclipped image, so recording
    // must replay the clip changes in order.
    const auto draw = [&](Graphics& g, const std::string& text) {
        g.Begin();
        g.SetClipRect(0, 0, W, H - 8);
        g.DrawImageEx(red, 5, H - 12, 6, 6, 0, 0, 1, 1); // cut by the clip
        g.DrawTextAlign(text, 0, 0, W, 12, TextAlignVCenter);
        g.ClearClipRect();
        g.DrawImageEx(red, 20, H - 4, 3, 3, 0, 0, 1, 1);
    };
    CanvasHost otherHost;
    otherHost.mWndSize = {W, H};
    // A second Graphics without recording draws at once, and its canvas gives the expected pixels.
    const auto immediate = CreateGraphics(otherHost);
    draw(*immediate, "12");
    const auto expected =
        ReadPixels(immediate->mCanvasBitmap, immediate->mCanvasSize.CX, immediate->mCanvasSize.CY);

    mGraphics->mRecordFrames = true;
    draw(*mGraphics, "12");
    const auto unflushed = Canvas();
    // While recording, the calls are only written down, so the canvas stays empty until Flush.
    EXPECT_TRUE(std::all_of(unflushed.begin(), unflushed.end(), [](Pixel p) { return p == 0; }))
        << "nothing is drawn before Flush";
    mGraphics->Flush();
    EXPECT_EQ(Canvas(), expected);
    EXPECT_EQ(gUpdate.Calls, 1);

    struct Step {
        const char* What;
        std::function<void()> Before;
        const char* Text;
        std::size_t Blends; // images drawn by this frame
        int Updates;        // hand-overs so far
    };
    // The text rectangle is rows 0..11. The clipped image is rows 18..21 and the other is 26..28,
    // so a changed text redraws no images. An invalidation hands the frame over without drawing. A
    // new canvas redraws both images.
    const Step steps[] = {
        {"the same calls again", [] {}, "12", 0, 1},
        // Only where the text is: the pictures lie outside its rectangle.
        {"one text changed", [] {}, "13", 0, 2},
        {"the same again after an invalidation", [&] { mGraphics->InvalidateFlush(); }, "13", 0, 3},
        {"the same calls on a new canvas", [&] { mGraphics->ResetSize(W, H + 1); }, "13", 2, 4},
    };
    for (const Step& step : steps) {
        step.Before();
        // A new recorder for each step makes its blend count cover that step alone.
        BlendRecorder blends;
        draw(*mGraphics, step.Text);
        mGraphics->Flush();
        EXPECT_EQ(blends.Blends().size(), step.Blends) << step.What;
        EXPECT_EQ(gUpdate.Calls, step.Updates) << step.What;
    }
}

// A frame that changes one picture redraws the strip it covers, under and
// over it, and nothing else; the canvas is then what drawing the whole frame
// gives.
TEST_F(GraphicsTest, AChangedPictureRedrawsOnlyWhereItWasAndIs) {
    ProcSwap swap(user32::Procs().UpdateLayeredWindow, &fakeUpdateLayeredWindow);
    mHost.mWnd = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(0x1234));
    mHost.mWndRect = {300, 200, 300 + W, 200 + H};
    const auto back = SolidImage(W, H, {16, 16, 16, 255});
    const auto red = SolidImage(1, 1, {255, 0, 0, 128});
    const auto green = SolidImage(1, 1, {0, 255, 0, 128});
    const auto over = SolidImage(1, 1, {0, 0, 255, 64});
    const auto draw = [&](Graphics& g, const std::shared_ptr<Image>& moving, int x) {
        g.Begin();
        // The background covers the whole canvas and is drawn in every frame.
        g.DrawImageEx(back, 0, 0, W, H, 0, 0, W, H);
        g.DrawImageEx(red, 2, 2, 4, 4, 0, 0, 1, 1); // far from the change
        g.SetClipRect(0, 10, W, 12);
        // The picture spans rows 8..17, and the clip (rows 10..21) leaves 10..17 to show.
        g.DrawImageEx(moving, x, 8, 6, 10, 0, 0, 1, 1); // cut at the top by the clip
        g.ClearClipRect();
        // This strip (rows 14..17) overlaps the moving picture, so it must be drawn again on top
        // of it.
        g.DrawImageEx(over, 0, 14, W, 4, 0, 0, 1, 1); // over the change
        g.DrawTextAlign("Velkora", 0, 22, W, 8, 0);
    };
    mGraphics->mRecordFrames = true;
    draw(*mGraphics, green, 4);
    mGraphics->Flush();
    const struct {
        const char* What;
        std::shared_ptr<Image> Moving;
        int X;
    } steps[] = {{"another picture", red, 4}, {"moved", red, 20}, {"back", green, 4}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.What);
        BlendRecorder blends;
        draw(*mGraphics, step.Moving, step.X);
        mGraphics->Flush();
        // The background, the moving picture and the one over it; not the
        // red square at the top.
        EXPECT_EQ(blends.Blends().size(), 3u);
        for (const Blend& b : blends.Blends()) {
            // The red square at the top is the only image drawn at Y = 2.
            EXPECT_NE(b.Y, 2) << "the picture outside the change is not drawn again";
        }
    }
    // Drawn for real on a fresh canvas, then changed: the canvas equals the
    // changed frame drawn whole.
    mGraphics->ResetSize(W, H + 1);
    mGraphics->ResetSize(W, H);
    draw(*mGraphics, green, 4);
    mGraphics->Flush();
    draw(*mGraphics, red, 20);
    mGraphics->Flush();
    CanvasHost otherHost;
    otherHost.mWndSize = {W, H};
    const auto immediate = CreateGraphics(otherHost);
    draw(*immediate, red, 20);
    // The partly redrawn canvas must equal the changed frame drawn whole.
    EXPECT_EQ(Canvas(), ReadPixels(immediate->mCanvasBitmap, W, H));
}

// Drawing wholly outside the clip makes no platform call at all; drawing
// that reaches into it still does.
TEST_F(GraphicsTest, DrawingOutsideTheClipIsSkipped) {
    BlendRecorder blends;
    const auto red = SolidImage(1, 1, {255, 0, 0, 255});
    // The clip covers columns 10..19 and rows 10..19.
    mGraphics->SetClipRect(10, 10, 10, 10);
    // Column 20 starts just right of the clip, rows 0..9 end just above it, and y = -1000000 is
    // far outside it.
    mGraphics->DrawImageEx(red, 20, 10, 5, 5, 0, 0, 1, 1);
    mGraphics->DrawImageEx(red, 10, 0, 5, 10, 0, 0, 1, 1);
    mGraphics->DrawImageEx(red, 10, -1000000, 5, 5, 0, 0, 1, 1);
    // The text rectangle is rows 20..29, below the clip.
    mGraphics->DrawTextAlign("W", 0, 20, 10, 10, TextAlignCenter);
    EXPECT_TRUE(blends.Blends().empty());
    const auto pixels = Canvas();
    EXPECT_TRUE(std::all_of(pixels.begin(), pixels.end(), [](Pixel p) { return p == 0; }));
    // This overlaps the clip by one pixel, at (19, 19), so it is drawn.
    mGraphics->DrawImageEx(red, 19, 19, 5, 5, 0, 0, 1, 1);
    EXPECT_EQ(blends.Blends().size(), 1u);
    mGraphics->ClearClipRect();
    // This is the same draw that was skipped before, now with the clip lifted.
    mGraphics->DrawImageEx(red, 20, 10, 5, 5, 0, 0, 1, 1);
    EXPECT_EQ(blends.Blends().size(), 2u);
}

// Texts share one scratch bitmap: nothing of an earlier, larger text may
// reach a later one.
TEST_F(GraphicsTest, TextLeavesNothingBehindForTheNextText) {
    mGraphics->DrawTextAlign("MMMMMMMMMM", 0, 0, W, H, TextAlignCenter | TextAlignVCenter);
    const auto first = Canvas();
    ASSERT_TRUE(std::any_of(first.begin(), first.end(), [](Pixel p) { return p != 0; }));
    mGraphics->Begin();
    // An empty text draws nothing.
    mGraphics->DrawTextAlign("", 0, 0, W, H, TextAlignCenter);
    // The dot's rectangle is the top-left quarter, so every pixel outside it must stay zero.
    mGraphics->DrawTextAlign(".", 0, 0, W / 2, H / 2, TextAlignCenter);
    const auto later = Canvas();
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            if (x >= W / 2 || y >= H / 2) {
                ASSERT_EQ(At(later, x, y), 0u) << x << "," << y;
            }
        }
    }
    const int lit =
        static_cast<int>(std::count_if(later.begin(), later.end(), [](Pixel p) { return p != 0; }));
    EXPECT_LT(lit, 20) << "more than a dot: the earlier text came along";
}

// A text drawn again comes from the cache of laid-out texts and must look
// exactly as it did the first time; the cache stays within its limit.
TEST_F(GraphicsTest, RepeatedTextLooksTheSameAndTheTextCacheStaysBounded) {
    // The first draw lays the text out and puts one entry in the cache.
    mGraphics->DrawTextAlign("12", 2, 3, 30, 20, TextAlignCenter | TextAlignVCenter);
    const auto first = Canvas();
    ASSERT_TRUE(std::any_of(first.begin(), first.end(), [](Pixel p) { return p != 0; }));
    EXPECT_EQ(mGraphics->mTextCache.size(), 1u);
    mGraphics->Begin();
    // The same text in the same rectangle adds no entry and gives identical pixels.
    mGraphics->DrawTextAlign("12", 2, 3, 30, 20, TextAlignCenter | TextAlignVCenter);
    EXPECT_EQ(Canvas(), first);
    EXPECT_EQ(mGraphics->mTextCache.size(), 1u);
    mGraphics->Begin();
    mGraphics->DrawTextAlign("13", 2, 3, 30, 20, TextAlignCenter | TextAlignVCenter);
    EXPECT_NE(Canvas(), first);

    // Room for about three texts like the two kept now.
    mGraphics->mTextCacheLimit = mGraphics->mTextCacheBytes * 3 / 2;
    for (int i = 0; i < 20; ++i) {
        mGraphics->DrawTextAlign(std::to_string(i), 2, 3, 30, 20, TextAlignCenter);
        // After every draw, the held bytes stay within the limit.
        EXPECT_LE(mGraphics->mTextCacheBytes, mGraphics->mTextCacheLimit);
    }
    // Twenty distinct texts went in, and fewer remain.
    EXPECT_LT(mGraphics->mTextCache.size(), 20u) << "emptied when it would outgrow its limit";
}

struct Released {
    HWND Wnd;
    HDC Dc;
};
std::vector<Released> gReleased;
// The call is recorded and then passed on to the real ReleaseDC, so the context is still given
// back.
int WINAPI recordReleaseDC(HWND wnd, HDC dc) {
    gReleased.push_back({wnd, dc});
    return ::ReleaseDC(wnd, dc);
}

// A dropped canvas gives back every object it made and the context it took.
TEST(GraphicsLifetime, DroppingTheCanvasReleasesItsObjectsAndTheWindowContext) {
    // There is no fixture here, so the toolkit is started by hand.
    InitTessel();
    ProcSwap swap(user32::Procs().ReleaseDC, &recordReleaseDC);
    gReleased.clear();
    CanvasHost host;
    host.mWndSize = {20, 10};
    auto g = CreateGraphics(host);
    // A clip is set before the handles are collected.
    g->SetClipRect(1, 1, 5, 5);
    const std::vector<HGDIOBJ> objects{g->mCanvasDC, g->mCanvasBitmap, g->mCanvasRgn, g->mClearDC,
                                       g->mClearBitmap};
    for (HGDIOBJ object : objects) {
        // GetObjectType returns 0 for a handle that is no longer a live GDI object.
        ASSERT_NE(::GetObjectType(object), 0u);
    }
    const HDC windowDC = g->mHDC;
    // Dropping the last owner destroys the Graphics.
    g.reset();
    for (std::size_t i = 0; i < objects.size(); ++i) {
        EXPECT_EQ(::GetObjectType(objects[i]), 0u) << "object " << i << " is still alive";
    }
    // The host has no window, so exactly one release is expected, with a null window and the
    // canvas's window context.
    ASSERT_EQ(gReleased.size(), 1u);
    EXPECT_EQ(gReleased[0].Wnd, nullptr);
    EXPECT_EQ(gReleased[0].Dc, windowDC);
}

} // namespace
} // namespace tessel
