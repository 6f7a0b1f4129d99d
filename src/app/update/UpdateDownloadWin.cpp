#include "app/update/UpdateDownload.h"

#include <array>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <utility>

#include "api/win/FileRetry.h"
#include "api/win/bcrypt.h"
#include "api/win/kernel32.h"
#include "api/win/winhttp.h"
#include "app/common/Log.h"
#include "app/common/Utility.h"

namespace velkora {

namespace {

// Says in the log how the requests reach the server, once, and again when
// that changes (a PAC file may send each address its own way).
void logRoute(const std::string& route) {
    static std::mutex mutex;
    static std::string last;
    const std::lock_guard<std::mutex> lock(mutex);
    if (route != last) {
        last = route;
        WriteLog("update: connection through " + route);
    }
}

// The handles of one request, closed in reverse order on every path.
class Request {
public:
    Request() = default;
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;
    ~Request() {
        for (tessel::HINTERNET h : {mRequest, mConnection, mSession}) {
            if (h != nullptr) {
                tessel::WinHttpCloseHandle(h);
            }
        }
    }

    // Sends the GET and waits for the response head; on success Status() is set.
    tessel::Error Send(const std::string& address) {
        tessel::URLParts parts;
        // A NUL (from a version file, say) would cut the address short.
        if (address.find('\0') != std::string::npos) {
            return tessel::Error::New("invalid address: it holds a NUL character");
        }
        if (!tessel::WinHttpCrackUrl(address, parts)) {
            return failure("invalid address " + address);
        }
        // Schools and offices reach the internet only through their proxy.
        tessel::ProxiedSession session = tessel::WinHttpOpenForPlayer(L"Velkora", address);
        if (session.Session == nullptr) {
            return failure("WinHttpOpen (" + session.Route + ")", session.Error);
        }
        mSession = session.Session;
        logRoute(session.Route);
        // WinHTTP's own limits (a minute to connect, half a minute per read,
        // unlimited name lookups) would keep a player behind a dead proxy
        // in the update window for minutes.
        tessel::WinHttpSetTimeouts(mSession, kResolveTimeoutMs, kConnectTimeoutMs, kSendTimeoutMs,
                                   kReceiveTimeoutMs);
        mConnection = tessel::WinHttpConnect(mSession, parts.Host.c_str(), parts.Port);
        if (mConnection == nullptr) {
            return failure("WinHttpConnect");
        }
        mRequest = tessel::WinHttpOpenRequest(mConnection, L"GET", parts.PathAndQuery.c_str(),
                                              parts.Secure ? tessel::WinHttpFlagSecure : 0);
        if (mRequest == nullptr) {
            return failure("WinHttpOpenRequest");
        }
        if (!tessel::WinHttpSendRequest(mRequest)) {
            return failure("GET " + address);
        }
        if (!tessel::WinHttpReceiveResponse(mRequest)) {
            return failure("GET " + address);
        }
        mStatus = tessel::WinHttpQueryStatusCode(mRequest);
        mContentLength = tessel::WinHttpQueryContentLength(mRequest);
        return {};
    }

    std::uint32_t Status() const { return mStatus; }

    // A body that ended before its announced length was cut short: the
    // connection closed early, which the platform reports as a normal end.
    tessel::Error CheckComplete(const std::string& address, std::int64_t received) const {
        if (mContentLength >= 0 && received < mContentLength) {
            return tessel::Error::New("the response from " + address + " ended after " +
                                      std::to_string(received) + " of " +
                                      std::to_string(mContentLength) + " bytes");
        }
        return {};
    }

    // Reads the next piece of the body; 0 bytes with no error is its end.
    tessel::Result<std::uint32_t> Read(void* buffer, std::uint32_t size) {
        std::uint32_t got = 0;
        if (!tessel::WinHttpReadData(mRequest, buffer, size, &got)) {
            return {0, failure("reading the response")};
        }
        return {got, {}};
    }

private:
    static tessel::Error failure(const std::string& what) {
        return failure(what, tessel::GetLastError());
    }
    static tessel::Error failure(const std::string& what, std::uint32_t code) {
        return tessel::Error::New(what + ": " + tessel::WinHttpErrorText(code),
                                  std::error_code(static_cast<int>(code), std::system_category()));
    }

    tessel::HINTERNET mSession = nullptr;
    tessel::HINTERNET mConnection = nullptr;
    tessel::HINTERNET mRequest = nullptr;
    std::uint32_t mStatus = 0;
    std::int64_t mContentLength = -1;
};

tessel::Error statusError(std::uint32_t status) {
    char text[48];
    std::snprintf(text, sizeof(text), "http get faile: %d", static_cast<int>(status));
    if (status == 407) {
        return tessel::Error::New(std::string(text) + ", the proxy needs a proxy login");
    }
    return tessel::Error::New(text);
}

constexpr std::uint32_t kChunk = 4096;

} // namespace

tessel::Result<std::string> GetURLFile(const std::string& address, std::size_t limit) {
    Request request;
    if (tessel::Error err = request.Send(address)) {
        return {{}, err};
    }
    if (request.Status() != 200) {
        return {{}, statusError(request.Status())};
    }
    std::string body;
    std::array<char, kChunk> buffer;
    for (;;) {
        auto got = request.Read(buffer.data(), kChunk);
        if (got.Err) {
            return {{}, got.Err};
        }
        if (got.Value == 0) {
            if (tessel::Error err = request.CheckComplete(address, body.size())) {
                return {{}, err};
            }
            return {std::move(body), {}};
        }
        if (body.size() + got.Value > limit) {
            return {{},
                    tessel::Error::New("the response from " + address + " is larger than " +
                                       std::to_string(limit) + " bytes")};
        }
        body.append(buffer.data(), got.Value);
    }
}

tessel::Error DownloadFileWithSteping(const std::string& address, const std::string& path,
                                      const std::function<void(std::int64_t)>& step) {
    Request request;
    if (tessel::Error err = request.Send(address)) {
        return err;
    }
    if (request.Status() != 200) {
        return statusError(request.Status());
    }
    std::ofstream file(PathFromUTF8(path), std::ios::binary | std::ios::trunc);
    if (!file) {
        return tessel::Error::New("cannot create " + path);
    }
    std::array<char, kChunk> buffer;
    std::int64_t received = 0;
    for (;;) {
        auto got = request.Read(buffer.data(), kChunk);
        if (got.Value > 0) {
            file.write(buffer.data(), got.Value);
            received += got.Value;
            if (step) {
                step(got.Value);
            }
        }
        if (got.Err) {
            return got.Err;
        }
        if (got.Value == 0) {
            return request.CheckComplete(address, received);
        }
    }
}

namespace {

// The file's digest in lower-case hex; empty when it cannot be read or hashed.
// A download or a program is read the moment after it was written, when a
// scanner may hold it sharing nothing: the open waits that out.
template <class Hash> std::string fileDigest(const std::string& path) {
    struct Closer {
        void operator()(std::FILE* stream) const { std::fclose(stream); }
    };
    const std::unique_ptr<std::FILE, Closer> file(tessel::OpenSharedRead(path));
    if (!file) {
        return {};
    }
    Hash hash;
    if (!hash.Valid()) {
        return {};
    }
    std::array<char, 64 * 1024> buffer;
    for (;;) {
        const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), file.get());
        if (got > 0 && !hash.Update(buffer.data(), got)) {
            return {};
        }
        if (got < buffer.size()) {
            break;
        }
    }
    if (std::ferror(file.get()) != 0) {
        return {};
    }
    const auto digest = hash.Finish();
    return digest ? HexText(digest->data(), digest->size()) : std::string();
}

} // namespace

std::string GetFileMD5(const std::string& path) {
    return fileDigest<tessel::MD5Hash>(path);
}

std::string GetFileSHA256(const std::string& path) {
    return fileDigest<tessel::SHA256Hash>(path);
}

tessel::Result<int> VerifyReleaseSignature(const std::vector<UpdateKey>& keys,
                                           std::string_view message,
                                           const ReleaseSignatureBytes& signature) {
    if (keys.empty()) {
        return {0, tessel::Error::New("this build has no update key")};
    }
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const auto verified =
            tessel::VerifyECDSAP256(keys[i], message.data(), message.size(), signature);
        if (verified.Err) {
            return {0, tessel::Error::New("built-in key " + std::to_string(i + 1) + ": " +
                                          verified.Err.Message())};
        }
        if (verified.Value) {
            return {static_cast<int>(i + 1), {}};
        }
    }
    return {0, {}};
}

} // namespace velkora
