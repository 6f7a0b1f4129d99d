// velkora-artwork: draws the built-in artwork with the toolkit's canvas the
// way the two windows show it, and writes the results as PNG files, so that
// the artwork can be judged without running the program.
//
//   velkora-artwork <output folder>
//
// writes main-window.png, update-window.png and button-states.png there.

#include "api/win/WindowsSdk.h"

#include <shellapi.h>

#include <cstdio>
#include <string>
#include <vector>

#include "PngFile.h"
#include "VelkoraAssets.h"
#include "api/ui/Tessel.h"

namespace {

using tessel::Graphics;
using tessel::LoadImageFromAsset;

constexpr std::uint32_t kLeft = tessel::TextAlignVCenter;
constexpr std::uint32_t kCentre = tessel::TextAlignCenter | tessel::TextAlignVCenter;

struct SampleRow {
    const char* Name;
    const char* Map;
    int State;
    int Players;
    int MaxPlayers;
};

// A frame of a skin made of equal states stacked vertically.
void drawState(Graphics& g, const std::string& skin, int x, int y, int state, int states = 4) {
    auto image = LoadImageFromAsset(skin);
    const int h = image->GetHeight() / states;
    g.DrawImageEx(image, x, y, image->GetWidth(), h, 0, h * state, image->GetWidth(), h);
}

void drawImage(Graphics& g, const std::string& name, int x, int y) {
    auto image = LoadImageFromAsset(name);
    g.DrawImageEx(image, x, y, image->GetWidth(), image->GetHeight(), 0, 0, image->GetWidth(),
                  image->GetHeight());
}

void drawMainWindow(Graphics& g) {
    drawImage(g, "wind.png", 0, 0);
    drawState(g, "button_close.png", 485, 5, 1);
    drawState(g, "button_minimize.png", 453, 5, 0);

    const SampleRow rows[] = {
        {"[\xE5\x8D\x8E\xE4\xB8\x9C] \xE8\x8D\x92\xE9\x87\x8E\xE7\x94\x9F\xE5\xAD\x98 #1",
         "\xE5\xB2\x9B\xE5\xB1\xBF", 1, 48, 64},
        {"[\xE5\x8D\x8E\xE5\x8D\x97] \xE6\x96\xB0\xE6\x89\x8B\xE5\x8F\x8B\xE5\xA5\xBD \xC2\xB7 "
         "PVE",
         "\xE6\xB2\x99\xE6\xBC\xA0", 2, 5, 70},
        {"Velkora Test Server 03", "Snowfield", 3, 12, 40},
        {"[\xE5\x8D\x8E\xE5\x8C\x97] \xE7\xBB\xB4\xE6\x8A\xA4\xE4\xB8\xAD",
         "\xE9\x9B\xAA\xE5\x8E\x9F", 0, 0, 64},
        {"[\xE8\xA5\xBF\xE5\x8D\x97] \xE5\xB1\xB1\xE5\x9C\xB0\xE6\x88\x98\xE5\x9C\xBA",
         "\xE5\xB1\xB1\xE5\x9C\xB0", 1, 61, 64},
        {"[\xE4\xB8\x9C\xE5\x8C\x97] \xE5\x86\xB0\xE5\xB0\x81\xE4\xB9\x8B\xE5\x9C\xB0",
         "\xE5\x86\xB0\xE5\xB7\x9D", 2, 33, 50},
        {"Overflow row, clipped at the list edge", "Delta", 1, 7, 20},
    };
    // The list view: 488 x 150 at (20, 150), rows 23 pixels apart, clipped.
    g.SetClipRect(20, 150, 488, 150);
    int i = 0;
    for (const SampleRow& row : rows) {
        const int x = 20;
        const int y = 150 + 23 * i;
        drawState(g, "button_listitem.png", x, y, i == 1 ? 1 : (i == 4 ? 2 : 0));
        drawImage(g, "image_state" + std::to_string(row.State) + ".png", x + 4, y + 7);
        g.DrawTextAlign(row.Name, x + 15, y + 5, 330, 22, kLeft);
        g.DrawTextAlign(row.Map, x + 345, y + 5, 60, 22, kCentre);
        char players[32];
        std::snprintf(players, sizeof players, "%3d / %-3d", row.Players, row.MaxPlayers);
        g.DrawTextAlign(players, x + 405, y + 5, 60, 22, kCentre);
        ++i;
    }
    g.ClearClipRect();
    drawImage(g, "wind_effect.png", 6, 6);
}

void drawUpdateWindow(Graphics& g) {
    drawImage(g, "wind.png", 0, 0);
    drawState(g, "button_close.png", 485, 5, 0);
    drawState(g, "button_minimize.png", 453, 5, 0);
    // The bar paints its upper half: the track, then the fill cut to the fraction.
    auto bar = LoadImageFromAsset("progress_update.png");
    const int w = bar->GetWidth();
    const int h = bar->GetHeight() / 2;
    const int fill = w / 2;
    g.DrawImageEx(bar, 61, 204, w, h, 0, 0, w, h);
    g.DrawImageEx(bar, 61, 204, fill, h, 0, h, fill, h);
    g.DrawTextAlign("\xE6\xAD\xA3\xE5\x9C\xA8\xE4\xB8\x8B\xE8\xBD\xBD\xE6\x9B\xB4\xE6\x96\xB0 "
                    "50.00% ",
                    61, 204 + 12, w, bar->GetHeight(), kCentre);
    drawImage(g, "wind_effect.png", 6, 6);
}

// Every state of both buttons on the panel's top-right corner.
void drawButtonStates(Graphics& g) {
    auto background = LoadImageFromAsset("wind.png");
    for (int state = 0; state < 4; ++state) {
        const int y = state * 30;
        g.DrawImageEx(background, 0, y, 122, 30, 400, 0, 122, 30);
        drawState(g, "button_minimize.png", 53, y + 5, state);
        drawState(g, "button_close.png", 85, y + 5, state);
    }
}

bool save(Graphics& g, const std::wstring& path) {
    const int w = g.mCanvasSize.CX;
    const int h = g.mCanvasSize.CY;
    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(w * h));
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = w;
    info.bmiHeader.biHeight = -h;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    if (::GetDIBits(g.mHDC, g.mCanvasBitmap, 0, static_cast<UINT>(h), pixels.data(), &info,
                    DIB_RGB_COLORS) != h) {
        return false;
    }
    return artwork::WritePng(path, w, h, pixels);
}

} // namespace

int main() {
    int argc = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    if (argv == nullptr || argc != 2) {
        std::fputs("usage: velkora-artwork <output folder>\n", stderr);
        return 2;
    }
    const std::wstring folder = argv[1];

    tessel::InitTessel();
    for (const auto& asset : velkora::BuiltinImages()) {
        tessel::PreloadImageFromMemory(asset.Name, asset.Data);
    }

    struct Picture {
        const wchar_t* File;
        int Width;
        int Height;
        void (*Draw)(Graphics&);
    };
    const Picture pictures[] = {{L"main-window.png", 522, 330, drawMainWindow},
                                {L"update-window.png", 522, 330, drawUpdateWindow},
                                {L"button-states.png", 122, 120, drawButtonStates}};
    int status = 0;
    for (const Picture& picture : pictures) {
        tessel::CanvasHost host;
        host.mWndSize = {picture.Width, picture.Height};
        auto g = tessel::CreateGraphics(host);
        g->Begin();
        picture.Draw(*g);
        const std::wstring path = folder + L"\\" + picture.File;
        if (!save(*g, path)) {
            std::fprintf(stderr, "velkora-artwork: cannot write %ls\n", path.c_str());
            status = 1;
        }
    }
    return status;
}
