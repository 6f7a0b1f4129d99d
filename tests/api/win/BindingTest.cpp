// winsock2.h (through iphlpapiProcs.h) must come before windows.h.
#include "api/win/iphlpapiProcs.h"

#include "api/win/advapi32Procs.h"
#include "api/win/bcryptProcs.h"
#include "api/win/gdi32Procs.h"
#include "api/win/gdiplusProcs.h"
#include "api/win/kernel32Procs.h"
#include "api/win/ole32Procs.h"
#include "api/win/shell32Procs.h"
#include "api/win/user32Procs.h"
#include "api/win/winhttpProcs.h"

#include "api/win/kernel32.h"
#include "api/win/shell32.h"
#include "api/win/user32.h"
#include "api/win/win.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <thread>
#include <vector>

#include "support/ProcSwap.h"

namespace tessel {
namespace {

using testing::HasSubstr;

// Names that the tests rely on no system having, so that loading or looking them up fails with the
// platform's not-found errors instead of finding something real.
constexpr const wchar_t* kMissingLibrary = L"velkora-no-such-library.dll";
constexpr const char* kMissingProc = "VelkoraNoSuchProcedure";

// Walks a table's Slots() like the binder does, noting every required slot
// that is still empty.
struct EmptySlots {
    // Names of the required slots found null, in the order the tables list them; the list stays
    // empty when every required slot is bound.
    std::vector<std::string> Names;
    // Libraries and optional procedures are ignored here: only a required slot left null counts as
    // a binding failure.
    void Library(const wchar_t*, HMODULE&) {}
    void OptionalLibrary(const wchar_t*, HMODULE&) {}
    // Only compares the slot to nullptr and never writes it, so any function-pointer type works
    // and the table is left exactly as the binder made it.
    template <class F> void Required(const char* name, F& slot) {
        if (slot == nullptr) {
            Names.push_back(name);
        }
    }
    template <class F> void Optional(const char*, F&) {}
};

// The start-up binding has run before main: every required slot is filled.
TEST(StartupBinding, FilledEveryRequiredSlotBeforeMain) {
    // One collector walks all ten tables, so the final list names every empty slot across them at
    // once instead of stopping at the first.
    EmptySlots empty;
    advapi32::Procs().Slots(empty);
    bcrypt::Procs().Slots(empty);
    gdi32::Procs().Slots(empty);
    gdiplus::Procs().Slots(empty);
    iphlpapi::Procs().Slots(empty);
    kernel32::Procs().Slots(empty);
    ole32::Procs().Slots(empty);
    shell32::Procs().Slots(empty);
    user32::Procs().Slots(empty);
    winhttp::Procs().Slots(empty);
    // BindWindowsLibraries returns an Error that converts to false on success.
    EXPECT_THAT(empty.Names, testing::IsEmpty());
    EXPECT_FALSE(BindWindowsLibraries()) << "binding again reports the first, successful, result";
}

// A table shaped like the real ones, over libraries that are there and not.
struct TestTable {
    // Library names the binder loads; each failing case replaces one of them with the missing
    // library so that exactly that step fails.
    const wchar_t* First = L"user32.dll";
    const wchar_t* Second = L"kernel32.dll";
    // Chooses between Library and OptionalLibrary for the second entry, to show that only the
    // required kind turns a missing file into an error.
    bool SecondOptional = false;
    // Name of the first required lookup; one case swaps in the missing procedure name to make the
    // walk fail there.
    const char* RequiredName = "MessageBoxW";
    HMODULE Module = nullptr;
    HMODULE SecondModule = nullptr;
    decltype(&::MessageBoxW) Required = nullptr;
    // Required, Optional and SameLibrary are looked up in First, Later in Second; tests preset
    // some slots so that a null afterwards proves the binder cleared them.
    decltype(&::MessageBoxW) Optional = nullptr;
    decltype(&::MessageBeep) SameLibrary = nullptr;
    decltype(&::GetTickCount) Later = nullptr;

    // Order matters: each procedure is looked up in the library named most recently before it, so
    // GetTickCount must follow the second library entry.
    template <class Binder> void Slots(Binder& bind) {
        bind.Library(First, Module);
        bind.Required(RequiredName, Required);
        bind.Optional(kMissingProc, Optional);
        bind.Required("MessageBeep", SameLibrary);
        if (SecondOptional) {
            bind.OptionalLibrary(Second, SecondModule);
        } else {
            bind.Library(Second, SecondModule);
        }
        bind.Required("GetTickCount", Later);
    }
};

TEST(BindTable, FillsEachSlotFromTheLibraryListedBeforeIt) {
    TestTable table;
    // Preset to a real pointer so that the null checked afterwards shows the failed optional
    // lookup wrote nullptr instead of leaving the slot alone.
    table.Optional = &::MessageBoxW;
    EXPECT_FALSE(BindTable(table));
    EXPECT_EQ(table.Required, &::MessageBoxW);
    EXPECT_EQ(table.Optional, nullptr) << "a missing optional procedure leaves its slot empty";
    EXPECT_EQ(table.SameLibrary, &::MessageBeep);
    EXPECT_NE(table.SecondModule, nullptr);
    EXPECT_EQ(table.Later, &::GetTickCount);
}

TEST(BindTable, FirstMissingLibraryOrRequiredProcedureIsTheResultAndStopsTheWalk) {
    struct Case {
        const char* Name;
        TestTable Table;
        const char* Named;
        DWORD Code;
    };
    // Each case sets one field by designated initializer and keeps TestTable's defaults for the
    // rest, so only the changed step can fail.
    Case cases[] = {
        {"missing first library",
         {.First = kMissingLibrary},
         "velkora-no-such-library.dll",
         ERROR_MOD_NOT_FOUND},
        {"missing required procedure",
         {.RequiredName = kMissingProc},
         kMissingProc,
         ERROR_PROC_NOT_FOUND},
        {"missing second library",
         {.Second = kMissingLibrary},
         "velkora-no-such-library.dll",
         ERROR_MOD_NOT_FOUND},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const Error err = BindTable(c.Table);
        ASSERT_TRUE(err);
        // The platform's code is compared as an int against the DWORD constant.
        EXPECT_EQ(err.Code().value(), static_cast<int>(c.Code));
        EXPECT_THAT(err.Message(), HasSubstr(c.Named));
        // Later comes after the second library in every walk, so it stays null in all three cases;
        // SameLibrary is only skipped when the walk stops at or before it, which the procedure
        // case checks.
        EXPECT_EQ(c.Table.Later, nullptr) << "nothing after the failure is bound";
        if (c.Code == ERROR_PROC_NOT_FOUND) {
            EXPECT_EQ(c.Table.SameLibrary, nullptr) << "nor from the same library";
        }
    }
}

TEST(BindTable, MissingOptionalLibraryIsNoErrorAndLeavesItsSlotsEmpty) {
    TestTable table{.Second = kMissingLibrary, .SecondOptional = true};
    // Preset so that its null afterwards shows a missing optional library clears the slots listed
    // after it instead of skipping them.
    table.Later = &::GetTickCount;
    EXPECT_FALSE(BindTable(table));
    EXPECT_EQ(table.Required, &::MessageBoxW) << "the library before it is bound as usual";
    EXPECT_EQ(table.SecondModule, nullptr);
    EXPECT_EQ(table.Later, nullptr);
}

TEST(StartupBinding, MissingLibraryAndProcedureCarryThePlatformText) {
    // The result pairs a value with an error: on failure Value is nullptr and the message holds
    // both the platform's text and the library name.
    auto library = LoadSystemLibrary(kMissingLibrary);
    ASSERT_TRUE(library.Err);
    EXPECT_EQ(library.Value, nullptr);
    EXPECT_EQ(library.Err.Code().value(), ERROR_MOD_NOT_FOUND);
    EXPECT_THAT(library.Err.Message(), HasSubstr(PlatformErrorText(ERROR_MOD_NOT_FOUND)));
    EXPECT_THAT(library.Err.Message(), HasSubstr("velkora-no-such-library.dll"));

    // Reuses the module the start-up binding already loaded, so only the procedure lookup can
    // fail.
    auto proc = GetProcedure(user32::Procs().Module, kMissingProc);
    ASSERT_TRUE(proc.Err);
    EXPECT_EQ(proc.Err.Code().value(), ERROR_PROC_NOT_FOUND);
    EXPECT_THAT(proc.Err.Message(), HasSubstr(PlatformErrorText(ERROR_PROC_NOT_FOUND)));
    EXPECT_THAT(proc.Err.Message(), HasSubstr(kMissingProc));
}

TEST(StartupBinding, MissingOptionalProcedureLeavesItsSlotEmpty) {
    // Starts non-null to show that a failed optional lookup writes nullptr; the second call shows
    // the same helper fills the slot when the name exists.
    decltype(&::MessageBoxW) slot = &::MessageBoxW;
    BindOptionalProc(user32::Procs().Module, kMissingProc, slot);
    EXPECT_EQ(slot, nullptr);
    BindOptionalProc(user32::Procs().Module, "MessageBoxW", slot);
    EXPECT_NE(slot, nullptr);
}

// Shared by both fakes: one reports it as is and the other reports half, so the results show which
// procedure each wrapper called.
ULONGLONG gTicks = 0;
VOID WINAPI fakeInterruptTime(PULONGLONG ticks) {
    *ticks = gTicks;
}
// Reports failure when the count is zero, which lets the test reach the failure branch of
// UnbiasedInterruptTime.
BOOL WINAPI fakeUnbiasedInterruptTime(PULONGLONG ticks) {
    *ticks = gTicks / 2;
    return gTicks != 0;
}

// The two clocks that tell a sleep: counts of 100 ns, as Windows gives them;
// empty where the system lacks the procedure (QueryInterruptTime came with
// Windows 10) or the call fails.
TEST(InterruptTimes, HundredNanosecondCountsOrNothing) {
    auto& table = kernel32::Procs();
    {
        ProcSwap<decltype(&::QueryInterruptTime)> a(table.QueryInterruptTime, &fakeInterruptTime);
        ProcSwap<decltype(&::QueryUnbiasedInterruptTime)> b(table.QueryUnbiasedInterruptTime,
                                                            &fakeUnbiasedInterruptTime);
        // 36,000,000,000 counts of 100 ns are 3,600 seconds: InterruptTime gives one hour, and
        // UnbiasedInterruptTime gives half of that, thirty minutes.
        gTicks = 36'000'000'000ULL; // an hour
        EXPECT_EQ(InterruptTime(), std::chrono::hours(1));
        EXPECT_EQ(UnbiasedInterruptTime(), std::chrono::minutes(30));
        gTicks = 0;
        EXPECT_EQ(UnbiasedInterruptTime(), std::nullopt) << "the call failed";
    }
    {
        // Null slots act as a system that lacks both procedures; each wrapper must check its slot
        // and return nullopt instead of calling through it.
        ProcSwap<decltype(&::QueryInterruptTime)> a(table.QueryInterruptTime, nullptr);
        ProcSwap<decltype(&::QueryUnbiasedInterruptTime)> b(table.QueryUnbiasedInterruptTime,
                                                            nullptr);
        EXPECT_EQ(InterruptTime(), std::nullopt);
        EXPECT_EQ(UnbiasedInterruptTime(), std::nullopt);
    }
    // This system's own: whichever it has count forward.
    if (const auto first = UnbiasedInterruptTime()) {
        EXPECT_GE(*UnbiasedInterruptTime(), *first);
    }
    // Printed instead of asserted, since either procedure may legitimately be missing on the
    // system running the tests.
    std::printf("this system: QueryInterruptTime %s, QueryUnbiasedInterruptTime %s\n",
                table.QueryInterruptTime ? "bound" : "missing",
                table.QueryUnbiasedInterruptTime ? "bound" : "missing");
}

// A missing library or required procedure ends the process at once with a
// non-zero status and the platform's text on standard error.
TEST(StartupBindingDeathTest, MissingLibraryEndsTheProcess) {
    // EXPECT_EXIT runs the call in a separate process; it must exit with exactly 1, and its
    // standard error must contain the platform's not-found text.
    EXPECT_EXIT(MustLoadLibrary(kMissingLibrary), testing::ExitedWithCode(1),
                HasSubstr(PlatformErrorText(ERROR_MOD_NOT_FOUND)));
}

TEST(StartupBindingDeathTest, MissingProcedureEndsTheProcess) {
    HMODULE user32 = MustLoadLibrary(L"user32.dll");
    EXPECT_EXIT(MustGetProcAddress(user32, kMissingProc), testing::ExitedWithCode(1),
                HasSubstr(PlatformErrorText(ERROR_PROC_NOT_FOUND)));
}

// One row of the parameterised test: the saved code, the thread's code set before each call, the
// two results expected, and SavedLastError afterwards.
struct LastErrorCase {
    const char* Name;
    std::uintptr_t Saved;
    DWORD Thread;
    std::uint32_t First;
    std::uint32_t Second;
    std::uintptr_t SavedAfter;
};

class LastError : public testing::TestWithParam<LastErrorCase> {
protected:
    // SavedLastError is global, so each case clears it; otherwise a code left by one case would be
    // handed to the next test.
    void TearDown() override { SavedLastError = 0; }
};

// The code CreateMutex saved goes to the very next call, whatever the thread's
// code is by then, and never to a later caller.
TEST_P(LastError, HandsOutASavedCodeOnceThenTheThreadsOwn) {
    const LastErrorCase& c = GetParam();
    SavedLastError = c.Saved;
    ::SetLastError(c.Thread);
    // Traced for the second row: with 183 saved and the thread at 5, this call returns 183 and
    // clears the save, the next returns 5, and SavedLastError ends at 0.
    EXPECT_EQ(tessel::GetLastError(), c.First);
    ::SetLastError(c.Thread);
    EXPECT_EQ(tessel::GetLastError(), c.Second);
    EXPECT_EQ(SavedLastError, c.SavedAfter);
}

INSTANTIATE_TEST_SUITE_P(Cases, LastError,
                         testing::Values(LastErrorCase{"SavedCodeOnceThenZero", 183, 0, 183, 0, 0},
                                         LastErrorCase{"SavedCodeFirstThenTheThreads", 183, 5, 183,
                                                       5, 0},
                                         LastErrorCase{"NothingSaved", 0, 0, 0, 0, 0}),
                         [](const testing::TestParamInfo<LastErrorCase>& param) {
                             // The case name becomes part of the test's name, which is why the
                             // names contain no spaces.
                             return std::string(param.param.Name);
                         });

TEST(LastErrorThreads, ACodeSavedOnOneThreadIsNeverHandedToAnother) {
    SavedLastError = 183;
    // Starts at 1 so that a zero afterwards can only come from the other thread's call.
    std::uint32_t seen = 1;
    std::thread([&seen] {
        ::SetLastError(0);
        seen = tessel::GetLastError();
    }).join();
    EXPECT_EQ(seen, 0u) << "a download failing on its own thread reads its own code";
    ::SetLastError(0);
    EXPECT_EQ(tessel::GetLastError(), 183u) << "the saving thread still gets its code";
}

TEST(CreateMutex, SecondCreationReportsAlreadyExistsThroughGetLastError) {
    // Adding the process id keeps a test run in another process from finding this mutex already
    // present.
    const UTF16Text name =
        Text("Local\\velkora-binding-test-" + std::to_string(::GetCurrentProcessId()));
    HANDLE first = tessel::CreateMutex(nullptr, false, name.c_str());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(tessel::GetLastError(), 0u);

    HANDLE second = tessel::CreateMutex(nullptr, false, name.c_str());
    ASSERT_NE(second, nullptr);
    ::SetLastError(0); // as if a call in between had reset the thread's code
    // The already-exists code that the second creation saved survives the reset of the thread's
    // code, but it is handed out only once.
    EXPECT_EQ(tessel::GetLastError(), ErrorAlreadyExists);
    EXPECT_EQ(tessel::GetLastError(), 0u);

    EXPECT_TRUE(tessel::CloseHandle(second));
    EXPECT_TRUE(tessel::CloseHandle(first));
    SavedLastError = 0;
}

struct MessageBoxCall {
    HWND Owner = nullptr;
    std::wstring Text;
    std::wstring Caption;
    // Kept apart from Caption, which holds an empty string for a null caption, so a null caption
    // and an empty one stay distinguishable.
    bool NoCaption = false;
    UINT Type = 0;
    int Calls = 0;
};
MessageBoxCall gMessageBox;

int WINAPI fakeMessageBox(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
    gMessageBox.Owner = owner;
    gMessageBox.Text = text;
    gMessageBox.NoCaption = caption == nullptr;
    gMessageBox.Caption = caption ? caption : L"";
    gMessageBox.Type = type;
    ++gMessageBox.Calls;
    // A fixed answer lets the test check that the wrapper passes the fake's result back unchanged.
    return IDYES;
}

TEST(Fakes, MessageBoxAnswersAndRecordsItsArguments) {
    auto& slot = user32::Procs().MessageBoxW;
    // The real pointer is kept so the test can check that ProcSwap restores it when its scope
    // ends; gMessageBox is reset so earlier calls do not count.
    const auto real = slot;
    gMessageBox = {};
    {
        ProcSwap swap(slot, &fakeMessageBox);
        // Text converts these UTF-8 bytes to UTF-16 before the call; the recorded text is compared
        // below with the wide characters the fake must receive.
        const UTF16Text text = Text("\xE6\x98\xAF\xE5\x90\xA6\xE7\xBB\xA7\xE7\xBB\xAD\xEF\xBC\x9F");
        EXPECT_EQ(tessel::MessageBox(nullptr, text.c_str(), nullptr, 0x24), IDYES);
    }
    EXPECT_EQ(gMessageBox.Calls, 1);
    EXPECT_EQ(gMessageBox.Text, L"\x662F\x5426\x7EE7\x7EED\xFF1F");
    EXPECT_TRUE(gMessageBox.NoCaption);
    EXPECT_EQ(gMessageBox.Type, 0x24u);
    EXPECT_EQ(slot, real) << "the real procedure is back after the swap";
}

BOOL WINAPI fakeCursorPos(LPPOINT point) {
    point->x = 123;
    // A negative value checks that the sign survives the wrapper's copy into the POINT with X and
    // Y fields.
    point->y = -45;
    return TRUE;
}

TEST(Fakes, CursorPosition) {
    ProcSwap swap(user32::Procs().GetCursorPos, &fakeCursorPos);
    POINT point{};
    ASSERT_TRUE(tessel::GetCursorPos(&point));
    EXPECT_EQ(point.X, 123);
    EXPECT_EQ(point.Y, -45);
}

BOOL WINAPI fakeDesktop(HWND, LPWSTR path, int folder, BOOL) {
    // Answers only for the desktop folder id, so a wrapper that asks for any other folder gets
    // FALSE and an empty result.
    if (folder != CSIDL_DESKTOPDIRECTORY) {
        return FALSE;
    }
    std::wcscpy(path, L"C:\\Users\\\x6D4B\x8BD5\\Desktop");
    return TRUE;
}

BOOL WINAPI fakeNoDesktop(HWND, LPWSTR, int, BOOL) {
    return FALSE;
}

TEST(DesktopFolder, AsksForTheDesktopFolderAndAnswersInUTF8) {
    {
        ProcSwap swap(shell32::Procs().SHGetSpecialFolderPathW, &fakeDesktop);
        // The expected bytes are the UTF-8 form that the wrapper must produce from the fake's wide
        // path.
        EXPECT_EQ(DesktopFolder(), "C:\\Users\\\xE6\xB5\x8B\xE8\xAF\x95\\Desktop");
    }
    {
        // A failed lookup gives an empty string, not an error.
        ProcSwap swap(shell32::Procs().SHGetSpecialFolderPathW, &fakeNoDesktop);
        EXPECT_EQ(DesktopFolder(), "");
    }
}

} // namespace
} // namespace tessel
