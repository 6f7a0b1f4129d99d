#pragma once
// The server list: the records of the server list file and the one list of
// them that tunnels, status tasks and the window's rows share.
//
// The file is text → base64 (unpadded, CR LF line breaks) → zip archive →
// entry "data" → JSON array of server objects whose keys are the field names
// of ServerRecord.

#include "api/Error.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkora {

// A server's status, as the list file gives it and the status refresh sets
// it; the status dot's image is numbered by it. The file may hold any 8-bit
// value: KnownServerState tells the four apart from the rest.
enum class ServerState : std::int8_t { Maintenance = 0, Smooth = 1, Average = 2, Poor = 3 };

constexpr bool KnownServerState(ServerState state) noexcept {
    return state >= ServerState::Maintenance && state <= ServerState::Poor;
}

// "maintenance", "smooth", "average" or "poor"; "?" for any other value.
const char* ServerStateName(ServerState state) noexcept;

// One server's fields, as a plain copy. The field names are the file's keys.
struct ServerRecord {
    ServerState State = ServerState::Maintenance;
    std::string Name;
    std::string Map;
    std::int32_t CurNum = 0;
    std::int32_t MaxNum = 0;
    std::uint16_t GamePortLocal = 0;
    std::uint16_t SteamPortLocal = 0;
    std::string ARKServer;
    std::uint16_t GamePortRemote = 0;
    std::uint16_t SteamPortRemote = 0;
    std::string ReferralServer;
    bool LANFail = false;
    std::optional<std::int32_t> RoundTripMs;
    bool NotAnswering = false;

    friend bool operator==(const ServerRecord&, const ServerRecord&) = default;
};

// What the status refresh keeps of a server between refreshes, beside what its
// row shows. Times are on the status refresh's monotonic clock.
struct StatusHistory {
    // The best round trips of the last answered refreshes, oldest first; the
    // first RoundTripCount entries count.
    std::array<std::chrono::nanoseconds, 3> RoundTrips{};
    std::size_t RoundTripCount = 0;
    // When a refresh last got an answer, and when the first refresh ended
    // (the watch over a server that never answered starts there).
    std::optional<std::chrono::nanoseconds> LastAnswer;
    std::optional<std::chrono::nanoseconds> FirstRefresh;
    // Refreshes in a row that reached the network and got no answer from
    // this server, and when the first of them began. Only the program's own
    // attempts turn a row "not answering": a wake or an outage starts the
    // count again.
    int UnansweredRefreshes = 0;
    std::optional<std::chrono::nanoseconds> FirstUnanswered;
    // Why the last query failed, as it was logged: a cause is logged once,
    // not at every refresh. Empty after an answer read whole.
    std::string LastFailure;

    friend bool operator==(const StatusHistory&, const StatusHistory&) = default;
};

// One server of ServerList. Status tasks write it while the window's thread
// reads it, so every access goes through its lock: Snapshot() gives a whole,
// consistent copy, Update() changes fields as one step.
class ItemInfo {
public:
    explicit ItemInfo(ServerRecord record) : mRecord(std::move(record)) {}
    ItemInfo(const ItemInfo&) = delete;
    ItemInfo& operator=(const ItemInfo&) = delete;

    ServerRecord Snapshot() const {
        std::lock_guard lock(mGuard);
        return mRecord;
    }
    StatusHistory History() const {
        std::lock_guard lock(mGuard);
        return mHistory;
    }
    template <class Change> void Update(Change&& change) {
        std::lock_guard lock(mGuard);
        change(mRecord);
    }
    // Changes the record and the status history as one step.
    template <class Change> void UpdateStatus(Change&& change) {
        std::lock_guard lock(mGuard);
        change(mRecord, mHistory);
    }

private:
    mutable std::mutex mGuard;
    ServerRecord mRecord;
    StatusHistory mHistory;
};

// The ordered records. Filled once; afterwards it never grows, shrinks or
// moves, because tunnels, status tasks and rows keep references to records.
class ServerList {
public:
    ServerList() = default;
    ServerList(const ServerList&) = delete;
    ServerList& operator=(const ServerList&) = delete;

    // Fills an empty list; a second fill is refused (returns false).
    bool Fill(std::vector<ServerRecord> records);
    std::size_t size() const noexcept { return mItems.size(); }
    bool empty() const noexcept { return mItems.empty(); }
    ItemInfo& operator[](std::size_t i) const { return *mItems[i]; }

    template <class Fn> void ForEach(Fn&& fn) const {
        for (const auto& item : mItems) {
            fn(*item);
        }
    }

private:
    std::vector<std::unique_ptr<ItemInfo>> mItems;
};

// What the reader found wrong in one record; the list tool prints these.
struct RecordProblem {
    std::size_t Record = 0; // index in the array; for whole-document problems 0
    std::string Text;
    bool Whole = false; // about the whole document: no record could be read
};

// Records past this many are refused: each costs two relays and a status
// query, and no real list comes near it.
inline constexpr std::size_t kMaxServerRecords = 1000;

// The JSON reading rules: a key matches its field exactly, or else without
// regard to letter case; unknown keys are ignored; a value of the wrong type or
// out of its field's range leaves that field at zero; a document that is not
// well-formed JSON (values nested deeper than kMaxJsonDepth included), or not
// an array (null included), gives no records. Only the first kMaxServerRecords
// elements become records. `problems`, when given, collects every deviation;
// `elements` gets the number of array elements, refused ones included.
std::vector<ServerRecord> ParseServerRecords(std::string_view json,
                                             std::vector<RecordProblem>* problems = nullptr,
                                             std::size_t* elements = nullptr);

// The JSON text of records, in the file's key names (for the list tool).
std::string FormatServerRecords(const std::vector<ServerRecord>& records);

// Text of a server list file → the text of its entry "data", unparsed.
// `base64Ok`, when given, tells whether the base64 layer decoded cleanly.
tessel::Result<std::string> DecodeServerListEntry(std::string_view text, bool* base64Ok = nullptr);

// Text of a server list file → records. An error only when the decoded bytes
// are not a readable zip archive with an entry "data"; broken base64 and
// broken JSON are not errors (they give what could be read, maybe nothing).
tessel::Result<std::vector<ServerRecord>> DecodeServerListFile(std::string_view text);

// Records → text of a server list file: a zip with the entry "data", base64
// in lines of 76 characters ended by CR LF, no "=" padding.
std::string EncodeServerListFile(const std::vector<ServerRecord>& records);
std::string EncodeServerListJSON(std::string_view json);

// Reads the server list file at `path` into `list`. Two kinds of error:
// the file cannot be read (the list stays empty; the program goes on), or
// it is not a usable archive (IsFatalServerListError: start-up cannot go on; the
// message names the file).
tessel::Error ReadTribal(const std::string& path, ServerList& list);
bool IsFatalServerListError(const tessel::Error& err);

// Where the server list file is: "<appName>.crt" in the desktop folder, else
// the executable's own name with ".crt" instead of its four-character
// extension, beside it. The first candidate that exists; nothing when neither.
std::optional<std::string> FindServerListFile(const std::string& appName, const std::string& argv0);

} // namespace velkora
