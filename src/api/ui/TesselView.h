#pragma once
// UIView: one top-level window of the toolkit and the root of its element
// tree. DoModel creates a borderless, layered pop-up window centred on the
// screen and runs its message loop: mouse messages become UIEvents for the
// picked top-level element, a press on empty area drags the window, other
// messages go to the callbacks registered with AddMessageListen, and about
// 30 times a second the tree is updated, drawn and pushed to the screen.
//
// Display scale: the window is per-monitor DPI aware and takes the scale of
// the monitor it is on (DPI / 96). The elements keep their layout units (96
// to the inch): the host turns the pointer's pixels into units for them, and
// the canvas turns their drawing into pixels. Moving to a monitor of another
// DPI rescales the window to the rectangle the system suggests.
//
// Keyboard: key-down messages become EventKeyDown records. The view's own
// key listener sees each first (a window's shortcuts, such as Esc to close),
// then the focused element, unless the listener used the key. A press on an
// element that accepts focus (a list view) gives it the keyboard.
//
// Companions: a view opened with Open instead of DoModel has no loop of its
// own; the loop of the view it is given to (AddCompanion) dispatches its
// messages and draws its frames, on the same thread, and closing it ends
// nothing else.
//
// Threads: everything here runs on the thread that calls DoModel, except
// Post, which any thread may call to hand work (a new label text, a progress
// fraction) to that thread; the posted work runs before the next frame.
// Other threads and processes may also post window messages to GetHWND
// (16 closes the window).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/ui/Graphics.h"
#include "api/ui/TesselElement.h"
#include "api/ui/TesselPost.h"
#include "api/win/win.h"

namespace tessel {

// The platform's window class and title of a view's window, named by the
// application (another program may look for its window by both). UTF-8.
struct UIWindowNames {
    std::string ClassName = "TesselWindow";
    std::string Title;
};

// Window messages by number: (message, lParam, wParam) - lParam first. The
// result is ignored.
using MsgCallbackFun = std::function<LRESULT(std::uint32_t message, LPARAM lParam, WPARAM wParam)>;

// A window's key listener: sets ev->Keyboard.Used when it acted on the key.
using KeyCallbackFun = std::function<void(UIEvent* ev)>;

// Where the loop reports a failure it caught: an element's update or render, a
// message or event handler, posted work. Each element's first failure of a kind
// is reported, later ones are not; the window goes on. Until set, standard error.
using UIFailureReportFun = std::function<void(const std::string& text)>;
void SetUIFailureReport(UIFailureReportFun report);

// How the loop waits while the queue is empty.
enum class UIIdleWait : std::uint8_t {
    // Sleep 1 ms and look again.
    Sleep,
    // Block until a message is queued or the next frame is due.
    MessageWait,
};

class UIView : public UIElement, public CanvasHost {
public:
    // Frames are at least this far apart.
    static constexpr std::int64_t FrameNanoseconds = 33'000'000;

    // mWnd, mWndSize (also the canvas size) and mWndRect (where every Flush
    // places the window) come from CanvasHost, in pixels.
    std::shared_ptr<Graphics> mGraphics;
    // CbSize 0: not registered by this host yet.
    WNDCLASSEX mWndClassEx{};
    // The top-level element that received the last mouse event.
    std::shared_ptr<IUIElement> mCurrUIElement;
    bool mEnableWindMove = true;
    // DoModel shows the window minimised without taking the foreground: a
    // start the player did not make (at sign-in). It is still a shown
    // window, in the taskbar, that a restore brings back.
    bool mStartMinimized = false;
    std::map<std::uint32_t, MsgCallbackFun> mMsgListenMap;
    UIIdleWait mIdleWait = UIIdleWait::MessageWait;
    // Pixels per layout unit: the window's DPI / 96.
    float mScale = 1.0f;
    // The window's size in layout units, as SetSize gave it; mWndSize is
    // this at mScale.
    SIZE mLayoutSize{800, 500};
    // Hidden or minimised, nothing is drawn and the tree is updated only this
    // often, so that a window left minimised all evening costs next to
    // nothing. Messages and posted work still wake the loop at once.
    std::int64_t mHiddenUpdateNanoseconds = 1'000'000'000;
    // Shown, after mSettleFrames frames in a row that changed nothing on any
    // of the loop's windows and no message since, frames come this far
    // apart instead: a window left in view all evening (a clock that ticks
    // once a second included) costs a fraction of the frame pace. Any
    // message, input or posted work, brings the frame pace back for the next
    // frame.
    std::int64_t mSettledFrameNanoseconds = 200'000'000;
    std::int32_t mSettleFrames = 4;
    // Kept in the platform's form: the registered class record points at it.
    UTF16Text mClassName;
    UTF16Text mTitle;
    // The element that gets the keys; none when empty or gone.
    std::weak_ptr<IUIElement> mFocusUIElement;
    KeyCallbackFun mKeyListen;
    // Opened with Open: its window's end ends no loop.
    bool mCompanion = false;
    // Companion views whose frames this view's loop draws.
    std::vector<std::shared_ptr<UIView>> mCompanions;
    // Runs on the window's thread once a companion's window is gone.
    std::function<void()> mOnClosed;

    UIView();
    ~UIView() override;
    UIView(const UIView&) = delete;
    UIView& operator=(const UIView&) = delete;

    HWND GetHWND() const { return mWnd; }
    // Before the window is made; the class is registered under the first
    // name this host uses.
    void SetWindowNames(const UIWindowNames& names);
    // A later callback for the same message replaces the earlier one. The
    // message still gets the platform's default handling afterwards.
    void AddMessageListen(std::uint32_t message, MsgCallbackFun fun);
    // Moves the window (or, before it exists, only records where; DoModel
    // centres it anyway).
    void SetPosition(std::int32_t x, std::int32_t y) override;
    // Resizes the window and its canvas, or records the size it will be made
    // at; in layout units.
    void SetSize(std::int32_t width, std::int32_t height) override;
    float GetScale() const { return mScale; }
    // Takes a new scale: the window keeps its top-left corner and takes the
    // layout size at the new scale, unless `suggested` (in pixels) gives
    // its new rectangle. Draws one frame when the window is shown.
    void SetScale(float scale, const RECT* suggested = nullptr);
    // Each top-level element updates and renders on its own: one that fails
    // is reported and the others go on.
    void Update() override;
    void Render(Graphics* g) override;
    UIType GetUIType() override { return UIType::View; }
    // Whether a press on no element drags the window.
    void EnableWindMove(bool enable);
    // The element that gets the keys from now on (nullptr: none).
    void SetFocus(const std::shared_ptr<IUIElement>& element);
    std::shared_ptr<IUIElement> GetFocus() const { return mFocusUIElement.lock(); }
    // A later listener replaces the earlier one.
    void SetKeyListen(KeyCallbackFun fun);
    // One key-down message: the listener, then the focused element. Returns
    // whether either used the key.
    bool onKeyDown(std::uint32_t key, bool alt);

    // Creates and shows the window and runs its loop until the window is
    // destroyed (normally by posting 16, WM_CLOSE). Returns at once if the
    // window cannot be made.
    void DoModel();

    // Creates and shows the window of a companion view, without a loop;
    // false when there is no window. Give it to a running view with
    // AddCompanion.
    bool Open();
    // This view's loop dispatches the companion's messages and draws its
    // frames until its window is gone, then lets it go (after its mOnClosed).
    void AddCompanion(const std::shared_ptr<UIView>& companion);
    // Whether the window exists and is not being destroyed.
    bool IsOpen() const;

    // Any thread: runs `task` on the window's thread before the next frame.
    // Work posted when no loop runs waits for the next DoModel.
    void Post(UIPostQueue::Task task);

    // Registers the class (once per host) and creates the window; true when
    // there is a window.
    bool initWindow();
    // The host's handling of one message (the window procedure's body).
    LRESULT onWindowMessageProc(HWND wnd, std::uint32_t message, WPARAM wParam, LPARAM lParam);
    // The class's window procedure: finds the host stored with the window.
    static LRESULT onWindowProc(HWND wnd, std::uint32_t message, WPARAM wParam, LPARAM lParam);

    // One frame: posted work, Update, and when shown Begin, Render and Flush.
    void frame();
    // Begin, Render and Flush, when the window is visible and not minimised.
    void drawFrame();
    // The companions' frames, then the end of those whose window is gone.
    void companionFrames();
    bool isDrawable() const;

private:
    // Posted work, a failure in it reported rather than ending the loop.
    void drainPosted();
    bool companionDrawable() const;
    // Every shown window of the loop has drawn mSettleFrames unchanged frames.
    bool framesSettled() const;
    // Set on WM_DESTROY of a companion.
    bool mDestroyed = false;

    UIPostQueue mPosted;
    // What was reported already, by source and kind (see SetUIFailureReport).
    std::set<std::pair<const void*, std::string>> mReportedFailures;
};

// Visible, enabled, 800 x 500, dragging on; no window until DoModel.
std::shared_ptr<UIView> CreateUIView();

} // namespace tessel
