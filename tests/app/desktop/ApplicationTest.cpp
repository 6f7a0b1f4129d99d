// The start-up sequence under Wine, with the platform's boxes, the mutex and
// the window search answered by fakes.

#include "api/win/kernel32Procs.h"
#include "api/win/shell32Procs.h"
#include "api/win/user32Procs.h"

#include "api/ui/TesselView.h"
#include "api/win/kernel32.h"
#include "api/win/shell32.h"
#include "app/common/Log.h"
#include "app/common/Utility.h"
#include "app/desktop/Application.h"
#include "app/desktop/Process.h"
#include "app/desktop/WinPlatform.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/common/FakePlatform.h"
#include "support/ProcSwap.h"
#include "support/ScratchFolder.h"
#include "support/TestFiles.h"
#include "support/TinyExecutable.h"

namespace velkora {
namespace {

// A user folder whose name has a space and is outside the ANSI code page.
const std::string kAwkwardFolder = "John Smith 张三";

HWND const kRunningWindow = reinterpret_cast<HWND>(0x5150);
HANDLE const kMutex = reinterpret_cast<HANDLE>(0x4D58);
constexpr DWORD kRunningProcess = 4242;

struct Recorded {
    HANDLE MutexHandle = kMutex;
    HWND RunningWindow = kRunningWindow;
    // The calls that hand the foreground on, in their order.
    std::vector<std::string> Order;
    std::vector<std::wstring> BoxTexts;
    std::vector<std::wstring> FoundClasses;
    std::vector<std::wstring> FoundTitles;
    std::vector<std::pair<HWND, UINT>> Posted;
    std::vector<std::wstring> Started; // application, then command line
    std::vector<std::wstring> Folders; // the current folder of each start
    int ClosedHandles = 0;
    DWORD MutexError = 0;
};
Recorded gRec;

// Sets the thread's last error as the system does, so that only a read right
// after the call sees the mutex's code; any later call may set another.
HANDLE WINAPI fakeCreateMutex(LPSECURITY_ATTRIBUTES, BOOL, LPCWSTR) {
    ::SetLastError(gRec.MutexError);
    return gRec.MutexHandle;
}
BOOL WINAPI fakeCloseHandle(HANDLE h) {
    if (h == kMutex) {
        ++gRec.ClosedHandles;
    }
    return TRUE;
}
int WINAPI fakeMessageBox(HWND, LPCWSTR text, LPCWSTR, UINT) {
    gRec.BoxTexts.emplace_back(text);
    return IDOK;
}
HWND WINAPI fakeFindWindow(LPCWSTR cls, LPCWSTR title) {
    gRec.FoundClasses.emplace_back(cls ? cls : L"");
    gRec.FoundTitles.emplace_back(title ? title : L"");
    return gRec.RunningWindow;
}
DWORD WINAPI fakeGetWindowThreadProcessId(HWND wnd, LPDWORD process) {
    if (wnd != kRunningWindow) {
        return 0;
    }
    *process = kRunningProcess;
    return 7;
}
BOOL WINAPI fakeAllowSetForegroundWindow(DWORD process) {
    gRec.Order.push_back("allow " + std::to_string(process));
    return TRUE;
}
BOOL WINAPI fakeCreateProcess(LPCWSTR application, LPWSTR commandLine, LPSECURITY_ATTRIBUTES,
                              LPSECURITY_ATTRIBUTES, BOOL, DWORD, LPVOID, LPCWSTR folder,
                              LPSTARTUPINFOW, LPPROCESS_INFORMATION) {
    gRec.Folders.emplace_back(folder ? folder : L"(inherited)");
    gRec.Started.emplace_back(application ? application : L"");
    gRec.Started.emplace_back(commandLine ? commandLine : L"");
    ::SetLastError(ERROR_BAD_EXE_FORMAT);
    return FALSE;
}
BOOL WINAPI fakePostMessage(HWND wnd, UINT msg, WPARAM, LPARAM) {
    gRec.Posted.emplace_back(wnd, msg);
    gRec.Order.push_back("post " + std::to_string(msg));
    return TRUE;
}

class ApplicationTest : public ::testing::Test {
protected:
    void SetUp() override {
        gRec = {};
        mRoot = mScratch.Path();
        mLocal = mRoot / PathFromUTF8(kAwkwardFolder) / "AppData" / "Local";
        std::filesystem::create_directories(mLocal);
        mOldLocal = tessel::GetEnvironmentText("LocalAppdata");
        setLocalAppData(PathToUTF8(mLocal));
    }
    void TearDown() override {
        // The log file sits in the folder about to be removed.
        CloseProcessLog();
        setLocalAppData(mOldLocal);
    }
    static void setLocalAppData(const std::string& value) {
        tessel::SetEnvironmentVariable(L"LOCALAPPDATA",
                                       value.empty() ? nullptr : tessel::Text(value).c_str());
    }

    testsupport::ScratchFolder mScratch;
    std::filesystem::path mRoot;
    std::filesystem::path mLocal;
    std::string mOldLocal;
    ProcSwap<decltype(&::CreateMutexW)> mMutex{tessel::kernel32::Procs().CreateMutexW,
                                               &fakeCreateMutex};
    ProcSwap<decltype(&::CloseHandle)> mClose{tessel::kernel32::Procs().CloseHandle,
                                              &fakeCloseHandle};
    ProcSwap<decltype(&::MessageBoxW)> mBox{tessel::user32::Procs().MessageBoxW, &fakeMessageBox};
    ProcSwap<decltype(&::FindWindowW)> mFind{tessel::user32::Procs().FindWindowW, &fakeFindWindow};
    ProcSwap<decltype(&::CreateProcessW)> mStart{tessel::kernel32::Procs().CreateProcessW,
                                                 &fakeCreateProcess};
    ProcSwap<decltype(&::PostMessageW)> mPost{tessel::user32::Procs().PostMessageW,
                                              &fakePostMessage};
    ProcSwap<decltype(&::GetWindowThreadProcessId)> mOwner{
        tessel::user32::Procs().GetWindowThreadProcessId, &fakeGetWindowThreadProcessId};
    ProcSwap<decltype(&::AllowSetForegroundWindow)> mAllow{
        tessel::user32::Procs().AllowSetForegroundWindow, &fakeAllowSetForegroundWindow};
};

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Whatever CreateMutexW answers, this copy either holds the lock or ends
// before it installs or starts anything: two copies would update the same
// files and bind the same ports.
TEST_F(ApplicationTest, TheSingleInstanceLockFailsClosed) {
    enum Outcome { Woken, Unwoken, Refused };
    struct {
        const char* Label;
        HANDLE Handle;
        DWORD Error;
        HWND Running;
        Outcome Expect;
    } cases[] = {
        {"another copy made it first", kMutex, ERROR_ALREADY_EXISTS, kRunningWindow, Woken},
        // An elevated copy's mutex refuses a copy without elevation.
        {"refused: a copy running elevated", nullptr, ERROR_ACCESS_DENIED, kRunningWindow, Woken},
        {"refused, and that copy has no window yet", nullptr, ERROR_ACCESS_DENIED, nullptr,
         Unwoken},
        // The name held by an event or a section of someone else's.
        {"the name is another kind of object", nullptr, ERROR_INVALID_HANDLE, kRunningWindow,
         Refused},
        {"no resources left", nullptr, ERROR_NO_SYSTEM_RESOURCES, kRunningWindow, Refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Label);
        testing::ScopedFakePlatform platform;
        gRec = {};
        gRec.MutexHandle = c.Handle;
        gRec.MutexError = c.Error;
        gRec.RunningWindow = c.Running;
        auto app = CreateApplication("Velkora", "https://update.velkora.invalid/version.txt");
        app->LaunchPath = "Velkora";
        // A whole program to install: only the lock keeps it out of the folder.
        const std::filesystem::path program = mRoot / "elsewhere" / "Velkora.exe";
        testsupport::WriteFile(program, testsupport::TinyExecutable());
        app->ProgramFile = PathToUTF8(program);
        EXPECT_FALSE(app->Run());

        EXPECT_FALSE(std::filesystem::exists(mLocal / "Velkora")) << "nothing is installed";
        EXPECT_TRUE(gRec.Started.empty()) << "nothing is started";
        EXPECT_EQ(gRec.ClosedHandles, c.Handle != nullptr ? 1 : 0);
        if (c.Expect == Refused) {
            EXPECT_TRUE(gRec.BoxTexts.empty());
            EXPECT_TRUE(gRec.Posted.empty());
            const std::vector<std::string> errors = platform->Errors();
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0].rfind("无法确认 Velkora 是否已在运行，本次不启动：\n", 0), 0u)
                << errors[0];
            EXPECT_NE(errors[0].find("(" + std::to_string(c.Error) + ")"), std::string::npos)
                << "the system's code: " << errors[0];
            continue;
        }
        EXPECT_TRUE(platform->Errors().empty());
        ASSERT_EQ(gRec.BoxTexts.size(), 1u);
        EXPECT_EQ(gRec.BoxTexts[0], L"请勿重复启动！");
        ASSERT_EQ(gRec.FoundTitles.size(), 1u);
        EXPECT_EQ(gRec.FoundTitles[0], L"Velkora");
        EXPECT_EQ(gRec.FoundClasses[0], tessel::Text(kWindowClassName));
        if (c.Expect == Unwoken) {
            EXPECT_TRUE(gRec.Order.empty());
            continue;
        }
        ASSERT_EQ(gRec.Posted.size(), 1u);
        EXPECT_EQ(gRec.Posted[0].first, kRunningWindow);
        EXPECT_EQ(gRec.Posted[0].second, 1040u);
        // The running copy may take the foreground only if it got the right
        // before it reads the message.
        EXPECT_EQ(gRec.Order, (std::vector<std::string>{"allow " + std::to_string(kRunningProcess),
                                                        "post 1040"}));
    }
}

// The copy comes from the running program's file, not from the launch path
// (a bare name through PATH names no file); the installed copy here is no
// real program, so the relaunch fails, and that is reported with the
// system's reason.
TEST_F(ApplicationTest, AFirstStartElsewhereInstallsACopyAndNeverOverwritesOne) {
    testing::ScopedFakePlatform platform;
    const auto downloads = mRoot / PathFromUTF8(kAwkwardFolder) / PathFromUTF8("下载");
    std::filesystem::create_directories(downloads);
    const auto program = downloads / "Velkora.exe";
    const std::string firstBuild = testsupport::TinyExecutable() + "first build";
    testsupport::WriteFile(program, firstBuild);

    auto app = CreateApplication("Velkora", "https://update.velkora.invalid/version.txt");
    app->LaunchPath = "Velkora";
    app->ProgramFile = PathToUTF8(program);
    EXPECT_FALSE(app->Run());
    const auto installed = mLocal / "Velkora" / "Velkora.exe";
    EXPECT_EQ(app->RootDirectory, PathToUTF8(mLocal / "Velkora"));
    EXPECT_EQ(readFile(installed), firstBuild);
    const std::vector<std::string> errors = platform->Errors();
    ASSERT_EQ(errors.size(), 1u);
    const std::string& error = errors[0];
    EXPECT_EQ(error.rfind("无法启动已安装的程序：\n" + PathToUTF8(installed) + "\n\n", 0), 0u)
        << error;
    EXPECT_NE(error.find(')'), std::string::npos) << "the system's code: " << error;
    EXPECT_EQ(gRec.ClosedHandles, 1) << "the relaunch closes the mutex for the new copy";
    const std::wstring installedWide = tessel::Text(PathToUTF8(installed));
    EXPECT_EQ(gRec.Started,
              (std::vector<std::wstring>{installedWide, L"\"" + installedWide + L"\""}))
        << "one relaunch of the installed copy, its path quoted as the first item";
    EXPECT_EQ(gRec.Folders, std::vector<std::wstring>{tessel::Text(PathToUTF8(mLocal / "Velkora"))})
        << "started in the install folder, never in the one it was launched from";
    EXPECT_EQ(tessel::GetEnvironmentText("VELKORA_RELAUNCHED"), "")
        << "the relaunch mark is for the new process only";

    // A later build started from elsewhere finds a whole copy: it stays.
    testsupport::WriteFile(program, testsupport::TinyExecutable() + "second build");
    gRec = {};
    auto again = CreateApplication("Velkora", "");
    again->LaunchPath = "Velkora";
    again->ProgramFile = PathToUTF8(program);
    EXPECT_FALSE(again->Run());
    EXPECT_EQ(readFile(installed), firstBuild);
}

// What an interrupted copy leaves (a few bytes, or all but the end) would be
// launched, and fail, on every start: it is replaced from the running copy.
TEST_F(ApplicationTest, ACopyCutShortIsRepairedFromTheRunningProgram) {
    testing::ScopedFakePlatform platform;
    const auto program = mRoot / "elsewhere" / "Velkora.exe";
    const std::string build = testsupport::TinyExecutable();
    testsupport::WriteFile(program, build);
    const auto installed = mLocal / "Velkora" / "Velkora.exe";
    for (const std::string& cut : {build.substr(0, 5), build.substr(0, build.size() - 1)}) {
        testsupport::WriteFile(installed, cut);
        gRec = {};
        auto app = CreateApplication("Velkora", "");
        app->LaunchPath = PathToUTF8(program);
        app->ProgramFile = PathToUTF8(program);
        EXPECT_FALSE(app->Run());
        EXPECT_EQ(readFile(installed), build) << cut.size() << " bytes";
        for (const auto& entry : std::filesystem::directory_iterator(mLocal / "Velkora")) {
            EXPECT_NE(entry.path().extension(), ".part") << "no temporary copy is left";
        }
    }
}

TEST_F(ApplicationTest, NoLocalAppDataFolderIsReportedAndEndsTheStart) {
    testing::ScopedFakePlatform platform;
    setLocalAppData("");
    EXPECT_FALSE(CreateApplication("Velkora", "")->Run());
    ASSERT_EQ(platform->Errors().size(), 1u);
    EXPECT_EQ(platform->Errors()[0], "获取 %LocalAppdata% 路径失败！");
    EXPECT_EQ(gRec.ClosedHandles, 1);
}

TEST(WideCommandLine, AQuotedLaunchPathWithSpacesAndChineseSplitsBackWhole) {
    const std::string path =
        "C:\\Users\\" + kAwkwardFolder + "\\AppData\\Local\\Velkora\\Velkora.exe";
    const auto items = tessel::SplitCommandLine(tessel::Text(QuoteCommandLineItem(path)).c_str());
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0], path);
    // Unquoted, the same path would be cut at the space: the fault a bare
    // relaunch command line had.
    const auto bare = tessel::SplitCommandLine(tessel::Text(path).c_str());
    EXPECT_GT(bare.size(), 1u);
    // This process's own command line comes through UTF-16 as well.
    EXPECT_FALSE(tessel::CommandLineArguments().empty());
}

TEST(WideEnvironment, ReadsValuesOutsideTheAnsiCodePageWhole) {
    const std::string value = "C:\\Users\\" + kAwkwardFolder + "\\AppData\\Local";
    ASSERT_TRUE(tessel::SetEnvironmentVariable(L"VELKORA_TEST_VALUE", tessel::Text(value).c_str()));
    EXPECT_EQ(tessel::GetEnvironmentText("velkora_test_value"), value); // names ignore case
    const std::string longValue(5000, 'x');
    tessel::SetEnvironmentVariable(L"VELKORA_TEST_VALUE", tessel::Text(longValue).c_str());
    EXPECT_EQ(tessel::GetEnvironmentText("VELKORA_TEST_VALUE"), longValue);
    tessel::SetEnvironmentVariable(L"VELKORA_TEST_VALUE", nullptr);
    EXPECT_EQ(tessel::GetEnvironmentText("VELKORA_TEST_VALUE"), "");
}

// The lock that two copies of the program take before rolling their shared
// log over: one holder per name, until it lets go; names do not meet.
TEST(TrySystemLock, OneHolderPerNameUntilLetGo) {
    const std::string name = "C:\\scratch\\Velkora.log.rolling." +
                             std::to_string(tessel::kernel32::Procs().GetCurrentProcessId());
    auto first = TrySystemLock(name);
    ASSERT_TRUE(first);
    EXPECT_FALSE(TrySystemLock(name)) << "held";
    auto other = TrySystemLock(name + ".other");
    EXPECT_TRUE(other) << "another name";
    first.reset();
    EXPECT_TRUE(TrySystemLock(name)) << "let go";
}

} // namespace
} // namespace velkora
