#pragma once
// The update manifest as the update server publishes it: the version file,
// whose whole body names the release folder, and that release's file list
// "update.txt" with one "md5|size|name" line per file. Portable: the fetching
// is handed in, so the reading rules are tested and fuzzed natively.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "api/Error.h"

namespace velkora {

struct UpdateFileInfo {
    std::string FileMD5;
    std::int64_t FileSize = 0;
    std::string FileName;
    std::string FileURL;
};

class UpdateFileList {
public:
    std::vector<UpdateFileInfo> Files;

    // The first entry whose name equals `name` under Unicode simple case
    // folding, or nullptr. Valid while Files is not changed.
    const UpdateFileInfo* GetFileInfo(std::string_view name) const;
};

struct UpdateFileListInfo : UpdateFileList {
    std::string Version;
};

// The update address up to and including its last "/"; empty without one.
std::string UpdateBaseAddress(std::string_view updateURL);

// Reads a file list body. `releaseAddress` is base + version + "/", the prefix
// of every file's address. Only CR LF ends a line; a line that is not exactly
// three fields at "|" is skipped.
UpdateFileList ReadUpdateFileList(std::string_view text, std::string_view releaseAddress);

// A listed name as it goes into an address: every byte outside ASCII (the
// name's UTF-8), control characters, the space and the characters that end or
// escape a path ("#", "?", "%" and the like) percent-encoded; "/" and "\\"
// are left as the list wrote them.
std::string EncodeNameForAddress(std::string_view name);

// A size field: an optional sign and decimal digits, clamped to the signed
// 32-bit range; anything else is 0.
std::int64_t ReadFileSize(std::string_view field);

// Removes Unicode white space (ASCII and the other White_Space characters,
// as UTF-8) from both ends.
std::string_view TrimSpace(std::string_view text);

// Whether two UTF-8 texts are equal under Unicode simple case folding. Bytes
// that are not valid UTF-8 only match themselves.
bool EqualFold(std::string_view a, std::string_view b);

// The simple case folding of one code point.
char32_t SimpleFold(char32_t c);

// Fetches the body of one address, or the error that kept it.
using FetchFunc = std::function<tessel::Result<std::string>(const std::string& address)>;

// Fetches the version file at `updateURL`, then that version's file list.
tessel::Result<UpdateFileListInfo> GetUpdateFileListInfo(const std::string& updateURL,
                                                         const FetchFunc& fetch);

} // namespace velkora
