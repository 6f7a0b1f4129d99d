// The window host. Sections:
//   construction and setters   CreateUIView, SetPosition, SetSize, Post
//   window creation            initWindow, the class record
//   window procedure           onWindowProc, onWindowMessageProc (the message table,
//                              the drag on empty area, the leave rule)
//   message loop               DoModel, frame, the idle wait
#include "api/win/WindowsSdk.h"

#include "api/ui/TesselView.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "api/win/gdi32.h"
#include "api/win/kernel32.h"
#include "api/win/user32.h"

static_assert(tessel::KeyReturn == VK_RETURN && tessel::KeyEscape == VK_ESCAPE &&
              tessel::KeyPageUp == VK_PRIOR && tessel::KeyPageDown == VK_NEXT &&
              tessel::KeyEnd == VK_END && tessel::KeyHome == VK_HOME && tessel::KeyUp == VK_UP &&
              tessel::KeyDown == VK_DOWN && tessel::KeyApps == VK_APPS && tessel::KeyF10 == VK_F10);

namespace tessel {

namespace {

using Clock = std::chrono::steady_clock;
// The longest wait for messages, in milliseconds: one below the platform's
// "forever", which a hidden period of hours must not turn into.
constexpr std::int64_t kLongestWait = 0x7FFFFFFE;

constexpr std::uint32_t kClassStyle = CS_VREDRAW | CS_HREDRAW;
constexpr std::uint16_t kStandardResource = 32512; // IDI_APPLICATION, IDC_ARROW
constexpr std::intptr_t kWindowColourBrush = COLOR_WINDOW + 1;
constexpr float kLayoutDpi = 96.0f;

// The scale of a window not yet made: the system's DPI, which is the primary
// monitor's, where the window is centred.
float systemScale() {
    HDC screen = tessel::GetDC(nullptr);
    const std::int32_t dpi = screen != nullptr ? tessel::GetDeviceCaps(screen, LogPixelsY) : 0;
    if (screen != nullptr) {
        tessel::ReleaseDC(nullptr, screen);
    }
    return dpi > 0 ? static_cast<float>(dpi) / kLayoutDpi : 1.0f;
}

std::mutex reportGuard;
UIFailureReportFun reportFun;

std::string describe(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown failure";
    }
}

// One report per source and kind: a failure that repeats every frame would
// otherwise bury everything else 30 times a second. The host keeps the record,
// so a source it holds cannot be confused with a later object at its address.
void reportFailure(std::set<std::pair<const void*, std::string>>& reported, const void* source,
                   const char* where, const std::exception_ptr& failure) {
    if (!reported.emplace(source, where).second) {
        return;
    }
    const std::string text = std::string("window: ") + where + " failed: " + describe(failure);
    UIFailureReportFun report;
    {
        std::lock_guard lock(reportGuard);
        report = reportFun;
    }
    try {
        if (report) {
            report(text);
        } else {
            std::fprintf(stderr, "%s\n", text.c_str());
        }
    } catch (...) {
        // Reporting must not be what ends the window.
    }
}

// An exception must not unwind through the platform's message dispatch: it is
// kept here and reported by DoModel once DispatchMessage has returned.
thread_local std::exception_ptr pendingFailure;
thread_local std::uint32_t pendingMessage = 0;

void reportPending(std::set<std::pair<const void*, std::string>>& reported, const void* view) {
    if (pendingFailure) {
        std::exception_ptr failure = std::exchange(pendingFailure, nullptr);
        const std::string where = "handling message " + std::to_string(pendingMessage);
        reportFailure(reported, view, where.c_str(), failure);
    }
}

} // namespace

void SetUIFailureReport(UIFailureReportFun report) {
    std::lock_guard lock(reportGuard);
    reportFun = std::move(report);
}

// ---- construction and setters ---------------------------------------------

std::shared_ptr<UIView> CreateUIView() {
    return std::make_shared<UIView>();
}

UIView::UIView() {
    mEnabled = true;
    mWndSize = {800, 500};
    mWndRect = {0, 0, 800, 500};
    SetWindowNames({});
}

UIView::~UIView() {
    // The canvas points back at this host.
    mGraphics.reset();
    if (mWnd != nullptr && tessel::IsWindow(mWnd) &&
        tessel::GetWindowLongPtr(mWnd, GWLP_USERDATA) == reinterpret_cast<std::intptr_t>(this)) {
        // Unhooked first: destroying it must neither reach this host nor post
        // the quit that would end some other window's loop.
        tessel::SetWindowLongPtr(mWnd, GWLP_USERDATA, 0);
        tessel::DestroyWindow(mWnd);
    }
}

void UIView::AddMessageListen(std::uint32_t message, MsgCallbackFun fun) {
    mMsgListenMap[message] = std::move(fun);
}

void UIView::SetPosition(std::int32_t x, std::int32_t y) {
    mWndRect = {x, y, x + mWndSize.CX, y + mWndSize.CY};
    if (mWnd != nullptr) {
        tessel::MoveWindow(mWnd, x, y, mWndSize.CX, mWndSize.CY, false);
    }
}

void UIView::SetSize(std::int32_t width, std::int32_t height) {
    mLayoutSize = {width, height};
    width = ScaleLength(mScale, width);
    height = ScaleLength(mScale, height);
    mWndSize = {width, height};
    mWndRect.Right = mWndRect.Left + width;
    mWndRect.Bottom = mWndRect.Top + height;
    if (mWnd != nullptr) {
        tessel::MoveWindow(mWnd, mWndRect.Left, mWndRect.Top, width, height, false);
        if (mGraphics) {
            mGraphics->ResetSize(width, height);
        }
    }
}

void UIView::SetScale(float scale, const RECT* suggested) {
    if (!(scale > 0.0f)) {
        return;
    }
    mScale = scale;
    if (mGraphics) {
        mGraphics->SetScale(scale);
    }
    if (suggested == nullptr) {
        SetSize(mLayoutSize.CX, mLayoutSize.CY);
    } else {
        // The system's rectangle as it is: it keeps the window where the
        // player dropped it, at the size the system expects.
        mWndRect = *suggested;
        mWndSize = {suggested->Right - suggested->Left, suggested->Bottom - suggested->Top};
        if (mWnd != nullptr) {
            tessel::MoveWindow(mWnd, mWndRect.Left, mWndRect.Top, mWndSize.CX, mWndSize.CY, false);
        }
        if (mGraphics) {
            mGraphics->ResetSize(mWndSize.CX, mWndSize.CY);
        }
    }
    if (mWnd != nullptr && mGraphics) {
        // Once, now: the window must not show the old scale's picture at
        // the new size until the next frame is due.
        drawFrame();
    }
}

void UIView::Update() {
    if (!mVisible || !mEnabled) {
        return;
    }
    // One failing element must not take the window, and every tunnel with it.
    for (std::size_t i = 0; i < mChilds.size(); ++i) {
        const auto child = mChilds[i];
        try {
            child->Update();
        } catch (...) {
            reportFailure(mReportedFailures, child.get(), "update", std::current_exception());
        }
    }
}

void UIView::Render(Graphics* g) {
    if (!mVisible) {
        return;
    }
    for (std::size_t i = 0; i < mChilds.size(); ++i) {
        const auto child = mChilds[i];
        try {
            child->Render(g);
        } catch (...) {
            reportFailure(mReportedFailures, child.get(), "render", std::current_exception());
        }
    }
}

void UIView::SetWindowNames(const UIWindowNames& names) {
    if (mWndClassEx.CbSize == 0) {
        mClassName = Text(names.ClassName);
    }
    mTitle = Text(names.Title);
}

void UIView::EnableWindMove(bool enable) {
    mEnableWindMove = enable;
}

void UIView::SetFocus(const std::shared_ptr<IUIElement>& element) {
    mFocusUIElement = element;
}

void UIView::SetKeyListen(KeyCallbackFun fun) {
    mKeyListen = std::move(fun);
}

bool UIView::onKeyDown(std::uint32_t key, bool alt) {
    UIEvent ev;
    ev.Event = EventKeyDown;
    ev.Keyboard.Key = key;
    // The state when the message was made, which is what the player pressed
    // with it; the high bit is "down".
    ev.Keyboard.Shift = (tessel::GetKeyState(VK_SHIFT) & 0x8000) != 0;
    ev.Keyboard.Control = (tessel::GetKeyState(VK_CONTROL) & 0x8000) != 0;
    ev.Keyboard.Alt = alt;
    if (mKeyListen) {
        // A copy: the listener may replace itself.
        const KeyCallbackFun listen = mKeyListen;
        listen(&ev);
    }
    if (!ev.Keyboard.Used) {
        const auto focus = mFocusUIElement.lock();
        if (focus && focus->IsVisible() && focus->IsEnabled()) {
            focus->EventHandler(&ev);
        }
    }
    return ev.Keyboard.Used;
}

void UIView::Post(UIPostQueue::Task task) {
    mPosted.Post(std::move(task));
}

// ---- window creation ------------------------------------------------------

bool UIView::initWindow() {
    if (mWnd != nullptr && tessel::IsWindowEnabled(mWnd)) {
        return true;
    }
    HINSTANCE instance = tessel::GetModuleHandle(nullptr);
    if (mWndClassEx.CbSize == 0) {
        mWndClassEx.CbSize = sizeof(WNDCLASSEX);
        mWndClassEx.Style = kClassStyle;
        mWndClassEx.LpfnWndProc = &UIView::onWindowProc;
        mWndClassEx.HInstance = instance;
        mWndClassEx.HIcon = tessel::LoadIcon(instance, MAKEINTRESOURCE(kStandardResource));
        mWndClassEx.HCursor = tessel::LoadCursor(nullptr, MAKEINTRESOURCE(kStandardResource));
        mWndClassEx.HbrBackground = reinterpret_cast<HBRUSH>(kWindowColourBrush);
        mWndClassEx.LpszClassName = mClassName.c_str();
        // Fails when another host registered the class first; that class, with
        // the same procedure, serves as well.
        tessel::RegisterClassEx(&mWndClassEx);
    }
    // Per-monitor aware, whether or not the program's manifest says so: the
    // system must neither stretch the window's bitmap nor hide the
    // monitor's DPI from it. A window keeps the awareness it was made with.
    HANDLE awareness = tessel::SetThreadDpiAwarenessContext(DpiAwarenessPerMonitorV2);
    if (awareness == nullptr) {
        awareness = tessel::SetThreadDpiAwarenessContext(DpiAwarenessPerMonitor);
    }
    mScale = systemScale();
    SetSize(mLayoutSize.CX, mLayoutSize.CY);
    const std::int32_t screenWidth = tessel::GetSystemMetrics(SM_CXSCREEN);
    const std::int32_t screenHeight = tessel::GetSystemMetrics(SM_CYSCREEN);
    mWndRect.Left = (screenWidth - mWndSize.CX) / 2;
    mWndRect.Top = (screenHeight - mWndSize.CY) / 2;
    mWndRect.Right = mWndRect.Left + mWndSize.CX;
    mWndRect.Bottom = mWndRect.Top + mWndSize.CY;
    mWnd = tessel::CreateWindowEx(WS_EX_LAYERED, mClassName.c_str(), mTitle.c_str(), WS_POPUP,
                                  mWndRect.Left, mWndRect.Top, mWndSize.CX, mWndSize.CY, nullptr,
                                  nullptr, instance, this);
    if (awareness != nullptr) {
        tessel::SetThreadDpiAwarenessContext(awareness);
    }
    if (mWnd == nullptr) {
        return false;
    }
    // The monitor the window landed on may not be the primary one.
    if (const std::uint32_t dpi = tessel::GetDpiForWindow(mWnd); dpi != 0) {
        const float scale = static_cast<float>(dpi) / kLayoutDpi;
        if (scale != mScale) {
            SetScale(scale);
        }
    }
    return true;
}

// ---- window procedure -----------------------------------------------------

LRESULT UIView::onWindowProc(HWND wnd, std::uint32_t message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_CREATE) {
        const auto* create = reinterpret_cast<const ::CREATESTRUCTW*>(lParam);
        tessel::SetWindowLongPtr(wnd, GWLP_USERDATA,
                                 reinterpret_cast<std::intptr_t>(create->lpCreateParams));
    }
    auto* view = reinterpret_cast<UIView*>(tessel::GetWindowLongPtr(wnd, GWLP_USERDATA));
    if (view == nullptr) {
        return tessel::DefWindowProc(wnd, message, wParam, lParam);
    }
    try {
        return view->onWindowMessageProc(wnd, message, wParam, lParam);
    } catch (...) {
        if (!pendingFailure) {
            pendingFailure = std::current_exception();
            pendingMessage = message;
        }
        return 0;
    }
}

LRESULT UIView::onWindowMessageProc(HWND wnd, std::uint32_t message, WPARAM wParam, LPARAM lParam) {
    UIEvent ev;
    switch (message) {
    case WM_CREATE:
    case WM_SIZE:
        return 0;
    case WM_DESTROY:
        // A companion's end is its own; its host's loop lets it go.
        if (mCompanion) {
            mDestroyed = true;
            return 0;
        }
        tessel::PostQuitMessage(0);
        return 0;
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN: {
        // Bit 29 of lParam: Alt was down. A system key nobody used (Alt+F4)
        // keeps the platform's handling; Shift+F10 used as the menu key must
        // not also open the window menu.
        const bool alt = (static_cast<std::uint64_t>(lParam) & (1u << 29)) != 0;
        const bool used = onKeyDown(static_cast<std::uint32_t>(wParam), alt);
        if (message == WM_SYSKEYDOWN && !used) {
            return tessel::DefWindowProc(wnd, message, wParam, lParam);
        }
        return 0;
    }
    case WmDpiChanged: {
        // Both halves of wParam hold the new DPI; lParam the rectangle the
        // system suggests, which keeps the window where the player dropped it.
        const auto dpi = static_cast<std::uint16_t>(wParam & 0xFFFF);
        const auto* suggested = reinterpret_cast<const RECT*>(lParam);
        if (dpi != 0) {
            SetScale(static_cast<float>(dpi) / kLayoutDpi, suggested);
        }
        // What else the window shows at the display's scale (its
        // notification-area icon) follows too.
        if (const auto found = mMsgListenMap.find(message);
            found != mMsgListenMap.end() && found->second) {
            const MsgCallbackFun callback = found->second;
            callback(message, lParam, wParam);
        }
        return 0;
    }
    case WM_MOUSEMOVE:
        ev.Event = EventMouseMove;
        break;
    case WM_LBUTTONDOWN:
        ev.Event = EventMouseDown;
        ev.Mouse.Type = MouseTypeLeft;
        break;
    case WM_LBUTTONUP:
        ev.Event = EventMouseUp;
        ev.Mouse.Type = MouseTypeLeft;
        break;
    case WM_RBUTTONDOWN:
        ev.Event = EventMouseDown;
        ev.Mouse.Type = MouseTypeRight;
        break;
    case WM_RBUTTONUP:
        ev.Event = EventMouseUp;
        ev.Mouse.Type = MouseTypeRight;
        break;
    case WM_MBUTTONDOWN:
        ev.Event = EventMouseDown;
        ev.Mouse.Type = MouseTypeMiddle;
        break;
    case WM_MBUTTONUP:
        ev.Event = EventMouseUp;
        ev.Mouse.Type = MouseTypeMiddle;
        break;
    case WM_MOUSEWHEEL: {
        // Whole notches of 120; a partial notch (a fine-grained wheel) gives 0.
        const auto delta = static_cast<std::int16_t>(HIWORD(wParam));
        ev.Event = EventMouseWheel;
        ev.Mouse.Wheel = static_cast<std::int16_t>(delta / 120);
        ev.Mouse.Type = ev.Mouse.Wheel >= 0 ? MouseTypeLeft : MouseTypeRight;
        break;
    }
    default: {
        if (const auto found = mMsgListenMap.find(message); found != mMsgListenMap.end()) {
            // A copy: the callback may replace its own registration.
            const MsgCallbackFun callback = found->second;
            if (callback) {
                callback(message, lParam, wParam);
            }
        }
        return tessel::DefWindowProc(wnd, message, wParam, lParam);
    }
    }

    // The position the message carries may be stale by the time it is
    // handled (and the drag below sends a release with none): the cursor's
    // own position is what the player sees.
    POINT cursor{};
    tessel::GetCursorPos(&cursor);
    tessel::ScreenToClient(wnd, &cursor);
    // Elements are laid out in units: the pixel under the pointer is in the
    // unit that covers it.
    ev.Mouse.Pos = {static_cast<std::int32_t>(std::floor(static_cast<float>(cursor.X) / mScale)),
                    static_cast<std::int32_t>(std::floor(static_cast<float>(cursor.Y) / mScale))};
    if (!ev.IsMouseEvent()) {
        return 0;
    }

    const std::shared_ptr<IUIElement> hit = GetPtInUIElement(&ev.Mouse.Pos);
    if (mEnableWindMove && !hit && ev.Event == EventMouseDown && ev.Mouse.Type == MouseTypeLeft) {
        // The platform's own move loop runs inside this call until the left
        // button goes up; afterwards the recorded rectangle must follow, or
        // the next Flush would put the window back. Only the left button
        // moves: a loop started by another waits for a release that never
        // comes, and the window's posted work with it.
        tessel::SendMessage(wnd, WM_NCLBUTTONDOWN, HTCAPTION, 0);
        tessel::GetWindowRect(wnd, &mWndRect);
        // The move loop swallowed the release.
        tessel::SendMessage(wnd, WM_LBUTTONUP, 0, 0);
        return 0;
    }
    const std::shared_ptr<IUIElement> previous = mCurrUIElement;
    if (previous && previous != hit) {
        const std::int32_t code = ev.Event;
        ev.Event = EventMouseLeave;
        previous->EventHandler(&ev);
        ev.Event = code;
    }
    mCurrUIElement = hit;
    if (hit && ev.Event == EventMouseDown) {
        if (auto* element = dynamic_cast<UIElement*>(hit.get());
            element && element->AcceptsFocus()) {
            mFocusUIElement = hit;
        }
    }
    if (hit) {
        hit->EventHandler(&ev);
    }
    return 0;
}

// ---- message loop ---------------------------------------------------------

void UIView::frame() {
    drainPosted();
    Update();
    drawFrame();
}

void UIView::drainPosted() {
    try {
        mPosted.Drain();
    } catch (...) {
        reportFailure(mReportedFailures, &mPosted, "posted work", std::current_exception());
    }
}

bool UIView::isDrawable() const {
    return tessel::IsWindowVisible(mWnd) && !tessel::IsIconic(mWnd);
}

void UIView::drawFrame() {
    if (!mGraphics) {
        return;
    }
    if (!isDrawable()) {
        // What the window showed may be gone when it comes back. Its canvas,
        // and the pictures no shown window draws, are made again then.
        mGraphics->ReleaseCanvas();
        ReleaseUnusedImagePixels();
        mGraphics->InvalidateFlush();
        return;
    }
    mGraphics->Begin();
    Render(mGraphics.get());
    mGraphics->Flush();
}

bool UIView::Open() {
    mCompanion = true;
    mDestroyed = false;
    if (!initWindow()) {
        return false;
    }
    mGraphics = CreateGraphics(*this);
    mGraphics->SetScale(mScale);
    mGraphics->mRecordFrames = true;
    tessel::UpdateWindow(mWnd);
    tessel::ShowWindow(mWnd, mVisible ? SW_SHOWNORMAL : SW_HIDE);
    tessel::SetForegroundWindow(mWnd);
    // The window is on the host's thread: a message to it wakes that loop.
    mPosted.SetWake([wnd = mWnd] { tessel::PostMessage(wnd, WmNull, 0, 0); });
    return true;
}

bool UIView::IsOpen() const {
    return mWnd != nullptr && !mDestroyed && tessel::IsWindow(mWnd);
}

void UIView::AddCompanion(const std::shared_ptr<UIView>& companion) {
    if (companion && companion.get() != this) {
        mCompanions.push_back(companion);
    }
}

bool UIView::companionDrawable() const {
    return std::any_of(mCompanions.begin(), mCompanions.end(),
                       [](const auto& c) { return c->IsOpen() && c->isDrawable(); });
}

bool UIView::framesSettled() const {
    const auto settled = [this](const UIView& view) {
        return !view.isDrawable() || (view.mGraphics && view.mGraphics->Unchanged(mSettleFrames));
    };
    return settled(*this) &&
           std::all_of(mCompanions.begin(), mCompanions.end(),
                       [&settled](const auto& c) { return !c->IsOpen() || settled(*c); });
}

void UIView::companionFrames() {
    // By index, and the list copied for the ends: a frame or an end may open
    // another companion.
    for (std::size_t i = 0; i < mCompanions.size(); ++i) {
        const auto companion = mCompanions[i];
        if (companion->IsOpen()) {
            companion->frame();
        }
    }
    std::vector<std::shared_ptr<UIView>> ended;
    std::erase_if(mCompanions, [&ended](const auto& c) {
        if (c->IsOpen()) {
            return false;
        }
        ended.push_back(c);
        return true;
    });
    for (const auto& companion : ended) {
        // Its canvas holds the context of a window that is gone.
        companion->mGraphics.reset();
        companion->mPosted.SetWake(nullptr);
        companion->mWnd = nullptr;
        if (companion->mOnClosed) {
            try {
                companion->mOnClosed();
            } catch (...) {
                reportFailure(mReportedFailures, companion.get(), "closing",
                              std::current_exception());
            }
        }
    }
}

void UIView::DoModel() {
    if (!initWindow()) {
        return;
    }
    mGraphics = CreateGraphics(*this);
    mGraphics->SetScale(mScale);
    mGraphics->mRecordFrames = true;
    tessel::UpdateWindow(mWnd);
    tessel::ShowWindow(mWnd, !mVisible         ? SW_HIDE
                             : mStartMinimized ? SW_SHOWMINNOACTIVE
                                               : SW_SHOWNORMAL);

    // Work posted from another thread wakes the wait below; without it a
    // minimised window would see its work only at the next slow update.
    struct WakeGuard {
        UIPostQueue& Queue;
        ~WakeGuard() { Queue.SetWake(nullptr); }
    } wakeGuard{mPosted};
    mPosted.SetWake([wnd = mWnd] { tessel::PostMessage(wnd, WmNull, 0, 0); });

    const auto framePeriod = std::chrono::nanoseconds(FrameNanoseconds);
    const auto hiddenPeriod = std::chrono::nanoseconds(mHiddenUpdateNanoseconds);
    const auto settledPeriod = std::chrono::nanoseconds(mSettledFrameNanoseconds);
    Clock::time_point last = Clock::now();
    // A message came since the last frame: what it changed is drawn at the
    // frame pace, however settled the windows were.
    bool messaged = true;
    MSG msg{};
    // A wait that ran out found the queue empty: asking it again at once
    // would find it empty too, and under Wine every ask is a round trip to
    // its server, thirty times a second while nothing happens.
    bool waitRanOut = false;
    for (;;) {
        if (!waitRanOut && tessel::PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) {
            tessel::TranslateMessage(&msg);
            tessel::DispatchMessage(&msg);
            reportPending(mReportedFailures, this);
            if (msg.Message == WM_QUIT) {
                return;
            }
            messaged = true;
            continue;
        }
        waitRanOut = false;
        // A frame only when the queue is empty: input always comes first.
        // Posted work never waits for the next frame while nothing is drawn.
        const bool drawable = isDrawable() || companionDrawable();
        const auto period = !drawable                      ? hiddenPeriod
                            : !messaged && framesSettled() ? settledPeriod
                                                           : framePeriod;
        Clock::time_point now = Clock::now();
        if (now - last >= period) {
            drainPosted();
            // Updates run while hidden or minimised; drawing does not.
            Update();
            last = Clock::now();
            drawFrame();
            companionFrames();
            messaged = false;
            now = Clock::now();
        } else if (!drawable) {
            drainPosted();
        }
        if (mIdleWait == UIIdleWait::Sleep) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        // Returns on the first queued message (or one sent from another
        // thread, or a wake from Post), else when the next frame is due: the
        // same pacing and input latency as polling, without waking a thousand
        // times a second.
        const auto untilFrame = last + period - now;
        const auto milliseconds = std::min<std::int64_t>(
            std::chrono::ceil<std::chrono::milliseconds>(untilFrame).count(), kLongestWait);
        if (milliseconds > 0) {
            waitRanOut = tessel::MsgWaitForMultipleObjectsEx(
                             0, nullptr, static_cast<std::uint32_t>(milliseconds), QS_ALLINPUT,
                             MWMO_INPUTAVAILABLE) == WAIT_TIMEOUT;
        }
    }
}

} // namespace tessel
