/*
 * Checks at compile time that the program's own copies of the platform's records and handle types
 * match the real Windows declarations. It then implements the start-up binding helpers.
 * LoadSystemLibrary and GetProcedure turn a failed load or lookup into an Error that carries the
 * system code and its text from PlatformErrorText, while the Must variants end the process through
 * FailStartup instead. BindWindowsLibraries runs each table's Bind in a fixed order, once, and
 * keeps the outcome for later calls.
 */
#include "api/win/WindowsSdk.h"

#include "api/win/win.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <type_traits>

#include "api/win/advapi32Procs.h"
#include "api/win/bcryptProcs.h"
#include "api/win/gdi32Procs.h"
#include "api/win/gdiplusProcs.h"
#include "api/win/iphlpapiProcs.h"
#include "api/win/kernel32Procs.h"
#include "api/win/ole32Procs.h"
#include "api/win/shell32Procs.h"
#include "api/win/user32Procs.h"
#include "api/win/winhttpProcs.h"

namespace tessel {

// Our records are handed to the platform by address, so they must match its
// layouts field by field.
#define VELKORA_SAME_FIELD(ours, theirs, ourField, theirField)                                     \
    static_assert(offsetof(ours, ourField) == offsetof(theirs, theirField) &&                      \
                  sizeof(ours::ourField) == sizeof(theirs::theirField))

// The size check for each record catches padding, or a field that one side has and the other
// lacks. The field checks catch a wrong order or width, such as an int32 where the platform has 16
// bits.
static_assert(sizeof(POINT) == sizeof(::POINT));
VELKORA_SAME_FIELD(POINT, ::POINT, X, x);
VELKORA_SAME_FIELD(POINT, ::POINT, Y, y);

static_assert(sizeof(SIZE) == sizeof(::SIZE));
VELKORA_SAME_FIELD(SIZE, ::SIZE, CX, cx);
VELKORA_SAME_FIELD(SIZE, ::SIZE, CY, cy);

static_assert(sizeof(RECT) == sizeof(::RECT));
VELKORA_SAME_FIELD(RECT, ::RECT, Left, left);
VELKORA_SAME_FIELD(RECT, ::RECT, Top, top);
VELKORA_SAME_FIELD(RECT, ::RECT, Right, right);
VELKORA_SAME_FIELD(RECT, ::RECT, Bottom, bottom);

static_assert(sizeof(BLENDFUNCTION) == sizeof(::BLENDFUNCTION) && sizeof(BLENDFUNCTION) == 4);
VELKORA_SAME_FIELD(BLENDFUNCTION, ::BLENDFUNCTION, BlendOp, BlendOp);
VELKORA_SAME_FIELD(BLENDFUNCTION, ::BLENDFUNCTION, BlendFlags, BlendFlags);
VELKORA_SAME_FIELD(BLENDFUNCTION, ::BLENDFUNCTION, SourceConstantAlpha, SourceConstantAlpha);
VELKORA_SAME_FIELD(BLENDFUNCTION, ::BLENDFUNCTION, AlphaFormat, AlphaFormat);

// The fixed 32 holds only where pointers are 8 bytes: four int32 (16 bytes), two uint16 (4), 4
// bytes of padding, then the 8-byte BmBits. With 4-byte pointers the record is 24 bytes, so a
// 32-bit build stops here.
static_assert(sizeof(BITMAP) == sizeof(::BITMAP) && sizeof(BITMAP) == 32);
VELKORA_SAME_FIELD(BITMAP, ::BITMAP, BmType, bmType);
VELKORA_SAME_FIELD(BITMAP, ::BITMAP, BmWidth, bmWidth);
VELKORA_SAME_FIELD(BITMAP, ::BITMAP, BmHeight, bmHeight);
VELKORA_SAME_FIELD(BITMAP, ::BITMAP, BmWidthBytes, bmWidthBytes);
VELKORA_SAME_FIELD(BITMAP, ::BITMAP, BmPlanes, bmPlanes);
VELKORA_SAME_FIELD(BITMAP, ::BITMAP, BmBitsPixel, bmBitsPixel);
VELKORA_SAME_FIELD(BITMAP, ::BITMAP, BmBits, bmBits);

static_assert(sizeof(BITMAPINFOHEADER) == sizeof(::BITMAPINFOHEADER));
VELKORA_SAME_FIELD(BITMAPINFOHEADER, ::BITMAPINFOHEADER, BiSize, biSize);
VELKORA_SAME_FIELD(BITMAPINFOHEADER, ::BITMAPINFOHEADER, BiWidth, biWidth);
VELKORA_SAME_FIELD(BITMAPINFOHEADER, ::BITMAPINFOHEADER, BiHeight, biHeight);
VELKORA_SAME_FIELD(BITMAPINFOHEADER, ::BITMAPINFOHEADER, BiPlanes, biPlanes);
VELKORA_SAME_FIELD(BITMAPINFOHEADER, ::BITMAPINFOHEADER, BiBitCount, biBitCount);
VELKORA_SAME_FIELD(BITMAPINFOHEADER, ::BITMAPINFOHEADER, BiCompression, biCompression);
VELKORA_SAME_FIELD(BITMAPINFOHEADER, ::BITMAPINFOHEADER, BiSizeImage, biSizeImage);
VELKORA_SAME_FIELD(BITMAPINFOHEADER, ::BITMAPINFOHEADER, BiXPelsPerMeter, biXPelsPerMeter);
VELKORA_SAME_FIELD(BITMAPINFOHEADER, ::BITMAPINFOHEADER, BiYPelsPerMeter, biYPelsPerMeter);
VELKORA_SAME_FIELD(BITMAPINFOHEADER, ::BITMAPINFOHEADER, BiClrUsed, biClrUsed);
VELKORA_SAME_FIELD(BITMAPINFOHEADER, ::BITMAPINFOHEADER, BiClrImportant, biClrImportant);

// The fixed 80 is also the 8-byte-pointer layout: two uint32 (8 bytes), the procedure pointer at
// offset 8, two int32 ending at 24, then seven 8-byte handles and pointers ending at 80.
static_assert(sizeof(WNDCLASSEX) == sizeof(::WNDCLASSEXW) && sizeof(WNDCLASSEX) == 80);
VELKORA_SAME_FIELD(WNDCLASSEX, ::WNDCLASSEXW, CbSize, cbSize);
VELKORA_SAME_FIELD(WNDCLASSEX, ::WNDCLASSEXW, Style, style);
VELKORA_SAME_FIELD(WNDCLASSEX, ::WNDCLASSEXW, LpfnWndProc, lpfnWndProc);
VELKORA_SAME_FIELD(WNDCLASSEX, ::WNDCLASSEXW, CbClsExtra, cbClsExtra);
VELKORA_SAME_FIELD(WNDCLASSEX, ::WNDCLASSEXW, CbWndExtra, cbWndExtra);
VELKORA_SAME_FIELD(WNDCLASSEX, ::WNDCLASSEXW, HInstance, hInstance);
VELKORA_SAME_FIELD(WNDCLASSEX, ::WNDCLASSEXW, HIcon, hIcon);
VELKORA_SAME_FIELD(WNDCLASSEX, ::WNDCLASSEXW, HCursor, hCursor);
VELKORA_SAME_FIELD(WNDCLASSEX, ::WNDCLASSEXW, HbrBackground, hbrBackground);
VELKORA_SAME_FIELD(WNDCLASSEX, ::WNDCLASSEXW, LpszMenuName, lpszMenuName);
VELKORA_SAME_FIELD(WNDCLASSEX, ::WNDCLASSEXW, LpszClassName, lpszClassName);
VELKORA_SAME_FIELD(WNDCLASSEX, ::WNDCLASSEXW, HIconSm, hIconSm);

static_assert(sizeof(MSG) == sizeof(::MSG));
VELKORA_SAME_FIELD(MSG, ::MSG, Hwnd, hwnd);
VELKORA_SAME_FIELD(MSG, ::MSG, Message, message);
VELKORA_SAME_FIELD(MSG, ::MSG, WParam, wParam);
VELKORA_SAME_FIELD(MSG, ::MSG, LParam, lParam);
VELKORA_SAME_FIELD(MSG, ::MSG, Time, time);
VELKORA_SAME_FIELD(MSG, ::MSG, Pt, pt);
// MinGW leaves out the private last field; the sizes above still agree.

#undef VELKORA_SAME_FIELD

// The handle types are the platform's own.
static_assert(std::is_same_v<HDC, ::HDC> && std::is_same_v<HWND, ::HWND> &&
              std::is_same_v<HINSTANCE, ::HINSTANCE> && std::is_same_v<HMODULE, ::HMODULE> &&
              std::is_same_v<HICON, ::HICON> && std::is_same_v<HCURSOR, ::HCURSOR> &&
              std::is_same_v<HBRUSH, ::HBRUSH> && std::is_same_v<HRGN, ::HRGN> &&
              std::is_same_v<HBITMAP, ::HBITMAP> && std::is_same_v<HMENU, ::HMENU> &&
              std::is_same_v<HANDLE, ::HANDLE> && std::is_same_v<HGDIOBJ, ::HGDIOBJ> &&
              std::is_same_v<HGLOBAL, ::HGLOBAL> && std::is_same_v<GpBitmap, Gdiplus::GpBitmap>);
// The message parameter types must be the very same integer types, not merely the same size, so
// values pass without conversion. UTF16Char equals WCHAR only in the _WIN32 branch, where it is
// wchar_t.
static_assert(std::is_same_v<WPARAM, ::WPARAM> && std::is_same_v<LPARAM, ::LPARAM> &&
              std::is_same_v<LRESULT, ::LRESULT> && std::is_same_v<UTF16Char, ::WCHAR>);

std::string PlatformErrorText(std::uint32_t code, HMODULE module) {
    wchar_t* buffer = nullptr;
    // A module handle switches the lookup to that module's own message table, which is how
    // WinHttpErrorText gets WinHTTP's texts.
    const DWORD source =
        module != nullptr ? FORMAT_MESSAGE_FROM_HMODULE : FORMAT_MESSAGE_FROM_SYSTEM;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the function allocates the text itself and stores its
    // address in `buffer`, hence the cast of the pointer's address; LocalFree releases it below.
    const DWORD length =
        ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | source | FORMAT_MESSAGE_IGNORE_INSERTS,
                         module, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    // A zero length means no text was found. FromUTF16 is bounded by `length`, so it does not rely
    // on the terminator.
    std::string text = length != 0 ? FromUTF16(buffer, length) : std::string{};
    ::LocalFree(buffer);
    // System texts end in a line break, e.g. "Access is denied.\r\n" becomes "Access is denied.".
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    // Covers both a failed lookup and a text made only of line ends; e.g. code 1234 with no text
    // gives "error 1234".
    if (text.empty()) {
        text = "error " + std::to_string(code);
    }
    return text;
}

namespace {

// Keeps the code as a std::error_code in the system category beside the readable message, e.g.
// "LoadLibrary x.dll: <text>".
Error platformError(const std::string& what, DWORD code) {
    return Error::New(what + ": " + PlatformErrorText(code),
                      std::error_code(static_cast<int>(code), std::system_category()));
}

} // namespace

Result<HMODULE> LoadSystemLibrary(const UTF16Char* fileName) {
    // Only the system folder: gdiplus.dll and msimg32.dll are not known DLLs,
    // and the program's own folder (or a download folder it is started from)
    // must not be able to supply them.
    HMODULE module = ::LoadLibraryExW(fileName, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) {
        // Read before the message is built, because the string work and text lookup that follow
        // may overwrite the thread's last error. GetProcedure reads it the same way.
        const DWORD code = ::GetLastError();
        return {nullptr, platformError("LoadLibrary " + FromUTF16(fileName), code)};
    }
    return {module, {}};
}

Result<Proc> GetProcedure(HMODULE module, const char* procName) {
    FARPROC proc = ::GetProcAddress(module, procName);
    if (proc == nullptr) {
        const DWORD code = ::GetLastError();
        return {nullptr, platformError(std::string("GetProcAddress ") + procName, code)};
    }
    return {reinterpret_cast<Proc>(proc), {}};
}

void FailStartup(const Error& error) {
    std::fputs(("Velkora: " + error.Message() + "\n").c_str(), stderr);
    // std::_Exit runs no atexit handlers or static destructors and is not guaranteed to flush
    // streams, so standard error is flushed here or the message could be lost.
    std::fflush(stderr);
    std::_Exit(1);
}

HMODULE MustLoadLibrary(const UTF16Char* fileName) {
    auto module = LoadSystemLibrary(fileName);
    if (module.Err) {
        FailStartup(module.Err);
    }
    return module.Value;
}

Proc MustGetProcAddress(HMODULE module, const char* procName) {
    auto proc = GetProcedure(module, procName);
    if (proc.Err) {
        FailStartup(proc.Err);
    }
    return proc.Value;
}

Error BindWindowsLibraries() {
    // A function-local static is initialised once, even with concurrent callers, so the tables are
    // bound at most once. A failure is cached too: later calls return the same Error without
    // retrying.
    static const Error result = []() -> Error {
        // The loop stops at the first failing table, leaving every table after it unbound, so the
        // order decides which failure is reported.
        for (auto bind :
             {gdi32::Bind, gdiplus::Bind, kernel32::Bind, ole32::Bind, shell32::Bind, user32::Bind,
              winhttp::Bind, bcrypt::Bind, iphlpapi::Bind, advapi32::Bind}) {
            if (Error err = bind()) {
                return err;
            }
        }
        return {};
    }();
    return result;
}

} // namespace tessel
