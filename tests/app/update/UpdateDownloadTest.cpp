// The self-update's HTTP client and digest under Wine, against the local nginx
// that run-http-tests.sh starts (addresses in UPDATE_* variables).
#include "api/win/winhttpProcs.h"

#include "api/win/winhttp.h"
#include "app/update/UpdateDownload.h"
#include "app/update/UpdateManifest.h"
#include "app/update/UpdateSignature.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/ProcSwap.h"

namespace velkora {
namespace {

using testing::HasSubstr;
using testing::StartsWith;

// Gives an empty string for an unset variable, so callers test for emptiness instead of null;
// SetUp relies on this to skip every test in the fixture when UPDATE_HTTP is not set.
std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Fixture for tests that need the local servers; each test works in its own folder under
// VELKORA_TEST_SCRATCH, named after the test, so files written by one test never meet another's.
class UpdateHttp : public testing::Test {
protected:
    void SetUp() override {
        if (env("UPDATE_HTTP").empty()) {
            GTEST_SKIP() << "run through run-http-tests.sh, which starts the server";
        }
        // create_directories accepts a folder that already exists, so a rerun of the same test
        // reuses its folder.
        mScratch = std::filesystem::path(env("VELKORA_TEST_SCRATCH")) /
                   testing::UnitTest::GetInstance()->current_test_info()->name();
        std::filesystem::create_directories(mScratch);
    }
    std::string scratch(const char* name) const { return (mScratch / name).string(); }

    std::filesystem::path mScratch;
};

// Reads the whole file as bytes; a missing file yields an empty string rather than an error.
std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// What GetURLFile makes of each kind of answer.
TEST_F(UpdateHttp, GetURLFileAnswers) {
    // An empty ErrorPart marks a case that must succeed with exactly Body; otherwise only a
    // substring of the message is checked.
    struct {
        const char* Label;
        std::string Address;
        std::string Body;      // when it works
        std::string ErrorPart; // when it fails: a part of the message
    } cases[] = {
        {"200 with a body", env("UPDATE_HTTP") + "/version.txt", "1.0.1", ""},
        {"404", env("UPDATE_HTTP") + "/nothing.txt", "", "http get faile: 404"},
        {"redirect followed", env("UPDATE_HTTP") + "/redirect/version.txt", "1.0.1", ""},
        {"trusted HTTPS", env("UPDATE_HTTPS") + "/version.txt", "1.0.1", ""},
        {"trusted HTTPS redirect", env("UPDATE_HTTPS") + "/redirect/version.txt", "1.0.1", ""},
        // Never from HTTPS down to HTTP: the redirect itself is the answer.
        {"HTTPS to HTTP refused", env("UPDATE_HTTPS") + "/to-http/version.txt", "", "(12156)"},
        {"untrusted HTTPS", env("UPDATE_UNTRUSTED") + "/version.txt", "", "GET "},
        {"connection refused", env("UPDATE_REFUSED") + "/version.txt", "", "GET "},
        {"body at the limit", env("UPDATE_HTTP") + "/limit.bin", std::string(1 << 20, '\0'), ""},
        {"body over the limit", env("UPDATE_HTTP") + "/big.bin", "", "larger than 1048576 bytes"},
        {"cut short", env("UPDATE_HTTP") + "/cut-version.txt", "", "ended after 7 of 100000 bytes"},
        {"not an address", "velkora", "", "invalid address"},
    };
    // The limit cases bracket the boundary: 1 << 20 is 1048576, the size in the over-limit
    // message, so a body of exactly that many bytes is accepted and only a larger one is refused.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Label);
        const auto got = GetURLFile(c.Address);
        if (c.ErrorPart.empty()) {
            ASSERT_FALSE(got.Err) << got.Err.Message();
            EXPECT_EQ(got.Value, c.Body);
        } else {
            // A failed fetch must also leave Value empty, so no error case hands back partial
            // bytes.
            ASSERT_TRUE(got.Err);
            EXPECT_THAT(got.Err.Message(), HasSubstr(c.ErrorPart));
            EXPECT_TRUE(got.Value.empty());
        }
    }
}

TEST_F(UpdateHttp, ManifestOverTrustedHTTPSAndRefusedOverUntrusted) {
    // Wraps the real client as the fetch function that the manifest reader takes.
    const auto fetch = [](const std::string& a) {
        return GetURLFile(a);
    };
    const auto info = GetUpdateFileListInfo(env("UPDATE_HTTPS") + "/version.txt", fetch);
    ASSERT_FALSE(info.Err) << info.Err.Message();
    EXPECT_EQ(info.Value.Version, "1.0.1");
    ASSERT_EQ(info.Value.Files.size(), 1u);
    // The file's address is built on the HTTPS origin the manifest came from, with the version as
    // a folder.
    EXPECT_EQ(info.Value.Files[0].FileURL, env("UPDATE_HTTPS") + "/1.0.1/empty.txt");

    // The same manifest behind an untrusted certificate fails at the fetch, and that error comes
    // back instead of a file list.
    EXPECT_TRUE(GetUpdateFileListInfo(env("UPDATE_UNTRUSTED") + "/version.txt", fetch).Err);
}

TEST_F(UpdateHttp, DownloadWritesTheBodyInSteps) {
    const std::string path = scratch("data.bin");
    std::vector<std::int64_t> steps;
    // The callback gets each chunk's byte count. With at most 4096 bytes a step, the 10000-byte
    // file needs at least three steps, for example 4096 + 4096 + 1808, which is what the size
    // check below expects.
    const tessel::Error err = DownloadFileWithSteping(env("UPDATE_HTTP") + "/1.0.1/data.bin", path,
                                                      [&](std::int64_t n) { steps.push_back(n); });
    ASSERT_FALSE(err) << err.Message();
    std::int64_t total = 0;
    for (std::int64_t n : steps) {
        EXPECT_GT(n, 0);
        EXPECT_LE(n, 4096);
        total += n;
    }
    EXPECT_EQ(total, 10000);
    EXPECT_GE(steps.size(), 3u);
    EXPECT_EQ(readFile(path).size(), 10000u);
    // Both digests are compared with values exported by the test script, so the bytes on disk are
    // checked, not just their count.
    EXPECT_EQ(GetFileMD5(path), env("VELKORA_TEST_DATA_MD5"));
    EXPECT_EQ(GetFileSHA256(path), env("VELKORA_TEST_DATA_SHA256"));
}

// The signature the test tree was published with (openssl, publish-tree.sh)
// verifies with BCrypt under the built-in test keys: the first when both are
// given, the second when the keys roll over, and with none of another build.
TEST_F(UpdateHttp, ThePublishedSignatureVerifiesWithTheBuiltInKeys) {
    const auto body = GetURLFile(env("UPDATE_HTTPS") + "/1.0.1/update.sig");
    ASSERT_FALSE(body.Err) << body.Err.Message();
    const auto sig = ReadReleaseSignature(body.Value);
    ASSERT_FALSE(sig.Err) << sig.Err.Message();
    EXPECT_EQ(sig.Value.Version, "1.0.1");
    // VerifyReleaseSignature answers with the 1-based position of the first key in the given list
    // that accepts the signature, 0 when none does, and an error only for an empty list.
    const auto keys = ReadUpdateKeys(env("VELKORA_TEST_UPDATE_KEYS"));
    ASSERT_EQ(keys.size(), 2u);
    const auto verify = [&](const std::vector<UpdateKey>& with) {
        return VerifyReleaseSignature(with, sig.Value.SignedBytes, sig.Value.Signature);
    };
    const auto both = verify(keys);
    ASSERT_FALSE(both.Err) << both.Err.Message();
    EXPECT_EQ(both.Value, 1);
    // With the order swapped the signing key is second, so the answer 2 shows the result is a
    // position in the list, not a fixed key number.
    EXPECT_EQ(verify({keys[1], keys[0]}).Value, 2);
    const auto other = verify({keys[1]});
    ASSERT_FALSE(other.Err) << other.Err.Message();
    // A signature that no given key accepts is a value of 0, not an error.
    EXPECT_EQ(other.Value, 0);
    EXPECT_TRUE(verify({}).Err) << "a build without keys refuses every release";
}

TEST_F(UpdateHttp, FailedDownloadLeavesThePathAlone) {
    const std::string path = scratch("kept.txt");
    // The existing content lets the checks below show that a 404 or a refused connection neither
    // touches the file nor calls the step callback.
    std::ofstream(path, std::ios::binary) << "local";
    int steps = 0;
    const auto count = [&](std::int64_t) {
        ++steps;
    };

    const tessel::Error missing =
        DownloadFileWithSteping(env("UPDATE_HTTP") + "/1.0.1/none.bin", path, count);
    EXPECT_EQ(missing.Message(), "http get faile: 404");
    const tessel::Error refused =
        DownloadFileWithSteping(env("UPDATE_REFUSED") + "/1.0.1/data.bin", path, count);
    EXPECT_TRUE(refused);
    EXPECT_EQ(readFile(path), "local");
    EXPECT_EQ(steps, 0);

    // A body cut short is an error, though the bytes that came were written.
    const std::string cutPath = scratch("cut.bin");
    // Unlike the failures above, a body cut short writes what arrived, the 7 bytes of "partial"
    // out of 100000 announced, and still returns an error.
    const tessel::Error cut =
        DownloadFileWithSteping(env("UPDATE_HTTP") + "/1.0.1/cut-data.bin", cutPath, count);
    EXPECT_THAT(cut.Message(), HasSubstr("ended after 7 of 100000 bytes"));
    EXPECT_EQ(readFile(cutPath), "partial");
}

TEST_F(UpdateHttp, FileMD5) {
    const std::string empty = scratch("empty");
    std::ofstream(empty, std::ios::binary).close();
    EXPECT_EQ(GetFileMD5(empty), "d41d8cd98f00b204e9800998ecf8427e");
    const std::string abc = scratch("abc");
    std::ofstream(abc, std::ios::binary) << "abc";
    EXPECT_EQ(GetFileMD5(abc), "900150983cd24fb0d6963f7d28e17f72");
    // A missing path and a folder both give an empty digest rather than an error.
    EXPECT_EQ(GetFileMD5(scratch("missing")), "");
    EXPECT_EQ(GetFileMD5(mScratch.string()), ""); // a folder cannot be read
}

// A player behind a school's proxy on a system without WinHTTP's automatic
// proxy: the refusal and the user's settings come from fakes, everything else
// is real WinHTTP and a real proxy. The address names a host that does not
// exist, so only a request through the proxy gets the answer.
std::wstring gUserProxy;
std::wstring gUserPac;
// Holds the real WinHttpOpen so the fake can forward every other call; it is read from the table
// before the swap replaces that entry.
decltype(&::WinHttpOpen) gRealOpen = nullptr;

// Refuses only the automatic-proxy access type, with ERROR_INVALID_PARAMETER, as a system without
// it would, so the client must fall back to another way of finding the proxy.
HINTERNET WINAPI openWithoutAutomatic(LPCWSTR agent, DWORD access, LPCWSTR proxy, LPCWSTR bypass,
                                      DWORD flags) {
    if (access == tessel::WinHttpAccessTypeAutomaticProxy) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return gRealOpen(agent, access, proxy, bypass, flags);
}
// Empty text gives null, which reads as an unset setting. Otherwise the copy includes the
// terminator and comes from GlobalAlloc, because WinHTTP hands these strings to the caller to free
// with GlobalFree.
wchar_t* globalCopy(const std::wstring& text) {
    if (text.empty()) {
        return nullptr;
    }
    const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
    auto* copy = static_cast<wchar_t*>(::GlobalAlloc(GMEM_FIXED, bytes));
    std::memcpy(copy, text.c_str(), bytes);
    return copy;
}
// Stands in for the user's settings: no auto-detect and no bypass list, with the typed proxy and
// PAC address taken from the globals, so each case fills just one of them.
BOOL WINAPI userSettings(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG* config) {
    config->fAutoDetect = FALSE;
    config->lpszAutoConfigUrl = globalCopy(gUserPac);
    config->lpszProxy = globalCopy(gUserProxy);
    config->lpszProxyBypass = nullptr;
    return TRUE;
}

TEST_F(UpdateHttp, GoesThroughTheUsersProxy) {
    auto& procs = tessel::winhttp::Procs();
    gRealOpen = procs.WinHttpOpen;
    ProcSwap<decltype(&::WinHttpOpen)> open(procs.WinHttpOpen, &openWithoutAutomatic);
    ProcSwap<decltype(&::WinHttpGetIEProxyConfigForCurrentUser)> user(
        procs.WinHttpGetIEProxyConfigForCurrentUser, &userSettings);
    const std::string port = env("UPDATE_HTTP").substr(env("UPDATE_HTTP").rfind(':'));
    const std::string behindProxy = "http://velkora-update.invalid" + port;
    // Widens byte by byte, which holds only for an ASCII address.
    const std::wstring proxy(env("UPDATE_PROXY").begin(), env("UPDATE_PROXY").end());
    const std::string pac = env("UPDATE_HTTP") + "/proxy.pac";
    struct {
        const char* Label;
        std::wstring Proxy;
        std::wstring Pac;
    } cases[] = {
        {"the proxy the user typed in", proxy, L""},
        {"the user's PAC file", L"", std::wstring(pac.begin(), pac.end())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Label);
        gUserProxy = c.Proxy;
        gUserPac = c.Pac;
        const auto got = GetURLFile(behindProxy + "/version.txt");
        ASSERT_FALSE(got.Err) << got.Err.Message();
        EXPECT_EQ(got.Value, "1.0.1");
        const std::string path = scratch("proxied.bin");
        const tessel::Error err =
            DownloadFileWithSteping(behindProxy + "/1.0.1/data.bin", path, nullptr);
        ASSERT_FALSE(err) << err.Message();
        EXPECT_EQ(GetFileMD5(path), env("VELKORA_TEST_DATA_MD5"));
    }
    // Without the proxy the name does not resolve: the answers above came
    // through it.
    gUserProxy.clear();
    gUserPac.clear();
    EXPECT_TRUE(GetURLFile(behindProxy + "/version.txt").Err);
}

} // namespace
} // namespace velkora
