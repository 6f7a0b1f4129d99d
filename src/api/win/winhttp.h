#pragma once
// winhttp: the HTTP(S) client of the self-update. The platform's default
// policy applies: certificates are checked against the system's trusted
// roots, and redirects are followed, except from HTTPS to HTTP.

#include <cstdint>
#include <string>

#include "api/win/win.h"

namespace tessel {

using HINTERNET = void*;

// An address split into its parts, as WinHttpCrackUrl reads it.
struct URLParts {
    bool Secure = false; // https
    UTF16Text Host;
    std::uint16_t Port = 0;
    UTF16Text PathAndQuery; // path plus "?query", at least "/"
};

// False when the platform cannot read the address (the last-error code says why).
bool WinHttpCrackUrl(const std::string& address, URLParts& parts);

HINTERNET WinHttpOpen(const UTF16Char* agent, std::uint32_t accessType, const UTF16Char* proxy,
                      const UTF16Char* bypass, std::uint32_t flags);
HINTERNET WinHttpConnect(HINTERNET session, const UTF16Char* host, std::uint16_t port);
HINTERNET WinHttpOpenRequest(HINTERNET connection, const UTF16Char* verb, const UTF16Char* path,
                             std::uint32_t flags);
// No extra headers and no request body.
bool WinHttpSendRequest(HINTERNET request);
bool WinHttpReceiveResponse(HINTERNET request);
// Limits for each stage of a request on `session`, in milliseconds.
bool WinHttpSetTimeouts(HINTERNET session, int resolve, int connect, int send, int receive);
// The status code of a received response, or 0 when it cannot be read.
std::uint32_t WinHttpQueryStatusCode(HINTERNET request);
// The Content-Length of a received response, or -1 when it has none (or an
// unreadable one).
std::int64_t WinHttpQueryContentLength(HINTERNET request);
// Reads up to `size` bytes; `*read` 0 with success is the end of the body.
bool WinHttpReadData(HINTERNET request, void* buffer, std::uint32_t size, std::uint32_t* read);
bool WinHttpCloseHandle(HINTERNET handle);

// The text for a WinHTTP error code (winhttp.dll keeps its own texts), or the
// system's text for any other code.
std::string WinHttpErrorText(std::uint32_t code);

inline constexpr std::uint32_t WinHttpAccessTypeDefaultProxy = 0;
inline constexpr std::uint32_t WinHttpAccessTypeNoProxy = 1;
inline constexpr std::uint32_t WinHttpAccessTypeNamedProxy = 3;
// Windows 8.1 and later; older systems refuse it.
inline constexpr std::uint32_t WinHttpAccessTypeAutomaticProxy = 4;
inline constexpr std::uint32_t WinHttpFlagSecure = 0x00800000;

// A session and how it reaches the server.
struct ProxiedSession {
    HINTERNET Session = nullptr; // nullptr when no session could be opened
    std::uint32_t Error = 0;     // then the system's code
    // For the log: which of the player's settings was used, and the proxy.
    std::string Route;
};

// Opens a session for requests to `address` through the player's proxy, as
// the browser and the system reach the internet: WinHTTP's automatic proxy
// where the system has it (Windows 8.1 and later), else the user's own
// settings (automatic detection or a PAC file, asked about this address;
// else the proxy and bypass list typed in), else the machine-wide WinHTTP
// setting, which is all the system's default session reads. A PAC file that
// cannot be fetched or run falls back to the typed-in proxy, then to that
// machine-wide setting.
ProxiedSession WinHttpOpenForPlayer(const UTF16Char* agent, const std::string& address);

} // namespace tessel
