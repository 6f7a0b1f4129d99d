#pragma once
// What a virus scanner does to a freshly written file, played through the
// binding table: MoveFileExW and DeleteFileW (or, when told, CreateProcessW:
// a scanner checking a new program before it may run) refuse any path that
// holds a given piece of text, with a given system error, once, for a while
// of a fake clock, or always. Everything else reaches the real procedures. The
// file operations' retry runs on the same fake clock, so "for 3 s" takes no
// real time. Windows builds only; one at a time per process.

#include "api/win/kernel32Procs.h"

#include "api/win/FileRetry.h"

#include <chrono>
#include <string>

#include "support/ProcSwap.h"

namespace testsupport {

enum class Refusal {
    None,
    Once,
    ForThreeSeconds,
    Always,
};

inline const char* RefusalName(Refusal refusal) {
    switch (refusal) {
    case Refusal::None:
        return "no failure";
    case Refusal::Once:
        return "fails once";
    case Refusal::ForThreeSeconds:
        return "fails for 3 s";
    case Refusal::Always:
        return "always fails";
    }
    return "?";
}

// What is refused.
enum class Refuses {
    FileOperations, // renames and removals
    ProcessStarts,  // starting a program
};

class RefusedFiles {
public:
    // Refuses every rename from or to, and every removal of, a path holding
    // `match` (or every start of a program whose path holds it), with `code`
    // (a sharing violation unless told).
    RefusedFiles(std::wstring match, Refusal refusal, DWORD code = ERROR_SHARING_VIOLATION,
                 Refuses what = Refuses::FileOperations)
        : mOldRetry(tessel::CurrentFileRetry()),
          mPrepared(prepare(std::move(match), refusal, code, what)) {
        tessel::FileRetry retry;
        retry.Now = [] {
            return state().Now;
        };
        retry.Sleep = [](std::chrono::milliseconds pause) {
            state().Now += pause;
            state().Slept += pause;
        };
        tessel::SetFileRetry(retry);
    }
    ~RefusedFiles() { tessel::SetFileRetry(mOldRetry); }
    RefusedFiles(const RefusedFiles&) = delete;
    RefusedFiles& operator=(const RefusedFiles&) = delete;

    // Stops refusing: the scanner has gone (the next start of the program).
    void Stop() { state().Mode = Refusal::None; }
    // Time passes on the fake clock without anyone waiting.
    void Advance(std::chrono::milliseconds time) { state().Now += time; }
    int Refused() const { return state().Refused; }
    std::chrono::milliseconds Slept() const { return state().Slept; }

private:
    struct State {
        std::wstring Match;
        Refusal Mode = Refusal::None;
        DWORD Code = 0;
        Refuses What = Refuses::FileOperations;
        int Refused = 0;
        bool Started = false;
        std::chrono::steady_clock::time_point Now{};
        std::chrono::steady_clock::time_point Since{};
        std::chrono::milliseconds Slept{0};
        decltype(&::MoveFileExW) RealMove = nullptr;
        decltype(&::DeleteFileW) RealDelete = nullptr;
        decltype(&::CreateProcessW) RealStart = nullptr;
    };
    static State& state() {
        static State s;
        return s;
    }
    // Before the slots are swapped: the real procedures are kept first.
    static bool prepare(std::wstring match, Refusal refusal, DWORD code, Refuses what) {
        State& s = state();
        s = State{};
        s.Match = std::move(match);
        s.Mode = refusal;
        s.Code = code;
        s.What = what;
        s.RealStart = tessel::kernel32::Procs().CreateProcessW;
        s.RealMove = tessel::kernel32::Procs().MoveFileExW;
        s.RealDelete = tessel::kernel32::Procs().DeleteFileW;
        return true;
    }

    static bool refuses(Refuses what, const wchar_t* a, const wchar_t* b) {
        State& s = state();
        if (what != s.What) {
            return false;
        }
        const auto holds = [&](const wchar_t* path) {
            return path != nullptr && std::wstring(path).find(s.Match) != std::wstring::npos;
        };
        if (s.Mode == Refusal::None || !(holds(a) || holds(b))) {
            return false;
        }
        if (!s.Started) {
            s.Started = true;
            s.Since = s.Now;
        }
        bool refuse = true;
        if (s.Mode == Refusal::Once) {
            refuse = s.Refused == 0;
        } else if (s.Mode == Refusal::ForThreeSeconds) {
            refuse = s.Now - s.Since < std::chrono::seconds(3);
        }
        if (refuse) {
            ++s.Refused;
            ::SetLastError(s.Code);
        }
        return refuse;
    }
    static BOOL WINAPI fakeMove(LPCWSTR from, LPCWSTR to, DWORD flags) {
        return refuses(Refuses::FileOperations, from, to) ? FALSE
                                                          : state().RealMove(from, to, flags);
    }
    static BOOL WINAPI fakeDelete(LPCWSTR path) {
        return refuses(Refuses::FileOperations, path, nullptr) ? FALSE : state().RealDelete(path);
    }
    static BOOL WINAPI fakeStart(LPCWSTR application, LPWSTR commandLine,
                                 LPSECURITY_ATTRIBUTES process, LPSECURITY_ATTRIBUTES thread,
                                 BOOL inherit, DWORD flags, LPVOID environment, LPCWSTR folder,
                                 LPSTARTUPINFOW startup, LPPROCESS_INFORMATION info) {
        return refuses(Refuses::ProcessStarts, application, nullptr)
                   ? FALSE
                   : state().RealStart(application, commandLine, process, thread, inherit, flags,
                                       environment, folder, startup, info);
    }

    tessel::FileRetry mOldRetry;
    bool mPrepared;
    ProcSwap<decltype(&::MoveFileExW)> mMove{tessel::kernel32::Procs().MoveFileExW, &fakeMove};
    ProcSwap<decltype(&::DeleteFileW)> mDelete{tessel::kernel32::Procs().DeleteFileW, &fakeDelete};
    ProcSwap<decltype(&::CreateProcessW)> mStart{tessel::kernel32::Procs().CreateProcessW,
                                                 &fakeStart};
};

} // namespace testsupport
