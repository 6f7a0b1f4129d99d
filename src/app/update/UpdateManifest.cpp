#include "app/update/UpdateManifest.h"

#include <algorithm>
#include <array>
#include <limits>

namespace velkora {

namespace {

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

constexpr char32_t kInvalidBase = 0x110000;

Decoded decodeOne(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) {
        return static_cast<unsigned char>(text[at + i]);
    };
    const unsigned char lead = byte(0);
    const Decoded invalid{kInvalidBase + lead, 1};
    if (lead < 0x80) {
        return {lead, 1};
    }
    std::size_t length;
    char32_t value;
    char32_t minimum;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
        return invalid;
    }
    if (text.size() - at < length) {
        return invalid;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) {
            return invalid;
        }
        value = (value << 6) | (byte(i) & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return invalid;
    }
    return {value, length};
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
    const auto* run = std::upper_bound(std::begin(kFoldRuns), end, c,
                                       [](char32_t v, const FoldRun& r) { return v < r.First; });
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
        if (x.Value != y.Value && SimpleFold(x.Value) != SimpleFold(y.Value)) {
            return false;
        }
        i += x.Length;
        j += y.Length;
    }
    return i == a.size() && j == b.size();
}

bool IsWellFormedUTF8(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const Decoded d = decodeOne(text, at);
        if (d.Value >= kInvalidBase) {
            return false;
        }
        at += d.Length;
    }
    return true;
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
        while (begin > 0 && end - begin < 4 &&
               (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) {
            --begin;
        }
        const Decoded d = decodeOne(text, begin);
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
    bool negative = false;
    if (!field.empty() && (field[0] == '+' || field[0] == '-')) {
        negative = field[0] == '-';
        field.remove_prefix(1);
    }
    if (field.empty()) {
        return 0;
    }
    std::int64_t value = 0;
    bool clamped = false;
    for (char c : field) {
        if (c < '0' || c > '9') {
            return 0;
        }
        // Keep reading after the range is left: a later non-digit still makes
        // the whole field malformed.
        if (!clamped) {
            value = value * 10 + (c - '0');
            clamped = value > kMax + 1;
        }
    }
    if (negative) {
        return clamped ? kMin : std::max(-value, kMin);
    }
    return clamped ? kMax : std::min(value, kMax);
}

std::string EncodeNameForAddress(std::string_view name) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    static constexpr std::string_view kReserved = "#?%\"<>`{}|^[]";
    std::string address;
    for (char c : name) {
        const auto u = static_cast<unsigned char>(c);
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
    const std::size_t slash = updateURL.rfind('/');
    if (slash == std::string_view::npos) {
        return {};
    }
    return std::string(updateURL.substr(0, slash + 1));
}

UpdateFileList ReadUpdateFileList(std::string_view text, std::string_view releaseAddress) {
    UpdateFileList list;
    for (std::string_view line : split(text, "\r\n")) {
        const auto fields = split(line, "|");
        if (fields.size() != 3) {
            continue;
        }
        UpdateFileInfo info;
        info.FileMD5 = std::string(TrimSpace(fields[0]));
        info.FileSize = ReadFileSize(TrimSpace(fields[1]));
        info.FileName = std::string(TrimSpace(fields[2]));
        info.FileURL = std::string(releaseAddress) + EncodeNameForAddress(info.FileName);
        list.Files.push_back(std::move(info));
    }
    return list;
}

const UpdateFileInfo* UpdateFileList::GetFileInfo(std::string_view name) const {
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
    const std::string release = base + version.Value + "/";
    auto list = fetch(release + "update.txt");
    if (list.Err) {
        return {{}, list.Err};
    }
    UpdateFileListInfo info;
    static_cast<UpdateFileList&>(info) = ReadUpdateFileList(list.Value, release);
    info.Version = std::move(version.Value);
    return {std::move(info), {}};
}

} // namespace velkora
