// The toolkit's frame cost and its idle processor use, under Wine.
//
// A window like the main window: a background, and a list view of 100 rows,
// each row a button, a status dot and three labels filled by the row callback
// every frame. Measured:
//   frame   the median time of one frame (Update, Begin, Render, Flush) over
//           300 frames drawn back to back;
//   idle    process CPU time / wall time of DoModel with no input, for the
//           two ways the loop can wait (a 1 ms sleep, or a wait for the first
//           message or the next frame), with the window shown (frames drawn)
//           and minimised (the loop alone).
// Each at the display scales of --scales (default 1,1.5; the window's art
// carries variants for them, as Velkora's does), side by side in one run.
// Last line: "frame-ms F idle-cpu-pct C": F for frames whose content
// changes (an unchanged frame skips the hand-over to the screen and costs
// less), C for the shown window and the loop's default wait, both at the
// first scale.

#include "api/win/WindowsSdk.h"

#include "api/ui/Tessel.h"
#include "api/ui/TesselButton.h"
#include "api/ui/TesselImage.h"
#include "api/ui/TesselLabel.h"
#include "api/ui/TesselListView.h"
#include "api/ui/TesselView.h"
#include "api/win/user32.h"

#include <algorithm>
#include <any>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/TestPng.h"

namespace {

using namespace tessel;
using Clock = std::chrono::steady_clock;

std::vector<float> gScales{1.0f, 1.5f};

// The image and, as Velkora's art has, a variant for each larger scale.
void preload(const std::string& name, int width, int height, testpng::Rgba colour) {
    const auto encode = [&](int w, int h) {
        std::vector<testpng::Rgba> pixels(static_cast<std::size_t>(w * h), colour);
        return testpng::Encode(w, h, pixels);
    };
    PreloadImageFromMemory(name + ".png", encode(width, height));
    for (const float scale : gScales) {
        if (scale > 1.0f) {
            char suffix[32];
            std::snprintf(suffix, sizeof suffix, "@%gx.png", scale);
            PreloadImageFromMemory(name + suffix,
                                   encode(ScaleLength(scale, width), ScaleLength(scale, height)));
        }
    }
}

struct Row {
    std::string Name;
    std::string Map;
    int Players;
    int MaxPlayers;
    bool Online;
};

std::shared_ptr<UIView> makeWindow(std::vector<Row>& rows) {
    preload("bench-background", 420, 520, {20, 24, 32, 255});
    preload("bench-button", 60, 80, {40, 90, 160, 255});
    preload("bench-dot-on", 10, 10, {0, 200, 0, 255});
    preload("bench-dot-off", 10, 10, {200, 0, 0, 255});
    auto view = CreateUIView();
    view->SetSize(420, 520);
    view->AddUIElement(CreateUIImage("bench-background.png"));

    auto row = CreateUIElement();
    row->SetEnabled(true);
    row->SetSize(400, 23);
    auto button = CreateUIButton("bench-button.png");
    button->SetPosition(330, 1);
    button->SetUIElementID(1);
    button->AddUIEventListen(EventClick, [](UIEvent*) {});
    auto dot = CreateUIImage("bench-dot-on.png");
    dot->SetPosition(6, 6);
    dot->SetUIElementID(2);
    auto name = CreateUILabel("");
    name->SetPosition(20, 0);
    name->SetSize(150, 23);
    name->SetAlign(TextAlignVCenter);
    name->SetUIElementID(3);
    auto map = CreateUILabel("");
    map->SetPosition(170, 0);
    map->SetSize(90, 23);
    map->SetUIElementID(4);
    auto players = CreateUILabel("");
    players->SetPosition(260, 0);
    players->SetSize(70, 23);
    players->SetUIElementID(5);
    for (const auto& e :
         std::vector<std::shared_ptr<IUIElement>>{button, dot, name, map, players}) {
        row->AddUIElement(e);
    }
    auto list = CreateUIListView(row);
    list->SetPosition(10, 50);
    list->SetSize(400, 460);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        list->AddItem(&rows[i]);
    }
    list->OnUpdateRenderItem([](const std::shared_ptr<IUIElement>& r, const std::any& item) {
        const auto* data = item.has_value() ? std::any_cast<Row*>(item) : nullptr;
        if (data == nullptr) {
            return;
        }
        std::static_pointer_cast<UIImage>(r->FindUIElementByID(2))
            ->SetImage(data->Online ? "bench-dot-on.png" : "bench-dot-off.png");
        std::static_pointer_cast<UILabel>(r->FindUIElementByID(3))->SetText(data->Name);
        std::static_pointer_cast<UILabel>(r->FindUIElementByID(4))->SetText(data->Map);
        char text[32];
        std::snprintf(text, sizeof text, "%3d / %-3d", data->Players, data->MaxPlayers);
        std::static_pointer_cast<UILabel>(r->FindUIElementByID(5))->SetText(text);
    });
    view->AddUIElement(list);
    return view;
}

void pump() {
    tessel::MSG msg{};
    while (tessel::PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) {
        tessel::TranslateMessage(&msg);
        tessel::DispatchMessage(&msg);
    }
}

double threadCpuSeconds() {
    FILETIME created, exited, kernel, user;
    ::GetThreadTimes(::GetCurrentThread(), &created, &exited, &kernel, &user);
    const auto value = [](const FILETIME& t) {
        return static_cast<double>((std::uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime) *
               1e-7;
    };
    return value(kernel) + value(user);
}

// Also reports the mean processor time of a frame: on a busy machine the
// wall-clock median includes waiting for a core.
double frameMedianMs(UIView& view, std::vector<Row>& rows, bool changing, int frames,
                     bool record = true, float scale = 1.0f) {
    view.initWindow();
    view.SetScale(scale);
    view.mGraphics = CreateGraphics(view);
    view.mGraphics->SetScale(scale);
    view.mGraphics->mRecordFrames = record; // on: as the window loop draws
    tessel::ShowWindow(view.GetHWND(), SW_SHOWNOACTIVATE);
    pump();
    std::vector<double> times;
    double cpuStart = 0.0;
    // Per phase too: Update, Begin, Render, Flush.
    std::vector<double> phases[4];
    for (int i = 0; i < frames + 10; ++i) {
        if (i == 10) {
            cpuStart = threadCpuSeconds();
        }
        if (changing) {
            // One row's text changes: every frame has to reach the screen.
            rows[3].Players = i % 40;
        }
        Clock::time_point marks[5];
        marks[0] = Clock::now();
        view.Update();
        marks[1] = Clock::now();
        view.mGraphics->Begin();
        marks[2] = Clock::now();
        view.Render(view.mGraphics.get());
        marks[3] = Clock::now();
        view.mGraphics->Flush();
        marks[4] = Clock::now();
        if (i >= 10) { // the first frames warm the caches up
            times.push_back(std::chrono::duration<double, std::milli>(marks[4] - marks[0]).count());
            for (int p = 0; p < 4; ++p) {
                phases[p].push_back(
                    std::chrono::duration<double, std::milli>(marks[p + 1] - marks[p]).count());
            }
        }
        pump();
    }
    const char* names[4] = {"Update", "Begin", "Render", "Flush"};
    for (int p = 0; p < 4; ++p) {
        std::sort(phases[p].begin(), phases[p].end());
        std::printf("  %-6s median %.3f ms\n", names[p], phases[p][phases[p].size() / 2]);
    }
    const double cpu = threadCpuSeconds() - cpuStart;
    std::printf("frame mean processor time (thread, incl. message pumping): %.3f ms\n",
                1000.0 * cpu / frames);
    ::DestroyWindow(view.GetHWND());
    pump();
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// Whether Wine honours the dirty rectangle: the median time of handing the
// window its whole canvas against handing it one list row (400 x 23), side
// by side, alternating.
double handOverMs(UIView& view, int rounds, float scale) {
    view.initWindow();
    view.SetScale(scale);
    view.mGraphics = CreateGraphics(view);
    tessel::ShowWindow(view.GetHWND(), SW_SHOWNOACTIVATE);
    pump();
    Graphics& g = *view.mGraphics;
    tessel::POINT position{view.mWndRect.Left, view.mWndRect.Top};
    tessel::SIZE size = view.mWndSize;
    tessel::POINT source{0, 0};
    const tessel::RECT row{ScaleLength(scale, 10), ScaleLength(scale, 119), ScaleLength(scale, 410),
                           ScaleLength(scale, 142)};
    std::vector<double> whole, part;
    for (int i = 0; i < rounds; ++i) {
        auto t0 = Clock::now();
        tessel::UpdateLayeredWindow(view.GetHWND(), g.mHDC, &position, &size, g.mCanvasDC, &source,
                                    0, &g.mDefaultBlend, 2);
        auto t1 = Clock::now();
        tessel::UpdateLayeredWindowIndirect(view.GetHWND(), g.mHDC, &position, &size, g.mCanvasDC,
                                            &source, 0, &g.mDefaultBlend, 2, &row);
        auto t2 = Clock::now();
        whole.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        part.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
        pump();
    }
    std::sort(whole.begin(), whole.end());
    std::sort(part.begin(), part.end());
    const double w = whole[whole.size() / 2];
    const double p = part[part.size() / 2];
    std::printf("hand-over median at %.2f: whole canvas %.3f ms, one row (dirty rectangle) "
                "%.3f ms, ratio %.2f\n",
                scale, w, p, p / w);
    ::DestroyWindow(view.GetHWND());
    pump();
    return p;
}

double cpuSeconds() {
    FILETIME created, exited, kernel, user;
    ::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user);
    const auto value = [](const FILETIME& t) {
        return static_cast<double>((std::uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime) *
               1e-7;
    };
    return value(kernel) + value(user);
}

// CPU time over wall time of `seconds` of DoModel with no input, in percent
// of one core.
double idlePercent(std::vector<Row>& rows, UIIdleWait wait, bool minimised, double seconds,
                   float scale) {
    auto view = makeWindow(rows);
    view->mIdleWait = wait;
    // As a window on a monitor of that DPI: the first thing its loop does.
    view->Post([&view, scale] { view->SetScale(scale); });
    if (minimised) {
        view->Post([&] { tessel::ShowWindow(view->GetHWND(), SW_MINIMIZE); });
    }
    double cpuStart = 0.0;
    Clock::time_point wallStart;
    // Measured from the first frame on: window creation is not idling.
    view->Post([&] {
        cpuStart = cpuSeconds();
        wallStart = Clock::now();
        std::thread([view, seconds] {
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
            view->Post([view] { tessel::PostMessage(view->GetHWND(), WM_CLOSE, 0, 0); });
        }).detach();
    });
    view->DoModel();
    const double cpu = cpuSeconds() - cpuStart;
    const double wall = std::chrono::duration<double>(Clock::now() - wallStart).count();
    return 100.0 * cpu / wall;
}

} // namespace

int main(int argc, char** argv) {
    double seconds = 10.0;
    int frames = 300;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0) {
            seconds = std::atof(argv[++i]);
        } else if (std::strcmp(argv[i], "--frames") == 0) {
            frames = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--scales") == 0) {
            gScales.clear();
            for (const char* at = argv[++i]; *at != '\0';) {
                char* end = nullptr;
                const float scale = std::strtof(at, &end);
                if (end == at || !(scale > 0.0f)) {
                    std::fprintf(stderr, "--scales: a comma-separated list of scales\n");
                    return 2;
                }
                gScales.push_back(scale);
                at = *end == ',' ? end + 1 : end;
            }
        }
    }
    InitTessel();
    std::vector<Row> rows;
    for (int i = 0; i < 100; ++i) {
        rows.push_back({"Server number " + std::to_string(i), "Map " + std::to_string(i % 7),
                        i % 40, 40, i % 3 != 0});
    }
    // Scales alternate, twice over, so that a neighbour's load in the middle
    // of the run falls on each of them: each figure is the lower of its two.
    std::vector<double> changing(gScales.size(), 1e9), repeating(gScales.size(), 1e9);
    for (int pass = 0; pass < 2; ++pass) {
        for (std::size_t k = 0; k < gScales.size(); ++k) {
            const float scale = gScales[k];
            std::printf("scale %.2f, frames whose content changes:\n", scale);
            const double frame = frameMedianMs(*makeWindow(rows), rows, true, frames, true, scale);
            std::printf("frame median over %d frames: %.3f ms\n", frames, frame);
            std::printf("scale %.2f, frames that repeat the last one:\n", scale);
            const double still = frameMedianMs(*makeWindow(rows), rows, false, frames, true, scale);
            std::printf("frame median over %d frames: %.3f ms\n", frames, still);
            changing[k] = std::min(changing[k], frame);
            repeating[k] = std::min(repeating[k], still);
        }
    }
    // Drawing every call at once (what the loop did before it recorded
    // frames), for the ratio in one run.
    std::printf("scale %.2f, frames whose content changes, drawn at once:\n", gScales[0]);
    const double frameAtOnce =
        frameMedianMs(*makeWindow(rows), rows, true, frames, false, gScales[0]);
    std::printf("frame median over %d frames: %.3f ms\n", frames, frameAtOnce);
    std::printf("recorded/at-once, changing: %.2f\n", changing[0] / frameAtOnce);
    std::vector<double> handOver;
    for (const float scale : gScales) {
        handOver.push_back(handOverMs(*makeWindow(rows), 200, scale));
    }
    for (std::size_t k = 0; k < gScales.size(); ++k) {
        std::printf("scale %.2f: changing frame %.3f ms (%.2f x scale %.2f's), one-row hand-over "
                    "%.3f ms, frame above it %.3f ms; repeating frame %.3f ms\n",
                    gScales[k], changing[k], changing[k] / changing[0], gScales[0], handOver[k],
                    changing[k] - handOver[k], repeating[k]);
    }
    std::fflush(stdout);

    const UIIdleWait defaultWait = UIView{}.mIdleWait;
    double shownDefault = 0.0;
    for (std::size_t k = 0; k < gScales.size(); ++k) {
        for (const auto wait : {UIIdleWait::Sleep, UIIdleWait::MessageWait}) {
            if (k > 0 && wait != defaultWait) {
                continue;
            }
            const char* name = wait == UIIdleWait::Sleep ? "sleep 1 ms" : "message wait";
            const double shown = idlePercent(rows, wait, false, seconds, gScales[k]);
            const double minimised = idlePercent(rows, wait, true, seconds, gScales[k]);
            std::printf("idle cpu at %.2f, %-12s: shown %.2f %%, minimised (loop only) %.2f %%\n",
                        gScales[k], name, shown, minimised);
            std::fflush(stdout);
            if (k == 0 && wait == defaultWait) {
                shownDefault = shown;
            }
        }
    }
    std::printf("frame-ms %.3f idle-cpu-pct %.2f\n", changing[0], shownDefault);
    return 0;
}
