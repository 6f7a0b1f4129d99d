// velkora-artwork: draws the buttons' skins in each of their states with the
// toolkit's canvas and writes the sheet as a PNG file, so that the states can
// be judged without hovering and pressing them in the running program. The
// windows themselves are previewed by screenshots of the real program (the
// end-to-end tests write them).
//
//   velkora-artwork <output folder>
//
// writes button-states.png there.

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

// A frame of a skin made of equal states stacked vertically.
void drawState(Graphics& g, const std::string& skin, int x, int y, int state, int states = 4) {
    auto image = LoadImageFromAsset(skin);
    const int h = image->GetHeight() / states;
    g.DrawImageEx(image, x, y, image->GetWidth(), h, 0, h * state, image->GetWidth(), h);
}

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
    const Picture pictures[] = {{L"button-states.png", 122, 120, drawButtonStates}};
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
