#pragma once
// The self-update's network and digest operations (Windows: WinHTTP and
// BCrypt through the binding layer).

#include <cstdint>
#include <functional>
#include <string>

#include "api/Error.h"

namespace velkora {

// The largest body GetURLFile keeps in memory: the version file and the file
// list are a few kilobytes; anything far larger is not one of them.
inline constexpr std::size_t kMaxURLFileSize = 1 << 20;

// GETs one address and returns the whole body. A status other than 200 is the
// error "http get faile: <status>", without reading the body; a body over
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

} // namespace velkora
