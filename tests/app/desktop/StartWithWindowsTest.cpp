// Starting with Windows through the binding layer's registry calls, on keys
// of the test's own under HKEY_CURRENT_USER: the real Run key is the
// end-to-end test's (tray.test.mjs), which holds the display lock for it.

#include "api/win/WindowsSdk.h"

#include "app/desktop/StartWithWindows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/win/advapi32.h"
#include "app/desktop/UpdateRestart.h"

namespace velkora {
namespace {

// A path with a space and characters beyond ASCII, so the command line needs quotes and the text
// must round-trip exactly.
const std::string kExe = "C:\\users\\张三 Smith\\AppData\\Local\\Velkora\\Velkora.exe";

class StartWithWindowsTest : public ::testing::Test {
protected:
    void SetUp() override {
        mKeys.Run = mBase + "\\Run";
        mKeys.Approved = mBase + "\\StartupApproved\\Run";
    }
    void TearDown() override {
        // Values go first, then keys from the deepest up to the shared parent, so children are
        // listed before their parents; results are ignored because a test may not have created
        // every key.
        for (const std::string& key : {mKeys.Run, mKeys.Approved, mBase + "\\StartupApproved",
                                       mBase, std::string("Software\\VelkoraTest")}) {
            (void)tessel::DeleteUserValue(key, "Velkora");
            // The shared parent stays while another test process uses it.
            (void)tessel::DeleteUserKey(key);
        }
    }
    // Reads the value the startup entry writes under the Run key; std::nullopt means there is no
    // entry.
    std::optional<std::string> runValue() const {
        return tessel::ReadUserText(mKeys.Run, "Velkora");
    }

    // Keyed by process ID so test processes running at once never touch or delete each other's
    // keys.
    const std::string mBase = "Software\\VelkoraTest\\" + std::to_string(::GetCurrentProcessId());
    StartupKeys mKeys;
};

TEST(StartupCommandLine, TheInstalledExeQuotedThenTheMinimisedOption) {
    // The path is quoted because it holds a space, and -minimized follows outside the quotes.
    EXPECT_EQ(StartupCommandLine(kExe),
              "\"C:\\users\\张三 Smith\\AppData\\Local\\Velkora\\Velkora.exe\" -minimized");
    // A restart after an update passes the option on, and only then.
    EXPECT_EQ(RestartCommandLine(kExe, true), StartupCommandLine(kExe));
    EXPECT_EQ(RestartCommandLine(kExe, false),
              "\"C:\\users\\张三 Smith\\AppData\\Local\\Velkora\\Velkora.exe\"");
}

TEST(StartupApproval, AnOddFirstByteDisables) {
    struct Case {
        std::vector<std::uint8_t> Bytes;
        bool Disables;
    };
    // Only the first byte decides: odd ones (0x03, 0x07) disable and even ones (0x02, 0x06) do
    // not, whatever follows; an empty value does not disable.
    for (const Case& c : std::vector<Case>{{{}, false},
                                           {{0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false},
                                           {{0x06, 0, 0, 0}, false},
                                           {{0x03, 0, 0, 0, 0x12, 0x34, 0, 0, 0, 0, 0, 0}, true},
                                           {{0x07}, true}}) {
        // An empty value has no first byte, so its trace reads -1.
        SCOPED_TRACE(c.Bytes.empty() ? -1 : c.Bytes.front());
        EXPECT_EQ(ApprovalDisables(c.Bytes), c.Disables);
    }
}

TEST_F(StartWithWindowsTest, OffByDefaultOnWritesTheRunValueOffRemovesIt) {
    StartWithWindows startup("Velkora", kExe, mKeys);
    EXPECT_FALSE(startup.IsOn());
    // TurnOn and TurnOff return false when they succeed, hence ASSERT_FALSE on the path that
    // should work.
    ASSERT_FALSE(startup.TurnOn());
    EXPECT_EQ(runValue(), StartupCommandLine(kExe));
    EXPECT_TRUE(startup.IsOn());
    ASSERT_FALSE(startup.TurnOff());
    EXPECT_EQ(runValue(), std::nullopt);
    EXPECT_FALSE(startup.IsOn());
    // Off again is no error.
    EXPECT_FALSE(startup.TurnOff());
}

TEST_F(StartWithWindowsTest, TaskManagersDisabledMarkShowsOffAndTurningOnClearsIt) {
    StartWithWindows startup("Velkora", kExe, mKeys);
    ASSERT_FALSE(startup.TurnOn());
    ASSERT_FALSE(tessel::WriteUserBytes(mKeys.Approved, "Velkora",
                                        {0x03, 0, 0, 0, 0x10, 0x20, 0x30, 0x40, 0, 0, 0, 0}));
    // A Run value alone is not enough: an odd first byte in the Approved value makes IsOn report
    // off.
    EXPECT_FALSE(startup.IsOn()) << "the Run value is there, but Task Manager turned it off";
    ASSERT_FALSE(tessel::WriteUserBytes(mKeys.Approved, "Velkora", {0x02, 0, 0, 0}));
    EXPECT_TRUE(startup.IsOn());
    ASSERT_FALSE(tessel::WriteUserBytes(mKeys.Approved, "Velkora", {0x03, 0, 0, 0}));
    // TurnOn clears the disabling mark by removing the Approved value, not by rewriting it.
    ASSERT_FALSE(startup.TurnOn());
    EXPECT_TRUE(startup.IsOn());
    EXPECT_EQ(tessel::ReadUserBytes(mKeys.Approved, "Velkora"), std::nullopt);
}

TEST_F(StartWithWindowsTest, AnEntryForAnotherFileIsPointedAtTheInstalledExeAndNoneStaysNone) {
    StartWithWindows startup("Velkora", kExe, mKeys);
    // KeepCurrent returns true only when it rewrote the Run value; with no value there it writes
    // nothing.
    EXPECT_FALSE(startup.KeepCurrent());
    EXPECT_EQ(runValue(), std::nullopt) << "off stays off";
    // Three stale forms: another folder, this exe without -minimized, and this exe unquoted; each
    // becomes exactly StartupCommandLine(kExe).
    for (const std::string& old : {std::string("\"C:\\Old Place\\Velkora.exe\" -minimized"),
                                   "\"" + kExe + "\"", kExe + " -minimized"}) {
        SCOPED_TRACE(old);
        ASSERT_FALSE(tessel::WriteUserText(mKeys.Run, "Velkora", old));
        EXPECT_TRUE(startup.KeepCurrent());
        EXPECT_EQ(runValue(), StartupCommandLine(kExe));
        EXPECT_FALSE(startup.KeepCurrent()) << "current already";
    }
}

// The registry calls themselves: text round-trips beyond ASCII, missing
// keys read as nothing.
TEST_F(StartWithWindowsTest, RegistryValuesRoundTrip) {
    // A missing key reads as nothing, and deleting from it is not reported as an error.
    EXPECT_EQ(tessel::ReadUserText(mBase + "\\Missing", "Velkora"), std::nullopt);
    EXPECT_FALSE(tessel::DeleteUserValue(mBase + "\\Missing", "Velkora"));
    ASSERT_FALSE(tessel::WriteUserText(mKeys.Run, "Velkora", "服务器 ✓ \"x\""));
    EXPECT_EQ(tessel::ReadUserText(mKeys.Run, "Velkora"), "服务器 ✓ \"x\"");
    EXPECT_EQ(tessel::ReadUserText(mKeys.Run, "Other"), std::nullopt);
    // Bytes written under the same name replace the text, and the text reader then returns nothing
    // rather than misreading them.
    ASSERT_FALSE(tessel::WriteUserBytes(mKeys.Run, "Velkora", {1, 2, 3}));
    EXPECT_EQ(tessel::ReadUserText(mKeys.Run, "Velkora"), std::nullopt) << "not a text";
    EXPECT_EQ(tessel::ReadUserBytes(mKeys.Run, "Velkora"), (std::vector<std::uint8_t>{1, 2, 3}));
}

} // namespace
} // namespace velkora
