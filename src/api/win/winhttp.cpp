/*
 * Binds WinHTTP's procedure table and wraps each WinHTTP call the self-update needs. Each wrapper
 * fills in the fixed arguments and turns the platform's BOOL into bool. The caller keeps WinHTTP's
 * order: open a session, connect, open and send a request, receive the response, query its status
 * and length, read the body, then close the handles. WinHttpErrorText turns a failure code into
 * readable text with the code appended.
 */
#include "api/win/winhttpProcs.h"

#include "api/win/winhttp.h"

namespace tessel::winhttp {

// One table for the process, created on first use. Bind fills it, and every wrapper below calls
// through it.
ProcTable& Procs() {
    static ProcTable table;
    return table;
}

Error Bind() {
    return BindTable(Procs());
}

} // namespace tessel::winhttp

namespace tessel {

// The header repeats these values so that it can stay free of the SDK; this check keeps the two in
// step.
static_assert(WinHttpAccessTypeDefaultProxy == WINHTTP_ACCESS_TYPE_DEFAULT_PROXY &&
              WinHttpFlagSecure == WINHTTP_FLAG_SECURE);

bool WinHttpCrackUrl(const std::string& address, URLParts& parts) {
    // Text throws std::invalid_argument when the address holds a NUL character.
    const UTF16Text wide = Text(address);
    URL_COMPONENTS components{};
    components.dwStructSize = sizeof(components);
    // -1 asks for the parts' positions inside `wide` instead of copies.
    components.dwSchemeLength = static_cast<DWORD>(-1);
    components.dwHostNameLength = static_cast<DWORD>(-1);
    components.dwUrlPathLength = static_cast<DWORD>(-1);
    components.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!winhttp::Procs().WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0,
                                          &components)) {
        return false;
    }
    parts.Secure = components.nScheme == INTERNET_SCHEME_HTTPS;
    // The parts point into `wide`, which is destroyed on return, so each one is copied out here.
    parts.Host.assign(components.lpszHostName, components.dwHostNameLength);
    parts.Port = components.nPort;
    parts.PathAndQuery.assign(components.lpszUrlPath, components.dwUrlPathLength);
    if (components.lpszExtraInfo != nullptr) {
        parts.PathAndQuery.append(components.lpszExtraInfo, components.dwExtraInfoLength);
    }
    if (parts.PathAndQuery.empty()) {
        parts.PathAndQuery = L"/";
    }
    return true;
}

HINTERNET WinHttpOpen(const UTF16Char* agent, std::uint32_t accessType, const UTF16Char* proxy,
                      const UTF16Char* bypass, std::uint32_t flags) {
    return winhttp::Procs().WinHttpOpen(agent, accessType, proxy, bypass, flags);
}

HINTERNET WinHttpConnect(HINTERNET session, const UTF16Char* host, std::uint16_t port) {
    return winhttp::Procs().WinHttpConnect(session, host, port, 0);
}

HINTERNET WinHttpOpenRequest(HINTERNET connection, const UTF16Char* verb, const UTF16Char* path,
                             std::uint32_t flags) {
    // A nullptr version leaves WinHTTP's default HTTP version in place; no referrer is sent and
    // the default accept types are used.
    return winhttp::Procs().WinHttpOpenRequest(connection, verb, path, nullptr, WINHTTP_NO_REFERER,
                                               WINHTTP_DEFAULT_ACCEPT_TYPES, flags);
}

bool WinHttpSendRequest(HINTERNET request) {
    return winhttp::Procs().WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                                               WINHTTP_NO_REQUEST_DATA, 0, 0, 0) != FALSE;
}

bool WinHttpSetTimeouts(HINTERNET session, int resolve, int connect, int send, int receive) {
    return winhttp::Procs().WinHttpSetTimeouts(session, resolve, connect, send, receive) != FALSE;
}

bool WinHttpReceiveResponse(HINTERNET request) {
    return winhttp::Procs().WinHttpReceiveResponse(request, nullptr) != FALSE;
}

std::uint32_t WinHttpQueryStatusCode(HINTERNET request) {
    DWORD status = 0;
    DWORD size = sizeof(status);
    // WINHTTP_QUERY_FLAG_NUMBER returns the status as a DWORD instead of text. The 0 returned on
    // failure is never a real status.
    if (!winhttp::Procs().WinHttpQueryHeaders(
            request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
            WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
        return 0;
    }
    return status;
}

std::int64_t WinHttpQueryContentLength(HINTERNET request) {
    wchar_t text[32] = {};
    // The size is in bytes and leaves room for one wchar_t, so the zero-filled array always keeps
    // a terminator after at most 31 characters.
    DWORD size = sizeof(text) - sizeof(wchar_t);
    if (!winhttp::Procs().WinHttpQueryHeaders(request, WINHTTP_QUERY_CONTENT_LENGTH,
                                              WINHTTP_HEADER_NAME_BY_INDEX, text, &size,
                                              WINHTTP_NO_HEADER_INDEX)) {
        return -1;
    }
    std::int64_t value = 0;
    int digits = 0;
    for (const wchar_t* p = text; *p != 0; ++p) {
        // Any non-digit, including a sign or a space, and any 19th digit give -1. Eighteen digits
        // stay below 10^18, so value * 10 cannot overflow int64. E.g. "1234" gives 1234, while
        // "12a" and an empty text give -1.
        if (*p < L'0' || *p > L'9' || ++digits > 18) {
            return -1;
        }
        value = value * 10 + (*p - L'0');
    }
    return digits > 0 ? value : -1;
}

bool WinHttpReadData(HINTERNET request, void* buffer, std::uint32_t size, std::uint32_t* read) {
    DWORD got = 0;
    const bool ok = winhttp::Procs().WinHttpReadData(request, buffer, size, &got) != FALSE;
    *read = got;
    return ok;
}

bool WinHttpCloseHandle(HINTERNET handle) {
    return winhttp::Procs().WinHttpCloseHandle(handle) != FALSE;
}

namespace {

// Texts for the errors an update check meets, for systems whose winhttp.dll
// carries none.
const char* knownWinHttpError(std::uint32_t code) {
    switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
        return "the operation timed out";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
        return "the server name could not be resolved";
    case ERROR_WINHTTP_CANNOT_CONNECT:
        return "a connection with the server could not be established";
    case ERROR_WINHTTP_CONNECTION_ERROR:
        return "the connection with the server was reset or terminated";
    case ERROR_WINHTTP_REDIRECT_FAILED:
        return "the redirection failed (for instance from HTTPS to HTTP)";
    case ERROR_WINHTTP_SECURE_FAILURE:
        return "the server's certificate is not trusted or not valid";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
        return "the server response could not be parsed";
    case ERROR_WINHTTP_INVALID_URL:
        return "the address is invalid";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
        return "the address does not begin with http:// or https://";
    default:
        return nullptr;
    }
}

} // namespace

std::string WinHttpErrorText(std::uint32_t code) {
    if (const char* known = knownWinHttpError(code)) {
        return std::string(known) + " (" + std::to_string(code) + ")";
    }
    // Codes in WinHTTP's range are looked up in winhttp.dll's own message table, and all others in
    // the system's.
    const std::string text = PlatformErrorText(
        code, code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST ? winhttp::Procs().Module
                                                                       : nullptr);
    // The fallback "error N" already holds the code, so it gets no " (N)" suffix; any other text
    // becomes "<text> (N)".
    return text == "error " + std::to_string(code) ? text
                                                   : text + " (" + std::to_string(code) + ")";
}

} // namespace tessel
