// The proxy choice of WinHttpOpenForPlayer: which of the player's settings a
// session follows.
#include "api/win/winhttpProcs.h"

#include "api/win/winhttp.h"

namespace tessel {

// These constants go straight to WinHttpOpen as its access type, so each must equal WinHTTP's
// value; the automatic one is checked against the literal 4.
static_assert(WinHttpAccessTypeNoProxy == WINHTTP_ACCESS_TYPE_NO_PROXY &&
              WinHttpAccessTypeNamedProxy == WINHTTP_ACCESS_TYPE_NAMED_PROXY &&
              WinHttpAccessTypeAutomaticProxy == 4);

namespace {

// Strings that WinHTTP hands over for the caller to free with GlobalFree.
class GlobalText {
public:
    GlobalText() = default;
    GlobalText(const GlobalText&) = delete;
    GlobalText& operator=(const GlobalText&) = delete;
    // Frees only a string WinHTTP handed over; copying is deleted so two objects never free the
    // same pointer.
    ~GlobalText() {
        if (mText != nullptr) {
            ::GlobalFree(mText);
        }
    }
    // Gives WinHTTP results a place to store their string pointer, which this object then owns.
    LPWSTR* Slot() { return &mText; }
    // Both a null pointer and a zero-length string count as empty, so Get yields nullptr for
    // either and callers can pass it as "no proxy".
    bool Empty() const { return mText == nullptr || *mText == 0; }
    const wchar_t* Get() const { return Empty() ? nullptr : mText; }
    std::string UTF8() const { return Empty() ? std::string() : FromUTF16(mText); }

private:
    LPWSTR mText = nullptr;
};

// The user's proxy settings (Internet Options, or Settings > Proxy).
struct UserProxy {
    bool Read = false;
    bool AutoDetect = false;
    GlobalText AutoConfigURL;
    GlobalText Proxy;
    GlobalText Bypass;
};

// If the query fails, Read stays false and all three strings stay null; on success the strings
// belong to `user` and are freed with it.
void readUserProxy(UserProxy& user) {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
    if (!winhttp::Procs().WinHttpGetIEProxyConfigForCurrentUser(&config)) {
        return;
    }
    user.Read = true;
    user.AutoDetect = config.fAutoDetect != FALSE;
    *user.AutoConfigURL.Slot() = config.lpszAutoConfigUrl;
    *user.Proxy.Slot() = config.lpszProxy;
    *user.Bypass.Slot() = config.lpszProxyBypass;
}

// What a PAC file (found by automatic detection, or at the address the user
// gave) says for `address`.
struct PacAnswer {
    bool Answered = false;
    bool Direct = false;
    GlobalText Proxy;
    GlobalText Bypass;
};

// Leaves `answer.Answered` false when the session cannot open or no PAC result is found, so the
// caller falls through to the next choice.
void askPac(const UTF16Char* agent, const UTF16Text& address, const UserProxy& user,
            PacAnswer& answer) {
    auto& procs = winhttp::Procs();
    // The PAC file itself is fetched directly, as the system does.
    HINTERNET session = procs.WinHttpOpen(agent, WINHTTP_ACCESS_TYPE_NO_PROXY,
                                          WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    if (session == nullptr) {
        return;
    }
    WINHTTP_AUTOPROXY_OPTIONS options{};
    // Detection and a configured URL can both be on; WinHTTP then gets both flags in one request.
    if (user.AutoDetect) {
        options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
        options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    if (!user.AutoConfigURL.Empty()) {
        options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
        options.lpszAutoConfigUrl = user.AutoConfigURL.Get();
    }
    // The user's Windows sign-in goes only to a server that asks for it.
    options.fAutoLogonIfChallenged = FALSE;
    WINHTTP_PROXY_INFO info{};
    BOOL found = procs.WinHttpGetProxyForUrl(session, address.c_str(), &options, &info);
    // The request is retried once with automatic logon, and only when the first attempt failed
    // because the server asked for credentials.
    if (!found && ::GetLastError() == ERROR_WINHTTP_LOGIN_FAILURE) {
        options.fAutoLogonIfChallenged = TRUE;
        found = procs.WinHttpGetProxyForUrl(session, address.c_str(), &options, &info);
    }
    if (found) {
        answer.Answered = true;
        // Any access type other than a named proxy counts as direct.
        answer.Direct = info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY;
        *answer.Proxy.Slot() = info.lpszProxy;
        *answer.Bypass.Slot() = info.lpszProxyBypass;
        // A named-proxy answer without a proxy string is treated as direct, so open is never given
        // an empty proxy name.
        if (!answer.Direct && answer.Proxy.Empty()) {
            answer.Direct = true;
        }
    }
    // The session is closed on every path after it opened, answered or not.
    procs.WinHttpCloseHandle(session);
}

// Builds the route text, e.g. "the user's settings: proxy p:8080, not for <local>"; the bypass
// part is left out when empty.
std::string named(const char* source, const GlobalText& proxy, const GlobalText& bypass) {
    std::string text = std::string(source) + ": proxy " + proxy.UTF8();
    if (!bypass.Empty()) {
        text += ", not for " + bypass.UTF8();
    }
    return text;
}

} // namespace

// Tries routes in a fixed order: WinHTTP's own automatic proxy, then the user's PAC answer, then
// the user's fixed proxy, then the machine-wide setting. Only the automatic-proxy attempt is
// skipped over when WinHttpOpen fails; a later attempt that fails is returned with its error code.
ProxiedSession WinHttpOpenForPlayer(const UTF16Char* agent, const std::string& address) {
    auto& procs = winhttp::Procs();
    // When WinHTTP accepts the automatic access type, its session is returned with error 0 and the
    // user's settings are never read.
    if (HINTERNET session = procs.WinHttpOpen(agent, WinHttpAccessTypeAutomaticProxy,
                                              WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0)) {
        return {session, 0, "the system's automatic proxy"};
    }

    UserProxy user;
    readUserProxy(user);
    // Maps nullptr proxy and bypass to WinHTTP's "none" constants and records GetLastError when
    // WinHttpOpen returns null.
    const auto open = [&](DWORD access, const wchar_t* proxy, const wchar_t* bypass,
                          std::string route) {
        const wchar_t* noName = WINHTTP_NO_PROXY_NAME;
        const wchar_t* noBypass = WINHTTP_NO_PROXY_BYPASS;
        ProxiedSession opened{
            procs.WinHttpOpen(agent, access, proxy ? proxy : noName, bypass ? bypass : noBypass, 0),
            0, std::move(route)};
        if (opened.Session == nullptr) {
            opened.Error = ::GetLastError();
        }
        return opened;
    };
    // The PAC is consulted only when the settings were read and name either detection or a script
    // address.
    if (user.Read && (user.AutoDetect || !user.AutoConfigURL.Empty())) {
        PacAnswer pac;
        askPac(agent, Text(address), user, pac);
        if (pac.Answered && pac.Direct) {
            return open(WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr,
                        "the user's automatic configuration: direct");
        }
        if (pac.Answered) {
            return open(WINHTTP_ACCESS_TYPE_NAMED_PROXY, pac.Proxy.Get(), pac.Bypass.Get(),
                        named("the user's automatic configuration", pac.Proxy, pac.Bypass));
        }
    }
    // Reached when there was no PAC to ask or it gave no answer.
    if (user.Read && !user.Proxy.Empty()) {
        return open(WINHTTP_ACCESS_TYPE_NAMED_PROXY, user.Proxy.Get(), user.Bypass.Get(),
                    named("the user's settings", user.Proxy, user.Bypass));
    }
    return open(WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, nullptr, nullptr,
                "the machine-wide WinHTTP setting");
}

} // namespace tessel
