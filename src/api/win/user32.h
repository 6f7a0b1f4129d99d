#pragma once
// user32: windows, the message loop, cursor position, message boxes, text
// drawing and the layered-window update. Thin wrappers over the bound procedures.

#include "api/win/win.h"

namespace tessel {

// The platform's numbers that callers outside the binding layer pass, under
// names of our own so that no header needs windows.h (checked against it in
// user32.cpp).
inline constexpr std::uint32_t MbOk = 0x0;
inline constexpr std::uint32_t MbOkCancel = 0x1;
inline constexpr std::uint32_t MbYesNo = 0x4;
inline constexpr std::uint32_t MbIconError = 0x10;
inline constexpr std::uint32_t MbIconQuestion = 0x20;
inline constexpr std::uint32_t MbIconInformation = 0x40;

inline constexpr std::int32_t IdOk = 1;
inline constexpr std::int32_t IdYes = 6;

inline constexpr std::int32_t SwShowNormal = 1;
inline constexpr std::int32_t SwMinimize = 6;
// Minimised, leaving the active window active: a start the player did not ask for.
inline constexpr std::int32_t SwShowMinNoActive = 7;
inline constexpr std::int32_t SwRestore = 9;

// Does nothing; posted, it wakes a thread that waits for messages.
inline constexpr std::uint32_t WmNull = 0;
inline constexpr std::uint32_t WmClose = 16;
// The first message number free for a program's own use.
inline constexpr std::uint32_t WmUser = 0x400;
// wParam: the new DPI (both halves); lParam: the RECT the system suggests.
inline constexpr std::uint32_t WmDpiChanged = 0x02E0;
// wParam: what happened to the power; these two say the machine woke up.
inline constexpr std::uint32_t WmPowerBroadcast = 0x0218;
inline constexpr std::uintptr_t PbtApmResumeSuspend = 0x7;
inline constexpr std::uintptr_t PbtApmResumeAutomatic = 0x12;
// DPI_AWARENESS_CONTEXT values.
inline const HANDLE DpiAwarenessPerMonitorV2 = reinterpret_cast<HANDLE>(std::intptr_t{-4});
inline const HANDLE DpiAwarenessPerMonitor = reinterpret_cast<HANDLE>(std::intptr_t{-3});

// Lets process `processId` bring a window to the foreground once; only the
// process that has the foreground (or got it handed on) may do so.
bool AllowSetForegroundWindow(std::uint32_t processId);
HWND CreateWindowEx(std::uint32_t exStyle, const UTF16Char* className, const UTF16Char* windowName,
                    std::uint32_t style, std::int32_t x, std::int32_t y, std::int32_t width,
                    std::int32_t height, HWND parent, HMENU menu, HINSTANCE instance, void* param);
LRESULT DefWindowProc(HWND wnd, std::uint32_t message, WPARAM wParam, LPARAM lParam);
bool DestroyWindow(HWND wnd);
LRESULT DispatchMessage(const MSG* msg);
std::int32_t DrawTextEx(HDC dc, UTF16Char* text, std::int32_t length, RECT* rect,
                        std::uint32_t format, void* params);
HWND FindWindow(const UTF16Char* className, const UTF16Char* windowName);
bool ClientToScreen(HWND wnd, POINT* point);
bool GetCursorPos(POINT* point);
// The key's state when the message being handled was made: the high bit is
// "down", the low bit "toggled".
std::int16_t GetKeyState(std::int32_t key);
HDC GetDC(HWND wnd);
// The window's DPI; 0 where the system lacks the call (before Windows 10 1607).
std::uint32_t GetDpiForWindow(HWND wnd);
std::int32_t GetSystemMetrics(std::int32_t index);
// The id of the process that made `wnd`; 0 when the window is gone.
std::uint32_t GetWindowThreadProcessId(HWND wnd);
std::intptr_t GetWindowLongPtr(HWND wnd, std::int32_t index);
bool GetWindowRect(HWND wnd, RECT* rect);
bool IsIconic(HWND wnd);
bool IsWindow(HWND wnd);
bool IsWindowEnabled(HWND wnd);
bool IsWindowVisible(HWND wnd);
HCURSOR LoadCursor(HINSTANCE instance, const UTF16Char* name);
HICON LoadIcon(HINSTANCE instance, const UTF16Char* name);
std::int32_t MessageBox(HWND owner, const UTF16Char* text, const UTF16Char* caption,
                        std::uint32_t type);
bool MoveWindow(HWND wnd, std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height,
                bool repaint);
// Waits up to `milliseconds` for any of `wakeMask` (QS_ flags) to be queued.
std::uint32_t MsgWaitForMultipleObjectsEx(std::uint32_t count, const HANDLE* handles,
                                          std::uint32_t milliseconds, std::uint32_t wakeMask,
                                          std::uint32_t flags);
bool PeekMessage(MSG* msg, HWND wnd, std::uint32_t filterMin, std::uint32_t filterMax,
                 std::uint32_t remove);
bool PostMessage(HWND wnd, std::uint32_t message, WPARAM wParam, LPARAM lParam);
void PostQuitMessage(std::int32_t exitCode);
std::uint16_t RegisterClassEx(const WNDCLASSEX* wndClass);
std::int32_t ReleaseDC(HWND wnd, HDC dc);
bool ScreenToClient(HWND wnd, POINT* point);
LRESULT SendMessage(HWND wnd, std::uint32_t message, WPARAM wParam, LPARAM lParam);
bool SetForegroundWindow(HWND wnd);
// The calling thread's DPI awareness, as a context handle (DpiAwarenessPerMonitorV2
// and the like); returns the previous one, or nullptr where the system lacks
// the call (before Windows 10 1607) or refuses the context.
HANDLE SetThreadDpiAwarenessContext(HANDLE context);
std::intptr_t SetWindowLongPtr(HWND wnd, std::int32_t index, std::intptr_t value);
bool ShowWindow(HWND wnd, std::int32_t command);
bool TranslateMessage(const MSG* msg);
bool UpdateLayeredWindow(HWND wnd, HDC dst, POINT* dstPos, SIZE* size, HDC src, POINT* srcPos,
                         std::uint32_t colorKey, BLENDFUNCTION* blend, std::uint32_t flags);
// UpdateLayeredWindow with a dirty rectangle: only that part of the source
// is new. False, doing nothing, where the system lacks it.
bool UpdateLayeredWindowIndirect(HWND wnd, HDC dst, POINT* dstPos, SIZE* size, HDC src,
                                 POINT* srcPos, std::uint32_t colorKey, BLENDFUNCTION* blend,
                                 std::uint32_t flags, const RECT* dirty);
bool UpdateWindow(HWND wnd);

} // namespace tessel
