/*
 * Binds user32 and forwards each call to its slot, converting at the boundary: bools become TRUE
 * or FALSE, BOOL results become bool by comparing with 0, and our records become the platform's
 * through a pointer cast that relies on equal layouts. The only slots checked for null are
 * UpdateLayeredWindowIndirect, GetDpiForWindow and SetThreadDpiAwarenessContext, which answer
 * false, 0 or nullptr when empty. The static_asserts tie user32.h's numbers to windows.h.
 */
#include "api/win/user32Procs.h"

#include "api/win/user32.h"

// Callers outside the binding layer pass these names instead of windows.h's, so a mismatch stops
// the build instead of sending a wrong flag or message.
static_assert(tessel::MbOk == MB_OK && tessel::MbOkCancel == MB_OKCANCEL &&
              tessel::MbYesNo == MB_YESNO && tessel::MbIconError == MB_ICONERROR &&
              tessel::MbIconQuestion == MB_ICONQUESTION &&
              tessel::MbIconInformation == MB_ICONINFORMATION);
static_assert(tessel::IdOk == IDOK && tessel::IdYes == IDYES);
static_assert(tessel::SwShowNormal == SW_SHOWNORMAL && tessel::SwMinimize == SW_MINIMIZE &&
              tessel::SwShowMinNoActive == SW_SHOWMINNOACTIVE && tessel::SwRestore == SW_RESTORE);
static_assert(tessel::WmNull == WM_NULL && tessel::WmClose == WM_CLOSE &&
              tessel::WmUser == WM_USER && tessel::WmDpiChanged == WM_DPICHANGED);
static_assert(tessel::WmPowerBroadcast == WM_POWERBROADCAST &&
              tessel::PbtApmResumeSuspend == PBT_APMRESUMESUSPEND &&
              tessel::PbtApmResumeAutomatic == PBT_APMRESUMEAUTOMATIC);

namespace tessel::user32 {

ProcTable& Procs() {
    // A function-local static: it is created on first use and shared by Bind and every wrapper.
    static ProcTable table;
    return table;
}

Error Bind() {
    // Bind's result is whatever BindTable reports for this table; the wrappers call most slots
    // without a null check and so rely on it having succeeded.
    return BindTable(Procs());
}

} // namespace tessel::user32

namespace tessel {

using user32::Procs;

namespace {
// Our records share the platform's layouts (checked in win.cpp).
template <class Platform, class Ours> Platform* platform(Ours* ours) {
    // The same memory is read as the platform's type, with no copy, so anything the platform
    // writes lands directly in our record.
    return reinterpret_cast<Platform*>(ours);
}
template <class Platform, class Ours> const Platform* platform(const Ours* ours) {
    // The const form, for records the platform only reads, such as the MSG in DispatchMessage.
    return reinterpret_cast<const Platform*>(ours);
}
} // namespace

bool AllowSetForegroundWindow(std::uint32_t processId) {
    return Procs().AllowSetForegroundWindow(processId) != 0;
}

HWND CreateWindowEx(std::uint32_t exStyle, const UTF16Char* className, const UTF16Char* windowName,
                    std::uint32_t style, std::int32_t x, std::int32_t y, std::int32_t width,
                    std::int32_t height, HWND parent, HMENU menu, HINSTANCE instance, void* param) {
    return Procs().CreateWindowExW(exStyle, className, windowName, style, x, y, width, height,
                                   parent, menu, instance, param);
}

LRESULT DefWindowProc(HWND wnd, std::uint32_t message, WPARAM wParam, LPARAM lParam) {
    return Procs().DefWindowProcW(wnd, message, wParam, lParam);
}

bool DestroyWindow(HWND wnd) {
    return Procs().DestroyWindow(wnd) != 0;
}

LRESULT DispatchMessage(const MSG* msg) {
    return Procs().DispatchMessageW(platform<::MSG>(msg));
}

std::int32_t DrawTextEx(HDC dc, UTF16Char* text, std::int32_t length, RECT* rect,
                        std::uint32_t format, void* params) {
    return Procs().DrawTextExW(dc, text, length, platform<::RECT>(rect), format,
                               static_cast<::DRAWTEXTPARAMS*>(params));
}

HWND FindWindow(const UTF16Char* className, const UTF16Char* windowName) {
    return Procs().FindWindowW(className, windowName);
}

bool GetCursorPos(POINT* point) {
    return Procs().GetCursorPos(platform<::POINT>(point)) != 0;
}

HDC GetDC(HWND wnd) {
    return Procs().GetDC(wnd);
}

std::int32_t GetSystemMetrics(std::int32_t index) {
    return Procs().GetSystemMetrics(index);
}

std::uint32_t GetWindowThreadProcessId(HWND wnd) {
    DWORD processId = 0;
    // The call's result is the thread id, which is dropped; only the process id is kept, and 0 is
    // returned when the call fails.
    if (Procs().GetWindowThreadProcessId(wnd, &processId) == 0) {
        return 0;
    }
    return processId;
}

std::intptr_t GetWindowLongPtr(HWND wnd, std::int32_t index) {
    return Procs().GetWindowLongPtrW(wnd, index);
}

bool GetWindowRect(HWND wnd, RECT* rect) {
    return Procs().GetWindowRect(wnd, platform<::RECT>(rect)) != 0;
}

bool IsIconic(HWND wnd) {
    return Procs().IsIconic(wnd) != 0;
}

bool IsWindow(HWND wnd) {
    return Procs().IsWindow(wnd) != 0;
}

bool IsWindowEnabled(HWND wnd) {
    return Procs().IsWindowEnabled(wnd) != 0;
}

bool IsWindowVisible(HWND wnd) {
    return Procs().IsWindowVisible(wnd) != 0;
}

HCURSOR LoadCursor(HINSTANCE instance, const UTF16Char* name) {
    return Procs().LoadCursorW(instance, name);
}

HICON LoadIcon(HINSTANCE instance, const UTF16Char* name) {
    return Procs().LoadIconW(instance, name);
}

std::int32_t MessageBox(HWND owner, const UTF16Char* text, const UTF16Char* caption,
                        std::uint32_t type) {
    return Procs().MessageBoxW(owner, text, caption, type);
}

bool MoveWindow(HWND wnd, std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height,
                bool repaint) {
    return Procs().MoveWindow(wnd, x, y, width, height, repaint ? TRUE : FALSE) != 0;
}

std::uint32_t MsgWaitForMultipleObjectsEx(std::uint32_t count, const HANDLE* handles,
                                          std::uint32_t milliseconds, std::uint32_t wakeMask,
                                          std::uint32_t flags) {
    // The platform's result comes back unchanged, so callers compare it with WAIT_OBJECT_0 and the
    // related values.
    return Procs().MsgWaitForMultipleObjectsEx(count, handles, milliseconds, wakeMask, flags);
}

bool PeekMessage(MSG* msg, HWND wnd, std::uint32_t filterMin, std::uint32_t filterMax,
                 std::uint32_t remove) {
    // True when a message was there; with PM_REMOVE in `remove` it is also taken off the queue.
    return Procs().PeekMessageW(platform<::MSG>(msg), wnd, filterMin, filterMax, remove) != 0;
}

bool PostMessage(HWND wnd, std::uint32_t message, WPARAM wParam, LPARAM lParam) {
    // Queues the message and returns at once, without waiting for it to be handled; false when it
    // could not be posted.
    return Procs().PostMessageW(wnd, message, wParam, lParam) != 0;
}

void PostQuitMessage(std::int32_t exitCode) {
    Procs().PostQuitMessage(exitCode);
}

std::uint16_t RegisterClassEx(const WNDCLASSEX* wndClass) {
    return Procs().RegisterClassExW(platform<::WNDCLASSEXW>(wndClass));
}

std::int32_t ReleaseDC(HWND wnd, HDC dc) {
    return Procs().ReleaseDC(wnd, dc);
}

bool ClientToScreen(HWND wnd, POINT* point) {
    return Procs().ClientToScreen(wnd, platform<::POINT>(point)) != 0;
}

std::int16_t GetKeyState(std::int32_t key) {
    // The SHORT result is kept signed, so the high "down" bit reads as a negative value.
    return Procs().GetKeyState(key);
}

bool ScreenToClient(HWND wnd, POINT* point) {
    return Procs().ScreenToClient(wnd, platform<::POINT>(point)) != 0;
}

LRESULT SendMessage(HWND wnd, std::uint32_t message, WPARAM wParam, LPARAM lParam) {
    return Procs().SendMessageW(wnd, message, wParam, lParam);
}

std::intptr_t SetWindowLongPtr(HWND wnd, std::int32_t index, std::intptr_t value) {
    return Procs().SetWindowLongPtrW(wnd, index, value);
}

bool SetForegroundWindow(HWND wnd) {
    return Procs().SetForegroundWindow(wnd) != 0;
}

bool ShowWindow(HWND wnd, std::int32_t command) {
    return Procs().ShowWindow(wnd, command) != 0;
}

bool TranslateMessage(const MSG* msg) {
    return Procs().TranslateMessage(platform<::MSG>(msg)) != 0;
}

bool UpdateLayeredWindow(HWND wnd, HDC dst, POINT* dstPos, SIZE* size, HDC src, POINT* srcPos,
                         std::uint32_t colorKey, BLENDFUNCTION* blend, std::uint32_t flags) {
    return Procs().UpdateLayeredWindow(wnd, dst, platform<::POINT>(dstPos), platform<::SIZE>(size),
                                       src, platform<::POINT>(srcPos), colorKey,
                                       platform<::BLENDFUNCTION>(blend), flags) != 0;
}

bool UpdateLayeredWindowIndirect(HWND wnd, HDC dst, POINT* dstPos, SIZE* size, HDC src,
                                 POINT* srcPos, std::uint32_t colorKey, BLENDFUNCTION* blend,
                                 std::uint32_t flags, const RECT* dirty) {
    // Checked first: when the slot is empty, nothing is built or drawn and the caller gets false.
    if (Procs().UpdateLayeredWindowIndirect == nullptr) {
        return false;
    }
    ::UPDATELAYEREDWINDOWINFO info{};
    // cbSize must be this record's size for the platform to accept it.
    info.cbSize = sizeof info;
    info.hdcDst = dst;
    info.pptDst = platform<::POINT>(dstPos);
    info.psize = platform<::SIZE>(size);
    info.hdcSrc = src;
    info.pptSrc = platform<::POINT>(srcPos);
    info.crKey = colorKey;
    info.pblend = platform<::BLENDFUNCTION>(blend);
    info.dwFlags = flags;
    // A null `dirty` stays null through the cast.
    info.prcDirty = platform<::RECT>(dirty);
    // Every pointer in `info` aliases the caller's records, which therefore need to stay valid
    // only for this call.
    return Procs().UpdateLayeredWindowIndirect(wnd, &info) != 0;
}

std::uint32_t GetDpiForWindow(HWND wnd) {
    if (Procs().GetDpiForWindow == nullptr) {
        // 0 is never a real DPI, so callers can tell that the call is missing.
        return 0;
    }
    return Procs().GetDpiForWindow(wnd);
}

HANDLE SetThreadDpiAwarenessContext(HANDLE context) {
    if (Procs().SetThreadDpiAwarenessContext == nullptr) {
        return nullptr;
    }
    // The HANDLE passes through as the platform's context type, and the previous context, or
    // nullptr, comes back as a HANDLE.
    return Procs().SetThreadDpiAwarenessContext(static_cast<::DPI_AWARENESS_CONTEXT>(context));
}

bool UpdateWindow(HWND wnd) {
    return Procs().UpdateWindow(wnd) != 0;
}

} // namespace tessel
