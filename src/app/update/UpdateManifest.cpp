/*
 * Text handling for the update file list. The version file names a release folder beside it, whose
 * "update.txt" lists one file per CRLF line as digest, size and name separated by '|'.
 * GetUpdateFileListInfo fetches both through the given fetch function, and ReadUpdateFileList
 * turns the lines into records, trimming Unicode white space, clamping sizes and percent-encoding
 * names into addresses. GetFileInfo later finds names by a simple case fold: EqualFold walks both
 * strings one code point at a time, and SimpleFold maps each through the sorted runs of the
 * case-fold table.
 */
#include "app/update/UpdateManifest.h"

#include "api/UTF8.h"
#include "app/common/Decimal.h"

#include <algorithm>
#include <array>
#include <limits>

namespace velkora {

namespace {

// A run of code points from First to Last, counting every Stride-th one from First; each folds by
// adding Offset.
struct FoldRun {
    char32_t First;
    char32_t Last;
    std::uint32_t Stride;
    std::int32_t Offset;
};

constexpr FoldRun kFoldRuns[] = {
#include "app/update/CaseFoldTable.inc"
};

// One code point decoded from UTF-8. An ill-formed byte becomes a value above
// the Unicode range that stands for that byte alone, so it never folds and
// only equals the same byte.
struct Decoded {
    char32_t Value;
    std::size_t Length;
};

// One past the largest Unicode code point, so these values lie above any the table can list.
constexpr char32_t kInvalidBase = 0x110000;

Decoded decodeOne(std::string_view text, std::size_t at) {
    const tessel::UTF8Char c = tessel::DecodeUTF8(text.substr(at));
    if (!c.Valid) {
        // Consumes a single byte, so decoding resumes at the very next byte.
        return {kInvalidBase + static_cast<unsigned char>(text[at]), 1};
    }
    return {c.Value, c.Length};
}

bool isSpace(char32_t c) {
    switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

// Splits at every occurrence of `separator`; n separators give n + 1 pieces.
std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find(separator, start);
        if (at == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, at - start));
        start = at + separator.size();
    }
}

} // namespace

char32_t SimpleFold(char32_t c) {
    // The runs are sorted and do not overlap: the last run starting at or
    // before c is the only one that can hold it.
    const auto* end = std::end(kFoldRuns);
    // Example with a run First 10, Last 20, Stride 2, Offset 5: c = 14 falls in it and folds to
    // 19; c = 15 lies within the span but off the stride and stays 15; c = 25 is past Last and
    // stays.
    const auto* run = std::upper_bound(std::begin(kFoldRuns), end, c,
                                       [](char32_t v, const FoldRun& r) { return v < r.First; });
    // A c below the first run's start lies in no run.
    if (run == std::begin(kFoldRuns)) {
        return c;
    }
    --run;
    if (c > run->Last || (c - run->First) % run->Stride != 0) {
        return c;
    }
    return static_cast<char32_t>(static_cast<std::int64_t>(c) + run->Offset);
}

bool EqualFold(std::string_view a, std::string_view b) {
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        const Decoded x = decodeOne(a, i);
        const Decoded y = decodeOne(b, j);
        // Equal values skip the table lookup. The fold maps one code point to one code point, so a
        // character whose fold is several characters never matches them.
        if (x.Value != y.Value && SimpleFold(x.Value) != SimpleFold(y.Value)) {
            return false;
        }
        i += x.Length;
        j += y.Length;
    }
    // Both must run out together: "ab" against "a" is false, though every compared pair matched.
    return i == a.size() && j == b.size();
}

std::string_view TrimSpace(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        const Decoded d = decodeOne(text, start);
        if (!isSpace(d.Value)) {
            break;
        }
        start += d.Length;
    }
    text.remove_prefix(start);
    // From the end: step back over continuation bytes to the start of the
    // last character, and stop at the first one that is not white space.
    std::size_t end = text.size();
    while (end > 0) {
        std::size_t begin = end - 1;
        // At most three continuation bytes are stepped over, the most a well-formed UTF-8
        // character has.
        while (begin > 0 && end - begin < 4 &&
               (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) {
            --begin;
        }
        const Decoded d = decodeOne(text, begin);
        // A decode that does not end exactly at end means the tail is ill-formed, so trimming
        // stops and keeps it. Example: "a" followed by bytes C2 A0 steps back from 3 to 1 and
        // decodes U+00A0 of length 2; that is white space, so the result is "a".
        if (begin + d.Length != end || !isSpace(d.Value)) {
            break;
        }
        end = begin;
    }
    return text.substr(0, end);
}

std::int64_t ReadFileSize(std::string_view field) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();
    const std::optional<std::int64_t> value = ReadDecimal(field);
    // A field ReadDecimal cannot read gives 0. A readable one is clamped to the 32-bit signed
    // range, so "5000000000" gives 2147483647.
    return value ? std::clamp(*value, kMin, kMax) : 0;
}

std::string EncodeNameForAddress(std::string_view name) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    static constexpr std::string_view kReserved = "#?%\"<>`{}|^[]";
    std::string address;
    for (char c : name) {
        const auto u = static_cast<unsigned char>(c);
        // Each byte is handled alone, so a UTF-8 character becomes one escape per byte, with
        // uppercase hex digits; '/' is kept. Example: "my file#1" becomes "my%20file%231".
        if (u <= 0x20 || u >= 0x7F || kReserved.find(c) != std::string_view::npos) {
            address += '%';
            address += kHex[u >> 4];
            address += kHex[u & 15];
        } else {
            address += c;
        }
    }
    return address;
}

std::string UpdateBaseAddress(std::string_view updateURL) {
    // Keeps everything up to and including the last '/': "a/b/version.txt" gives "a/b/". With no
    // '/', the base is empty.
    const std::size_t slash = updateURL.rfind('/');
    if (slash == std::string_view::npos) {
        return {};
    }
    return std::string(updateURL.substr(0, slash + 1));
}

UpdateFileList ReadUpdateFileList(std::string_view text, std::string_view releaseAddress) {
    UpdateFileList list;
    // Only CRLF separates lines. A line without exactly three fields, such as a blank line or one
    // whose name holds '|', is skipped.
    for (std::string_view line : split(text, "\r\n")) {
        const auto fields = split(line, "|");
        if (fields.size() != 3) {
            continue;
        }
        UpdateFileInfo info;
        info.FileMD5 = std::string(TrimSpace(fields[0]));
        info.FileSize = ReadFileSize(TrimSpace(fields[1]));
        info.FileName = std::string(TrimSpace(fields[2]));
        // The address is built from the trimmed name.
        info.FileURL = std::string(releaseAddress) + EncodeNameForAddress(info.FileName);
        list.Files.push_back(std::move(info));
    }
    return list;
}

const UpdateFileInfo* UpdateFileList::GetFileInfo(std::string_view name) const {
    // The first case-insensitive match wins when names repeat; the result is nullptr when none
    // matches.
    for (const UpdateFileInfo& info : Files) {
        if (EqualFold(info.FileName, name)) {
            return &info;
        }
    }
    return nullptr;
}

tessel::Result<UpdateFileListInfo> GetUpdateFileListInfo(const std::string& updateURL,
                                                         const FetchFunc& fetch) {
    const std::string base = UpdateBaseAddress(updateURL);
    auto version = fetch(updateURL);
    if (version.Err) {
        return {{}, version.Err};
    }
    // The version text goes into the path exactly as fetched.
    const std::string release = base + version.Value + "/";
    auto list = fetch(release + "update.txt");
    if (list.Err) {
        return {{}, list.Err};
    }
    UpdateFileListInfo info;
    // Assigns only the file-list part of info; Version is set after it.
    static_cast<UpdateFileList&>(info) = ReadUpdateFileList(list.Value, release);
    info.Version = std::move(version.Value);
    return {std::move(info), {}};
}

} // namespace velkora
