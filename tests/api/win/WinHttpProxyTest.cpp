// Which of the player's proxy settings a session follows, with WinHTTP's
// answers given by fakes in the binding table: the system without the
// automatic proxy (before Windows 8.1), the user's settings, PAC files that
// answer, say direct or fail, and sessions refused.

#include "api/win/winhttpProcs.h"

#include "api/win/winhttp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/ProcSwap.h"

namespace tessel {
namespace {

using testing::HasSubstr;

// One WinHttpOpen call as the fake saw it. The defaulted == lets EXPECT_EQ compare whole vectors
// of calls in order.
struct Opened {
    DWORD Access;
    // Using "-" for a null pointer keeps a null proxy apart from an empty one.
    std::wstring Proxy; // "-" for none
    std::wstring Bypass;
    bool operator==(const Opened&) const = default;
};
// Lets gtest print an Opened in failure messages. It treats wchar_t text as UTF-16, as it is on
// Windows.
void PrintTo(const Opened& o, std::ostream* out) {
    *out << "{" << o.Access << ", "
         << FromUTF16(reinterpret_cast<const UTF16Char*>(o.Proxy.c_str())) << ", "
         << FromUTF16(reinterpret_cast<const UTF16Char*>(o.Bypass.c_str())) << "}";
}

// The system as a case sets it up.
struct World {
    // Whether WinHttpOpen accepts access type 4. If false, the system acts like one before Windows
    // 8.1.
    bool HasAutomatic = false;
    bool UserReadable = true;
    bool AutoDetect = false;
    const wchar_t* PacURL = nullptr;
    const wchar_t* Proxy = nullptr;
    const wchar_t* Bypass = nullptr;
    bool PacFails = false;
    const wchar_t* PacProxy = nullptr; // nullptr: the PAC file says DIRECT
    bool OpenFails = false;
};
// Globals because the fakes are plain WINAPI functions with no context. ProxyChoice::SetUp resets
// this and gAsked before each test.
World gWorld;

// What the code asked of it.
struct Asked {
    std::vector<Opened> Opens;
    std::vector<HINTERNET> Handles;
    std::vector<HINTERNET> Closed;
    std::wstring PacAskedFor;
    DWORD PacFlags = 0;
    DWORD PacDetectFlags = 0;
    std::wstring PacAskedURL;
};
Asked gAsked;

// Strings are allocated with GlobalAlloc, as WinHTTP hands out its own, so the code under test can
// free them with GlobalFree. A null field stays null rather than becoming an empty string.
wchar_t* globalCopy(const wchar_t* text) {
    if (text == nullptr) {
        return nullptr;
    }
    const std::size_t bytes = (std::wcslen(text) + 1) * sizeof(wchar_t);
    auto* copy = static_cast<wchar_t*>(::GlobalAlloc(GMEM_FIXED, bytes));
    std::memcpy(copy, text, bytes);
    return copy;
}

// Each call is recorded before it is judged, so refused sessions appear in Opens too. Access type
// 4 fails first when HasAutomatic is false; OpenFails then refuses every other attempt, the
// automatic one included.
HINTERNET WINAPI fakeOpen(LPCWSTR, DWORD access, LPCWSTR proxy, LPCWSTR bypass, DWORD) {
    gAsked.Opens.push_back({access, proxy ? proxy : L"-", bypass ? bypass : L"-"});
    if (access == 4 && !gWorld.HasAutomatic) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (gWorld.OpenFails) {
        ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // Handles run 0x1000, 0x1001 and on, in order of opening, so Handles.back() is the newest.
    // They are never dereferenced.
    auto* handle = reinterpret_cast<HINTERNET>(0x1000 + gAsked.Handles.size());
    gAsked.Handles.push_back(handle);
    return handle;
}
// Only records the handle, so the test can count which sessions were closed.
BOOL WINAPI fakeClose(HINTERNET handle) {
    gAsked.Closed.push_back(handle);
    return TRUE;
}
BOOL WINAPI fakeUserConfig(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG* config) {
    if (!gWorld.UserReadable) {
        ::SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    config->fAutoDetect = gWorld.AutoDetect ? TRUE : FALSE;
    config->lpszAutoConfigUrl = globalCopy(gWorld.PacURL);
    config->lpszProxy = globalCopy(gWorld.Proxy);
    config->lpszProxyBypass = globalCopy(gWorld.Bypass);
    return TRUE;
}
// Records the address and options the PAC file was asked with, then fails if PacFails is set.
BOOL WINAPI fakeProxyForUrl(HINTERNET, LPCWSTR url, WINHTTP_AUTOPROXY_OPTIONS* options,
                            WINHTTP_PROXY_INFO* info) {
    gAsked.PacAskedFor = url;
    gAsked.PacFlags = options->dwFlags;
    gAsked.PacDetectFlags = options->dwAutoDetectFlags;
    gAsked.PacAskedURL = options->lpszAutoConfigUrl ? options->lpszAutoConfigUrl : L"";
    if (gWorld.PacFails) {
        ::SetLastError(ERROR_WINHTTP_AUTODETECTION_FAILED);
        return FALSE;
    }
    // A null PacProxy is the PAC file saying DIRECT, answered as no proxy.
    info->dwAccessType =
        gWorld.PacProxy ? WINHTTP_ACCESS_TYPE_NAMED_PROXY : WINHTTP_ACCESS_TYPE_NO_PROXY;
    info->lpszProxy = globalCopy(gWorld.PacProxy);
    info->lpszProxyBypass = nullptr;
    return TRUE;
}

class ProxyChoice : public testing::Test {
protected:
    void SetUp() override {
        // Clears what the previous test left in the globals.
        gWorld = {};
        gAsked = {};
    }

    // Declared before the swaps, so the table reference is bound before they use it.
    winhttp::ProcTable& mProcs = winhttp::Procs();
    ProcSwap<decltype(&::WinHttpOpen)> mOpen{mProcs.WinHttpOpen, &fakeOpen};
    ProcSwap<decltype(&::WinHttpCloseHandle)> mClose{mProcs.WinHttpCloseHandle, &fakeClose};
    ProcSwap<decltype(&::WinHttpGetIEProxyConfigForCurrentUser)> mUser{
        mProcs.WinHttpGetIEProxyConfigForCurrentUser, &fakeUserConfig};
    ProcSwap<decltype(&::WinHttpGetProxyForUrl)> mPac{mProcs.WinHttpGetProxyForUrl,
                                                      &fakeProxyForUrl};
};

// The address whose route the PAC file must be asked about, passed through unchanged.
const std::string kAddress = "https://update.example.com/velkora/version.txt";
// Written as a number: the fake refuses type 4 unless HasAutomatic is set.
constexpr DWORD kAutomatic = 4;
constexpr DWORD kDefault = WINHTTP_ACCESS_TYPE_DEFAULT_PROXY;
constexpr DWORD kNone = WINHTTP_ACCESS_TYPE_NO_PROXY;
constexpr DWORD kNamed = WINHTTP_ACCESS_TYPE_NAMED_PROXY;

TEST_F(ProxyChoice, FollowsThePlayersSettings) {
    const wchar_t* typed = L"http=proxy.school:3128;https=proxy.school:3128";
    struct Case {
        const char* Label;
        World Setup;
        std::vector<Opened> Opens; // every session opened, in order; the last is the result
        const char* Route;         // a part of the route text
        bool AsksPac;
    } cases[] = {
        {"Windows 8.1 and later: the system's automatic proxy, nothing else asked",
         {.HasAutomatic = true, .Proxy = typed},
         {{kAutomatic, L"-", L"-"}},
         "automatic proxy",
         false},
        {"before 8.1: the proxy and bypass list the user typed in",
         {.Proxy = typed, .Bypass = L"<local>;*.school"},
         {{kAutomatic, L"-", L"-"}, {kNamed, typed, L"<local>;*.school"}},
         "the user's settings: proxy http=proxy.school:3128",
         false},
        {"before 8.1: a PAC file at the user's address names a proxy",
         {.PacURL = L"http://wpad.school/proxy.pac", .Proxy = typed, .PacProxy = L"10.0.0.8:8080"},
         {{kAutomatic, L"-", L"-"}, {kNone, L"-", L"-"}, {kNamed, L"10.0.0.8:8080", L"-"}},
         "automatic configuration: proxy 10.0.0.8:8080",
         true},
        {"before 8.1: automatic detection finds a PAC file that says DIRECT",
         {.AutoDetect = true},
         {{kAutomatic, L"-", L"-"}, {kNone, L"-", L"-"}, {kNone, L"-", L"-"}},
         "direct",
         true},
        {"a PAC file that cannot be had falls back to the typed-in proxy",
         {.AutoDetect = true, .Proxy = typed, .PacFails = true},
         {{kAutomatic, L"-", L"-"}, {kNone, L"-", L"-"}, {kNamed, typed, L"-"}},
         "the user's settings",
         true},
        {"a PAC file that cannot be had, and nothing typed in: the machine-wide setting",
         {.PacURL = L"http://wpad.school/proxy.pac", .PacFails = true},
         {{kAutomatic, L"-", L"-"}, {kNone, L"-", L"-"}, {kDefault, L"-", L"-"}},
         "machine-wide",
         true},
        {"the user's settings cannot be read: the machine-wide setting",
         {.UserReadable = false},
         {{kAutomatic, L"-", L"-"}, {kDefault, L"-", L"-"}},
         "machine-wide",
         false},
        {"the user has no proxy: the machine-wide setting",
         {},
         {{kAutomatic, L"-", L"-"}, {kDefault, L"-", L"-"}},
         "machine-wide",
         false},
    };
    // gAsked is cleared for each case, so every case sees only its own calls.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Label);
        gWorld = c.Setup;
        gAsked = {};
        const ProxiedSession session = WinHttpOpenForPlayer(L"Velkora", kAddress);
        EXPECT_EQ(gAsked.Opens, c.Opens);
        ASSERT_FALSE(gAsked.Handles.empty());
        // The session returned is always the last one opened; any earlier ones served only to ask.
        EXPECT_EQ(session.Session, gAsked.Handles.back()) << "the last session opened";
        EXPECT_EQ(session.Error, 0u);
        EXPECT_THAT(session.Route, HasSubstr(c.Route));
        // Only the session handed back stays open.
        EXPECT_EQ(gAsked.Closed.size(), gAsked.Handles.size() - 1);
        // The PAC file is asked only when the user has a PAC address or automatic detection, and
        // only before 8.1.
        if (c.AsksPac) {
            EXPECT_EQ(gAsked.PacAskedFor, L"https://update.example.com/velkora/version.txt");
        } else {
            EXPECT_EQ(gAsked.PacAskedFor, L"");
        }
    }
}

// What the PAC file is asked with: detection by both DHCP and DNS, the
// user's address, or both.
TEST_F(ProxyChoice, AsksThePacFileTheWayTheUserSetItUp) {
    // With both detection and an address set, both flags are given, and detection uses both DHCP
    // and DNS.
    gWorld = {.AutoDetect = true, .PacURL = L"http://wpad.school/proxy.pac"};
    WinHttpOpenForPlayer(L"Velkora", kAddress);
    EXPECT_EQ(gAsked.PacFlags, DWORD{WINHTTP_AUTOPROXY_AUTO_DETECT | WINHTTP_AUTOPROXY_CONFIG_URL});
    EXPECT_EQ(gAsked.PacDetectFlags,
              DWORD{WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A});
    EXPECT_EQ(gAsked.PacAskedURL, L"http://wpad.school/proxy.pac");

    gWorld = {.PacURL = L"http://wpad.school/proxy.pac"};
    gAsked = {};
    WinHttpOpenForPlayer(L"Velkora", kAddress);
    // With only an address, only the URL flag is given, and no detection method is set.
    EXPECT_EQ(gAsked.PacFlags, DWORD{WINHTTP_AUTOPROXY_CONFIG_URL});
    EXPECT_EQ(gAsked.PacDetectFlags, 0u);
}

// No session at all: the system's code of the last refusal comes back, for
// the log to say why.
TEST_F(ProxyChoice, EverySessionRefusedGivesTheSystemsCode) {
    // The automatic session fails with ERROR_INVALID_PARAMETER, then the named proxy fails with
    // ERROR_NOT_ENOUGH_MEMORY. The code returned is that last one.
    gWorld = {.Proxy = L"proxy.school:3128", .OpenFails = true};
    const ProxiedSession session = WinHttpOpenForPlayer(L"Velkora", kAddress);
    EXPECT_EQ(session.Session, nullptr);
    EXPECT_EQ(session.Error, DWORD{ERROR_NOT_ENOUGH_MEMORY});
    // Even with no session opened, Route still names the route that was tried.
    EXPECT_THAT(session.Route, HasSubstr("the user's settings"));
}

} // namespace
} // namespace tessel
