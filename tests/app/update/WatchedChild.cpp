// Stands in for a build of the program that an update restart starts. What
// it does is written at the end of its own file ("behaviour:NAME[:MS]"), so
// that two copies of it in one folder behave as two releases:
//   exit[-NAME]     ends at once, telling the watch nothing
//   window:MS       shows its first sign of life, its window after MS, ends
//   fails           shows its first sign of life, then tells of a failure
//   hangs           shows its first sign of life, then never a window
//   lifeless        never gets as far as its first sign of life
// Each run appends one line "NAME pid" to "runs.txt" beside it.
#include "api/win/kernel32Procs.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "api/win/StartWatch.h"
#include "app/desktop/UpdateRestart.h"

namespace {

std::wstring ownPath() {
    wchar_t path[MAX_PATH * 4];
    const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH * 4);
    return std::wstring(path, length);
}

std::string behaviour(const std::wstring& self) {
    std::ifstream in(std::filesystem::path(self), std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto at = all.rfind("behaviour:");
    return at == std::string::npos ? "exit" : all.substr(at + 10);
}

std::string watchName() {
    wchar_t value[512];
    const DWORD length = ::GetEnvironmentVariableW(L"VELKORA_RELAUNCHED", value, 512);
    std::string mark;
    for (DWORD i = 0; i < length && i < 512; ++i) {
        mark += static_cast<char>(value[i]);
    }
    const std::string prefix = velkora::kStartWatchPrefix;
    return mark.starts_with(prefix) ? mark.substr(prefix.size()) : std::string();
}

} // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    const std::wstring self = ownPath();
    const std::string what = behaviour(self);
    {
        const std::wstring runs = self.substr(0, self.find_last_of(L"\\/") + 1) + L"runs.txt";
        std::ofstream out(std::filesystem::path(runs), std::ios::app);
        out << what << ' ' << ::GetCurrentProcessId() << '\n';
    }
    const std::string watch = watchName();
    const auto signal = [&](tessel::StartSignal s) {
        if (!watch.empty()) {
            tessel::SignalStartWatch(watch, s);
        }
    };
    if (what == "lifeless") {
        ::Sleep(INFINITE);
    }
    if (what.starts_with("exit")) {
        return 0;
    }
    signal(tessel::StartSignal::Alive);
    if (what.starts_with("window:")) {
        ::Sleep(static_cast<DWORD>(std::stoul(what.substr(7))));
        signal(tessel::StartSignal::WindowShown);
        return 0;
    }
    if (what == "fails") {
        signal(tessel::StartSignal::Failed);
        return 3;
    }
    ::Sleep(INFINITE); // hangs
    return 0;
}
