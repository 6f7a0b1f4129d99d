/*
 * Keeps the watch list as text: a first line naming the format, one line per watch with a kind
 * word and an escaped key, and a closing end line, so a file cut short fails to parse.
 * ReadWatchFile treats a missing file as no watches and sets a damaged one aside. WriteWatchFile
 * writes a .partial file, calls HoldFile on it, then moves it over the real name, so a cut leaves
 * the old file or the new one.
 */
#include "app/alerts/WatchFile.h"

#include "app/common/FileOps.h"
#include "app/common/InstallPaths.h"
#include "app/common/Utility.h"

#include <fstream>
#include <iterator>
#include <system_error>

namespace velkora {

namespace {

// Compared byte for byte, so any other first line makes the file damaged.
constexpr std::string_view kMagic = "velkora-watches 1\n";
// The last line: a file cut short lacks it.
constexpr std::string_view kEnd = "end\n";

const char* kindWord(AlertKind kind) {
    return kind == AlertKind::FreeSlot ? "free" : "online";
}

// A key is the list file's host and port, which may hold any byte: spaces,
// line breaks and "%" are written as "%XX".
std::string escape(const std::string& key) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : key) {
        const auto b = static_cast<unsigned char>(c);
        // Example: a space becomes "%20" and "%" becomes "%25"; bytes above 0x7F pass unchanged.
        if (b <= 0x20 || b == '%' || b == 0x7F) {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 15];
        } else {
            out += c;
        }
    }
    return out;
}

// Upper-case only, as escape writes; lower-case digits make the line invalid.
int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

std::optional<std::string> unescape(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        // escape never writes raw spaces or control bytes, so one here means damage.
        if (b <= 0x20 || b == 0x7F) {
            return std::nullopt;
        }
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Example: a key ending in "%2" has no second digit, so lo is -1 and the line is rejected.
        const int hi = i + 1 < text.size() ? hexValue(text[i + 1]) : -1;
        const int lo = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
        if (hi < 0 || lo < 0) {
            return std::nullopt;
        }
        // i skips the two digits; the loop's increment passes the third character.
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    // An empty key makes the line invalid.
    if (out.empty()) {
        return std::nullopt;
    }
    return out;
}

} // namespace

std::string WatchFilePath(const std::string& installFolder, const std::string& name) {
    return JoinPath(installFolder, name + ".watches");
}

std::string FormatWatches(const WatchList& watches) {
    // Example: a free-slot watch on key "a b" writes the line "free a%20b".
    std::string out(kMagic);
    for (const auto& [key, kind] : watches) {
        out += kindWord(kind);
        out += ' ';
        out += escape(key);
        out += '\n';
    }
    out += kEnd;
    return out;
}

std::optional<WatchList> ParseWatches(std::string_view text) {
    // Empty or shorter text fails here too.
    if (text.substr(0, kMagic.size()) != kMagic) {
        return std::nullopt;
    }
    text.remove_prefix(kMagic.size());
    WatchList watches;
    while (!text.empty()) {
        const std::size_t newline = text.find('\n');
        if (newline == std::string_view::npos) {
            return std::nullopt; // cut in a line
        }
        const std::string_view line = text.substr(0, newline);
        text.remove_prefix(newline + 1);
        // The line excludes its newline, so the end line is matched without it; anything after the
        // end line is damage.
        if (line == kEnd.substr(0, kEnd.size() - 1)) {
            if (!text.empty()) {
                return std::nullopt;
            }
            return watches;
        }
        // Split at the first space; a raw space never appears in an escaped key.
        const std::size_t space = line.find(' ');
        if (space == std::string_view::npos) {
            return std::nullopt;
        }
        const std::string_view word = line.substr(0, space);
        AlertKind kind;
        if (word == "free") {
            kind = AlertKind::FreeSlot;
        } else if (word == "online") {
            kind = AlertKind::BackOnline;
        } else {
            return std::nullopt;
        }
        const std::optional<std::string> key = unescape(line.substr(space + 1));
        if (!key) {
            return std::nullopt;
        }
        watches.emplace_back(*key, kind);
    }
    // The text ran out without an end line.
    return std::nullopt; // no end line: cut short
}

WatchFileRead ReadWatchFile(const std::string& path) {
    WatchFileRead read;
    std::ifstream file(PathFromUTF8(path), std::ios::binary);
    // An unopenable file is read as no watches, like a missing one.
    if (!file) {
        return read;
    }
    const std::string body((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    file.close();
    if (std::optional<WatchList> watches = ParseWatches(body)) {
        read.Watches = std::move(*watches);
        return read;
    }
    // The damaged file is moved to the .damaged name, so the next save starts a fresh file.
    const std::string aside = path + ".damaged";
    if (tessel::Error err = ReplaceFile(path, aside)) {
        read.Note = FormatPrintf("%s is damaged and cannot be set aside (%s): no watches",
                                 path.c_str(), err.Message().c_str());
    } else {
        read.Note =
            FormatPrintf("%s is damaged: set aside as %s; no watches", path.c_str(), aside.c_str());
    }
    return read;
}

tessel::Error WriteWatchFile(const std::string& path, const WatchList& watches) {
    const std::string partial = path + ".partial";
    {
        std::ofstream file(PathFromUTF8(partial), std::ios::binary | std::ios::trunc);
        file << FormatWatches(watches);
        // flush fails on an earlier open or write failure too, since the stream keeps its failed
        // state.
        if (!file.flush()) {
            file.close();
            (void)RemoveFile(partial);
            return tessel::Error::New("cannot write " + partial);
        }
    }
    // On the disk before it takes the file's name: a power cut then leaves
    // the old file or the new one, never an empty one.
    auto held = HoldFile(partial);
    if (held.Err) {
        (void)RemoveFile(partial);
        return held.Err;
    }
    // Only a file that was written and held replaces the real one; on failure the old file stays.
    if (tessel::Error err = ReplaceFile(partial, path)) {
        (void)RemoveFile(partial);
        return err;
    }
    return {};
}

} // namespace velkora
