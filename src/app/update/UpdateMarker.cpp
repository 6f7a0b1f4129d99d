/*
 * Reads and writes the records the install folder keeps between starts: the update marker, the
 * watch marker and the installed release. Each record is a magic line followed by fields, each
 * written by putField as its decimal length, a line break and the raw bytes, and read back by
 * takeField. readBody checks the magic and hands the rest to the typed reader, which rejects any
 * byte left over. Every write goes through writeBody, which writes a ".partial" file beside the
 * target and replaces the target with it; PromotePendingRelease and DropPendingRelease move or
 * discard the pending release record.
 */
#include "app/update/UpdateMarker.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <system_error>

#include "app/common/FileOps.h"
#include "app/common/InstallPaths.h"
#include "app/common/Utility.h"

namespace velkora {

namespace {

// The version is any bytes (line breaks included), so each field is written
// with its length in front instead of relying on a separator.
constexpr std::string_view kMagic = "velkora-update-marker 1\n";
// Each record kind has its own magic line, and none is a prefix of another, so a file of one kind
// never reads as another.
constexpr std::string_view kWatchMagic = "velkora-watch-marker 1\n";
constexpr std::string_view kReleaseMagic = "velkora-installed-release 1\n";
// A watch record's optional last field: its watcher is the judged release.
constexpr std::string_view kJudgedBySelf = "self";

// The length has no padding: an empty field is "0\n", and a 12-byte version is "12\n" followed by
// its bytes.
void putField(std::string& out, const std::string& field) {
    out += std::to_string(field.size());
    out += '\n';
    out += field;
}

bool takeField(std::string_view& in, std::string& field) {
    const std::size_t newline = in.find('\n');
    // The length line must hold one to nine characters, which keeps size below 10^9 so the
    // accumulation below cannot overflow; a leading zero is accepted here.
    if (newline == std::string_view::npos || newline == 0 || newline > 9) {
        return false;
    }
    std::size_t size = 0;
    for (char c : in.substr(0, newline)) {
        if (c < '0' || c > '9') {
            return false;
        }
        size = size * 10 + static_cast<std::size_t>(c - '0');
    }
    in.remove_prefix(newline + 1);
    // A length beyond the remaining bytes rejects the record instead of reading past it.
    if (size > in.size()) {
        return false;
    }
    field.assign(in.substr(0, size));
    in.remove_prefix(size);
    return true;
}

// The fields after `magic`; nothing when the file is missing or not such a record.
std::optional<std::string> readBody(const std::string& path, std::string_view magic) {
    std::ifstream file(PathFromUTF8(path), std::ios::binary);
    if (!file) {
        return std::nullopt;
    }
    const std::string body((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    // A body shorter than the magic yields a shorter prefix and is rejected.
    if (std::string_view(body).substr(0, magic.size()) != magic) {
        return std::nullopt;
    }
    return body.substr(magic.size());
}

template <class Number> bool takeNumber(std::string_view& in, Number& number) {
    std::string text;
    // Twenty digits fit any 64-bit value; the loop still checks each step against overflow, and
    // the result must also fit Number, so a watcher id above 4294967295 fails for std::uint32_t.
    if (!takeField(in, text) || text.empty() || text.size() > 20) {
        return false;
    }
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
            return false;
        }
        value = value * 10 + digit;
    }
    if (value > std::numeric_limits<Number>::max()) {
        return false;
    }
    number = static_cast<Number>(value);
    return true;
}

bool writeBody(const std::string& path, const std::string& body) {
    const std::string partial = path + ".partial";
    {
        std::ofstream file(PathFromUTF8(partial), std::ios::binary | std::ios::trunc);
        file << body;
        // A stream that could not open or write is in a failed state here, so the partial file is
        // removed and the target left untouched.
        if (!file.flush()) {
            file.close();
            (void)RemoveFile(partial);
            return false;
        }
    }
    // A scanner opens the fresh record at once; the rename waits it out.
    if (tessel::Error err = ReplaceFile(partial, path)) {
        (void)RemoveFile(partial);
        return false;
    }
    return true;
}

} // namespace

std::optional<UpdateMarker> ReadUpdateMarker(const std::string& path) {
    const auto body = readBody(path, kMagic);
    if (!body) {
        return std::nullopt;
    }
    std::string_view in = *body;
    UpdateMarker marker;
    // Both fields must be present and nothing may follow them.
    if (!takeField(in, marker.Version) || !takeField(in, marker.ExecutableMD5) || !in.empty()) {
        return std::nullopt;
    }
    return marker;
}

bool WriteUpdateMarker(const std::string& path, const UpdateMarker& marker) {
    std::string body(kMagic);
    putField(body, marker.Version);
    putField(body, marker.ExecutableMD5);
    return writeBody(path, body);
}

std::optional<WatchMarker> ReadWatchMarker(const std::string& path) {
    const auto body = readBody(path, kWatchMagic);
    if (!body) {
        return std::nullopt;
    }
    std::string_view in = *body;
    WatchMarker marker;
    if (!takeNumber(in, marker.WatcherId) || !takeNumber(in, marker.WatcherStartTime) ||
        !takeField(in, marker.ExecutableMD5)) {
        return std::nullopt;
    }
    if (!in.empty()) {
        std::string judge;
        // The optional fourth field must be exactly "self"; any other value or an extra field
        // rejects the whole record rather than reading it as not judged by itself.
        if (!takeField(in, judge) || judge != kJudgedBySelf || !in.empty()) {
            return std::nullopt;
        }
        marker.JudgedBySelf = true;
    }
    return marker;
}

bool WriteWatchMarker(const std::string& path, const WatchMarker& marker) {
    std::string body(kWatchMagic);
    putField(body, std::to_string(marker.WatcherId));
    putField(body, std::to_string(marker.WatcherStartTime));
    putField(body, marker.ExecutableMD5);
    if (marker.JudgedBySelf) {
        putField(body, std::string(kJudgedBySelf));
    }
    return writeBody(path, body);
}

std::optional<InstalledRelease> ReadInstalledRelease(const std::string& path) {
    const auto body = readBody(path, kReleaseMagic);
    if (!body) {
        return std::nullopt;
    }
    std::string_view in = *body;
    std::string number;
    InstalledRelease release;
    if (!takeField(in, number) || !takeField(in, release.Version) || !in.empty() ||
        number.empty() || number.size() > 19 || (number[0] == '0' && number.size() > 1)) {
        return std::nullopt;
    }
    for (char c : number) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        release.Number = release.Number * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return release;
}

bool WriteInstalledRelease(const std::string& path, const InstalledRelease& release) {
    std::string body(kReleaseMagic);
    putField(body, std::to_string(release.Number));
    putField(body, release.Version);
    return writeBody(path, body);
}

bool PromotePendingRelease(const std::string& rootDirectory, const std::string& name) {
    const std::string pending = JoinPath(rootDirectory, name + kPendingReleaseSuffix);
    const auto release = ReadInstalledRelease(pending);
    if (!release) {
        return false;
    }
    // The installed record is written before the pending one is removed, so a failed write leaves
    // the pending record for a later promotion; a failed removal still reports success.
    if (!WriteInstalledRelease(JoinPath(rootDirectory, name + kReleaseSuffix), *release)) {
        return false;
    }
    (void)RemoveFile(pending);
    return true;
}

void DropPendingRelease(const std::string& rootDirectory, const std::string& name) {
    const std::string pending = JoinPath(rootDirectory, name + kPendingReleaseSuffix);
    // A missing pending record is no error: the call does nothing.
    if (IsFileExist(pending)) {
        (void)RemoveFile(pending);
    }
}

} // namespace velkora
