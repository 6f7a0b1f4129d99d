#pragma once
// A Steam query (A2S) server for tests, the demo and the benchmarks. It
// answers A2S_INFO (optionally only after a challenge), A2S_PLAYER and
// A2S_RULES with their challenge, echoes any other datagram back unchanged,
// and counts what it receives.

#include "api/Error.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velkora::testing {

struct A2SPlayer {
    std::string Name;
    std::int32_t Score = 0;
    float Duration = 0;
};

struct A2SServerConfig {
    std::string Host = "127.0.0.1";
    std::uint16_t Port = 0;

    std::string Name = "Velkora Test Server";
    std::string Map = "TheIsland";
    // Our own values, no real game's.
    std::string Folder = "velkoratest";
    std::string Game = "Velkora Test Game";
    std::uint16_t AppID = 0x7E57;
    std::uint8_t Players = 5;
    std::uint8_t MaxPlayers = 70;
    std::string Version = "1.0.0.0";
    std::uint16_t GamePort = 7777;
    // Extra-data keywords, e.g. ",NUMOPENPUBCONN:12,"; none when empty.
    std::string Keywords;
    std::vector<std::pair<std::string, std::string>> Rules = {{"ClusterId_s", "velkora"},
                                                              {"DayTime_s", "1234"}};
    std::vector<A2SPlayer> PlayerList = {{"Alice", 10, 61.5F}, {"Bob", 3, 12.0F}};
    // Bots, as A2S_INFO reports them (not in PlayerList unless put there).
    std::uint8_t Bots = 0;
    // How A2S_PLAYER with the right challenge is answered: with the list,
    // not at all, or with an empty list (two ways servers hide their players).
    enum class PlayerAnswer : std::uint8_t { List, Silent, Empty };
    PlayerAnswer PlayerListAnswer = PlayerAnswer::List;
    // Every A2S_PLAYER, challenged or not, gets a new challenge: a server
    // that never lets the list out.
    bool PlayerChallengeEveryTime = false;
    // A2S_PLAYER replies longer than this many bytes go out in parts, as
    // long replies do (FE FF FF FF, id, parts, number, size); 0: never.
    std::size_t SplitPlayerReplyAt = 0;

    // Answer A2S_INFO only when it carries the current challenge.
    bool InfoChallenge = false;
    std::uint32_t Challenge = 0x4B1D5EED;
    // Each client address gets a challenge of its own (Challenge plus its
    // port), as servers that tie challenges to the asker do.
    bool ChallengePerClient = false;
    // Every answer waits this long, and a random time up to Jitter more.
    std::chrono::milliseconds Delay{0};
    std::chrono::milliseconds Jitter{0};
    // Per A2S_INFO request, in arrival order: its delay, or no answer at all.
    // Requests beyond the script use Delay.
    std::vector<std::optional<std::chrono::milliseconds>> InfoScript;
    // Sent instead of the A2S_INFO reply when set.
    std::optional<std::vector<std::uint8_t>> RawInfoReply;
    // Called with a short name of every request ("info", "info+challenge",
    // "player", "rules", "other") from the server's thread.
    std::function<void(const std::string&)> OnRequest;
};

struct A2SCounts {
    std::uint64_t Total = 0;
    std::uint64_t Info = 0;           // every A2S_INFO request
    std::uint64_t InfoChallenged = 0; // A2S_INFO answered with a challenge
    std::uint64_t Player = 0;
    std::uint64_t Rules = 0;
    std::uint64_t Other = 0; // echoed back
};

class A2SServer {
public:
    static tessel::Result<std::unique_ptr<A2SServer>> Start(A2SServerConfig config);
    ~A2SServer();
    A2SServer(const A2SServer&) = delete;
    A2SServer& operator=(const A2SServer&) = delete;

    std::uint16_t Port() const noexcept { return mPort; }
    A2SCounts Counts() const;
    // Waits until the server has received `total` datagrams in all; false on time-out.
    bool WaitForRequests(std::uint64_t total, std::chrono::milliseconds timeout) const;
    // Bytes of the last datagram echoed back.
    std::vector<std::uint8_t> LastOther() const;
    // The A2S_INFO reply this server sends.
    std::vector<std::uint8_t> InfoReply() const;
    // Changes what later A2S_INFO replies say (name, map, players, ...).
    void UpdateInfo(const std::function<void(A2SServerConfig&)>& change);
    // Stops the server; safe to call twice.
    void Stop();

    struct Impl;

private:
    explicit A2SServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> mImpl;
    std::uint16_t mPort = 0;
};

// The reply bodies, for tests that compare what arrives.
std::vector<std::uint8_t> BuildInfoReply(const A2SServerConfig& config);
std::vector<std::uint8_t> BuildPlayerReply(const A2SServerConfig& config);
std::vector<std::uint8_t> BuildRulesReply(const A2SServerConfig& config);
std::vector<std::uint8_t> BuildChallengeReply(std::uint32_t challenge);
// `reply` in parts of at most `partSize` bytes each, with reply id `id`.
std::vector<std::vector<std::uint8_t>> SplitReply(const std::vector<std::uint8_t>& reply,
                                                  std::size_t partSize, std::uint32_t id);

} // namespace velkora::testing
