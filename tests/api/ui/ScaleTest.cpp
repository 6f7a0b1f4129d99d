// The canvas at a display scale: layout rectangles become pixel rectangles by
// their edges, images are drawn from the variant made for the nearest scale
// (pixel for pixel when it was made for this one), and texts are drawn in a
// font sized for the scale, inside their scaled boxes.

#include "api/ui/Graphics.h"
#include "api/ui/Image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "CanvasTestSupport.h"
#include "UITestSupport.h"

namespace tessel {
namespace {

using namespace testing_support;
using testpng::Rgba;

constexpr Rgba kRed{255, 0, 0, 255};
constexpr Rgba kGreen{0, 255, 0, 255};
constexpr Rgba kBlue{0, 0, 255, 255};

class ScaleTest : public ::testing::Test {
protected:
    void SetUp() override { InitTessel(); }

    // A canvas of `width` x `height` pixels at `scale`.
    std::shared_ptr<Graphics> Canvas(float scale, int width, int height) {
        mHost.mWndSize = {width, height};
        auto g = CreateGraphics(mHost);
        g->SetScale(scale);
        return g;
    }
    static std::vector<Pixel> Pixels(const Graphics& g) {
        return ReadPixels(g.mCanvasBitmap, g.mCanvasSize.CX, g.mCanvasSize.CY);
    }
    // The smallest rectangle holding every pixel that is not 0, or all 0.
    static RECT Bounds(const Graphics& g, const std::vector<Pixel>& pixels) {
        RECT r{g.mCanvasSize.CX, g.mCanvasSize.CY, 0, 0};
        for (int y = 0; y < g.mCanvasSize.CY; ++y) {
            for (int x = 0; x < g.mCanvasSize.CX; ++x) {
                if (pixels[static_cast<std::size_t>(y * g.mCanvasSize.CX + x)] != 0) {
                    r = {std::min(r.Left, x), std::min(r.Top, y), std::max(r.Right, x + 1),
                         std::max(r.Bottom, y + 1)};
                }
            }
        }
        return r.Right == 0 ? RECT{} : r;
    }

    CanvasHost mHost;
};

std::array<std::int32_t, 4> edges(const RECT& r) {
    return {r.Left, r.Top, r.Right, r.Bottom};
}

TEST(ScaledImageName, NamesTheBaseImageAndTheScale) {
    const struct {
        const char* Name;
        bool Scaled;
        const char* Base;
        float Scale;
    } cases[] = {
        {"wind@2x.png", true, "wind.png", 2.0f},
        {"button_close@1.25x.png", true, "button_close.png", 1.25f},
        {"a@b@1.5x.png", true, "a@b.png", 1.5f},
        {"wind.png", false, "", 0},
        {"wind@x.png", false, "", 0},
        {"wind@1x.png", false, "", 0},   // 1x is the image itself
        {"wind@0.5x.png", false, "", 0}, // only larger scales
        {"wind@2.png", false, "", 0},
        {"wind@2xx.png", false, "", 0},
        {"wind@2y.png", false, "", 0},
        {"wind@-2x.png", false, "", 0},
        {"@2x", false, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string base;
        float scale = 0;
        ASSERT_EQ(ParseScaledImageName(c.Name, &base, &scale), c.Scaled);
        if (c.Scaled) {
            EXPECT_EQ(base, c.Base);
            EXPECT_EQ(scale, c.Scale);
        }
    }
}

TEST_F(ScaleTest, VariantsJoinTheirPreloadedImageAndTheNearestScaleIsPicked) {
    PreloadImageFromMemory("scale-pick.png", testpng::Solid(4, 2, kRed));
    PreloadImageFromMemory("scale-pick@1.5x.png", testpng::Solid(6, 3, kGreen));
    PreloadImageFromMemory("scale-pick@2x.png", testpng::Solid(8, 4, kBlue));
    // A second image for a known scale does not replace the first.
    PreloadImageFromMemory("scale-pick@2x.png", testpng::Solid(9, 9, kRed));
    const auto image = LoadImageFromAsset("scale-pick.png");
    EXPECT_EQ(image->GetWidth(), 4);
    ASSERT_EQ(image->mVariants.size(), 2u);
    EXPECT_EQ(ImageCache().count("scale-pick@2x.png"), 0u) << "kept with its image, not by name";

    const struct {
        float Scale;
        float Picked;
        int Width;
    } cases[] = {
        {1.0f, 1.0f, 4}, {1.2f, 1.0f, 4}, {1.25f, 1.5f, 6}, // a tie takes the larger
        {1.5f, 1.5f, 6}, {1.7f, 1.5f, 6}, {1.75f, 2.0f, 8},
        {2.0f, 2.0f, 8}, {3.0f, 2.0f, 8}, {0.5f, 1.0f, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Scale);
        float picked = 0;
        const auto drawn = ImageForScale(image, c.Scale, &picked);
        EXPECT_EQ(picked, c.Picked);
        EXPECT_EQ(drawn->GetWidth(), c.Width);
    }
    float picked = 0;
    EXPECT_EQ(ImageForScale(image, 2.0f, &picked), ImageForScale(image, 2.0f, &picked))
        << "decoded once";

    // Without its image a variant is an image of its own name.
    PreloadImageFromMemory("scale-orphan@2x.png", testpng::Solid(2, 2, kRed));
    EXPECT_EQ(LoadImageFromAsset("scale-orphan@2x.png")->GetWidth(), 2);
}

// While a variant is drawn, the image's own pixels are let go and only its
// size stays; needed again, they are decoded again, and kept from then on.
TEST_F(ScaleTest, AnImageLetsItsPixelsGoWhileAVariantServesAndGetsThemBack) {
    PreloadImageFromMemory("scale-release.png", testpng::Solid(4, 2, kRed));
    PreloadImageFromMemory("scale-release@2x.png", testpng::Solid(8, 4, kBlue));
    const auto image = LoadImageFromAsset("scale-release.png");
    float picked = 0;
    ImageForScale(image, 2.0f, &picked);
    EXPECT_EQ(image->mHBitmap, nullptr);
    EXPECT_EQ(image->mHDC, nullptr);
    EXPECT_EQ((std::array{image->GetWidth(), image->GetHeight()}), (std::array{4, 2}));

    // A window at 100 % draws it: decoded again, red as before.
    auto g = Canvas(1.0f, 10, 10);
    g->DrawImageEx(image, 1, 1, 4, 2, 0, 0, 4, 2);
    const auto pixels = Pixels(*g);
    EXPECT_EQ(pixels[static_cast<std::size_t>(1 * 10 + 2)], Argb(255, 255, 0, 0));
    ASSERT_NE(image->mHBitmap, nullptr);
    // Both scales in use: the pixels stay.
    ImageForScale(image, 2.0f, &picked);
    EXPECT_EQ(picked, 2.0f);
    EXPECT_NE(image->mHBitmap, nullptr);
}

// A variant that no kept frame draws lets its pixels go; drawn once more it
// is decoded again and draws the same. One that a frame holds stays.
TEST_F(ScaleTest, AVariantNoFrameHoldsLetsItsPixelsGoAndIsDecodedAgain) {
    PreloadImageFromMemory("scale-unused.png", testpng::Solid(4, 2, kRed));
    PreloadImageFromMemory("scale-unused@2x.png", testpng::Solid(8, 4, kBlue));
    const auto image = LoadImageFromAsset("scale-unused.png");
    ASSERT_EQ(image->mVariants.size(), 1u);
    const Image::ScaledVariant& variant = image->mVariants[0];
    auto g = Canvas(2.0f, 12, 8);
    g->mRecordFrames = true;
    const auto frame = [&] {
        g->Begin();
        g->DrawImageEx(image, 1, 1, 4, 2, 0, 0, 4, 2);
        g->Flush();
    };
    frame();
    const auto drawn = Pixels(*g);
    ASSERT_EQ(drawn[static_cast<std::size_t>(3 * 12 + 5)], Argb(255, 0, 0, 255));

    ReleaseUnusedImagePixels();
    ASSERT_NE(variant.Decoded, nullptr) << "the canvas's frame draws it";
    EXPECT_NE(variant.Decoded->mHBitmap, nullptr);

    g->ReleaseCanvas();
    ReleaseUnusedImagePixels();
    EXPECT_EQ(variant.Decoded, nullptr);

    frame();
    ASSERT_NE(variant.Decoded, nullptr);
    EXPECT_EQ(Pixels(*g), drawn);
    EXPECT_EQ(image->mHBitmap, nullptr) << "the image's own pixels stay let go";
}

TEST_F(ScaleTest, AVariantThatCannotBeDecodedLeavesTheImageStretched) {
    PreloadImageFromMemory("scale-broken.png", testpng::Solid(4, 2, kRed));
    const std::vector<std::uint8_t> notAPicture{1, 2, 3};
    PreloadImageFromMemory("scale-broken@2x.png", notAPicture);
    const auto image = LoadImageFromAsset("scale-broken.png");
    float picked = 0;
    EXPECT_EQ(ImageForScale(image, 2.0f, &picked), image);
    EXPECT_EQ(picked, 1.0f);
}

// A layout length in pixels, rounded to nearest with halves up, worked out
// here rather than by ScaleLength, which is under test: a rule that truncates
// or rounds halves down moves one of the edges below.
int expectedEdge(float scale, int units) {
    return static_cast<int>(std::floor(static_cast<double>(units) * scale + 0.5));
}

TEST(ScaleLength, RoundsToNearestWithHalvesUp) {
    struct {
        float Scale;
        std::int32_t Units, Pixels;
    } cases[] = {
        {1.0f, 7, 7},     {1.25f, 1, 1},     {1.25f, 2, 3},     {1.25f, 3, 4}, {1.5f, 1, 2},
        {1.5f, 3, 5},     {1.75f, 1, 2},     {1.75f, 2, 4},     {1.75f, 3, 5}, {2.0f, 11, 22},
        {1.5f, 522, 783}, {1.25f, 330, 413}, {1.75f, 330, 578}, {1.5f, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ScaleLength(c.Scale, c.Units), c.Pixels) << c.Scale << " x " << c.Units;
        EXPECT_EQ(expectedEdge(c.Scale, c.Units), c.Pixels) << "the test's own rule";
    }
}

// Neighbours in layout units stay neighbours in pixels: no gap, no overlap,
// at any scale; the clip scales the same way.
TEST_F(ScaleTest, RectanglesScaleByTheirEdges) {
    constexpr int kWidth = 60;
    for (const float scale : {1.25f, 1.5f, 1.75f}) {
        SCOPED_TRACE(scale);
        const auto edge = [scale](int units) {
            return expectedEdge(scale, units);
        };
        auto g = Canvas(scale, kWidth, 10);
        const auto red = CreateImageFromMemory(testpng::Solid(1, 1, kRed));
        const auto green = CreateImageFromMemory(testpng::Solid(1, 1, kGreen));
        for (int x = 0; x < 30; x += 3) {
            g->DrawImageEx((x / 3) % 2 == 0 ? red : green, x, 1, 3, 2, 0, 0, 1, 1);
        }
        const auto pixels = Pixels(*g);
        const int top = edge(1);
        const int bottom = edge(3);
        for (int k = 0; k < 10; ++k) {
            const Pixel colour = k % 2 == 0 ? Argb(255, 255, 0, 0) : Argb(255, 0, 255, 0);
            for (int x = edge(3 * k); x < edge(3 * k + 3); ++x) {
                EXPECT_EQ(pixels[static_cast<std::size_t>(top * kWidth + x)], colour)
                    << "element " << k << " at pixel " << x;
            }
        }
        EXPECT_EQ(pixels[static_cast<std::size_t>(top * kWidth + edge(30))], 0u);
        EXPECT_EQ(pixels[static_cast<std::size_t>((top - 1) * kWidth)], 0u);
        EXPECT_EQ(AlphaOf(pixels[static_cast<std::size_t>((bottom - 1) * kWidth)]), 255u);
        EXPECT_EQ(pixels[static_cast<std::size_t>(bottom * kWidth)], 0u);

        auto clipped = Canvas(scale, kWidth, 10);
        clipped->SetClipRect(2, 1, 4, 2);
        clipped->DrawImageEx(red, 0, 0, 20, 6, 0, 0, 1, 1);
        EXPECT_EQ(edges(Bounds(*clipped, Pixels(*clipped))),
                  (std::array{edge(2), edge(1), edge(6), edge(3)}));
    }
}

// A frame of a skin strip drawn at 2x comes from the 2x variant, copied pixel
// for pixel from the frame's place in it; an image without a variant is
// stretched from its 1x pixels.
TEST_F(ScaleTest, ImagesAreDrawnFromTheVariantForTheScaleUnstretched) {
    // Two frames of 3 x 2: red over green at 1x, blue over green at 2x.
    PreloadBands("scale-strip.png", 3, 2, {kRed, kGreen});
    PreloadImageFromMemory("scale-strip@2x.png", [] {
        std::vector<Rgba> pixels(6 * 8, kGreen);
        std::fill(pixels.begin(), pixels.begin() + 6 * 4, kBlue);
        return testpng::Encode(6, 8, pixels);
    }());
    const auto strip = LoadImageFromAsset("scale-strip.png");
    float picked = 0;
    const auto variant = ImageForScale(strip, 2.0f, &picked);
    const auto plain = CreateImageFromMemory(testpng::Solid(3, 2, kRed));
    BlendRecorder recorder;
    auto g = Canvas(2.0f, 40, 20);
    g->DrawImageEx(strip, 5, 3, 3, 2, 0, 2, 3, 2);
    g->DrawImageEx(plain, 1, 1, 3, 2, 0, 0, 3, 2);
    ASSERT_EQ(recorder.Blends().size(), 2u);
    const Blend& fromVariant = recorder.Blends()[0];
    EXPECT_EQ(fromVariant.Src, variant->mHDC);
    EXPECT_EQ((std::array{fromVariant.X, fromVariant.Y, fromVariant.W, fromVariant.H}),
              (std::array{10, 6, 6, 4}));
    EXPECT_EQ((std::array{fromVariant.SX, fromVariant.SY, fromVariant.SW, fromVariant.SH}),
              (std::array{0, 4, 6, 4}));
    const Blend& stretched = recorder.Blends()[1];
    EXPECT_EQ(stretched.Src, plain->mHDC);
    EXPECT_EQ((std::array{stretched.X, stretched.Y, stretched.W, stretched.H}),
              (std::array{2, 2, 6, 4}));
    EXPECT_EQ((std::array{stretched.SX, stretched.SY, stretched.SW, stretched.SH}),
              (std::array{0, 0, 3, 2}));
}

// At 1.25 a part pixel of rounding must not resample the variant made for
// 1.25: the destination takes the source's size.
TEST_F(ScaleTest, AVariantForThisScaleIsNeverResampledByRounding) {
    PreloadImageFromMemory("scale-odd.png", testpng::Solid(7, 7, kRed));
    PreloadImageFromMemory("scale-odd@1.25x.png", testpng::Solid(9, 9, kBlue));
    BlendRecorder recorder;
    auto g = Canvas(1.25f, 40, 40);
    for (const int x : {0, 1, 2, 3}) {
        g->DrawImageEx(LoadImageFromAsset("scale-odd.png"), x, x, 7, 7, 0, 0, 7, 7);
    }
    ASSERT_EQ(recorder.Blends().size(), 4u);
    for (const Blend& b : recorder.Blends()) {
        EXPECT_EQ(b.W, b.SW);
        EXPECT_EQ(b.H, b.SH);
    }
}

// Text is sized in pixels for the scale: at 2x its glyphs are twice as tall
// as at 1x, and they stay inside the scaled box.
TEST_F(ScaleTest, TextGrowsWithTheScaleAndStaysInsideItsScaledBox) {
    const auto glyphBounds = [&](float scale) {
        auto g = Canvas(scale, 200, 80);
        g->DrawTextAlign("\xE6\x9C\x8D\xE5\x8A\xA1 Hg", 10, 5, 60, 22, TextAlignVCenter);
        return Bounds(*g, Pixels(*g));
    };
    const RECT at1 = glyphBounds(1.0f);
    ASSERT_GT(at1.Bottom - at1.Top, 6) << "the text is drawn";
    for (const float scale : {1.5f, 2.0f}) {
        SCOPED_TRACE(scale);
        const RECT at = glyphBounds(scale);
        EXPECT_GE(at.Left, expectedEdge(scale, 10));
        EXPECT_GE(at.Top, expectedEdge(scale, 5));
        EXPECT_LE(at.Right, expectedEdge(scale, 70));
        EXPECT_LE(at.Bottom, expectedEdge(scale, 27));
        const double ratio =
            static_cast<double>(at.Bottom - at.Top) / static_cast<double>(at1.Bottom - at1.Top);
        EXPECT_NEAR(ratio, scale, 0.25);
    }
}

TEST_F(ScaleTest, ANewScaleDropsTheKeptTextsAndRedrawsTheNextFrame) {
    auto g = Canvas(1.0f, 100, 40);
    g->DrawTextAlign("Velkora", 0, 0, 60, 20, 0);
    EXPECT_EQ(g->mTextCache.size(), 1u);
    g->SetScale(1.5f);
    EXPECT_TRUE(g->mTextCache.empty());
    EXPECT_TRUE(g->mDrawnCalls.empty());
    EXPECT_EQ(g->GetScale(), 1.5f);
    g->SetScale(0.0f);
    EXPECT_EQ(g->GetScale(), 1.5f) << "a scale of 0 is refused";
}

} // namespace
} // namespace tessel
