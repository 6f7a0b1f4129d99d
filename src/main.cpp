// Process entry: reads the command line in UTF-16 and hands the application,
// with its option and launch path, to the toolkit's UI thread.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/ui/API.h"
#include "api/win/kernel32.h"
#include "api/win/shell32.h"
#include "app/common/Log.h"
#include "app/common/Utility.h"
#include "app/desktop/Application.h"
#include "app/desktop/CommandLine.h"
#include "app/desktop/StartWithWindows.h"
#include "app/desktop/WinPlatform.h"
#include "app/tunnels/Tunnels.h"
#include "app/update/UpdateConfig.h"
#if defined(VELKORA_TEST_SCAN_AT_START)
#include "ScanAtStart.h"
#endif

int main() {
    // The narrow argv would turn names outside the ANSI code page (a user
    // folder in Chinese) into question marks.
    const std::vector<std::string> args = tessel::CommandLineArguments();
    const std::string launchPath = args.empty() ? std::string() : args.front();
    const std::string programName =
        launchPath.empty() ? std::string("Velkora")
                           : velkora::PathToUTF8(velkora::PathFromUTF8(launchPath).filename());
    const velkora::CommandLineOptions options =
        velkora::ParseCommandLine(std::span(args).subspan(args.empty() ? 0 : 1), programName);
    if (options.ShouldExit()) {
        std::fputs(options.Message.c_str(), stderr);
        return options.ExitCode;
    }
    velkora::UseWindowsPlatform();

    auto application = velkora::CreateApplication("Velkora", velkora::kUpdateURL);
    application->UpdateKeys = velkora::kUpdateKeys;
    application->Debug = options.Debug;
    application->StartMinimized = options.Minimized;
    if (options.Minimized) {
        // A start at sign-in stays minimised through an update's restart.
        application->RestartArguments.push_back(std::string("-") + velkora::kMinimizedOption);
    }
    application->LaunchPath = launchPath;
    application->ProgramFile = tessel::ModuleFileName();
#if defined(VELKORA_TEST_WINDOW_DELAY_MS)
    // A test release that is slow to show its window, as on a slow PC.
    application->BeforeWindow = [] {
        std::this_thread::sleep_for(std::chrono::milliseconds(VELKORA_TEST_WINDOW_DELAY_MS));
    };
#elif defined(VELKORA_TEST_FAILS_AT_START)
    // A test release that cannot start: a failure before its window.
    application->BeforeWindow = [] {
        throw std::runtime_error("this test release fails at start");
    };
#elif defined(VELKORA_TEST_SCAN_AT_START)
    // A test release whose restart a scanner stand-in looks at as it starts.
    application->BeforeWindow = [] {
        velkora::testing::ScanAtProcessStart();
    };
#endif
    tessel::LaunchApplication(application);

    // Status queries, downloads and relay tasks may still be running. Static
    // destructors must not run under them, so the relays are closed and the
    // process ends here without unwinding anything.
    for (velkora::Tunnel& tunnel : velkora::TakeTunnels()) {
        tunnel.CloseAll();
    }
    velkora::WriteLog("end");
    velkora::CloseProcessLog();
    std::fflush(nullptr);
    std::_Exit(0);
}
