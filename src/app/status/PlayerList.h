#pragma once
// Who is on a server: the A2S_PLAYER exchange and what the player list
// window shows of it. Portable; the window (src/app/desktop) draws it.
//
// A fetch asks A2S_INFO first (for the player count and the bots), then
// A2S_PLAYER, each with its challenge: a challenge is answered once, and a
// second one ends that try. A server that answers A2S_INFO but keeps its
// players to itself (no A2S_PLAYER answer, or an empty list while its count
// says otherwise) is told apart from one that does not answer at all, and
// both from a PC that could send nothing.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace velkora {

inline constexpr std::uint8_t kA2SPlayerRequestType = 0x55;
inline constexpr std::uint8_t kA2SPlayerReplyType = 0x44;
inline constexpr std::uint8_t kA2SInfoReplyType = 0x49;

// A reply joined from more than this many entries is cut there: no server
// has that many players, and a list that says so must not grow without end.
inline constexpr std::size_t kMaxPlayerEntries = 1024;

struct A2SPlayerEntry {
    // Well-formed UTF-8: invalid bytes and control characters became U+FFFD.
    std::string Name;
    std::int32_t Score = 0;
    // Time on the server; 0 for a value that is no time (negative, NaN).
    double Seconds = 0;
};

struct A2SPlayerReply {
    // What the reply's count byte says, which may lie.
    std::uint8_t DeclaredCount = 0;
    // The whole entries the reply holds, in its order.
    std::vector<A2SPlayerEntry> Players;
    // The reply ended inside an entry (or a name ran to its end): that entry
    // is left out.
    bool Cut = false;
};

// Reads an A2S_PLAYER reply: FF FF FF FF 44, the count, then per player an
// index byte, a NUL-terminated name, a 32-bit score and a 32-bit float of
// seconds (little-endian). Entries are read while whole ones remain,
// whatever the count says, up to kMaxPlayerEntries. Empty when the datagram
// is no A2S_PLAYER reply.
std::optional<A2SPlayerReply> ReadA2SPlayerReply(std::span<const std::uint8_t> data);

struct A2SInfoCounts {
    int Players = 0;
    int MaxPlayers = 0;
    int Bots = 0;
};

// The counts of an A2S_INFO reply (players, limit, bots after the name, map,
// folder, game and application id); empty when it does not reach them.
std::optional<A2SInfoCounts> ReadA2SInfoCounts(std::span<const std::uint8_t> data);

// Joins the parts of a reply too long for one datagram: FE FF FF FF, a 32-bit
// id, the number of parts, this part's number and a 16-bit size, then the
// part. Parts of another id start over; compressed replies (the id's high
// bit) and impossible numbers are refused.
class A2SSplitJoiner {
public:
    // At most this many parts: 255 entries of a 64-byte name stay well inside.
    static constexpr int kMaxParts = 32;
    // The whole reply once the datagram that completes it arrives. A datagram
    // that is no split part comes back as it is.
    std::optional<std::vector<std::uint8_t>> Add(std::span<const std::uint8_t> datagram);

private:
    std::uint32_t mID = 0;
    int mTotal = 0;
    std::vector<std::vector<std::uint8_t>> mParts;
    int mReceived = 0;
};

// The name from a reply as the window shows it: invalid UTF-8 and control
// characters become U+FFFD.
std::string LenientName(std::string_view raw);

enum class PlayerFetchOutcome : std::uint8_t {
    Listed,    // the players (maybe none) came
    Hidden,    // the server answers but keeps its players to itself
    NoAnswer,  // nothing came back
    NoNetwork, // no query could be sent
};

struct PlayerFetch {
    PlayerFetchOutcome Outcome = PlayerFetchOutcome::NoAnswer;
    std::vector<A2SPlayerEntry> Players;
    // From A2S_INFO, when it answered.
    std::optional<A2SInfoCounts> Info;
};

struct PlayerFetchOptions {
    // How long each request waits for its answer.
    std::chrono::milliseconds ReadTimeout{2000};
    // Tries of each query while none got an answer.
    int Tries = 2;
    // Set from another thread: the fetch gives up within about 100 ms.
    const std::atomic<bool>* Cancel = nullptr;
};

// One fetch from "host:port", blocking the calling thread.
PlayerFetch FetchPlayers(const std::string& address, const PlayerFetchOptions& options);

// What the window shows between fetches. Times count up from the fetch that
// brought them, and never go back: a player still there at the next fetch
// keeps the larger of the two counts.
struct ShownPlayer {
    std::string Name;
    std::int32_t Score = 0;
    // Seconds on the server at `Since`.
    double Seconds = 0;
    std::chrono::steady_clock::time_point Since{};

    double SecondsAt(std::chrono::steady_clock::time_point now) const;
};

struct PlayerListState {
    enum class Shown : std::uint8_t { Waiting, Players, Hidden, NoAnswer, NoNetwork };
    Shown What = Shown::Waiting;
    // Players with a name, in the server's order.
    std::vector<ShownPlayer> Players;
    // Players without a name: still connecting.
    int Connecting = 0;
    // From A2S_INFO; 0 when unknown.
    int Bots = 0;
};

// The state after a fetch that ended at `now`.
void ApplyPlayerFetch(PlayerListState& state, const PlayerFetch& fetch,
                      std::chrono::steady_clock::time_point now);

// "12:05" below an hour, "1:02:05" from then on; whole seconds, rounded down.
std::string FormatPlayerTime(double seconds);
// The window's heading: the count, and the bots where there are any.
std::string PlayerListHeading(const PlayerListState& state);
// The line that says why there is no list, or the connecting players; empty
// when the list says it all.
std::string PlayerListNotice(const PlayerListState& state);

// Fetches on a thread of its own: one at once, then one every `Period` after
// the last one began (or as soon as a longer one ended), never two at once,
// and none after Stop. `done` runs on that thread after each fetch.
class PlayerListWatch {
public:
    struct Settings {
        std::chrono::nanoseconds Period = std::chrono::seconds(10);
        PlayerFetchOptions Fetch{};
        // One fetch; FetchPlayers of the address when empty (tests put a fake).
        std::function<PlayerFetch(const std::atomic<bool>& cancel)> Fetcher{};
    };

    static std::unique_ptr<PlayerListWatch> Start(std::string address, Settings settings,
                                                  std::function<void(const PlayerFetch&)> done);
    ~PlayerListWatch();
    PlayerListWatch(const PlayerListWatch&) = delete;
    PlayerListWatch& operator=(const PlayerListWatch&) = delete;

    // Ends the watch: a fetch under way gives up, and `done` is not called
    // again once Stop has returned.
    void Stop();
    // Fetches begun so far.
    std::uint64_t Fetches() const;

private:
    PlayerListWatch() = default;
    void run();

    std::string mAddress;
    Settings mSettings;
    std::function<void(const PlayerFetch&)> mDone;
    std::atomic<bool> mStopping{false};
    std::atomic<std::uint64_t> mFetches{0};
    std::mutex mGuard;
    std::condition_variable mWake;
    // Held while `done` runs, so that Stop returns only after it.
    std::mutex mDoneGuard;
    std::thread mThread;
};

} // namespace velkora
