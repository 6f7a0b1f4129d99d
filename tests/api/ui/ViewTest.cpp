// The window host: its window, the message table, the leave rule, the drag on
// empty area, message listeners, size and position, and the message loop.
// Messages are fed to the window procedure of a real (hidden) window; the
// cursor position is faked through the binding table.

#include "api/ui/TesselView.h"

#include "api/ui/TesselImage.h"
#include "api/ui/TesselLabel.h"
#include "api/ui/TesselListView.h"
#include "api/ui/TesselProgress.h"
#include "api/win/user32.h"
#include "api/win/user32Procs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "UITestSupport.h"
#include "support/ProcSwap.h"

namespace tessel {
namespace {

using namespace testing_support;

POINT gCursor{};
BOOL WINAPI fakeCursorPos(::POINT* pt) {
    pt->x = gCursor.X;
    pt->y = gCursor.Y;
    return TRUE;
}

struct Sent {
    std::uint32_t Message;
    WPARAM WParam;
    LPARAM LParam;
};
std::vector<Sent> gSent;
LRESULT WINAPI fakeSendMessage(HWND, UINT message, WPARAM wParam, LPARAM lParam) {
    gSent.push_back({message, wParam, lParam});
    return 0;
}

// The process id keeps parallel test processes from finding each other's window.
const UIWindowNames kNames{"TesselViewTest",
                           "View test " + std::to_string(::GetCurrentProcessId())};

class ViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        InitTessel();
        mView = CreateUIView();
        mView->SetWindowNames(kNames);
        mView->SetSize(300, 200);
        ASSERT_TRUE(mView->initWindow());
    }

    // Sends a message with the cursor at client point `pt`; the message's own
    // coordinates point elsewhere and must not be used.
    LRESULT Feed(std::uint32_t message, POINT pt, WPARAM wParam = 0) {
        gCursor = {pt.X + mView->mWndRect.Left, pt.Y + mView->mWndRect.Top};
        return UIView::onWindowProc(mView->GetHWND(), message, wParam, MAKELPARAM(299, 199));
    }

    ProcSwap<decltype(user32::ProcTable::GetCursorPos)> mCursor{user32::Procs().GetCursorPos,
                                                                &fakeCursorPos};
    std::shared_ptr<UIView> mView;
};

TEST_F(ViewTest, WindowIsALayeredPopupOfTheClassAndTitleTheApplicationNamed) {
    const HWND wnd = mView->GetHWND();
    EXPECT_EQ(tessel::FindWindow(Text(kNames.ClassName).c_str(), Text(kNames.Title).c_str()), wnd);
    EXPECT_EQ(::GetWindowLongPtrW(wnd, GWL_STYLE) & WS_POPUP, WS_POPUP);
    EXPECT_EQ(::GetWindowLongPtrW(wnd, GWL_EXSTYLE) & WS_EX_LAYERED, WS_EX_LAYERED);
    WNDCLASSEXW info{};
    info.cbSize = sizeof info;
    ASSERT_TRUE(
        ::GetClassInfoExW(::GetModuleHandleW(nullptr), Text(kNames.ClassName).c_str(), &info));
    EXPECT_EQ(info.style, 3u);
    EXPECT_EQ(reinterpret_cast<std::intptr_t>(info.hbrBackground), 6);
    EXPECT_EQ(info.lpfnWndProc, reinterpret_cast<WNDPROC>(&UIView::onWindowProc));
    EXPECT_EQ(mView->mWndClassEx.CbSize, 80u);
}

TEST_F(ViewTest, MouseMessagesBecomeEventsAtTheCursorPosition) {
    auto probe = MakeProbe(0, 0, 300, 200);
    mView->AddUIElement(probe);
    const struct {
        std::uint32_t Message;
        WPARAM WParam;
        std::int32_t Event; // 0: none
        std::int8_t Type;
        std::int16_t Wheel;
    } cases[] = {
        {WM_MOUSEMOVE, 0, EventMouseMove, 0, 0},
        {WM_LBUTTONDOWN, 0, EventMouseDown, MouseTypeLeft, 0},
        {WM_LBUTTONUP, 0, EventMouseUp, MouseTypeLeft, 0},
        {WM_RBUTTONDOWN, 0, EventMouseDown, MouseTypeRight, 0},
        {WM_RBUTTONUP, 0, EventMouseUp, MouseTypeRight, 0},
        {WM_MBUTTONDOWN, 0, EventMouseDown, MouseTypeMiddle, 0},
        {WM_MBUTTONUP, 0, EventMouseUp, MouseTypeMiddle, 0},
        {WM_MOUSEWHEEL, MAKEWPARAM(0, 240), EventMouseWheel, 1, 2},
        {WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(-120)), EventMouseWheel, 2, -1},
        {WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(-60)), EventMouseWheel, 1, 0},
        {WM_MOUSEWHEEL, MAKEWPARAM(0, 60), EventMouseWheel, 1, 0},
        {WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(-32768)), EventMouseWheel, 2, -273},
        {WM_LBUTTONDBLCLK, 0, 0, 0, 0},
        {WM_MOUSEHWHEEL, MAKEWPARAM(0, 120), 0, 0, 0},
        {WM_XBUTTONDOWN, 0, 0, 0, 0},
        {WM_KEYDOWN, 'A', 0, 0, 0},
    };
    int n = 0;
    for (const auto& c : cases) {
        const POINT at{10 + n, 20 + n};
        ++n;
        probe->Events.clear();
        probe->Mice.clear();
        const LRESULT result = Feed(c.Message, at, c.WParam);
        if (c.Event == 0) {
            EXPECT_TRUE(probe->Events.empty()) << "message " << c.Message;
            continue;
        }
        EXPECT_EQ(result, 0);
        ASSERT_EQ(probe->Events.size(), 1u) << "message " << c.Message;
        EXPECT_EQ(probe->Events[0], c.Event) << "message " << c.Message;
        EXPECT_EQ(probe->Mice[0].Pos, at) << "message " << c.Message;
        EXPECT_EQ(probe->Mice[0].Type, c.Type) << "message " << c.Message;
        EXPECT_EQ(probe->Mice[0].Wheel, c.Wheel) << "message " << c.Message;
    }
}

// The element that had the last mouse event is told when the pointer goes
// to another one or to none, with the current event's position and type,
// before the new element gets the event itself.
TEST_F(ViewTest, LeaveRule) {
    mView->EnableWindMove(false);
    auto a = MakeProbe(0, 0, 50, 50);
    auto b = MakeProbe(60, 0, 50, 50);
    mView->AddUIElement(a);
    mView->AddUIElement(b);

    Feed(WM_MOUSEMOVE, {10, 10});
    Feed(WM_MOUSEMOVE, {20, 10});
    EXPECT_EQ(a->Events, (std::vector<std::int32_t>{EventMouseMove, EventMouseMove}));

    Feed(WM_RBUTTONDOWN, {70, 10});
    ASSERT_EQ(a->Events.size(), 3u);
    EXPECT_EQ(a->Events[2], EventMouseLeave);
    EXPECT_EQ(a->Mice[2].Pos, (POINT{70, 10}));
    EXPECT_EQ(a->Mice[2].Type, MouseTypeRight);
    ASSERT_EQ(b->Events, (std::vector<std::int32_t>{EventMouseDown}));
    EXPECT_EQ(b->Mice[0].Type, MouseTypeRight);
    EXPECT_EQ(a->Records[2], b->Records[0]) << "one event record, its code put back";

    Feed(WM_MOUSEMOVE, {200, 150});
    EXPECT_EQ(b->Events, (std::vector<std::int32_t>{EventMouseDown, EventMouseLeave}));
    EXPECT_EQ(mView->mCurrUIElement, nullptr);
    Feed(WM_MOUSEMOVE, {210, 150});
    EXPECT_EQ(b->Events.size(), 2u) << "no leave for none to none";
    EXPECT_EQ(a->Events.size(), 3u);

    // With dragging off, a press on empty area only ends the hover.
    Feed(WM_MOUSEMOVE, {10, 10});
    Feed(WM_LBUTTONDOWN, {200, 150});
    EXPECT_EQ(a->Events.back(), EventMouseLeave);
}

TEST_F(ViewTest, LeftPressOnEmptyAreaOrUnpickableElementDragsTheWindow) {
    ProcSwap send(user32::Procs().SendMessageW, &fakeSendMessage);
    auto background = CreateUIImage("no-such-background.png");
    background->SetSize(300, 200);
    auto a = MakeProbe(0, 0, 50, 50);
    mView->AddUIElement(background);
    mView->AddUIElement(a);
    RECT real{};
    tessel::GetWindowRect(mView->GetHWND(), &real);

    Feed(WM_MOUSEMOVE, {10, 10});
    gSent.clear();
    a->Events.clear();
    mView->mWndRect = {-1, -1, -1, -1};
    EXPECT_EQ(Feed(WM_LBUTTONDOWN, {100, 100}), 0);
    ASSERT_EQ(gSent.size(), 2u);
    EXPECT_EQ(gSent[0].Message, static_cast<std::uint32_t>(WM_NCLBUTTONDOWN));
    EXPECT_EQ(gSent[0].WParam, static_cast<WPARAM>(HTCAPTION));
    EXPECT_EQ(gSent[0].LParam, 0);
    EXPECT_EQ(gSent[1].Message, static_cast<std::uint32_t>(WM_LBUTTONUP));
    EXPECT_EQ(mView->mWndRect.Left, real.Left) << "the record follows the moved window";
    EXPECT_EQ(mView->mWndRect.Bottom, real.Bottom);
    EXPECT_TRUE(a->Events.empty()) << "no leave while the window moves";
    EXPECT_EQ(mView->mCurrUIElement, a);
    gSent.clear();
    Feed(WM_LBUTTONUP, {100, 100});
    Feed(WM_LBUTTONDOWN, {10, 10});
    EXPECT_TRUE(gSent.empty()) << "only a press on no element drags";
    // The move loop ends on the left button's release alone: another
    // button's press would leave the window in it, its posted work unrun.
    for (std::uint32_t press : {WM_RBUTTONDOWN, WM_MBUTTONDOWN}) {
        Feed(WM_MOUSEMOVE, {10, 10});
        gSent.clear();
        Feed(press, {100, 100});
        EXPECT_TRUE(gSent.empty()) << "message " << press << " started a move";
        EXPECT_EQ(mView->mCurrUIElement, nullptr) << "the press on no element ends the hover";
    }
}

TEST_F(ViewTest, ListenersGetMessageLParamWParamAndDefaultHandlingStillRuns) {
    std::vector<std::array<std::intptr_t, 3>> calls;
    mView->AddMessageListen(WM_SETTEXT, [&](std::uint32_t m, LPARAM l, WPARAM w) -> LRESULT {
        calls.push_back({static_cast<std::intptr_t>(m), l, static_cast<std::intptr_t>(w)});
        return 99;
    });
    const wchar_t* title = L"Renamed";
    const LRESULT result =
        UIView::onWindowProc(mView->GetHWND(), WM_SETTEXT, 5, reinterpret_cast<LPARAM>(title));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0][0], WM_SETTEXT);
    EXPECT_EQ(calls[0][1], reinterpret_cast<LPARAM>(title));
    EXPECT_EQ(calls[0][2], 5);
    EXPECT_EQ(result, TRUE) << "the callback's result is not the message's";
    wchar_t text[32] = {};
    ::GetWindowTextW(mView->GetHWND(), text, 32);
    EXPECT_STREQ(text, L"Renamed");

    int replaced = 0;
    mView->AddMessageListen(WM_SETTEXT, [&](std::uint32_t, LPARAM, WPARAM) -> LRESULT {
        ++replaced;
        return 0;
    });
    UIView::onWindowProc(mView->GetHWND(), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L"x"));
    EXPECT_EQ(calls.size(), 1u);
    EXPECT_EQ(replaced, 1);
}

TEST(UIViewPlacement, SizeAndPositionBeforeAndAfterTheWindowExists) {
    InitTessel();
    auto view = CreateUIView();
    EXPECT_EQ(view->mWndSize.CX, 800);
    EXPECT_EQ(view->mWndSize.CY, 500);
    view->SetSize(300, 200);
    view->SetPosition(10, 10);
    EXPECT_EQ(view->GetHWND(), nullptr);
    EXPECT_EQ(view->mWndRect.Right, 310);
    ASSERT_TRUE(view->initWindow());

    RECT rect{};
    tessel::GetWindowRect(view->GetHWND(), &rect);
    const int left = (::GetSystemMetrics(SM_CXSCREEN) - 300) / 2;
    const int top = (::GetSystemMetrics(SM_CYSCREEN) - 200) / 2;
    EXPECT_EQ((std::array{rect.Left, rect.Top, rect.Right, rect.Bottom}),
              (std::array{left, top, left + 300, top + 200}))
        << "created centred at the recorded size";

    view->mGraphics = CreateGraphics(*view);
    view->SetPosition(40, 50);
    view->SetSize(120, 80);
    tessel::GetWindowRect(view->GetHWND(), &rect);
    EXPECT_EQ((std::array{rect.Left, rect.Top, rect.Right, rect.Bottom}),
              (std::array{40, 50, 160, 130}));
    EXPECT_EQ((std::array{view->mWndRect.Left, view->mWndRect.Top, view->mWndRect.Right,
                          view->mWndRect.Bottom}),
              (std::array{40, 50, 160, 130}));
    EXPECT_EQ(view->mGraphics->mCanvasSize.CX, 120);
    EXPECT_EQ(view->mGraphics->mCanvasSize.CY, 80);
    EXPECT_EQ(view->GetPosition(), (POINT{0, 0})) << "the root stays at the client origin";
}

// An element that counts frames and can act on the n-th update.
class FrameProbe : public UIElement {
public:
    std::atomic<int> Updates{0};
    std::atomic<int> Renders{0};
    std::function<void(int)> OnUpdate;
    FrameProbe() { mEnabled = true; }
    void Update() override {
        const int n = ++Updates;
        if (OnUpdate) {
            OnUpdate(n);
        }
    }
    void Render(Graphics*) override { ++Renders; }
};

void closeLater(UIView& view) {
    tessel::PostMessage(view.GetHWND(), WM_CLOSE, 0, 0);
}

// Another thread sets a label and a progress bar through Post while the
// window runs; the values arrive whole, in order, on the window's thread.
TEST(UIViewLoop, PostHandsWorkToTheWindowThreadInOrder) {
    InitTessel();
    auto view = CreateUIView();
    view->SetSize(100, 50);
    view->SetVisible(true);
    auto label = CreateUILabel("");
    auto progress = CreateUIProgress("no-skin");
    view->AddUIElement(label);
    view->AddUIElement(progress);
    const DWORD windowThread = ::GetCurrentThreadId();
    std::vector<int> order;
    bool wrongThread = false;
    constexpr int kCount = 2000;
    std::thread worker([&] {
        for (int i = 1; i <= kCount; ++i) {
            view->Post([&, i] {
                wrongThread |= ::GetCurrentThreadId() != windowThread;
                order.push_back(i);
                label->SetText("file " + std::to_string(i));
                progress->SetProgress(static_cast<float>(i) / kCount);
            });
        }
        view->Post([&] { closeLater(*view); });
    });
    view->DoModel();
    worker.join();
    EXPECT_FALSE(wrongThread);
    ASSERT_EQ(order.size(), static_cast<std::size_t>(kCount));
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    EXPECT_EQ(label->GetText(), "file 2000");
    EXPECT_EQ(progress->GetProgress(), 1.0f);
}

// Frames wait for an empty queue: a chain of messages, each handled for a
// while and posting the next, holds every update back until it ends.
TEST(UIViewLoop, NoFrameWhileMessagesKeepArriving) {
    InitTessel();
    auto view = CreateUIView();
    view->SetSize(60, 40);
    auto probe = std::make_shared<FrameProbe>();
    view->AddUIElement(probe);
    constexpr std::uint32_t kChain = WM_APP + 1;
    int links = 0;
    int updatesAtStart = -1;
    int updatesAtEnd = -1;
    view->AddMessageListen(kChain, [&](std::uint32_t, LPARAM, WPARAM) -> LRESULT {
        if (links == 0) {
            updatesAtStart = probe->Updates;
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(3);
        while (std::chrono::steady_clock::now() < until) {
        }
        if (++links < 40) {
            tessel::PostMessage(view->GetHWND(), kChain, 0, 0);
        } else {
            updatesAtEnd = probe->Updates;
        }
        return 0;
    });
    probe->OnUpdate = [&](int n) {
        if (n == 1) {
            tessel::PostMessage(view->GetHWND(), kChain, 0, 0);
        }
        if (updatesAtEnd >= 0 && n >= updatesAtEnd + 2) {
            closeLater(*view);
        }
    };
    view->DoModel();
    EXPECT_EQ(links, 40);
    EXPECT_EQ(updatesAtStart, 1);
    EXPECT_EQ(updatesAtEnd, updatesAtStart) << "a frame ran between queued messages";
    EXPECT_GE(probe->Updates, updatesAtEnd + 2);
}

// Minimised, the tree is still updated (at the slower hidden pace) but not drawn.
TEST(UIViewLoop, UpdatesContinueWhileMinimisedDrawingDoesNot) {
    InitTessel();
    auto view = CreateUIView();
    view->SetSize(60, 40);
    view->mHiddenUpdateNanoseconds = 20'000'000;
    auto probe = std::make_shared<FrameProbe>();
    view->AddUIElement(probe);
    int rendersWhenMinimised = -1;
    probe->OnUpdate = [&](int n) {
        if (n == 3) {
            tessel::ShowWindow(view->GetHWND(), SW_MINIMIZE);
        }
        if (n == 4) {
            rendersWhenMinimised = probe->Renders;
            EXPECT_TRUE(tessel::IsIconic(view->GetHWND()));
        }
        if (n == 10) {
            closeLater(*view);
        }
    };
    view->DoModel();
    EXPECT_GE(probe->Updates, 10);
    EXPECT_GE(rendersWhenMinimised, 2);
    EXPECT_EQ(probe->Renders, rendersWhenMinimised);
}

// The real wait for messages, watched: the longest wait asked for while the
// window was minimised, and whether the loop is in such a wait now.
std::atomic<std::uint32_t> gLongestMinimisedWait{0};
std::atomic<bool> gInLongWait{false};
HWND gWatchedWindow = nullptr;
decltype(&::MsgWaitForMultipleObjectsEx) gRealWait = nullptr;

DWORD WINAPI watchedWait(DWORD count, const HANDLE* handles, DWORD milliseconds, DWORD mask,
                         DWORD flags) {
    const bool minimised = ::IsIconic(gWatchedWindow) != FALSE;
    if (minimised) {
        gLongestMinimisedWait = std::max<std::uint32_t>(gLongestMinimisedWait.load(), milliseconds);
    }
    gInLongWait = minimised && milliseconds > 60'000;
    const DWORD result = gRealWait(count, handles, milliseconds, mask, flags);
    gInLongWait = false;
    return result;
}

// Minimised, the loop waits for the hidden pace (here an hour), not for the
// next frame; work posted from another thread during that wait still runs at
// once, because Post wakes the loop.
TEST(UIViewLoop, MinimisedTheLoopWaitsLongAndPostStillWakesIt) {
    InitTessel();
    auto view = CreateUIView();
    view->SetSize(60, 40);
    view->mHiddenUpdateNanoseconds = 3'600'000'000'000;
    gRealWait = tessel::user32::Procs().MsgWaitForMultipleObjectsEx;
    gLongestMinimisedWait = 0;
    ProcSwap<decltype(&::MsgWaitForMultipleObjectsEx)> swap{
        tessel::user32::Procs().MsgWaitForMultipleObjectsEx, &watchedWait};
    auto probe = std::make_shared<FrameProbe>();
    view->AddUIElement(probe);
    std::atomic<bool> ran{false};
    bool ranInTime = false;
    std::thread worker;
    probe->OnUpdate = [&](int n) {
        if (n != 2) {
            return;
        }
        gWatchedWindow = view->GetHWND();
        tessel::ShowWindow(view->GetHWND(), SW_MINIMIZE);
        worker = std::thread([&] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!gInLongWait && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::yield();
            }
            view->Post([&] { ran = true; });
            while (!ran && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::yield();
            }
            ranInTime = ran;
            // Ends the test either way; a lost wake must not hang it.
            closeLater(*view);
        });
    };
    view->DoModel();
    worker.join();
    EXPECT_TRUE(ranInTime) << "posted work waited for the hidden pace";
    EXPECT_GT(gLongestMinimisedWait.load(), 60'000u) << "minimised, the loop kept the frame pace";
    EXPECT_EQ(probe->Updates, 2) << "no slow update was due within the test";
}

// The loop's asks of the queue, watched: how many waits ran out, and how
// many asks came right after one of them.
std::atomic<int> gWaitsRanOut{0};
std::atomic<int> gAsksAfterRunOut{0};
std::atomic<bool> gLastWaitRanOut{false};
decltype(&::PeekMessageW) gRealPeek = nullptr;

DWORD WINAPI countingWait(DWORD count, const HANDLE* handles, DWORD milliseconds, DWORD mask,
                          DWORD flags) {
    const DWORD result = gRealWait(count, handles, milliseconds, mask, flags);
    gLastWaitRanOut = result == WAIT_TIMEOUT;
    gWaitsRanOut += result == WAIT_TIMEOUT ? 1 : 0;
    return result;
}

BOOL WINAPI countingPeek(LPMSG msg, HWND wnd, UINT first, UINT last, UINT remove) {
    if (gLastWaitRanOut.exchange(false)) {
        ++gAsksAfterRunOut;
    }
    return gRealPeek(msg, wnd, first, last, remove);
}

// Idle, the loop waits until the next frame is due; a wait that ran out has
// found the queue empty, and the frame follows without asking it again.
// Input that comes meanwhile is still handled.
TEST(UIViewLoop, AfterAWaitRanOutTheFrameFollowsWithoutAskingTheQueue) {
    InitTessel();
    auto view = CreateUIView();
    view->SetSize(60, 40);
    view->SetVisible(true);
    gRealWait = tessel::user32::Procs().MsgWaitForMultipleObjectsEx;
    gRealPeek = tessel::user32::Procs().PeekMessageW;
    gWaitsRanOut = 0;
    gAsksAfterRunOut = 0;
    gLastWaitRanOut = false;
    ProcSwap<decltype(&::MsgWaitForMultipleObjectsEx)> waitSwap{
        tessel::user32::Procs().MsgWaitForMultipleObjectsEx, &countingWait};
    ProcSwap<decltype(&::PeekMessageW)> peekSwap{tessel::user32::Procs().PeekMessageW,
                                                 &countingPeek};
    auto probe = std::make_shared<FrameProbe>();
    view->AddUIElement(probe);
    constexpr std::uint32_t kPing = WM_APP + 2;
    int pings = 0;
    view->AddMessageListen(kPing, [&](std::uint32_t, LPARAM, WPARAM) -> LRESULT {
        ++pings;
        return 0;
    });
    probe->OnUpdate = [&](int n) {
        if (n == 5) {
            tessel::PostMessage(view->GetHWND(), kPing, 0, 0);
        }
        if (n == 12) {
            closeLater(*view);
        }
    };
    view->DoModel();
    EXPECT_EQ(pings, 1);
    EXPECT_GE(gWaitsRanOut.load(), 5) << "the idle loop did not wait for its frames";
    EXPECT_EQ(gAsksAfterRunOut.load(), 0);
}

// The waits the loop asked for while its window was shown, each with the
// number of frames updated by then (the window's thread alone writes them).
std::vector<std::pair<int, DWORD>> gShownWaits;
std::atomic<int>* gFramesSoFar = nullptr;

DWORD WINAPI recordingWait(DWORD count, const HANDLE* handles, DWORD milliseconds, DWORD mask,
                           DWORD flags) {
    if (::IsWindowVisible(gWatchedWindow) && !::IsIconic(gWatchedWindow)) {
        gShownWaits.emplace_back(gFramesSoFar->load(), milliseconds);
    }
    return gRealWait(count, handles, milliseconds, mask, flags);
}

// Shown, once its frames have changed nothing for a while, the loop waits
// at the settled pace instead of the frame pace; a message brings the frame
// pace back for the frame after it.
TEST(UIViewLoop, ShownAndUnchangedTheLoopSlowsAndAMessageBringsTheFramePaceBack) {
    InitTessel();
    auto view = CreateUIView();
    view->SetSize(60, 40);
    view->SetVisible(true);
    view->mSettledFrameNanoseconds = 400'000'000;
    view->mSettleFrames = 3;
    gRealWait = tessel::user32::Procs().MsgWaitForMultipleObjectsEx;
    gShownWaits.clear();
    ProcSwap<decltype(&::MsgWaitForMultipleObjectsEx)> waitSwap{
        tessel::user32::Procs().MsgWaitForMultipleObjectsEx, &recordingWait};
    auto probe = std::make_shared<FrameProbe>(); // draws the same nothing every frame
    gFramesSoFar = &probe->Updates;
    view->AddUIElement(probe);
    constexpr std::uint32_t kPing = WM_APP + 3;
    int pings = 0;
    view->AddMessageListen(kPing, [&](std::uint32_t, LPARAM, WPARAM) -> LRESULT {
        ++pings;
        return 0;
    });
    probe->OnUpdate = [&](int n) {
        gWatchedWindow = view->GetHWND();
        if (n == 12) {
            tessel::PostMessage(view->GetHWND(), kPing, 0, 0);
        }
        if (n == 14) {
            closeLater(*view);
        }
    };
    view->DoModel();
    ASSERT_EQ(pings, 1);
    DWORD longestBeforePing = 0;
    DWORD lastBeforeFrame13 = 0;
    for (const auto& [frames, milliseconds] : gShownWaits) {
        if (frames < 12) {
            longestBeforePing = std::max(longestBeforePing, milliseconds);
        }
        if (frames == 12) {
            lastBeforeFrame13 = milliseconds;
        }
    }
    EXPECT_GT(longestBeforePing, 200u) << "unchanged frames kept the frame pace";
    EXPECT_GT(lastBeforeFrame13, 0u);
    EXPECT_LE(lastBeforeFrame13, 34u)
        << "after a message, the next frame waited for the settled pace";
}

// Reports collected while a test's window runs; the default reporter back after.
class CollectedReports {
public:
    CollectedReports() {
        SetUIFailureReport([this](const std::string& text) { Texts.push_back(text); });
    }
    ~CollectedReports() { SetUIFailureReport(nullptr); }
    std::vector<std::string> Texts; // window thread only
};

// An element that fails in its update, its render, or both, every frame.
class FailingElement : public UIElement {
public:
    bool FailUpdate = false;
    bool FailRender = false;
    FailingElement() {
        mEnabled = true;
        mVisible = true;
    }
    void Update() override {
        if (FailUpdate) {
            throw std::runtime_error("update failed");
        }
    }
    void Render(Graphics*) override {
        if (FailRender) {
            throw std::invalid_argument("text holds a NUL character");
        }
    }
};

// A failure in one element's update or render, every frame, is reported once
// per kind; the other elements go on updating and drawing, and the window ends
// only by its own close.
TEST(UIViewLoop, AFailingElementIsReportedOnceAndTheWindowGoesOn) {
    struct Case {
        const char* Name;
        bool FailUpdate, FailRender;
        std::vector<std::string> Reports;
    };
    const Case cases[] = {
        {"render", false, true, {"window: render failed: text holds a NUL character"}},
        {"update", true, false, {"window: update failed: update failed"}},
        {"both",
         true,
         true,
         {"window: update failed: update failed",
          "window: render failed: text holds a NUL character"}},
    };
    for (const Case& c : cases) {
        InitTessel();
        CollectedReports reports;
        auto view = CreateUIView();
        view->SetSize(60, 40);
        auto failing = std::make_shared<FailingElement>();
        failing->FailUpdate = c.FailUpdate;
        failing->FailRender = c.FailRender;
        view->AddUIElement(failing);
        auto probe = std::make_shared<FrameProbe>(); // after the failing one
        view->AddUIElement(probe);
        probe->OnUpdate = [&](int n) {
            if (n == 10) {
                closeLater(*view);
            }
        };
        EXPECT_NO_THROW(view->DoModel()) << c.Name;
        EXPECT_GE(probe->Updates, 10) << c.Name;
        EXPECT_GE(probe->Renders, 8) << c.Name << ": frames go on being drawn";
        EXPECT_EQ(reports.Texts, c.Reports) << c.Name;
        EXPECT_FALSE(::IsWindow(view->GetHWND())) << c.Name << ": closed by WM_CLOSE";
    }
}

// A failure in a message callback or in posted work does not unwind through
// the platform's dispatch, nor end the loop: it is reported and the window
// runs on until it is closed.
TEST(UIViewLoop, FailureInACallbackOrPostedWorkIsReportedAndTheLoopGoesOn) {
    InitTessel();
    CollectedReports reports;
    auto view = CreateUIView();
    view->SetSize(60, 40);
    constexpr std::uint32_t kFail = WM_APP + 2;
    view->AddMessageListen(kFail, [](std::uint32_t, LPARAM, WPARAM) -> LRESULT {
        throw std::runtime_error("callback failed");
    });
    auto probe = std::make_shared<FrameProbe>();
    view->AddUIElement(probe);
    int failedAt = 0;
    probe->OnUpdate = [&](int n) {
        if (n == 2) {
            tessel::PostMessage(view->GetHWND(), kFail, 0, 0);
            view->Post([] { throw std::runtime_error("posted work failed"); });
            failedAt = n;
        }
        if (n == 8) {
            closeLater(*view);
        }
    };
    EXPECT_NO_THROW(view->DoModel());
    EXPECT_EQ(failedAt, 2);
    EXPECT_GE(probe->Updates, 8);
    ASSERT_EQ(reports.Texts.size(), 2u);
    EXPECT_NE(
        std::find(reports.Texts.begin(), reports.Texts.end(),
                  "window: handling message " + std::to_string(kFail) + " failed: callback failed"),
        reports.Texts.end());
    EXPECT_NE(std::find(reports.Texts.begin(), reports.Texts.end(),
                        "window: posted work failed: posted work failed"),
              reports.Texts.end());
    EXPECT_FALSE(::IsWindow(view->GetHWND()));
}

} // namespace
} // namespace tessel

namespace tessel {
namespace {

using namespace testing_support;

// A move to a monitor of another DPI: the window takes the rectangle the
// system suggests, keeps its layout size in units, draws once at the new
// scale, and reads the pointer in units from then on.
TEST_F(ViewTest, ADpiChangeRescalesToTheSuggestedRectangleAndThePointerFollows) {
    auto probe = MakeProbe(100, 50, 20, 10);
    mView->AddUIElement(probe);
    mView->mGraphics = CreateGraphics(*mView);
    ::ShowWindow(mView->GetHWND(), SW_SHOWNOACTIVATE);
    const int rendersBefore = probe->Renders;

    ::RECT suggested{100, 80, 100 + 450, 80 + 300};
    UIView::onWindowProc(mView->GetHWND(), WM_DPICHANGED, MAKEWPARAM(144, 144),
                         reinterpret_cast<LPARAM>(&suggested));
    EXPECT_EQ(mView->GetScale(), 1.5f);
    RECT rect{};
    tessel::GetWindowRect(mView->GetHWND(), &rect);
    EXPECT_EQ((std::array{rect.Left, rect.Top, rect.Right, rect.Bottom}),
              (std::array{100, 80, 550, 380}));
    EXPECT_EQ((std::array{mView->mWndRect.Left, mView->mWndRect.Top, mView->mWndRect.Right,
                          mView->mWndRect.Bottom}),
              (std::array{100, 80, 550, 380}));
    EXPECT_EQ(mView->mGraphics->mCanvasSize.CX, 450);
    EXPECT_EQ(mView->mGraphics->mCanvasSize.CY, 300);
    EXPECT_EQ(mView->mGraphics->GetScale(), 1.5f);
    EXPECT_EQ((std::array{mView->mLayoutSize.CX, mView->mLayoutSize.CY}), (std::array{300, 200}));
    EXPECT_EQ(probe->Renders, rendersBefore + 1) << "drawn once, at once";

    // Pixel (165, 82) is unit (110, 54); pixel 149 is unit 99, left of the probe.
    Feed(WM_MOUSEMOVE, {165, 82});
    ASSERT_EQ(probe->Positions.size(), 1u);
    EXPECT_EQ(probe->Positions.back(), (POINT{110, 54}));
    Feed(WM_MOUSEMOVE, {149, 82});
    EXPECT_EQ(probe->Events.back(), EventMouseLeave) << "unit 99 is outside the probe";

    // Sizes given later are units too.
    mView->SetSize(200, 100);
    EXPECT_EQ((std::array{mView->mWndSize.CX, mView->mWndSize.CY}), (std::array{300, 150}));

    // Back to 96 DPI: the layout size at scale 1.
    ::RECT back{100, 80, 100 + 200, 80 + 100};
    UIView::onWindowProc(mView->GetHWND(), WM_DPICHANGED, MAKEWPARAM(96, 96),
                         reinterpret_cast<LPARAM>(&back));
    EXPECT_EQ(mView->GetScale(), 1.0f);
    EXPECT_EQ(mView->mGraphics->mCanvasSize.CX, 200);
    ::ShowWindow(mView->GetHWND(), SW_HIDE);
}

TEST_F(ViewTest, SetScaleKeepsTheTopLeftCornerAndScalesTheLayoutSize) {
    mView->mGraphics = CreateGraphics(*mView);
    const RECT before = mView->mWndRect;
    mView->SetScale(1.25f);
    RECT rect{};
    tessel::GetWindowRect(mView->GetHWND(), &rect);
    EXPECT_EQ((std::array{rect.Left, rect.Top, rect.Right, rect.Bottom}),
              (std::array{before.Left, before.Top, before.Left + 375, before.Top + 250}));
    EXPECT_EQ(mView->mGraphics->mCanvasSize.CX, 375);
}

// Records the key events that reach it.
class KeyProbe : public UIElement {
public:
    std::vector<UIKeyboardEvent> Keys;
    bool Use = false;
    KeyProbe() {
        mEnabled = true;
        mSize = {300, 200};
    }
    bool EventHandler(UIEvent* ev) override {
        if (ev->Event == EventKeyDown) {
            Keys.push_back(ev->Keyboard);
            ev->Keyboard.Used = Use;
        }
        return true;
    }
};

bool gShiftDown = false;
bool gControlDown = false;
SHORT WINAPI fakeKeyState(int key) {
    const bool down = (key == VK_SHIFT && gShiftDown) || (key == VK_CONTROL && gControlDown);
    return down ? static_cast<SHORT>(0x8000) : 0;
}

// Key-down messages become key events: the window's listener sees each
// first, then the focused element, unless the listener used it; nothing
// else gets them. A system key nobody used keeps the platform's handling.
TEST_F(ViewTest, KeysGoToTheListenerThenTheFocusedElement) {
    ProcSwap<decltype(user32::ProcTable::GetKeyState)> keys{user32::Procs().GetKeyState,
                                                            &fakeKeyState};
    auto focused = std::make_shared<KeyProbe>();
    auto other = std::make_shared<KeyProbe>();
    mView->AddUIElement(focused);
    mView->AddUIElement(other);
    std::vector<std::uint32_t> heard;
    mView->SetKeyListen([&](UIEvent* ev) {
        EXPECT_EQ(ev->Event, EventKeyDown);
        heard.push_back(ev->Keyboard.Key);
        ev->Keyboard.Used = ev->Keyboard.Key == VK_ESCAPE;
    });
    const auto send = [&](UINT message, WPARAM key, LPARAM lParam = 0) {
        return UIView::onWindowProc(mView->GetHWND(), message, key, lParam);
    };

    send(WM_KEYDOWN, VK_DOWN);
    EXPECT_TRUE(focused->Keys.empty()) << "no element has the keyboard yet";
    mView->SetFocus(focused);
    EXPECT_EQ(mView->GetFocus(), focused);

    gShiftDown = true;
    send(WM_KEYDOWN, VK_APPS);
    gShiftDown = false;
    gControlDown = true;
    send(WM_KEYDOWN, 'C');
    gControlDown = false;
    send(WM_KEYDOWN, VK_ESCAPE);
    // Alt+F10 comes as a system key with bit 29 of lParam set.
    send(WM_SYSKEYDOWN, VK_F10, LPARAM{1} << 29);
    EXPECT_EQ(heard, (std::vector<std::uint32_t>{VK_DOWN, VK_APPS, 'C', VK_ESCAPE, VK_F10}));
    ASSERT_EQ(focused->Keys.size(), 3u) << "Esc was the listener's";
    EXPECT_EQ(focused->Keys[0].Key, static_cast<std::uint32_t>(VK_APPS));
    EXPECT_TRUE(focused->Keys[0].Shift);
    EXPECT_FALSE(focused->Keys[0].Control);
    EXPECT_TRUE(focused->Keys[1].Control);
    EXPECT_FALSE(focused->Keys[1].Alt);
    EXPECT_EQ(focused->Keys[2].Key, static_cast<std::uint32_t>(VK_F10));
    EXPECT_TRUE(focused->Keys[2].Alt);
    EXPECT_TRUE(other->Keys.empty());

    // Hidden or disabled, the focused element gets nothing.
    focused->Keys.clear();
    focused->SetVisible(false);
    send(WM_KEYDOWN, VK_UP);
    focused->SetVisible(true);
    focused->SetEnabled(false);
    send(WM_KEYDOWN, VK_UP);
    EXPECT_TRUE(focused->Keys.empty());
    focused->SetEnabled(true);

    // Gone, it is no longer anybody's focus.
    mView->SetFocus(std::make_shared<KeyProbe>());
    EXPECT_EQ(mView->GetFocus(), nullptr);
}

// A press on an element that takes the keyboard gives it the keyboard; a
// press elsewhere leaves the keyboard where it was.
TEST_F(ViewTest, APressOnAListGivesItTheKeyboard) {
    auto list = CreateUIListView(CreateUIElement());
    list->SetPosition(10, 10);
    list->SetSize(100, 100);
    auto probe = MakeProbe(150, 10, 50, 50);
    mView->AddUIElement(list);
    mView->AddUIElement(probe);
    Feed(WM_MOUSEMOVE, {20, 20});
    EXPECT_EQ(mView->GetFocus(), nullptr) << "a move gives no keyboard";
    Feed(WM_RBUTTONDOWN, {20, 20});
    EXPECT_EQ(mView->GetFocus(), list);
    Feed(WM_RBUTTONUP, {20, 20});
    Feed(WM_LBUTTONDOWN, {160, 20});
    EXPECT_EQ(mView->GetFocus(), list) << "the probe takes no keyboard";
}

// A companion view runs in its host's loop: it is drawn and updated there,
// its work posted from another thread arrives, and its window's end ends
// neither the host's loop nor anything of the host's.
TEST(UIViewLoop, ACompanionRunsInItsHostsLoopAndItsEndIsItsOwn) {
    InitTessel();
    auto host = CreateUIView();
    host->SetSize(80, 40);
    auto hostProbe = std::make_shared<FrameProbe>();
    host->AddUIElement(hostProbe);
    auto companion = CreateUIView();
    companion->SetWindowNames({"TesselCompanionTest", "companion"});
    companion->SetSize(60, 30);
    auto probe = std::make_shared<FrameProbe>();
    companion->AddUIElement(probe);
    bool posted = false;
    int closed = 0;
    int hostUpdatesAtClose = -1;
    companion->mOnClosed = [&] {
        ++closed;
        hostUpdatesAtClose = hostProbe->Updates;
    };
    std::thread poster;
    hostProbe->OnUpdate = [&](int n) {
        if (n == 1) {
            ASSERT_TRUE(companion->Open());
            EXPECT_TRUE(companion->IsOpen());
            host->AddCompanion(companion);
        }
        if (closed == 0 && probe->Renders >= 3 && !poster.joinable()) {
            poster = std::thread([&] {
                companion->Post([&] {
                    posted = true;
                    closeLater(*companion);
                });
            });
        }
        if (closed == 1 && n >= hostUpdatesAtClose + 3) {
            closeLater(*host);
        }
    };
    host->DoModel();
    if (poster.joinable()) {
        poster.join();
    }
    EXPECT_TRUE(posted);
    EXPECT_EQ(closed, 1);
    EXPECT_GE(probe->Updates, 3);
    EXPECT_FALSE(companion->IsOpen());
    EXPECT_TRUE(host->mCompanions.empty()) << "let go once its window was gone";
    EXPECT_EQ(companion->mGraphics, nullptr);
    EXPECT_GE(hostProbe->Updates, hostUpdatesAtClose + 3) << "the host went on after it";
}

} // namespace
} // namespace tessel
