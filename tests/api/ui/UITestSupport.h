#pragma once
// Shared by the element, widget, list view and window tests: an element that
// records what reaches it, skins made of coloured bands, and a recorder of
// the per-pixel-alpha blits through which every picture is drawn.

#include "api/win/WindowsSdk.h"

#include "api/ui/Tessel.h"
#include "api/ui/TesselElement.h"
#include "api/win/gdi32Procs.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/ProcSwap.h"
#include "support/TestPng.h"

namespace tessel::testing_support {

// Records the input, updates and draws that reach it, then behaves as a plain
// element (so it forwards to its own children).
class Probe : public UIElement {
public:
    std::vector<std::int32_t> Events;
    std::vector<POINT> Positions;
    std::vector<UIMouseEvent> Mice;
    std::vector<const UIEvent*> Records;
    int Updates = 0;
    int Renders = 0;

    bool EventHandler(UIEvent* ev) override {
        Events.push_back(ev->Event);
        Positions.push_back(ev->Mouse.Pos);
        Mice.push_back(ev->Mouse);
        Records.push_back(ev);
        return UIElement::EventHandler(ev);
    }
    void Update() override {
        ++Updates;
        UIElement::Update();
    }
    void Render(Graphics* g) override {
        ++Renders;
        UIElement::Render(g);
    }
};

inline std::shared_ptr<Probe> MakeProbe(int x, int y, int cx, int cy, bool enabled = true,
                                        bool visible = true) {
    auto p = std::make_shared<Probe>();
    p->SetPosition(x, y);
    p->SetSize(cx, cy);
    p->SetEnabled(enabled);
    p->SetVisible(visible);
    return p;
}

// A picture of horizontal bands of `bandHeight` rows, band k in colours[k],
// put into the image cache under `name` (the widgets load by name).
inline void PreloadBands(const std::string& name, int width, int bandHeight,
                         const std::vector<testpng::Rgba>& colours) {
    const int height = bandHeight * static_cast<int>(colours.size());
    std::vector<testpng::Rgba> pixels;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            pixels.push_back(colours[static_cast<std::size_t>(y / bandHeight)]);
        }
    }
    InitTessel();
    ImageCache().erase(name);
    PreloadImageFromMemory(name, testpng::Encode(width, height, pixels));
}

struct Blend {
    HDC Src;
    int X, Y, W, H;
    int SX, SY, SW, SH;
};

inline std::vector<Blend>& RecordedBlends() {
    static std::vector<Blend> blends;
    return blends;
}

inline BOOL WINAPI recordBlend(HDC, int x, int y, int w, int h, HDC src, int sx, int sy, int sw,
                               int sh, ::BLENDFUNCTION) {
    RecordedBlends().push_back({src, x, y, w, h, sx, sy, sw, sh});
    return TRUE;
}

// While it lives, every AlphaBlend is recorded instead of drawn.
class BlendRecorder {
public:
    BlendRecorder() : mSwap(gdi32::Procs().AlphaBlend, &recordBlend) { RecordedBlends().clear(); }
    const std::vector<Blend>& Blends() const { return RecordedBlends(); }

private:
    ProcSwap<decltype(gdi32::ProcTable::AlphaBlend)> mSwap;
};

} // namespace tessel::testing_support

namespace tessel {
inline bool operator==(const POINT& a, const POINT& b) {
    return a.X == b.X && a.Y == b.Y;
}
} // namespace tessel
