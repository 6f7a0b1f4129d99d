// Stands in for what else runs on a player's PC during an update:
//
//   hold-new FOLDER RUN_MS HOLD_MS [share-nothing]
//       a virus scanner: every file in FOLDER (and its subfolders) written
//       after the start is opened at once, without sharing delete (or,
//       sharing nothing, so that it cannot even be read, written or run),
//       and held for HOLD_MS, so that it can be neither renamed nor removed
//       meanwhile.
//       Prints "watching" once it knows what the folder held before, then
//       each hold as one line "held NAME", and its end as "released NAME
//       SIZE" with the file's size in bytes at that moment: a download whose
//       whole size is there was finished while the file was held, so putting
//       it in place had to wait for the release. Ends after RUN_MS.
//       With "at-start NAME" it also stands in for the look a scanner takes
//       at a program as it starts: when a test release (ScanAtStart.cpp)
//       signals the event NAME-starting, it opens FOLDER\Velkora.exe the
//       same way, prints "held Velkora.exe at its start" and sets NAME-held;
//       it lets go of that file only once the release signals NAME-refused
//       (a start of it was refused), printing "released Velkora.exe after
//       its start was refused", or at the end of RUN_MS.
//   hold-mutex NAME HOLD_MS
//       a second start of the program: opens the single-instance mutex NAME
//       (it must exist already), prints "held", and keeps it for HOLD_MS.
#include <windows.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

struct Held {
    HANDLE File;
    ULONGLONG Until;
    std::wstring Name;
};
// The hold of a program as it starts, kept until a start of it is refused.
constexpr ULONGLONG kUntilRefused = ~ULONGLONG{0};

// Files and their last write times, under `folder`.
void collect(const std::wstring& folder, const std::wstring& prefix,
             std::map<std::wstring, ULONGLONG>& out) {
    WIN32_FIND_DATAW data;
    HANDLE find = ::FindFirstFileW((folder + L"\\*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) {
        return;
    }
    do {
        const std::wstring name = data.cFileName;
        if (name == L"." || name == L"..") {
            continue;
        }
        if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            collect(folder + L"\\" + name, prefix + name + L"\\", out);
        } else {
            out[prefix + name] = (ULONGLONG{data.ftLastWriteTime.dwHighDateTime} << 32) |
                                 data.ftLastWriteTime.dwLowDateTime;
        }
    } while (::FindNextFileW(find, &data));
    ::FindClose(find);
}

int holdNew(const std::wstring& folder, ULONGLONG runMs, ULONGLONG holdMs, DWORD share,
            const std::wstring& atStart) {
    HANDLE starting = nullptr;
    HANDLE startHeld = nullptr;
    HANDLE refused = nullptr;
    if (!atStart.empty()) {
        starting = ::CreateEventW(nullptr, TRUE, FALSE, (atStart + L"-starting").c_str());
        startHeld = ::CreateEventW(nullptr, TRUE, FALSE, (atStart + L"-held").c_str());
        refused = ::CreateEventW(nullptr, TRUE, FALSE, (atStart + L"-refused").c_str());
        if (starting == nullptr || startHeld == nullptr || refused == nullptr) {
            std::fprintf(stderr, "no events: %lu\n", ::GetLastError());
            return 1;
        }
    }
    std::map<std::wstring, ULONGLONG> before;
    collect(folder, L"", before);
    std::set<std::pair<std::wstring, ULONGLONG>> seen;
    for (const auto& entry : before) {
        seen.insert(entry);
    }
    std::printf("watching\n");
    std::fflush(stdout);
    std::vector<Held> held;
    const ULONGLONG end = ::GetTickCount64() + runMs;
    while (::GetTickCount64() < end) {
        std::map<std::wstring, ULONGLONG> now;
        collect(folder, L"", now);
        for (const auto& entry : now) {
            if (!seen.insert(entry).second) {
                continue;
            }
            // As scanners open: reading, letting others read and write, not delete.
            HANDLE file = ::CreateFileW((folder + L"\\" + entry.first).c_str(), GENERIC_READ, share,
                                        nullptr, OPEN_EXISTING, 0, nullptr);
            if (file != INVALID_HANDLE_VALUE) {
                held.push_back({file, ::GetTickCount64() + holdMs, entry.first});
                std::wprintf(L"held %ls\n", entry.first.c_str());
                std::fflush(stdout);
            }
        }
        if (starting != nullptr && ::WaitForSingleObject(starting, 0) == WAIT_OBJECT_0) {
            ::ResetEvent(starting);
            const std::wstring name = L"Velkora.exe";
            bool already = false;
            for (Held& h : held) {
                if (h.Name == name) {
                    already = true;
                    h.Until = kUntilRefused;
                }
            }
            HANDLE file = already ? INVALID_HANDLE_VALUE
                                  : ::CreateFileW((folder + L"\\" + name).c_str(), GENERIC_READ,
                                                  share, nullptr, OPEN_EXISTING, 0, nullptr);
            if (file != INVALID_HANDLE_VALUE) {
                held.push_back({file, kUntilRefused, name});
            }
            if (already || file != INVALID_HANDLE_VALUE) {
                std::printf("held Velkora.exe at its start\n");
            } else {
                std::printf("could not hold Velkora.exe at its start: %lu\n", ::GetLastError());
            }
            std::fflush(stdout);
            ::SetEvent(startHeld);
        }
        const bool startRefused =
            refused != nullptr && ::WaitForSingleObject(refused, 0) == WAIT_OBJECT_0;
        for (auto it = held.begin(); it != held.end();) {
            if (it->Until == kUntilRefused && startRefused) {
                std::printf("released Velkora.exe after its start was refused\n");
                std::fflush(stdout);
                ::CloseHandle(it->File);
                it = held.erase(it);
            } else if (::GetTickCount64() >= it->Until) {
                LARGE_INTEGER size{};
                ::GetFileSizeEx(it->File, &size);
                std::wprintf(L"released %ls %lld\n", it->Name.c_str(), size.QuadPart);
                std::fflush(stdout);
                ::CloseHandle(it->File);
                it = held.erase(it);
            } else {
                ++it;
            }
        }
        ::Sleep(5);
    }
    for (const Held& h : held) {
        ::CloseHandle(h.File);
    }
    return 0;
}

int holdMutex(const std::wstring& name, DWORD holdMs) {
    HANDLE mutex = ::OpenMutexW(SYNCHRONIZE, FALSE, name.c_str());
    if (mutex == nullptr) {
        std::fprintf(stderr, "no mutex: %lu\n", ::GetLastError());
        return 1;
    }
    std::printf("held\n");
    std::fflush(stdout);
    ::Sleep(holdMs);
    ::CloseHandle(mutex);
    return 0;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    const std::wstring command = argc > 1 ? argv[1] : L"";
    if (command == L"hold-new" && argc >= 5) {
        bool nothing = false;
        std::wstring atStart;
        bool understood = true;
        for (int i = 5; i < argc; ++i) {
            const std::wstring option = argv[i];
            if (option == L"share-nothing") {
                nothing = true;
            } else if (option == L"at-start" && i + 1 < argc) {
                atStart = argv[++i];
            } else {
                understood = false;
            }
        }
        if (understood) {
            return holdNew(argv[2], _wtoi(argv[3]), _wtoi(argv[4]),
                           nothing ? 0 : FILE_SHARE_READ | FILE_SHARE_WRITE, atStart);
        }
    }
    if (command == L"hold-mutex" && argc == 4) {
        return holdMutex(argv[2], static_cast<DWORD>(_wtoi(argv[3])));
    }
    std::fprintf(stderr, "usage: hold-new FOLDER RUN_MS HOLD_MS [share-nothing] [at-start NAME] | "
                         "hold-mutex NAME HOLD_MS\n");
    return 2;
}
