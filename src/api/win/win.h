#pragma once
// The common part of Velkora's Windows binding layer: the platform's handle
// types and records under our own names, the UTF-8 to UTF-16 conversion every
// platform call goes through, two value helpers and the start-up binding.
//
// This header must stay free of windows.h: the records below repeat the
// platform's layouts, which win.cpp checks against the real declarations. The
// handle types name the same incomplete structs that windows.h declares, so a
// tessel::HWND and a ::HWND are one type and need no casts.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/Error.h"

struct HDC__;
struct HWND__;
struct HINSTANCE__;
struct HICON__;
struct HBRUSH__;
struct HRGN__;
struct HBITMAP__;
struct HMENU__;
struct IStream;
namespace Gdiplus {
class GpBitmap;
}

namespace tessel {

// The platform's UTF-16 code unit: wchar_t on Windows, char16_t where the
// portable parts are built natively.
#ifdef _WIN32
using UTF16Char = wchar_t;
#else
using UTF16Char = char16_t;
#endif
using UTF16Text = std::basic_string<UTF16Char>;

using HANDLE = void*;
using HGDIOBJ = void*;
using HGLOBAL = void*;
using HDC = ::HDC__*;
using HWND = ::HWND__*;
using HINSTANCE = ::HINSTANCE__*;
using HMODULE = ::HINSTANCE__*;
using HICON = ::HICON__*;
using HCURSOR = ::HICON__*;
using HBRUSH = ::HBRUSH__*;
using HRGN = ::HRGN__*;
using HBITMAP = ::HBITMAP__*;
using HMENU = ::HMENU__*;
using GpBitmap = Gdiplus::GpBitmap;
using IStream = ::IStream;

using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using WNDPROC = LRESULT (*)(HWND, std::uint32_t, WPARAM, LPARAM);

struct POINT {
    std::int32_t X;
    std::int32_t Y;
};

struct SIZE {
    std::int32_t CX;
    std::int32_t CY;
};

struct RECT {
    std::int32_t Left;
    std::int32_t Top;
    std::int32_t Right;
    std::int32_t Bottom;
};

struct BLENDFUNCTION {
    std::uint8_t BlendOp;
    std::uint8_t BlendFlags;
    std::uint8_t SourceConstantAlpha;
    std::uint8_t AlphaFormat;
};

struct BITMAP {
    std::int32_t BmType;
    std::int32_t BmWidth;
    std::int32_t BmHeight;
    std::int32_t BmWidthBytes;
    std::uint16_t BmPlanes;
    std::uint16_t BmBitsPixel;
    void* BmBits;
};

struct BITMAPINFOHEADER {
    std::uint32_t BiSize;
    std::int32_t BiWidth;
    std::int32_t BiHeight; // negative: rows run top-down
    std::uint16_t BiPlanes;
    std::uint16_t BiBitCount;
    std::uint32_t BiCompression;
    std::uint32_t BiSizeImage;
    std::int32_t BiXPelsPerMeter;
    std::int32_t BiYPelsPerMeter;
    std::uint32_t BiClrUsed;
    std::uint32_t BiClrImportant;
};

struct WNDCLASSEX {
    std::uint32_t CbSize;
    std::uint32_t Style;
    WNDPROC LpfnWndProc;
    std::int32_t CbClsExtra;
    std::int32_t CbWndExtra;
    HINSTANCE HInstance;
    HICON HIcon;
    HCURSOR HCursor;
    HBRUSH HbrBackground;
    const UTF16Char* LpszMenuName;
    const UTF16Char* LpszClassName;
    HICON HIconSm;
};

struct MSG {
    HWND Hwnd;
    std::uint32_t Message;
    WPARAM WParam;
    LPARAM LParam;
    std::uint32_t Time;
    POINT Pt;
    std::uint32_t LPrivate;
};

// UTF-8 to NUL-terminated UTF-16. Bytes that are not valid UTF-8 become
// U+FFFD, one for each maximal ill-formed subsequence; characters above U+FFFF
// become surrogate pairs. A text holding a NUL character throws
// std::invalid_argument: the platform would silently cut it there.
UTF16Text Text(std::string_view utf8);

// UTF-16 (up to a NUL or the end) back to UTF-8, for texts the platform
// returns. An unpaired surrogate becomes U+FFFD.
std::string FromUTF16(const UTF16Char* text, std::size_t maxUnits = std::u16string::npos);

constexpr std::uint16_t HIWORD(std::uintptr_t value) {
    return static_cast<std::uint16_t>((value >> 16) & 0xFFFF);
}

// The pointer-sized form in which the platform takes a numeric resource name.
inline const UTF16Char* MAKEINTRESOURCE(std::uint16_t id) {
    return reinterpret_cast<const UTF16Char*>(static_cast<std::uintptr_t>(id));
}

#ifdef _WIN32

// Start-up binding. The helpers return the failure instead of ending the
// process so that the fatal path stays thin and the rest can be tested.
Result<HMODULE> LoadSystemLibrary(const UTF16Char* fileName);
// A procedure address in the form that converts to any procedure type.
using Proc = void (*)();
Result<Proc> GetProcedure(HMODULE module, const char* procName);

// Both end the process on failure (see FailStartup).
HMODULE MustLoadLibrary(const UTF16Char* fileName);
Proc MustGetProcAddress(HMODULE module, const char* procName);

// Writes the error's text to standard error and ends the process with status 1.
[[noreturn]] void FailStartup(const Error& error);

// The platform's text for an error code, in UTF-8, without the trailing line
// end; from `module`'s own message table when given (WinHTTP's codes), else
// the system's. "error <code>" when there is no text.
std::string PlatformErrorText(std::uint32_t code, HMODULE module = nullptr);

// Loads the seven libraries and binds every table, in the fixed order. Returns
// the first failure. Runs once; later calls return the first result.
Error BindWindowsLibraries();

#endif

} // namespace tessel
