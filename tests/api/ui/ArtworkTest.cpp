// The built-in images as the program embeds them: each decodes with the size
// and layout the widgets cut it by, and every place where the program draws
// white text over the artwork stays dark enough to read it.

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

TEST_F(Artwork, EmbedsTheTenImagesInPreloadOrderWithTheirSizes) {
    const AssetCase expected[] = {
        {"wind.png", 522, 330},           {"wind_effect.png", 512, 320},
        {"button_close.png", 32, 80},     {"button_listitem.png", 481, 88},
        {"image_state1.png", 7, 7},       {"image_state2.png", 7, 7},
        {"image_state3.png", 7, 7},       {"image_state0.png", 7, 7},
        {"progress_update.png", 400, 80}, {"button_minimize.png", 32, 80},
    };
    const auto assets = velkora::BuiltinImages();
    ASSERT_EQ(assets.size(), std::size(expected));
    for (std::size_t i = 0; i < assets.size(); ++i) {
        SCOPED_TRACE(expected[i].Name);
        EXPECT_EQ(std::string(assets[i].Name), expected[i].Name);
        const auto image = LoadImageFromAsset(expected[i].Name);
        EXPECT_EQ(image->GetWidth(), expected[i].Width);
        EXPECT_EQ(image->GetHeight(), expected[i].Height);
    }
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
