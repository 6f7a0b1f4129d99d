// The file operations that wait out another program's open handle: which
// errors pass, how long they are tried, what the error keeps, and the log's
// shared open. Under Wine, which keeps Windows' share modes.

#include "api/win/kernel32Procs.h"

#include "api/win/FileRetry.h"
#include "api/win/user32.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "api/ui/ScreenCapture.h"
#include "support/RefusedFiles.h"
#include "support/ScratchFolder.h"
#include "support/TestFiles.h"

namespace tessel {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testsupport::Refusal;

// A clock that moves only when the retry sleeps.
struct FakeTime {
    std::chrono::steady_clock::time_point Now{};
    std::vector<std::chrono::milliseconds> Pauses;
    FileRetry Retry(std::chrono::milliseconds limit = 10s) {
        FileRetry retry;
        retry.Limit = limit;
        retry.Now = [this] {
            return Now;
        };
        retry.Sleep = [this](std::chrono::milliseconds pause) {
            Pauses.push_back(pause);
            Now += pause;
        };
        return retry;
    }
};

class FileRetryFiles : public testing::Test {
protected:
    std::string at(const std::string& name) const { return (mScratch / name).string(); }
    testsupport::ScratchFolder mScratch;
};

// Only what a scanner or an indexer causes passes: a sharing or lock
// violation, a user-mapped file, and access denied only on a file that is
// there, writable, not a folder, and held by another handle. The rest is
// final at once.
TEST_F(FileRetryFiles, OnlyRefusalsThatPassAreTriedAgain) {
    testsupport::WriteFile(at("plain.bin"), "x");
    testsupport::WriteFile(at("read-only.bin"), "x");
    std::filesystem::permissions(at("read-only.bin"), std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::remove);
    std::filesystem::create_directories(at("folder"));
    struct {
        DWORD Code;
        std::string Target;
        bool Passes;
    } cases[] = {
        {ERROR_SHARING_VIOLATION, "", true},
        {ERROR_LOCK_VIOLATION, "", true},
        {ERROR_USER_MAPPED_FILE, "", true},
        {ERROR_ACCESS_DENIED, at("plain.bin"), false}, // nothing holds it: refused for good
        {ERROR_ACCESS_DENIED, at("read-only.bin"), false},
        {ERROR_ACCESS_DENIED, at("folder"), false},
        {ERROR_ACCESS_DENIED, at("missing.bin"), false},
        {ERROR_ACCESS_DENIED, "", false},
        {ERROR_FILE_NOT_FOUND, at("plain.bin"), false},
        {ERROR_PATH_NOT_FOUND, "", false},
        {ERROR_DISK_FULL, at("plain.bin"), false},
        {ERROR_INVALID_NAME, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.Code) + " on " + c.Target);
        EXPECT_EQ(IsPassingRefusal(c.Code, c.Target), c.Passes);
        FakeTime time;
        int attempts = 0;
        const std::uint32_t code = RetryRefused(
            [&](std::uint32_t& failure) {
                ++attempts;
                failure = c.Code;
                return false;
            },
            time.Retry(), c.Target);
        EXPECT_EQ(code, c.Code);
        if (c.Passes) {
            EXPECT_GT(attempts, 5);
            EXPECT_EQ(time.Now - std::chrono::steady_clock::time_point{}, 10s)
                << "tried until the limit, and no longer";
        } else {
            EXPECT_EQ(attempts, 1);
            EXPECT_TRUE(time.Pauses.empty());
        }
    }
    std::filesystem::permissions(at("read-only.bin"), std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::add);
}

TEST(FileRetry, PausesDoubleUpToTheLongestAndTheLastEndsAtTheLimit) {
    FakeTime time;
    FileRetry retry = time.Retry(3s);
    retry.FirstPause = 100ms;
    retry.LongestPause = 800ms;
    const std::uint32_t code = RetryRefused(
        [](std::uint32_t& failure) {
            failure = ERROR_SHARING_VIOLATION;
            return false;
        },
        retry, "");
    EXPECT_EQ(code, static_cast<std::uint32_t>(ERROR_SHARING_VIOLATION));
    // 100+200+400+800 = 1500, then 800 to 2300, then the 700 that are left.
    EXPECT_THAT(time.Pauses, testing::ElementsAre(100ms, 200ms, 400ms, 800ms, 800ms, 700ms));
}

TEST(FileRetry, ARefusalThatPassesInTimeIsASuccess) {
    FakeTime time;
    int attempts = 0;
    const std::uint32_t code = RetryRefused(
        [&](std::uint32_t& failure) {
            failure = ERROR_LOCK_VIOLATION;
            return ++attempts == 4;
        },
        time.Retry(), "");
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(attempts, 4);
}

// Access denied on a file that is there, told apart by opening it for
// delete, sharing nothing: a folder whose permissions refuse changes (chmod
// under Wine, an ACL or policy on Windows) leaves the file free, and the
// refusal is for good; a handle that shares no delete refuses the open for
// sharing, and the refusal passes.
TEST(FileRetryAccessDenied, APermanentRefusalEndsAtOnceAndAHeldFileIsWaitedOut) {
    using tessel::testing_support::RunUnix;
    using tessel::testing_support::unixScratch;
    const testsupport::ScratchFolder locked(unixScratch().Folder.Path());
    const std::string unixLocked = unixScratch().UnixPath + "/" + locked.Path().filename().string();
    const auto at = [&](const char* name) {
        return (locked / name).string();
    };
    testsupport::WriteFile(at("new.bin"), "new");
    testsupport::WriteFile(at("target.bin"), "old");
    // Root passes over permissions: there the folder is made immutable too.
    const std::string lock =
        "chmod a-w '" + unixLocked + "'; [ $(id -u) -ne 0 ] || chattr +i '" + unixLocked + "'";
    const std::string unlockCommand =
        "chattr -i '" + unixLocked + "' 2>/dev/null; chmod u+w '" + unixLocked + "'";
    std::string problem;
    ASSERT_TRUE(RunUnix(lock, problem)) << problem;
    struct Unlock {
        std::string Command;
        ~Unlock() {
            std::string ignored;
            RunUnix(Command, ignored);
        }
    } unlock{unlockCommand};
    const HANDLE probe = ::CreateFileW((locked / "probe.bin").wstring().c_str(), GENERIC_WRITE, 0,
                                       nullptr, CREATE_NEW, 0, nullptr);
    if (probe != INVALID_HANDLE_VALUE) {
        ::CloseHandle(probe);
        FAIL() << "the folder could not be made read-only: " << lock;
    }

    EXPECT_FALSE(IsPassingRefusal(ERROR_ACCESS_DENIED, at("target.bin")));
    FakeTime time;
    const Error replaced = ReplaceFile(at("new.bin"), at("target.bin"), time.Retry());
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced.Code().value(), ERROR_ACCESS_DENIED) << replaced.Message();
    EXPECT_THAT(replaced.Message(), HasSubstr("(5)")) << "the system's own reason";
    EXPECT_TRUE(time.Pauses.empty()) << "refused for good: not waited for";
    // (A removal is not shown here: Wine reports DeleteFileW done and
    // drops the unlink that the folder refuses.)
    EXPECT_EQ(testsupport::ReadFile(at("target.bin")), "old");

    // Writable again; another program holds the file sharing no delete.
    ASSERT_TRUE(RunUnix(unlockCommand, problem)) << problem;
    HANDLE held =
        ::CreateFileW((locked / "target.bin").wstring().c_str(), GENERIC_READ,
                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(IsPassingRefusal(ERROR_ACCESS_DENIED, at("target.bin")));
    // The holder lets go while the rename waits: it goes through.
    int pauses = 0;
    FileRetry retry = time.Retry();
    retry.Sleep = [&](std::chrono::milliseconds) {
        if (++pauses == 2) {
            ::CloseHandle(held);
        }
    };
    int attempts = 0;
    EXPECT_EQ(RetryRefused(
                  [&](std::uint32_t& failure) {
                      failure = ERROR_ACCESS_DENIED;
                      return ++attempts > 2;
                  },
                  retry, at("target.bin")),
              0u);
    EXPECT_EQ(pauses, 2) << "waited while held";
}

// Through the binding table: fails once, for 3 s, always; the error keeps
// the system's code (as the error's code) and its text, and names the files.
TEST_F(FileRetryFiles, ReplaceAndRemoveWaitOutARefusalAndKeepTheSystemsError) {
    for (const Refusal refusal : {Refusal::Once, Refusal::ForThreeSeconds, Refusal::Always}) {
        SCOPED_TRACE(testsupport::RefusalName(refusal));
        testsupport::WriteFile(at("new.bin"), "new");
        testsupport::WriteFile(at("target.bin"), "old");
        {
            testsupport::RefusedFiles refused(L"new.bin", refusal);
            const Error err = ReplaceFile(at("new.bin"), at("target.bin"));
            if (refusal == Refusal::Always) {
                ASSERT_TRUE(err);
                EXPECT_EQ(err.Code().value(), ERROR_SHARING_VIOLATION);
                EXPECT_THAT(err.Message(), HasSubstr("(32)"));
                EXPECT_THAT(err.Message(), HasSubstr(at("new.bin")));
                EXPECT_THAT(err.Message(), HasSubstr(at("target.bin")));
                EXPECT_EQ(refused.Slept(), 10s);
                EXPECT_EQ(testsupport::ReadFile(at("target.bin")), "old");
            } else {
                EXPECT_FALSE(err) << err.Message();
                EXPECT_EQ(testsupport::ReadFile(at("target.bin")), "new");
                EXPECT_FALSE(std::filesystem::exists(at("new.bin")));
            }
        }
        testsupport::WriteFile(at("gone.bin"), "x");
        {
            testsupport::RefusedFiles refused(L"gone.bin", refusal, ERROR_LOCK_VIOLATION);
            const Error err = RemoveFile(at("gone.bin"));
            EXPECT_EQ(static_cast<bool>(err), refusal == Refusal::Always);
            EXPECT_EQ(std::filesystem::exists(at("gone.bin")), refusal == Refusal::Always);
            if (err) {
                EXPECT_EQ(err.Code().value(), ERROR_LOCK_VIOLATION);
            }
        }
        std::filesystem::remove(at("gone.bin"));
    }
}

TEST_F(FileRetryFiles, AMissingSourceFailsAtOnceAndAMissingFileCountsAsRemoved) {
    testsupport::RefusedFiles refused(L"nothing refused here", Refusal::Always);
    const Error err = ReplaceFile(at("absent.bin"), at("target.bin"));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Code().value(), ERROR_FILE_NOT_FOUND);
    EXPECT_THAT(err.Message(), HasSubstr("(2)"));
    EXPECT_EQ(refused.Slept(), 0ms);
    EXPECT_FALSE(RemoveFile(at("absent.bin")));
    EXPECT_FALSE(RemoveFile(at("no folder\\absent.bin")));
}

// A real refusal: a handle open without sharing delete, as scanners hold a
// file; released while the rename waits, the rename goes through.
TEST_F(FileRetryFiles, AHandleWithoutShareDeleteIsWaitedOut) {
    testsupport::WriteFile(at("held.bin"), "new");
    HANDLE held =
        ::CreateFileW(std::filesystem::path(at("held.bin")).c_str(), GENERIC_READ,
                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    int pauses = 0;
    FileRetry retry;
    retry.Sleep = [&](std::chrono::milliseconds) {
        if (++pauses == 2) {
            ::CloseHandle(held);
        }
    };
    EXPECT_FALSE(ReplaceFile(at("held.bin"), at("placed.bin"), retry));
    EXPECT_EQ(pauses, 2) << "refused while held";
    EXPECT_EQ(testsupport::ReadFile(at("placed.bin")), "new");
}

// A file read the moment after it was written, while a scanner holds it
// sharing nothing, is read once the hold ends; a missing one fails at once.
TEST_F(FileRetryFiles, TheSharedReadWaitsOutAHoldThatSharesNothing) {
    testsupport::WriteFile(at("download.bin"), "whole download");
    HANDLE held = ::CreateFileW(std::filesystem::path(at("download.bin")).c_str(), GENERIC_READ, 0,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    int pauses = 0;
    FileRetry retry;
    retry.Sleep = [&](std::chrono::milliseconds) {
        if (++pauses == 2) {
            ::CloseHandle(held);
        }
    };
    std::FILE* file = OpenSharedRead(at("download.bin"), retry);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(pauses, 2) << "refused while held";
    std::array<char, 32> buffer{};
    EXPECT_EQ(std::fread(buffer.data(), 1, buffer.size(), file), 14u);
    EXPECT_EQ(std::string(buffer.data(), 14), "whole download");
    std::fclose(file);

    pauses = 0;
    EXPECT_EQ(OpenSharedRead(at("missing.bin"), retry), nullptr);
    EXPECT_EQ(pauses, 0) << "a missing file is not waited for";
}

// The log's own handle lets the other copy of the program rename and remove
// the file while it writes.
TEST_F(FileRetryFiles, TheSharedAppendLetsOthersRenameAndRemoveTheFile) {
    std::FILE* log = OpenSharedAppend(at("Velkora.log"));
    ASSERT_NE(log, nullptr);
    ASSERT_EQ(std::fputs("first\n", log), 0);
    std::fflush(log);
    FileRetry once;
    once.Limit = 0ms;
    EXPECT_FALSE(ReplaceFile(at("Velkora.log"), at("Velkora.log.1"), once));
    std::fputs("second\n", log);
    std::fflush(log);
    EXPECT_EQ(testsupport::ReadFile(at("Velkora.log.1")), "first\nsecond\n");
    EXPECT_FALSE(RemoveFile(at("Velkora.log.1"), once));
    std::fclose(log);
    EXPECT_FALSE(std::filesystem::exists(at("Velkora.log.1")));

    // Appending: a second open writes after what is there.
    std::FILE* again = OpenSharedAppend(at("Velkora.log"));
    ASSERT_NE(again, nullptr);
    std::fputs("third\n", again);
    std::fclose(again);
    std::FILE* more = OpenSharedAppend(at("Velkora.log"));
    std::fputs("fourth\n", more);
    std::fclose(more);
    EXPECT_EQ(testsupport::ReadFile(at("Velkora.log")), "third\nfourth\n");
}

} // namespace
} // namespace tessel
