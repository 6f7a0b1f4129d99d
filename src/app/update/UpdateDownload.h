#pragma once
// The self-update's network and digest operations (Windows: WinHTTP and
// BCrypt through the binding layer).

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "api/Error.h"
#include "app/update/UpdateSignature.h"

namespace velkora {

// The largest body GetURLFile keeps in memory: the version file and the file
// list are a few kilobytes; anything far larger is not one of them.
inline constexpr std::size_t kMaxURLFileSize = 1 << 20;

// How long each stage of a request may take before the check gives up, in
// milliseconds: long enough for a slow link or a proxy far away, short
// enough that a dead proxy costs the player seconds, not minutes.
inline constexpr int kResolveTimeoutMs = 10000; // finding the server's (or proxy's) address
inline constexpr int kConnectTimeoutMs = 10000; // opening the connection
inline constexpr int kSendTimeoutMs = 15000;    // sending the request
inline constexpr int kReceiveTimeoutMs = 20000; // each wait for the response or the next chunk

// GETs one address and returns the whole body. A status other than 200 is the
// error "http get faile: <status>" (for 407 followed by ", the proxy needs a
// proxy login"), without reading the body; a body over
// `limit` bytes is an error too.
tessel::Result<std::string> GetURLFile(const std::string& address,
                                       std::size_t limit = kMaxURLFileSize);

// GETs one address into the file at `path` (created or emptied only once the
// status is 200), 4096 bytes at a time, calling `step` with each chunk's size
// after writing it.
tessel::Error DownloadFileWithSteping(const std::string& address, const std::string& path,
                                      const std::function<void(std::int64_t)>& step);

// The MD5 digest of a file as 32 lowercase hexadecimal digits; empty when the
// file cannot be opened or read.
std::string GetFileMD5(const std::string& path);

// The SHA-256 digest of a file as 64 lowercase hexadecimal digits; empty when
// the file cannot be opened or read.
std::string GetFileSHA256(const std::string& path);

// Checks a release signature with each of `keys` in turn (BCrypt's ECDSA
// P-256): the number (from 1) of the key that made it, 0 when none did. An
// error when there is no key, or the platform cannot run the check.
tessel::Result<int> VerifyReleaseSignature(const std::vector<UpdateKey>& keys,
                                           std::string_view message,
                                           const ReleaseSignatureBytes& signature);

} // namespace velkora
