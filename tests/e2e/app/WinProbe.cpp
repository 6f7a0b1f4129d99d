// velkora-winprobe: looks at and presses what Velkora.exe shows, from outside,
// for the end-to-end tests. Runs under the same Wine server as the program.
//
//   box [ms]              wait for a message box; print "caption<TAB>text"
//   press <id> [ms]       wait for a message box and press its button
//                         (1 OK, 2 Cancel, 6 Yes, 7 No)
//   window [ms]           wait for the Velkora window; print
//                         "x y width height visible iconic foreground"
//   players [ms]          wait for a player list window of Velkora's; print
//                         "x y width height visible foreground<TAB>title"
//   close [ms]            wait for the Velkora window; print the screen point
//                         "x y" of its close button's centre
//   processes             print the full path of every Velkora.exe process
//   terminate             end every Velkora.exe process of this Wine prefix
//                         (the tests' own; used when a test fails midway)
//   balloon-click [ms]    tell the Velkora window its icon's balloon was clicked
//   folder <csidl>        print the path of a shell folder as programs see it
//                         (16 is the desktop Velkora reads its list from)
//   hold-mutex <name>     stand in for a copy of Velkora running elevated:
//                         hold the named mutex with a security descriptor
//                         that lets this user open nothing, print "held",
//                         and keep it until standard input ends
//
// Texts are printed in UTF-8. Exit status 1 when nothing turned up in time.

#include <windows.h>

#include <sddl.h>
#include <shlobj.h>
#include <tlhelp32.h>

#include <cmath>
#include <cstdio>
#include <cwchar>
#include <string>

namespace {

void printUTF8(const std::wstring& text) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), out.data(), size,
                        nullptr, nullptr);
    std::fwrite(out.data(), 1, out.size(), stdout);
}

// Other test programs share the Wine server and may show windows of the same
// class or title; only Velkora.exe's own count.
bool ownedByVelkora(HWND wnd) {
    DWORD pid = 0;
    GetWindowThreadProcessId(wnd, &pid);
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process) {
        return false;
    }
    wchar_t path[MAX_PATH * 2] = {};
    DWORD size = MAX_PATH * 2;
    const bool named = QueryFullProcessImageNameW(process, 0, path, &size) != 0;
    CloseHandle(process);
    const wchar_t* slash = std::wcsrchr(path, L'\\');
    return named && _wcsicmp(slash ? slash + 1 : path, L"Velkora.exe") == 0;
}

// The first visible top-level window of Velkora's with this class (and title,
// when given).
HWND findVelkoraWindow(const wchar_t* cls, const wchar_t* title) {
    struct Search {
        const wchar_t* Class;
        const wchar_t* Title;
        HWND Found;
    } search{cls, title, nullptr};
    EnumWindows(
        [](HWND wnd, LPARAM param) -> BOOL {
            auto& s = *reinterpret_cast<Search*>(param);
            wchar_t name[256] = {};
            GetClassNameW(wnd, name, 256);
            if (std::wcscmp(name, s.Class) != 0) {
                return TRUE;
            }
            if (s.Title) {
                wchar_t text[256] = {};
                GetWindowTextW(wnd, text, 256);
                if (std::wcscmp(text, s.Title) != 0) {
                    return TRUE;
                }
            } else if (!IsWindowVisible(wnd)) {
                return TRUE;
            }
            if (!ownedByVelkora(wnd)) {
                return TRUE;
            }
            s.Found = wnd;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.Found;
}

// A message box is a visible dialog ("#32770") of one of Velkora's processes.
HWND findBox() {
    return findVelkoraWindow(L"#32770", nullptr);
}

std::wstring windowText(HWND wnd) {
    wchar_t buffer[2048] = {};
    GetWindowTextW(wnd, buffer, 2048);
    return buffer;
}

// The box's message: its static text control that is not the icon.
std::wstring boxText(HWND box) {
    std::wstring text;
    HWND child = nullptr;
    while ((child = FindWindowExW(box, child, L"Static", nullptr)) != nullptr) {
        std::wstring t = windowText(child);
        if (!t.empty()) {
            text = t;
        }
    }
    return text;
}

template <class F> auto waitFor(int ms, F probe) {
    const DWORD start = GetTickCount();
    for (;;) {
        if (auto found = probe()) {
            return found;
        }
        if (static_cast<int>(GetTickCount() - start) > ms) {
            return decltype(probe())();
        }
        Sleep(50);
    }
}

int wait(int argc, wchar_t** argv, int at) {
    return argc > at ? _wtoi(argv[at]) : 10000;
}

// The Velkora window's screen rectangle, once it is there (the wait is the
// command's argument at `at`); false when it never came.
bool waitVelkoraRect(int argc, wchar_t** argv, int at, HWND& wnd, RECT& r) {
    wnd = waitFor(wait(argc, argv, at),
                  [] { return findVelkoraWindow(L"VelkoraTesselWindow", L"Velkora"); });
    return wnd != nullptr && GetWindowRect(wnd, &r);
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    const std::wstring command = argc > 1 ? argv[1] : L"";
    if (command == L"box") {
        HWND box = waitFor(wait(argc, argv, 2), findBox);
        if (!box) {
            return 1;
        }
        printUTF8(windowText(box) + L"\t" + boxText(box) + L"\n");
        return 0;
    }
    if (command == L"press" && argc > 2) {
        const int id = _wtoi(argv[2]);
        HWND box = waitFor(wait(argc, argv, 3), findBox);
        if (!box) {
            return 1;
        }
        HWND button = GetDlgItem(box, id);
        if (!button) {
            return 1;
        }
        PostMessageW(box, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(button));
        return 0;
    }
    if (command == L"window") {
        HWND wnd = nullptr;
        RECT r{};
        if (!waitVelkoraRect(argc, argv, 2, wnd, r)) {
            return 1;
        }
        std::printf("%ld %ld %ld %ld %d %d %d\n", r.left, r.top, r.right - r.left, r.bottom - r.top,
                    IsWindowVisible(wnd) ? 1 : 0, IsIconic(wnd) ? 1 : 0,
                    GetForegroundWindow() == wnd ? 1 : 0);
        return 0;
    }
    if (command == L"players") {
        HWND wnd = waitFor(wait(argc, argv, 2),
                           [] { return findVelkoraWindow(L"VelkoraPlayerListWindow", nullptr); });
        RECT r{};
        if (!wnd || !GetWindowRect(wnd, &r)) {
            return 1;
        }
        std::printf("%ld %ld %ld %ld %d %d\t", r.left, r.top, r.right - r.left, r.bottom - r.top,
                    IsWindowVisible(wnd) ? 1 : 0, GetForegroundWindow() == wnd ? 1 : 0);
        std::fflush(stdout);
        printUTF8(windowText(wnd) + L"\n");
        return 0;
    }
    // The pop-up menu on screen (a visible "#32768" of Velkora's): its
    // rectangle, item count, and whether item `index` is checked (-1 when
    // its state cannot be read from here).
    if (command == L"menu" && argc > 2) {
        const int index = _wtoi(argv[2]);
        HWND menu =
            waitFor(wait(argc, argv, 3), [] { return findVelkoraWindow(L"#32768", nullptr); });
        RECT r{};
        if (!menu || !GetWindowRect(menu, &r)) {
            return 1;
        }
        const auto handle =
            reinterpret_cast<HMENU>(SendMessageW(menu, 0x01E1 /* MN_GETHMENU */, 0, 0));
        const int count = handle ? GetMenuItemCount(handle) : -1;
        const UINT state = handle ? GetMenuState(handle, index, MF_BYPOSITION) : UINT(-1);
        std::printf("%ld %ld %ld %ld %d %d\n", r.left, r.top, r.right - r.left, r.bottom - r.top,
                    count, state == UINT(-1) ? -1 : ((state & MF_CHECKED) ? 1 : 0));
        return 0;
    }
    // Explorer's announcement that its notification area started (again),
    // sent to Velkora's window as Explorer sends it to every top-level window.
    if (command == L"taskbar-created") {
        HWND wnd = nullptr;
        RECT r{};
        if (!waitVelkoraRect(argc, argv, 2, wnd, r)) {
            return 1;
        }
        SendMessageW(wnd, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
        return 0;
    }
    // What a restarted Explorer's notification area holds of Velkora's icon
    // `id`: nothing. Wine's explorer cannot be started again while the
    // desktop it made lives on, so the icon is taken out of the area that
    // stays instead, as an empty new area would have it.
    if (command == L"forget-icon" && argc > 2) {
        HWND wnd = nullptr;
        RECT r{};
        if (!waitVelkoraRect(argc, argv, 3, wnd, r)) {
            return 1;
        }
        NOTIFYICONDATAW data{};
        data.cbSize = sizeof data;
        data.hWnd = wnd;
        data.uID = static_cast<UINT>(_wtoi(argv[2]));
        return Shell_NotifyIconW(NIM_DELETE, &data) ? 0 : 2;
    }
    // A click on the icon's balloon, as Windows reports it to the icon's
    // window (Wine's tray draws balloons but never reports their clicks).
    if (command == L"balloon-click") {
        HWND wnd = nullptr;
        RECT r{};
        if (!waitVelkoraRect(argc, argv, 2, wnd, r)) {
            return 1;
        }
        PostMessageW(wnd, WM_USER + 17 /* WmTrayIcon */, 1, NIN_BALLOONUSERCLICK);
        return 0;
    }
    // The notification area Wine draws without a desktop tray: its rectangle.
    if (command == L"tray") {
        HWND tray = waitFor(wait(argc, argv, 2), [] {
            HWND found = FindWindowW(nullptr, L"Wine System Tray");
            return found != nullptr && IsWindowVisible(found) ? found : nullptr;
        });
        RECT r{};
        if (!tray || !GetWindowRect(tray, &r)) {
            return 1;
        }
        std::printf("%ld %ld %ld %ld\n", r.left, r.top, r.right - r.left, r.bottom - r.top);
        return 0;
    }
    if (command == L"folder" && argc > 2) {
        wchar_t path[MAX_PATH] = {};
        // Without CSIDL_FLAG_CREATE: asking must not make a missing folder.
        if (FAILED(SHGetFolderPathW(nullptr, _wtoi(argv[2]), nullptr, SHGFP_TYPE_CURRENT, path))) {
            return 1;
        }
        printUTF8(std::wstring(path) + L"\n");
        return 0;
    }
    if (command == L"hold-mutex" && argc > 2) {
        // Only the system may open it: what an elevated copy's default
        // security gives a copy that runs without elevation.
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
                L"D:(A;;GA;;;SY)", SDDL_REVISION_1, &descriptor, nullptr)) {
            return 1;
        }
        SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
        HANDLE mutex = CreateMutexW(&attributes, FALSE, argv[2]);
        if (!mutex || GetLastError() == ERROR_ALREADY_EXISTS) {
            return 1;
        }
        std::puts("held");
        std::fflush(stdout);
        char buffer[64];
        while (std::fgets(buffer, sizeof(buffer), stdin) != nullptr) {
        }
        CloseHandle(mutex);
        LocalFree(descriptor);
        return 0;
    }
    if (command == L"close") {
        HWND wnd = nullptr;
        RECT r{};
        if (!waitVelkoraRect(argc, argv, 2, wnd, r)) {
            return 1;
        }
        // Both windows share one chrome: at 96 dpi a 522-pixel-wide window
        // with the 32x20 close button at (485, 5). A window drawn larger for
        // a display scale is larger by the same factor, so the button's place
        // follows from the window's width, and a test never needs the layout.
        const double scale = static_cast<double>(r.right - r.left) / 522.0;
        std::printf("%ld %ld\n", r.left + std::lround((485 + 16) * scale),
                    r.top + std::lround((5 + 10) * scale));
        return 0;
    }
    if (command == L"resume") {
        // What the system sends when the machine wakes from sleep.
        HWND wnd = nullptr;
        RECT r{};
        if (!waitVelkoraRect(argc, argv, 2, wnd, r)) {
            return 1;
        }
        std::printf("%lld\n", static_cast<long long>(
                                  SendMessageW(wnd, WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0)));
        return 0;
    }
    if (command == L"processes") {
        HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
        PROCESSENTRY32W entry{};
        entry.dwSize = sizeof(entry);
        for (BOOL more = Process32FirstW(snapshot, &entry); more;
             more = Process32NextW(snapshot, &entry)) {
            if (_wcsicmp(entry.szExeFile, L"Velkora.exe") != 0) {
                continue;
            }
            HANDLE process =
                OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
            wchar_t path[MAX_PATH * 2] = {};
            DWORD size = MAX_PATH * 2;
            if (process && QueryFullProcessImageNameW(process, 0, path, &size)) {
                printUTF8(std::wstring(path) + L"\n");
            } else {
                printUTF8(std::wstring(entry.szExeFile) + L"\n");
            }
            if (process) {
                CloseHandle(process);
            }
        }
        CloseHandle(snapshot);
        return 0;
    }
    if (command == L"terminate") {
        HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
        PROCESSENTRY32W entry{};
        entry.dwSize = sizeof(entry);
        for (BOOL more = Process32FirstW(snapshot, &entry); more;
             more = Process32NextW(snapshot, &entry)) {
            if (_wcsicmp(entry.szExeFile, L"Velkora.exe") != 0) {
                continue;
            }
            if (HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, entry.th32ProcessID)) {
                TerminateProcess(process, 9);
                CloseHandle(process);
            }
        }
        CloseHandle(snapshot);
        return 0;
    }
    std::fputs("usage: velkora-winprobe box|press <id>|window|processes|terminate [ms], "
               "folder <csidl>, hold-mutex <name>\n",
               stderr);
    return 2;
}
