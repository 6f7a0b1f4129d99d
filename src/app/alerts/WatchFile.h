#pragma once
// The watches a player turned on, kept in the install folder (per user, as
// the folder is) from one run to the next and across updates. Keyed by the
// server's address, not its row: a new server list that moves the rows
// keeps them.
//
// The file is written whole or not at all: a partial file beside it is
// flushed to the disk, then renamed over it (the rename waits out a scanner
// that opened it). One that cannot be read is set aside, so that the player
// can send it, and read as no watches.

#include "api/Error.h"
#include "app/alerts/AlertRules.h"

#include <string>
#include <utility>
#include <vector>

namespace velkora {

using WatchList = std::vector<std::pair<std::string, AlertKind>>;

// "<install folder>/<name>.watches".
std::string WatchFilePath(const std::string& installFolder, const std::string& name);

struct WatchFileRead {
    WatchList Watches;
    // What was found, for the log: empty for a good file or none at all.
    std::string Note;
};

// A missing file reads as no watches; a damaged one is moved to
// "<path>.damaged" (replacing an older one) and reads as no watches.
WatchFileRead ReadWatchFile(const std::string& path);

tessel::Error WriteWatchFile(const std::string& path, const WatchList& watches);

// The file's text, and its reading (nothing when it is damaged): open to tests.
std::string FormatWatches(const WatchList& watches);
std::optional<WatchList> ParseWatches(std::string_view text);

} // namespace velkora
