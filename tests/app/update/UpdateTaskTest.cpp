// The update task natively, against a fake server in memory and a real
// install folder on disk. Digests are real MD5 and SHA-256 (OpenSSL); the
// signature is the stand-in of FakeReleaseSigner.h.
#include "app/update/UpdateTask.h"

#include <openssl/evp.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "FakeReleaseSigner.h"
#include "app/update/InstallFolder.h"
#include "app/update/UpdateMarker.h"
#include "support/ScratchFolder.h"
#include "support/TestFiles.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace velkora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ElementsAre;

// Hashes the whole string in one EVP_Digest call and spells the digest as lowercase hex, two
// characters per byte, so MD5 gives 32 characters and SHA-256 gives 64.
std::string digestOf(const std::string& data, const EVP_MD* md) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), digest, &size, md, nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < size; ++i) {
        // High nibble first: a byte 0xa3 gives kHex[10] = 'a' and then kHex[3] = '3', so the text
        // reads "a3".
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 15];
    }
    return text;
}
// The list's digests and the FileMD5 service both use this lowercase form, which is why a list
// digest written in capitals does not match.
std::string md5Of(const std::string& data) {
    return digestOf(data, EVP_md5());
}
// The form the signature records for each name and the FileSHA256 service returns, so the two
// compare as plain strings.
std::string sha256Of(const std::string& data) {
    return digestOf(data, EVP_sha256());
}

using testsupport::ReadFile;
using testsupport::WriteFile;

// Every address the server map holds starts here: version.txt at the root, and each release's
// files under kBase + version + "/".
const std::string kBase = "https://up.test/";

// Runs RunUpdateTask against an in-memory server map and a scratch install folder; every service
// and view callback records what it was handed, and tests set the flag members before calling
// run() to make chosen steps fail.
class UpdateTaskTest : public testing::Test {
protected:
    // Each test starts from an install folder holding only Velkora.exe with "old program", so a
    // release that lists that same body leaves the executable alone.
    void SetUp() override {
        mRoot = mScratch.Path();
        fs::create_directories(mRoot / "Velkora");
        mSettings.Name = "Velkora";
        mSettings.UpdateURL = kBase + "version.txt";
        mSettings.RootDirectory = (mRoot / "Velkora").string();
        WriteFile((mRoot / "Velkora" / "Velkora.exe").string(), "old program");
    }

    // Publishes a release: the version file, the list (from `files` plus any
    // extra lines) and each file's body.
    void publish(const std::string& version, const std::map<std::string, std::string>& files,
                 const std::string& extraLines = "") {
        // The version file's body is the version string exactly, so "5.0 " with a trailing space
        // is both another body and another folder address.
        mServer[kBase + "version.txt"] = version;
        std::string list;
        for (const auto& [name, body] : files) {
            // One list line per file, "md5|size|name" ending in CRLF; "data v1" gives size 7.
            // std::map iterates in byte order of names, so "VELKORA.EXE" comes before "data.pak"
            // and "A.pak" before "B.pak".
            list += md5Of(body) + "|" + std::to_string(body.size()) + "|" + name + "\r\n";
            mServer[kBase + version + "/" + EncodeNameForAddress(name)] = body;
        }
        // extraLines join the list before signing, so their names are signed too; a name with no
        // served body is signed as an empty file by sign().
        mServer[kBase + version + "/update.txt"] = list + extraLines;
        // Signed last, over the list and bodies just stored; a test that changes them afterwards
        // no longer matches the signature unless it calls sign() again.
        sign(version);
    }

    // Signs what the server holds for `version`: every name its update.txt
    // lists, with the size and SHA-256 of what is served under it (nothing
    // for a file it does not serve), as a new release unless told its number.
    void sign(const std::string& version, std::uint64_t release = 0, int key = 1) {
        // The list is parsed with the task's own ReadUpdateFileList, so the signed names and
        // addresses are the ones the task will derive from the same text.
        const std::string folder = kBase + version + "/";
        const UpdateFileList list = ReadUpdateFileList(mServer[folder + "update.txt"], folder);
        std::vector<SignedFile> files;
        for (const UpdateFileInfo& info : list.Files) {
            const auto it = mServer.find(info.FileURL);
            // A listed name with no body on the server is signed with size 0 and the SHA-256 of
            // the empty string, so the release still verifies and the failure shows at download
            // time.
            const std::string body = it == mServer.end() ? std::string() : it->second;
            files.push_back(
                {info.FileName, static_cast<std::int64_t>(body.size()), sha256Of(body)});
        }
        // Release 0 means the next number: ++mLastRelease gives 1, 2, 3 across calls within one
        // test. key picks the signing key; the tests see keys 1 and 2 accepted and key 3 refused.
        mServer[folder + "update.sig"] =
            fakesign::SignatureFile(version, release != 0 ? release : ++mLastRelease, files, key);
    }

    // Empty when Velkora.release cannot be read; the refused-release cases rely on that to show no
    // release was recorded.
    std::optional<InstalledRelease> installedRelease() const {
        return ReadInstalledRelease(installed("Velkora.release").string());
    }

    // Builds the services and view afresh from the fixture's current members on each call, so a
    // test may change the server or flags between runs; the recording vectors are not cleared here
    // and keep growing across runs.
    UpdateOutcome run() {
        // NeedRestart checks that mCloses is still 0, which only holds if the count starts from
        // zero for this run.
        mCloses = 0; // counted per run
        UpdateServices services;
        // The address is recorded before the lookup, so a test can see whether update.txt was
        // asked for even when the server lacks it.
        services.Fetch = [this](const std::string& address) {
            mFetched.push_back(address);
            auto it = mServer.find(address);
            if (it == mServer.end()) {
                return tessel::Result<std::string>{{}, tessel::Error::New("http get faile: 404")};
            }
            return tessel::Result<std::string>{it->second, {}};
        };
        // Writes the body to the given path in chunks of at most 4096 bytes and reports each
        // chunk's size through step; 10000 bytes report 4096, 4096 and 1808.
        services.Download = [this](const std::string& address, const std::string& path,
                                   const std::function<void(std::int64_t)>& step) -> tessel::Error {
            mDownloaded.push_back(address);
            auto it = mServer.find(address);
            if (it == mServer.end()) {
                return tessel::Error::New("http get faile: 404");
            }
            std::string body = it->second;
            // A cut download writes half the body and then reports an error, leaving a partial
            // file on disk: 9000 bytes leave 4500, written as chunks of 4096 and 404.
            const bool cut = mCutShort.count(address) != 0;
            if (cut) {
                body.resize(body.size() / 2);
            }
            // trunc makes a repeated download replace whatever an earlier one left at the same
            // path.
            std::ofstream file(path, std::ios::binary | std::ios::trunc);
            for (std::size_t at = 0; at < body.size(); at += 4096) {
                const std::size_t n = std::min<std::size_t>(4096, body.size() - at);
                file.write(body.data() + at, static_cast<std::streamsize>(n));
                // Flushed before step runs, so when progress or Stopped is consulted the reported
                // bytes are already in the file.
                file.flush();
                step(static_cast<std::int64_t>(n));
            }
            // The error comes only after the partial bytes were written, so the task sees a
            // failure with a file already present.
            return cut ? tessel::Error::New("cut short") : tessel::Error{};
        };
        // Returns an empty string when the file cannot be opened, so a local file that does not
        // exist compares unequal to a listed 32-character digest.
        services.FileMD5 = [this](const std::string& path) {
            // An empty mThrowOnDigestOf turns the hook off; otherwise any path containing it
            // throws, which also catches a download file whose name extends the installed one.
            if (mThrowOnDigestOf != "" && path.find(mThrowOnDigestOf) != std::string::npos) {
                // What a path conversion failure looks like from inside the task.
                throw std::runtime_error("no wide-character path");
            }
            std::ifstream file(path, std::ios::binary);
            return file ? md5Of(ReadFile(path)) : std::string{};
        };
        // Same empty result for a file that cannot be opened as FileMD5, without the throwing
        // hook.
        services.FileSHA256 = [](const std::string& path) {
            std::ifstream file(path, std::ios::binary);
            return file ? sha256Of(ReadFile(path)) : std::string{};
        };
        // Keeps the exact message bytes handed over; with mVerifyFails set it returns an error
        // result instead of checking.
        services.Verify = [this](std::string_view message, const ReleaseSignatureBytes& signature) {
            mVerified.emplace_back(message);
            return mVerifyFails ? tessel::Result<int>{0, tessel::Error::New("no provider")}
                                : fakesign::Verify(message, signature);
        };
        // A plain rename inside the install folder; std::filesystem::rename replaces an existing
        // regular file at the target, and any error becomes false.
        services.ReplaceFile = [](const std::string& from, const std::string& to) {
            std::error_code ec;
            fs::rename(from, to, ec);
            return !ec;
        };
        // Records the pause instead of waiting; the tests expect 1000 ms after success or no
        // change and 3000 ms after a failed or refused check.
        services.Sleep = [this](std::chrono::milliseconds d) {
            mSleeps.push_back(d);
        };
        UpdateView view;
        view.SetLabel = [this](const std::string& text) {
            mLabels.push_back(text);
        };
        view.SetProgress = [this](float f) {
            mProgress.push_back(f);
        };
        // The tests expect exactly one close per run.
        view.Close = [this] {
            ++mCloses;
        };
        // A restart reported after the window already closed in this run fails the test.
        view.NeedRestart = [this] {
            EXPECT_EQ(mCloses, 0) << "the restart must be known before the window closes";
            ++mNeedRestarts;
        };
        // -1 never stops; 0 stops before any chunk; in the closed-window test 4 stops once A.pak's
        // three chunks and B.pak's one have arrived.
        view.Stopped = [this] {
            return mStopAfterSteps >= 0 && static_cast<int>(mProgress.size()) >= mStopAfterSteps;
        };
        // Returning false without calling swap models a window gone just before the swap; the
        // closed-window test shows A.pak and B.pak already in place then while Velkora.exe stays
        // old.
        view.Commit = [this](const std::function<void()>& swap) {
            if (mWindowGoneBeforeSwap) {
                return false;
            }
            swap();
            return true;
        };
        return RunUpdateTask(mSettings, services, view);
    }

    fs::path installed(const std::string& name) const { return mRoot / "Velkora" / name; }

    // Nothing but the listed files: no leftover downloads anywhere.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> found;
        // Recursive, so a download file left in a subfolder such as maps/ is found too; any path
        // containing kDownloadSuffix counts.
        for (const auto& e : fs::recursive_directory_iterator(mRoot)) {
            if (e.path().string().find(kDownloadSuffix) != std::string::npos) {
                found.push_back(e.path().string());
            }
        }
        return found;
    }

    testsupport::ScratchFolder mScratch;
    fs::path mRoot;
    UpdateSettings mSettings;
    // Address to body; an address not in the map answers as a 404 to both Fetch and Download.
    std::map<std::string, std::string> mServer;
    // Addresses whose download stops halfway with an error.
    std::set<std::string> mCutShort;
    // Every address passed to Fetch, in call order.
    std::vector<std::string> mFetched;
    // Every address passed to Download, including those that fail.
    std::vector<std::string> mDownloaded;
    std::vector<std::string> mLabels;
    std::vector<float> mProgress;
    std::vector<std::chrono::milliseconds> mSleeps;
    int mCloses = 0;
    int mNeedRestarts = 0;
    int mStopAfterSteps = -1; // the window goes once this many chunks have arrived
    bool mWindowGoneBeforeSwap = false;
    // Substring of a path whose MD5 request throws; empty turns it off.
    std::string mThrowOnDigestOf;
    // The last release number sign() handed out automatically.
    std::uint64_t mLastRelease = 0;
    std::vector<std::string> mVerified; // the messages handed to the check
    bool mVerifyFails = false;
};

// data.pak and Velkora.exe both already match the list and signature, so nothing is downloaded and
// the only label is the one carrying the version, shown for 1 s before the single close.
TEST_F(UpdateTaskTest, NothingChanged) {
    WriteFile(installed("data.pak"), "data v1");
    publish("1.0.1", {{"data.pak", "data v1"}, {"Velkora.exe", "old program"}});
    EXPECT_EQ(run(), UpdateOutcome::Done);
    EXPECT_TRUE(mDownloaded.empty());
    EXPECT_THAT(mLabels, ElementsAre("无需更新！- (1.0.1)"));
    EXPECT_THAT(mSleeps, ElementsAre(1000ms));
    EXPECT_EQ(mCloses, 1);
}

// same.txt and Velkora.exe match and are skipped; the two changed or new files download in the
// list's name order, and island.pak ends up in a maps/ subfolder that did not exist before.
TEST_F(UpdateTaskTest, ChangedAndNewFilesReplacedOthersLeftAlone) {
    WriteFile(installed("data.pak"), "data v1");
    WriteFile(installed("same.txt"), "same");
    const std::string big(10000, 'b');
    publish("1.0.2", {{"data.pak", "data v2"},
                      {"same.txt", "same"},
                      {"maps/island.pak", big},
                      {"Velkora.exe", "old program"}});
    EXPECT_EQ(run(), UpdateOutcome::Done);
    EXPECT_EQ(ReadFile(installed("data.pak")), "data v2");
    EXPECT_EQ(ReadFile(installed("maps/island.pak")), big);
    EXPECT_EQ(ReadFile(installed("Velkora.exe")), "old program");
    EXPECT_THAT(mDownloaded,
                ElementsAre(kBase + "1.0.2/data.pak", kBase + "1.0.2/maps/island.pak"));
    // Progress rises per chunk to the whole, and its label follows it.
    ASSERT_EQ(mProgress.size(), 4u); // 7 bytes, then 4096 + 4096 + 1808
    EXPECT_TRUE(std::is_sorted(mProgress.begin(), mProgress.end()));
    // The whole is the listed total, 7 + 10000 = 10007 bytes, all of which arrived, so the last
    // fraction is exactly 1.
    EXPECT_FLOAT_EQ(mProgress.back(), 1.0f);
    // The first progress label is built from the first fraction, 7 / 10007.
    EXPECT_EQ(mLabels[0], DownloadProgressText(mProgress[0]));
    EXPECT_EQ(mLabels.back(), "更新完成！");
    EXPECT_THAT(mSleeps, ElementsAre(1000ms));
    EXPECT_EQ(mCloses, 1);
    EXPECT_THAT(leftovers(), testing::IsEmpty());
}

TEST_F(UpdateTaskTest, BadDownloadsNeverTouchTheLocalFile) {
    WriteFile(installed("wrong.pak"), "local wrong");
    WriteFile(installed("cut.pak"), "local cut");
    WriteFile(installed("missing.pak"), "local missing");
    // missing.pak is listed and signed as empty through the extra line but never served, so its
    // download is a 404.
    publish("1.0.3",
            {{"wrong.pak", "published"}, {"cut.pak", std::string(9000, 'c')}, {"fine.pak", "fine"}},
            md5Of("x") + "|1|missing.pak\r\n");
    // The server sends something other than what its list promises.
    mServer[kBase + "1.0.3/wrong.pak"] = "tampered";
    // cut.pak's 9000 bytes arrive as 4500 and then an error.
    mCutShort.insert(kBase + "1.0.3/cut.pak");
    EXPECT_EQ(run(), UpdateOutcome::Done);
    EXPECT_EQ(ReadFile(installed("wrong.pak")), "local wrong");
    EXPECT_EQ(ReadFile(installed("cut.pak")), "local cut");
    EXPECT_EQ(ReadFile(installed("missing.pak")), "local missing");
    // One failure does not stop the others.
    EXPECT_EQ(ReadFile(installed("fine.pak")), "fine");
    // Four attempts: cut.pak, fine.pak and wrong.pak in name order, then the extra missing.pak;
    // the 404 is recorded too.
    EXPECT_EQ(mDownloaded.size(), 4u);
    EXPECT_THAT(leftovers(), testing::IsEmpty());
    // Three listed files are not what the list says: the label says so.
    EXPECT_EQ(mLabels.back(), UpdateFailedText(3));
    EXPECT_EQ(mCloses, 1);
}

// The extra names are in the list before signing, so the signature covers them; only the task's
// rule on names that leave the install folder keeps them from being fetched.
TEST_F(UpdateTaskTest, NamesLeavingTheFolderAreNeverFetchedOrWritten) {
    publish("1.0.4", {{"ok.txt", "ok"}},
            md5Of("evil") + "|4|..\\evil.txt\r\n" + md5Of("evil") + "|4|../evil.txt\r\n" +
                md5Of("evil") + "|4|" + (mRoot / "abs.txt").string() + "\r\n");
    // Bodies are served under those names, so a fetch would succeed if it were tried.
    mServer[kBase + "1.0.4/..\\evil.txt"] = "evil";
    mServer[kBase + "1.0.4/../evil.txt"] = "evil";
    EXPECT_EQ(run(), UpdateOutcome::Done);
    EXPECT_THAT(mDownloaded, ElementsAre(kBase + "1.0.4/ok.txt"));
    EXPECT_FALSE(fs::exists(mRoot / "evil.txt"));
    EXPECT_FALSE(fs::exists(mRoot / "abs.txt"));
    // Skipped names do not count as failures: the last label is the completion one.
    EXPECT_EQ(mLabels.back(), "更新完成！");
}

TEST_F(UpdateTaskTest, NewExecutableSetsTheRunningOneAsideAndAsksForARestart) {
    // A leftover from an earlier update, which the running program's copy replaces.
    WriteFile(installed("Velkora.old"), "older leftover");
    // The list writes the name in other letter case.
    publish("2.0.0", {{"VELKORA.EXE", "new program"}, {"data.pak", "d"}});
    // The running program is moved to Velkora.old and the outcome asks for a restart.
    EXPECT_EQ(run(), UpdateOutcome::NeedRestart);
    EXPECT_EQ(mNeedRestarts, 1);
    EXPECT_EQ(ReadFile(installed("Velkora.old")), "old program");
    EXPECT_EQ(ReadFile(installed("Velkora.exe")), "new program");
    EXPECT_EQ(ReadFile(installed("data.pak")), "d");
    EXPECT_EQ(mLabels.back(), "更新完成！");
    EXPECT_THAT(leftovers(), testing::IsEmpty());
}

// A downloaded executable that fails its digest is not swapped in, no Velkora.old is made, and the
// run ends Done with one failure.
TEST_F(UpdateTaskTest, ExecutableWithTheWrongDigestChangesNothing) {
    publish("2.0.1", {{"Velkora.exe", "new program"}});
    mServer[kBase + "2.0.1/Velkora.exe"] = "tampered program";
    EXPECT_EQ(run(), UpdateOutcome::Done);
    EXPECT_EQ(mNeedRestarts, 0);
    EXPECT_EQ(ReadFile(installed("Velkora.exe")), "old program");
    EXPECT_FALSE(fs::exists(installed("Velkora.old")));
    EXPECT_THAT(leftovers(), testing::IsEmpty());
    EXPECT_EQ(mLabels.back(), UpdateFailedText(1));
}

// Each case serves b.txt and a new Velkora.exe whatever its list says, signs afresh, and expects
// Done with the executable left old.
TEST_F(UpdateTaskTest, DoneOnlyWhenEveryFileIsInPlace) {
    struct {
        const char* Label;
        std::string List;
        std::string Final;
    } cases[] = {
        // Negative sizes make the byte counts add up before anything arrived.
        {"negative size, missing file", md5Of("a") + "|-5|a.txt\r\n", UpdateFailedText(1)},
        {"digest in capitals never matches what arrives",
         [] {
             // The listed MD5 in uppercase hex; computed digests are lowercase, so the check fails
             // even though the executable's bytes are right.
             std::string upper = md5Of("new program");
             for (char& c : upper) {
                 c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             }
             return upper + "|11|Velkora.exe\r\n";
         }(),
         UpdateFailedText(1)},
        {"zero sizes that arrive whole", md5Of("b") + "|0|b.txt\r\n", "更新完成！"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Label);
        // The server and labels are cleared per case; recorded downloads and the release counter
        // are not.
        mServer.clear();
        mLabels.clear();
        mServer[kBase + "version.txt"] = "3.0";
        mServer[kBase + "3.0/update.txt"] = c.List;
        mServer[kBase + "3.0/b.txt"] = "b";
        // Served in every case but listed only in the capitals case.
        mServer[kBase + "3.0/Velkora.exe"] = "new program";
        sign("3.0");
        EXPECT_EQ(run(), UpdateOutcome::Done);
        EXPECT_EQ(mLabels.back(), c.Final);
        EXPECT_EQ(ReadFile(installed("Velkora.exe")), "old program");
    }
}

// Case-folded twins, ill-formed and non-ASCII names: one table in
// UpdateTaskNamesTest.cpp, which runs on both builds.

TEST_F(UpdateTaskTest, OneRestartPerVersionFileContents) {
    // The first run installs 5.0's executable and asks for a restart.
    publish("5.0", {{"Velkora.exe", "new program"}});
    EXPECT_EQ(run(), UpdateOutcome::NeedRestart);
    // The restarted copy finds its executable still differing from the list
    // (a server that answers each request with another file, say).
    WriteFile(installed("Velkora.exe"), "what arrived");
    mDownloaded.clear();
    // Same version file contents as the restart already made: no download, one failure reported,
    // no second restart.
    EXPECT_EQ(run(), UpdateOutcome::Done);
    EXPECT_TRUE(mDownloaded.empty());
    EXPECT_EQ(mNeedRestarts, 1);
    EXPECT_EQ(mLabels.back(), UpdateFailedText(1));
    EXPECT_EQ(ReadFile(installed("Velkora.exe")), "what arrived");

    // Another version file body is another release: one more restart.
    publish("5.0 ", {{"Velkora.exe", "new program"}});
    // The version file's body now has a trailing space, so it counts as another release and brings
    // one more restart.
    EXPECT_EQ(run(), UpdateOutcome::NeedRestart);
    EXPECT_EQ(mNeedRestarts, 2);
}

TEST_F(UpdateTaskTest, ARejectedExecutableIsNotInstalledAgain) {
    publish("6.0", {{"Velkora.exe", "new program"}, {"data.pak", "d"}});
    ASSERT_TRUE(
        WriteUpdateMarker(installed("Velkora.rejected").string(), {"6.0", md5Of("new program")}));
    EXPECT_EQ(run(), UpdateOutcome::Done);
    // The executable is not downloaded at all yet counts as one failure; data.pak still arrives.
    EXPECT_THAT(mDownloaded, ElementsAre(kBase + "6.0/data.pak"));
    EXPECT_EQ(ReadFile(installed("Velkora.exe")), "old program");
    EXPECT_EQ(mLabels.back(), UpdateFailedText(1));

    // A rejected digest of another release holds nothing back.
    ASSERT_TRUE(
        WriteUpdateMarker(installed("Velkora.rejected").string(), {"5.9", md5Of("new program")}));
    // The marker now names 5.9, so the same digest in 6.0 is installed and needs a restart.
    EXPECT_EQ(run(), UpdateOutcome::NeedRestart);
}

TEST_F(UpdateTaskTest, ClosedWindowStopsTheTaskAtASafePoint) {
    // Fetched in this order: A.pak in three chunks, B.pak, Velkora.exe.
    const std::string big(10000, 'a');
    // A file the task finished is in place; the one it was fetching, and
    // every later one, is still the old one, never a part.
    struct {
        const char* Label;
        // Chunks arrived before the window is gone: 1 is after A.pak's first chunk, 4 after
        // A.pak's three and B.pak's one; Downloads is how many files were asked for by then.
        int StopAfterSteps;
        bool GoneBeforeSwap;
        int Downloads;
        std::string A, B;
    } cases[] = {
        {"before the first file", 0, false, 0, "local a", "local b"},
        {"between chunks", 1, false, 1, "local a", "local b"},
        {"between files", 4, false, 2, big, "new b"},
        {"before the swap", -1, true, 3, big, "new b"},
    };
    // Each case resets the local A.pak and B.pak and republishes 7.0 under a new release number;
    // mNeedRestarts carries over, so 0 must hold in every case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Label);
        WriteFile(installed("A.pak"), "local a");
        WriteFile(installed("B.pak"), "local b");
        mDownloaded.clear();
        // Stopped counts mProgress, so it must start empty in each case.
        mProgress.clear();
        mLabels.clear();
        mStopAfterSteps = c.StopAfterSteps;
        mWindowGoneBeforeSwap = c.GoneBeforeSwap;
        publish("7.0", {{"A.pak", big}, {"B.pak", "new b"}, {"Velkora.exe", "new program"}});
        EXPECT_EQ(run(), UpdateOutcome::Done);
        EXPECT_EQ(mDownloaded.size(), static_cast<std::size_t>(c.Downloads));
        EXPECT_EQ(mNeedRestarts, 0);
        EXPECT_EQ(ReadFile(installed("Velkora.exe")), "old program");
        EXPECT_FALSE(fs::exists(installed("Velkora.old")));
        EXPECT_EQ(ReadFile(installed("A.pak")), c.A);
        EXPECT_EQ(ReadFile(installed("B.pak")), c.B);
        EXPECT_THAT(leftovers(), testing::IsEmpty());
    }
}

TEST_F(UpdateTaskTest, AnUnexpectedFailureEndsAsAFailedCheck) {
    // "a.txt" throws on the first MD5 request under that name; the other throws on the downloaded
    // executable's MD5.
    for (const char* where : {"a.txt", "Velkora.exe.velkora-download"}) {
        SCOPED_TRACE(where);
        mLabels.clear();
        mSleeps.clear();
        mCloses = 0;
        mThrowOnDigestOf = where;
        publish("8.0", {{"a.txt", "a"}, {"Velkora.exe", "new program"}});
        EXPECT_EQ(run(), UpdateOutcome::Done);
        // The throw does not leave RunUpdateTask: the run ends Done with the check-failed label
        // for 3 s and one close, and no download file is left.
        EXPECT_EQ(mLabels.back(), kCheckFailedText);
        EXPECT_EQ(mSleeps.back(), 3000ms);
        EXPECT_EQ(mCloses, 1);
        EXPECT_EQ(ReadFile(installed("Velkora.exe")), "old program");
        EXPECT_THAT(leftovers(), testing::IsEmpty());
    }
}

TEST_F(UpdateTaskTest, FailedCheckShowsTheFailureForThreeSecondsAndGoesOn) {
    // No server at all, then a signed release whose list is missing.
    for (bool withRelease : {false, true}) {
        SCOPED_TRACE(withRelease);
        mServer.clear();
        mLabels.clear();
        mSleeps.clear();
        mCloses = 0;
        // The release verifies, but its list is gone, so the failure comes from fetching
        // update.txt after the signature passed.
        if (withRelease) {
            publish("1.0.1", {{"a.txt", "a"}});
            mServer.erase(kBase + "1.0.1/update.txt");
        }
        EXPECT_EQ(run(), UpdateOutcome::Done);
        // Both ways end on the same single label, shown for 3 s.
        EXPECT_THAT(mLabels, ElementsAre("获取更新文件列表失败！"));
        EXPECT_THAT(mSleeps, ElementsAre(3000ms));
        EXPECT_EQ(mCloses, 1);
        EXPECT_TRUE(mDownloaded.empty());
    }
}

// Every way a release fails its signature ends the same: the refusal label
// for 3 s, the window closed, nothing downloaded or replaced, and update.txt
// never even read.
TEST_F(UpdateTaskTest, ARefusedReleaseChangesNothing) {
    struct Case {
        const char* What;
        std::function<void()> Tamper; // after a good release 10.0 is published
        bool ListRead = false;        // refused only once update.txt was read
    };
    // Address of the signature file every case starts from.
    const std::string sig = kBase + "10.0/update.sig";
    const Case cases[] = {
        {"no signature file",
         [&, this] {
             mServer.erase(sig);
         }},
        {"a signature file cut short",
         [&, this] {
             // Drops the last three bytes of the signature file.
             mServer[sig].resize(mServer[sig].size() - 3);
         }},
        {"signed with a key not built in",
         [this] {
             // Re-signs with key 3, which the check does not accept, under a new release number.
             sign("10.0", 0, 3);
         }},
        {"one byte of the signed part changed",
         [&, this] {
             // Flips the low bit of byte 40 of the signature file.
             mServer[sig][40] ^= 1;
         }},
        {"the version file names another release than the one signed",
         [this] {
             mServer[kBase + "version.txt"] = "10.1";
             // 10.0's signature and list are copied into 10.1's folder, so only the version named
             // differs from the version signed.
             mServer[kBase + "10.1/update.sig"] = mServer[kBase + "10.0/update.sig"];
             mServer[kBase + "10.1/update.txt"] = mServer[kBase + "10.0/update.txt"];
         }},
        // Another program with its right MD5 put into the list after signing.
        {"update.txt gives a name the signature does not",
         [this] {
             // evil.dll is served and listed with its right MD5 and size, so only the signed names
             // can reveal it.
             mServer[kBase + "10.0/evil.dll"] = "planted";
             mServer[kBase + "10.0/update.txt"] += md5Of("planted") + "|7|evil.dll\r\n";
         },
         true},
        {"update.txt leaves out a signed name",
         [this] {
             // Only Velkora.exe remains in the list, with its right digest; data.pak is signed but
             // no longer listed.
             mServer[kBase + "10.0/update.txt"] = md5Of("new program") + "|11|Velkora.exe\r\n";
         },
         true},
        {"the check cannot run",
         [this] {
             mVerifyFails = true;
         }},
    };
    // Each case republishes 10.0 on a cleared server under a new release number and clears
    // recorded calls; mNeedRestarts carries over.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        mServer.clear();
        mFetched.clear();
        mDownloaded.clear();
        mLabels.clear();
        mSleeps.clear();
        mVerifyFails = false;
        publish("10.0", {{"Velkora.exe", "new program"}, {"data.pak", "new data"}});
        c.Tamper();
        EXPECT_EQ(run(), UpdateOutcome::Done);
        EXPECT_THAT(mLabels, ElementsAre(kRefusedText));
        EXPECT_THAT(mSleeps, ElementsAre(3000ms));
        EXPECT_EQ(mCloses, 1);
        EXPECT_TRUE(mDownloaded.empty());
        EXPECT_EQ(mNeedRestarts, 0);
        EXPECT_EQ(ReadFile(installed("Velkora.exe")), "old program");
        // data.pak never existed locally, so its absence shows nothing was written.
        EXPECT_FALSE(fs::exists(installed("data.pak")));
        EXPECT_FALSE(installedRelease().has_value());
        // True only in the two list-mismatch cases: every other refusal happens before update.txt
        // is fetched.
        const bool listRead = std::find(mFetched.begin(), mFetched.end(),
                                        kBase + "10.0/update.txt") != mFetched.end();
        EXPECT_EQ(listRead, c.ListRead);
    }
}

TEST_F(UpdateTaskTest, TheCheckIsGivenExactlyTheSignedBytes) {
    publish("11.0", {{"a.txt", "a"}});
    EXPECT_EQ(run(), UpdateOutcome::Done);
    const std::string body = mServer[kBase + "11.0/update.sig"];
    ASSERT_EQ(mVerified.size(), 1u);
    // The message is the signature file up to its last "signature " text, which that text and the
    // rest after it are left out of.
    EXPECT_EQ(mVerified[0], body.substr(0, body.rfind("signature ")));
    // A release signed with the second built-in key (a key rolled over) is taken.
    sign("11.0", 0, 2);
    WriteFile(installed("a.txt"), "local a");
    EXPECT_EQ(run(), UpdateOutcome::Done);
    EXPECT_EQ(ReadFile(installed("a.txt")), "a");
}

TEST_F(UpdateTaskTest, ReleaseNumbersNeverGoDown) {
    WriteFile(installed("data.pak"), "local");
    struct Step {
        const char* What;
        std::string Version;
        std::uint64_t Release;
        bool Taken;
        std::uint64_t InstalledAfter;
    };
    // The steps run in order and share the installed record: once 7 is taken, a signed 5 or
    // another version under 7 is refused and 7 stays installed.
    const Step steps[] = {
        {"the first signed release is taken", "1.0", 5, true, 5},
        {"the same release again is taken", "1.0", 5, true, 5},
        {"a newer release is taken", "1.1", 7, true, 7},
        {"an older signed release published as the newest is refused", "1.0", 5, false, 7},
        {"the same number for another version is refused", "1.2", 7, false, 7},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.What);
        mServer.clear();
        mLabels.clear();
        publish(step.Version, {{"data.pak", "data " + step.Version}});
        // Overwrites publish's automatic signature with the step's explicit number.
        sign(step.Version, step.Release);
        EXPECT_EQ(run(), UpdateOutcome::Done);
        if (step.Taken) {
            EXPECT_EQ(ReadFile(installed("data.pak")), "data " + step.Version);
            EXPECT_NE(mLabels.back(), kRefusedText);
        } else {
            EXPECT_THAT(mLabels, ElementsAre(kRefusedText));
            EXPECT_NE(ReadFile(installed("data.pak")), "data " + step.Version);
        }
        ASSERT_TRUE(installedRelease().has_value());
        EXPECT_EQ(installedRelease()->Number, step.InstalledAfter);
    }
}

TEST_F(UpdateTaskTest, TheInstalledReleaseRisesOnlyOnceTheReleaseIsIn) {
    // A file that does not arrive as signed: the release is not in.
    publish("12.0", {{"a.txt", "a"}, {"b.txt", "b"}});
    // b.txt is served with other content than its list and signature, leaving one failure.
    mServer[kBase + "12.0/b.txt"] = "other b";
    EXPECT_EQ(run(), UpdateOutcome::Done);
    EXPECT_EQ(mLabels.back(), UpdateFailedText(1));
    EXPECT_FALSE(installedRelease().has_value());

    // A new executable: pending until the restart watch sees it start.
    publish("12.1", {{"a.txt", "a"}, {"b.txt", "b"}, {"Velkora.exe", "new program"}});
    EXPECT_EQ(run(), UpdateOutcome::NeedRestart);
    EXPECT_FALSE(installedRelease().has_value());
    // The new executable's release is written as pending, with the number the last sign() gave.
    const auto pending = ReadInstalledRelease(installed("Velkora.release-pending").string());
    ASSERT_TRUE(pending.has_value());
    EXPECT_EQ(pending->Version, "12.1");
    EXPECT_EQ(pending->Number, mLastRelease);
    // Promotion moves the pending record to Velkora.release and removes the pending file.
    EXPECT_TRUE(PromotePendingRelease(mSettings.RootDirectory, "Velkora"));
    ASSERT_TRUE(installedRelease().has_value());
    EXPECT_EQ(installedRelease()->Number, mLastRelease);
    EXPECT_FALSE(fs::exists(installed("Velkora.release-pending")));

    // A rolled-back release never raises it.
    publish("12.2", {{"Velkora.exe", "newer program"}});
    EXPECT_EQ(run(), UpdateOutcome::NeedRestart);
    ASSERT_TRUE(fs::exists(installed("Velkora.release-pending")));
    // Rolling back the executable drops the pending record, so nothing is left to promote and the
    // installed release stays 12.1.
    ASSERT_FALSE(RollBackExecutable(mSettings.RootDirectory, "Velkora"));
    EXPECT_FALSE(fs::exists(installed("Velkora.release-pending")));
    EXPECT_FALSE(PromotePendingRelease(mSettings.RootDirectory, "Velkora"));
    EXPECT_EQ(installedRelease()->Version, "12.1");
}

TEST_F(UpdateTaskTest, AFileCountsAsCurrentOnlyWithTheSignedSHA256) {
    // The list's MD5 is that of the local file, but the signature gives
    // another content: the file is fetched, and what the server sends under
    // that MD5 is not the signed file either.
    WriteFile(installed("data.pak"), "local");
    publish("13.0", {{"data.pak", "signed"}});
    // The list now gives the local file's MD5 and size 5, and the server serves "local", but the
    // signature still records "signed".
    mServer[kBase + "13.0/update.txt"] = md5Of("local") + "|5|data.pak\r\n";
    mServer[kBase + "13.0/data.pak"] = "local";
    EXPECT_EQ(run(), UpdateOutcome::Done);
    // The matching MD5 does not spare the download, because the signed SHA-256 differs from the
    // local file's.
    EXPECT_THAT(mDownloaded, ElementsAre(kBase + "13.0/data.pak"));
    EXPECT_EQ(mLabels.back(), UpdateFailedText(1));
    EXPECT_EQ(ReadFile(installed("data.pak")), "local");
    EXPECT_FALSE(installedRelease().has_value());
}

TEST_F(UpdateTaskTest, DebugAsksNoServer) {
    mSettings.Debug = true;
    publish("9.9.9", {{"a.txt", "a"}});
    EXPECT_EQ(run(), UpdateOutcome::Done);
    // Debug ends before any fetch, with one label and a 1 s pause.
    EXPECT_TRUE(mFetched.empty());
    EXPECT_THAT(mLabels, ElementsAre("已开启调试模式!"));
    EXPECT_THAT(mSleeps, ElementsAre(1000ms));
    EXPECT_EQ(mCloses, 1);
}

TEST_F(UpdateTaskTest, ProgressLabelNeverPassesOneHundred) {
    // The list understates the size: ten times more bytes arrive than listed.
    mServer[kBase + "version.txt"] = "1.1";
    mServer[kBase + "1.1/big.bin"] = std::string(10000, 'x');
    mServer[kBase + "1.1/update.txt"] = md5Of(std::string(10000, 'x')) + "|1000|big.bin\r\n";
    sign("1.1");
    run();
    // After the first 4096-byte chunk the raw fraction would already be 4.096; every reported
    // value stays at or below 1.
    for (float f : mProgress) {
        EXPECT_LE(f, 1.0f);
    }
    // The next-to-last label is the progress one at 100.00%, just before the completion label.
    EXPECT_EQ(mLabels[mLabels.size() - 2], "正在下载更新 100.00% ");
    EXPECT_EQ(mLabels.back(), "更新完成！");
    // Two decimals, rounded: 0.123456 shows 12.35, and a negative fraction shows 0.00.
    EXPECT_EQ(DownloadProgressText(0.123456f), "正在下载更新 12.35% ");
    EXPECT_EQ(DownloadProgressText(-1.0f), "正在下载更新 0.00% ");
}

} // namespace
} // namespace velkora
