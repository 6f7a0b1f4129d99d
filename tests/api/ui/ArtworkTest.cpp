// The built-in images as the program embeds them: each decodes with the size
// and layout the widgets cut it by, every place where the program draws
// white text over the artwork stays dark enough to read it, and a window at
// a larger display scale draws art made for that scale, as sharp as 1x.

#include "VelkoraAssets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "CanvasTestSupport.h"

namespace tessel {
namespace {

using namespace testing_support;

class Artwork : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        InitTessel();
        for (const auto& asset : velkora::BuiltinImages()) {
            PreloadImageFromMemory(asset.Name, asset.Data);
        }
    }
};

struct AssetCase {
    const char* Name;
    int Width;
    int Height;
};

TEST_F(Artwork, EmbedsTheElevenImagesInPreloadOrderWithTheirSizes) {
    const AssetCase expected[] = {
        {"wind.png", 522, 330},
        {"wind_effect.png", 512, 320},
        {"button_close.png", 32, 80},
        {"button_listitem.png", 481, 88},
        {"image_state1.png", 7, 7},
        {"image_state2.png", 7, 7},
        {"image_state3.png", 7, 7},
        {"image_state0.png", 7, 7},
        {"progress_update.png", 400, 80},
        {"button_minimize.png", 32, 80},
        {"listitem_selected.png", 481, 22},
    };
    const auto assets = velkora::BuiltinImages();
    ASSERT_GE(assets.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(expected[i].Name);
        EXPECT_EQ(std::string(assets[i].Name), expected[i].Name);
        const auto image = LoadImageFromAsset(expected[i].Name);
        EXPECT_EQ(image->GetWidth(), expected[i].Width);
        EXPECT_EQ(image->GetHeight(), expected[i].Height);
    }
}

// After the eleven, each image once for each larger scale, rendered at that
// scale (the renderer rounds a part pixel up) and attached to its image.
TEST_F(Artwork, EmbedsEachImageForEveryLargerScaleAfterTheEleven) {
    const auto assets = velkora::BuiltinImages();
    const float scales[] = {1.25f, 1.5f, 1.75f, 2.0f};
    constexpr std::size_t kImages = 11;
    ASSERT_EQ(assets.size(), kImages * (1 + std::size(scales)));
    for (std::size_t i = kImages; i < assets.size(); ++i) {
        SCOPED_TRACE(assets[i].Name);
        std::string baseName;
        float scale = 0;
        ASSERT_TRUE(ParseScaledImageName(assets[i].Name, &baseName, &scale));
        EXPECT_EQ(scale, scales[(i - kImages) % std::size(scales)]);
        const auto base = LoadImageFromAsset(baseName);
        float picked = 0;
        const auto variant = ImageForScale(base, scale, &picked);
        EXPECT_EQ(picked, scale);
        EXPECT_EQ(variant->GetWidth(), static_cast<int>(std::ceil(base->GetWidth() * scale)));
        EXPECT_EQ(variant->GetHeight(), static_cast<int>(std::ceil(base->GetHeight() * scale)));
    }
}

// How wide the V's edges are, in pixels: along pixel rows across its two
// strokes (white on the blue mark, four edges a row), the pixels neither mark
// nor stroke, per edge. Edges drawn for the scale are as narrow as at 1x; art
// stretched from 1x has edges as wide as its pixels have grown.
double logoEdgeWidth(Graphics& g, int width, int height) {
    const auto pixels = ReadPixels(g.mCanvasBitmap, width, height);
    const float s = g.GetScale();
    int partial = 0;
    int rows = 0;
    // Where both strokes run apart, in layout units: (26, 42) + the V's path.
    for (int y = ScaleLength(s, 42 + 14); y < ScaleLength(s, 42 + 24); ++y) {
        ++rows;
        for (int x = ScaleLength(s, 26 + 6); x < ScaleLength(s, 26 + 34); ++x) {
            const Pixel p = pixels[static_cast<std::size_t>(y * width + x)];
            // The mark's red channel stays far below the stroke's 255.
            const std::uint32_t red = (p >> 16) & 0xFF;
            if (red > 110 && red < 235) {
                ++partial;
            }
        }
    }
    return static_cast<double>(partial) / (rows * 4);
}

TEST_F(Artwork, TheLogoAtTwiceTheScaleIsAsSharpAsAt1x) {
    const auto wind = LoadImageFromAsset("wind.png");
    const auto draw = [](const std::shared_ptr<Image>& image, float scale) {
        CanvasHost host;
        host.mWndSize = {ScaleLength(scale, 522), ScaleLength(scale, 330)};
        auto g = CreateGraphics(host);
        g->SetScale(scale);
        g->DrawImageEx(image, 0, 0, 522, 330, 0, 0, 522, 330);
        return logoEdgeWidth(*g, host.mWndSize.CX, host.mWndSize.CY);
    };
    const double at1x = draw(wind, 1.0f);
    const double at2x = draw(wind, 2.0f);
    // The 1x picture alone, as a window without art for its scale draws it.
    const auto& asset = velkora::BuiltinImages()[0];
    ASSERT_EQ(std::string(asset.Name), "wind.png");
    const double stretched = draw(CreateImageFromMemory(asset.Data), 2.0f);
    SCOPED_TRACE("1x " + std::to_string(at1x) + ", 2x " + std::to_string(at2x) + ", 1x stretched " +
                 std::to_string(stretched));
    EXPECT_GT(at1x, 0.3) << "the rows cross the V's antialiased edges";
    EXPECT_LE(at2x, at1x + 0.35);
    EXPECT_GE(stretched, at1x + 0.6) << "the measure tells stretched art apart";
}

// Relative luminance of a premultiplied opaque pixel, 0 (black) to 1 (white).
double luminance(Pixel p) {
    const auto linear = [](std::uint32_t c) {
        const double v = c / 255.0;
        return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear((p >> 16) & 0xFF) + 0.7152 * linear((p >> 8) & 0xFF) +
           0.0722 * linear(p & 0xFF);
}

struct TextArea {
    const char* Name;
    int X, Y, W, H;
    const char* Skin; // drawn under the text, or empty
    int SkinX, SkinY, SkinW, SkinH, SkinSrcY;
};

// White on the brightest pixel behind each label must reach a contrast of 4.5.
TEST_F(Artwork, TextAreasAreDarkEnoughForWhiteText) {
    const TextArea areas[] = {
        {"row name, normal", 35, 155, 330, 13, "button_listitem.png", 20, 150, 481, 22, 0},
        {"row name, hover", 35, 155, 330, 13, "button_listitem.png", 20, 150, 481, 22, 22},
        {"row name, pressed", 35, 155, 330, 13, "button_listitem.png", 20, 150, 481, 22, 44},
        {"row map and players", 365, 155, 120, 13, "button_listitem.png", 20, 150, 481, 22, 22},
        {"row name, selected", 35, 155, 330, 13, "listitem_selected.png", 20, 150, 481, 22, 0},
        {"progress track", 111, 216, 300, 13, "progress_update.png", 61, 204, 400, 40, 0},
        {"progress fill", 111, 216, 300, 13, "progress_update.png", 61, 204, 400, 40, 40},
    };
    for (const TextArea& area : areas) {
        SCOPED_TRACE(area.Name);
        CanvasHost host;
        host.mWndSize = {522, 330};
        auto g = CreateGraphics(host);
        const auto background = LoadImageFromAsset("wind.png");
        g->DrawImageEx(background, 0, 0, 522, 330, 0, 0, 522, 330);
        if (*area.Skin != '\0') {
            g->DrawImageEx(LoadImageFromAsset(area.Skin), area.SkinX, area.SkinY, area.SkinW,
                           area.SkinH, 0, area.SkinSrcY, area.SkinW, area.SkinH);
        }
        g->DrawImageEx(LoadImageFromAsset("wind_effect.png"), 6, 6, 512, 320, 0, 0, 512, 320);
        const auto pixels = ReadPixels(g->mCanvasBitmap, 522, 330);
        double brightest = 0;
        for (int y = area.Y; y < area.Y + area.H; ++y) {
            for (int x = area.X; x < area.X + area.W; ++x) {
                const Pixel p = pixels[static_cast<std::size_t>(y * 522 + x)];
                ASSERT_EQ(AlphaOf(p), 255u)
                    << "text needs an opaque background at " << x << "," << y;
                brightest = std::max(brightest, luminance(p));
            }
        }
        EXPECT_GE(1.05 / (brightest + 0.05), 4.5) << "brightest luminance " << brightest;
    }
}

} // namespace
} // namespace tessel
