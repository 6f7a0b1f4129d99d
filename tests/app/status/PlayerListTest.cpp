// The player list: the A2S_PLAYER reader on good and hostile replies, split
// replies, fetches from test servers on loopback (challenges, hidden lists,
// bots, players still connecting, silence, a send that cannot leave), the
// times shown between fetches, the window's texts, and the fetch schedule.

#include "app/status/PlayerList.h"

#include "A2SServer.h"

#include <gtest/gtest.h>

#include <asio.hpp>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/TakenPort.h"

namespace velkora {
namespace {

using namespace std::chrono_literals;
using testing::A2SServer;
using testing::A2SServerConfig;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// ---- building replies ----

void put32(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
}
void putFloat(Bytes& out, float f) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &f, sizeof bits);
    put32(out, bits);
}
Bytes playerHeader(std::uint8_t count) {
    return {0xFF, 0xFF, 0xFF, 0xFF, 0x44, count};
}
void putPlayer(Bytes& out, std::string_view name, std::int32_t score, float seconds) {
    out.push_back(0);
    out.insert(out.end(), name.begin(), name.end());
    out.push_back(0);
    put32(out, static_cast<std::uint32_t>(score));
    putFloat(out, seconds);
}

const std::string kFFFD = "\xEF\xBF\xBD";

struct ReaderCase {
    const char* Name;
    Bytes Reply;
    bool IsReply;
    std::uint8_t Declared;
    std::vector<std::string> Names;
    bool Cut;
};

Bytes twoPlayers(std::uint8_t declared) {
    Bytes b = playerHeader(declared);
    putPlayer(b, "Alice", 10, 61.5F);
    putPlayer(b, "Bob", -3, 12.0F);
    return b;
}

TEST(A2SPlayerReader, GoodAndHostileReplies) {
    Bytes cutInScore = twoPlayers(2);
    cutInScore.resize(cutInScore.size() - 6);
    Bytes nameWithoutEnd = playerHeader(2);
    putPlayer(nameWithoutEnd, "Alice", 1, 1);
    nameWithoutEnd.push_back(1);
    for (const char c : std::string("Mallory")) {
        nameWithoutEnd.push_back(static_cast<std::uint8_t>(c));
    }
    Bytes invalid = playerHeader(1);
    // A lone continuation byte, a cut sequence, an overlong slash, a
    // surrogate, then good text, Chinese included.
    putPlayer(invalid, "\x80x\xE4\xB8y\xC0\xAFz\xED\xA0\x80玩家", 0, 0);
    Bytes steering = playerHeader(1);
    putPlayer(steering,
              "a\tb\x1B[31mc\xE2\x80\xAE"
              "d\xC2\x85",
              0, 0);
    Bytes empty = playerHeader(0);
    Bytes headerOnly = {0xFF, 0xFF, 0xFF, 0xFF, 0x44};

    const ReaderCase cases[] = {
        {"two players", twoPlayers(2), true, 2, {"Alice", "Bob"}, false},
        {"a count that says more", twoPlayers(9), true, 9, {"Alice", "Bob"}, false},
        {"a count that says fewer", twoPlayers(1), true, 1, {"Alice", "Bob"}, false},
        {"cut inside the second score", cutInScore, true, 2, {"Alice"}, true},
        {"a name without its end", nameWithoutEnd, true, 2, {"Alice"}, true},
        {"invalid UTF-8 becomes U+FFFD",
         invalid,
         true,
         1,
         {kFFFD + "x" + kFFFD + "y" + kFFFD + kFFFD + "z" + kFFFD + kFFFD + kFFFD + "玩家"},
         false},
        {"controls and direction overrides become U+FFFD",
         steering,
         true,
         1,
         {"a" + kFFFD + "b" + kFFFD + "[31mc" + kFFFD + "d" + kFFFD},
         false},
        {"an empty list", empty, true, 0, {}, false},
        {"the header alone", headerOnly, true, 0, {}, true},
        {"a challenge is no list", {0xFF, 0xFF, 0xFF, 0xFF, 0x41, 1, 2, 3, 4}, false, 0, {}, false},
        {"an info reply is no list", {0xFF, 0xFF, 0xFF, 0xFF, 0x49, 0x11, 0}, false, 0, {}, false},
        {"four bytes", {0xFF, 0xFF, 0xFF, 0xFF}, false, 0, {}, false},
        {"nothing", {}, false, 0, {}, false},
    };
    for (const ReaderCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const auto reply = ReadA2SPlayerReply(c.Reply);
        ASSERT_EQ(reply.has_value(), c.IsReply);
        if (!reply) {
            continue;
        }
        EXPECT_EQ(reply->DeclaredCount, c.Declared);
        std::vector<std::string> names;
        for (const auto& p : reply->Players) {
            names.push_back(p.Name);
        }
        EXPECT_EQ(names, c.Names);
        EXPECT_EQ(reply->Cut, c.Cut);
    }
    const auto good = ReadA2SPlayerReply(twoPlayers(2));
    ASSERT_TRUE(good);
    EXPECT_EQ(good->Players[1].Score, -3);
    EXPECT_DOUBLE_EQ(good->Players[0].Seconds, 61.5);
}

TEST(A2SPlayerReader, TimesThatAreNoTimeReadAsZero) {
    const struct {
        float Seconds;
        double Read;
    } cases[] = {
        {12.25F, 12.25},
        {-5.0F, 0.0},
        {std::numeric_limits<float>::quiet_NaN(), 0.0},
        {std::numeric_limits<float>::infinity(), 0.0},
        {-std::numeric_limits<float>::infinity(), 0.0},
        {3e38F, 100.0 * 365 * 24 * 3600},
    };
    for (const auto& c : cases) {
        Bytes b = playerHeader(1);
        putPlayer(b, "p", 0, c.Seconds);
        const auto reply = ReadA2SPlayerReply(b);
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->Players.size(), 1u);
        EXPECT_EQ(reply->Players[0].Seconds, c.Read) << c.Seconds;
    }
}

TEST(A2SPlayerReader, AHugeListIsCutAtTheLimit) {
    Bytes b = playerHeader(255);
    for (std::size_t i = 0; i < kMaxPlayerEntries + 500; ++i) {
        putPlayer(b, "player " + std::to_string(i), 0, 1);
    }
    const auto reply = ReadA2SPlayerReply(b);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Players.size(), kMaxPlayerEntries);
    EXPECT_TRUE(reply->Cut);
    EXPECT_EQ(reply->Players.back().Name, "player " + std::to_string(kMaxPlayerEntries - 1));
}

TEST(A2SInfoCounts, PlayersLimitAndBotsOrNothingWhenCut) {
    A2SServerConfig config;
    config.Players = 12;
    config.MaxPlayers = 70;
    config.Bots = 3;
    const Bytes info = testing::BuildInfoReply(config);
    const auto counts = ReadA2SInfoCounts(info);
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->Players, 12);
    EXPECT_EQ(counts->MaxPlayers, 70);
    EXPECT_EQ(counts->Bots, 3);
    // The bots byte sits right after the four texts, the application id and
    // the two counts.
    const std::size_t botsAt = 6 + config.Name.size() + 1 + config.Map.size() + 1 +
                               config.Folder.size() + 1 + config.Game.size() + 1 + 2 + 2;
    EXPECT_TRUE(ReadA2SInfoCounts(Bytes(info.begin(), info.begin() + botsAt + 1)));
    EXPECT_FALSE(ReadA2SInfoCounts(Bytes(info.begin(), info.begin() + botsAt)));
    EXPECT_FALSE(ReadA2SInfoCounts(Bytes(info.begin(), info.begin() + 20)));
    EXPECT_FALSE(ReadA2SInfoCounts(testing::BuildChallengeReply(7)));
}

// ---- split replies ----

TEST(A2SSplitJoiner, JoinsPartsInAnyOrderAndRefusesWhatCannotBeJoined) {
    A2SServerConfig config;
    config.PlayerList.clear();
    for (int i = 0; i < 40; ++i) {
        config.PlayerList.push_back({"someone with a longish name " + std::to_string(i), i, 60});
    }
    const Bytes whole = testing::BuildPlayerReply(config);
    const auto parts = testing::SplitReply(whole, 300, 7);
    ASSERT_GE(parts.size(), 4u);

    {
        A2SSplitJoiner joiner;
        for (std::size_t i = parts.size(); i-- > 1;) {
            EXPECT_FALSE(joiner.Add(parts[i])) << "part " << i << " of several";
        }
        EXPECT_FALSE(joiner.Add(parts[1])) << "a part twice completes nothing";
        const auto joined = joiner.Add(parts[0]);
        ASSERT_TRUE(joined);
        EXPECT_EQ(*joined, whole);
    }
    {
        // Parts of another reply start over: what the earlier one left is
        // not mixed into it.
        A2SSplitJoiner joiner;
        const auto other = testing::SplitReply(whole, 300, 8);
        EXPECT_FALSE(joiner.Add(parts[1]));
        EXPECT_FALSE(joiner.Add(parts[2]));
        for (std::size_t i = 2; i < other.size(); ++i) {
            EXPECT_FALSE(joiner.Add(other[i]));
        }
        EXPECT_FALSE(joiner.Add(parts[0])) << "the earlier reply's parts are gone";
        for (std::size_t i = 2; i < other.size(); ++i) {
            EXPECT_FALSE(joiner.Add(other[i]));
        }
        EXPECT_FALSE(joiner.Add(other[1]));
        const auto joined = joiner.Add(other[0]);
        ASSERT_TRUE(joined);
        EXPECT_EQ(*joined, whole);
    }
    {
        A2SSplitJoiner joiner;
        Bytes compressed = parts[0];
        compressed[7] |= 0x80; // the id's high bit
        EXPECT_FALSE(joiner.Add(compressed));
        Bytes numberPastTotal = parts[0];
        numberPastTotal[9] = numberPastTotal[8];
        EXPECT_FALSE(joiner.Add(numberPastTotal));
        Bytes noParts = parts[0];
        noParts[8] = 0;
        EXPECT_FALSE(joiner.Add(noParts));
        Bytes tooMany = parts[0];
        tooMany[8] = A2SSplitJoiner::kMaxParts + 1;
        EXPECT_FALSE(joiner.Add(tooMany));
        EXPECT_FALSE(joiner.Add(Bytes(parts[0].begin(), parts[0].begin() + 11)));
        EXPECT_FALSE(joiner.Add(Bytes(parts[0].begin(), parts[0].begin() + 12)))
            << "a part without bytes";
        const Bytes single = {0xFF, 0xFF, 0xFF, 0xFF, 0x44, 0};
        EXPECT_EQ(joiner.Add(single), single) << "a whole datagram comes back as it is";
    }
}

// ---- fetches ----

std::unique_ptr<A2SServer> startServer(A2SServerConfig config) {
    auto started = A2SServer::Start(std::move(config));
    EXPECT_FALSE(started.Err) << started.Err.Message();
    return std::move(started.Value);
}

std::string local(std::uint16_t port) {
    return "127.0.0.1:" + std::to_string(port);
}

std::vector<std::string> namesOf(const PlayerFetch& fetch) {
    std::vector<std::string> names;
    for (const auto& p : fetch.Players) {
        names.push_back(p.Name);
    }
    return names;
}

struct FetchCase {
    const char* Name;
    std::function<void(A2SServerConfig&)> Configure;
    PlayerFetchOutcome Outcome;
    std::vector<std::string> Names;
    int Bots;
    // A2S_PLAYER requests the server received.
    std::uint64_t PlayerRequests;
    // The read deadline: one that only a hang reaches where the server
    // answers; where it stays silent, each try waits for all of it.
    std::chrono::milliseconds Timeout = 5s;
};

// Every server asks for its challenge first: the first A2S_PLAYER gets one,
// the second carries it.
TEST(FetchPlayers, OutcomesFromTestServers) {
    const FetchCase cases[] = {
        {"the list, with its challenge",
         [](A2SServerConfig&) {},
         PlayerFetchOutcome::Listed,
         {"Alice", "Bob"},
         0,
         2},
        {"A2S_INFO with its challenge too",
         [](A2SServerConfig& c) { c.InfoChallenge = true; },
         PlayerFetchOutcome::Listed,
         {"Alice", "Bob"},
         0,
         2},
        {"bots and players still connecting",
         [](A2SServerConfig& c) {
             c.Bots = 4;
             c.PlayerList = {{"", 0, 3}, {"Carol", 7, 100}, {"", 0, 1}};
         },
         PlayerFetchOutcome::Listed,
         {"", "Carol", ""},
         4,
         2},
        {"a server that never answers A2S_PLAYER",
         [](A2SServerConfig& c) { c.PlayerListAnswer = A2SServerConfig::PlayerAnswer::Silent; },
         PlayerFetchOutcome::Hidden,
         {},
         0,
         4,
         1s},
        {"an empty list while five play",
         [](A2SServerConfig& c) { c.PlayerListAnswer = A2SServerConfig::PlayerAnswer::Empty; },
         PlayerFetchOutcome::Hidden,
         {},
         0,
         2},
        {"an empty list while nobody plays but bots",
         [](A2SServerConfig& c) {
             c.PlayerListAnswer = A2SServerConfig::PlayerAnswer::Empty;
             c.Bots = 5;
         },
         PlayerFetchOutcome::Listed,
         {},
         5,
         2},
        {"a second challenge ends each try",
         [](A2SServerConfig& c) { c.PlayerChallengeEveryTime = true; },
         PlayerFetchOutcome::Hidden,
         {},
         0,
         4},
        {"a list in parts",
         [](A2SServerConfig& c) {
             c.PlayerList.clear();
             for (int i = 0; i < 60; ++i) {
                 c.PlayerList.push_back({"player number " + std::to_string(i), i, 1});
             }
             c.SplitPlayerReplyAt = 400;
         },
         PlayerFetchOutcome::Listed,
         {},
         0,
         2},
    };
    for (const FetchCase& c : cases) {
        SCOPED_TRACE(c.Name);
        A2SServerConfig config;
        c.Configure(config);
        const bool many = config.PlayerList.size() == 60;
        auto server = startServer(config);
        ASSERT_TRUE(server);
        PlayerFetchOptions options;
        options.ReadTimeout = c.Timeout;
        const PlayerFetch fetch = FetchPlayers(local(server->Port()), options);
        EXPECT_EQ(fetch.Outcome, c.Outcome);
        if (many) {
            ASSERT_EQ(fetch.Players.size(), 60u);
            EXPECT_EQ(fetch.Players[59].Name, "player number 59");
        } else {
            EXPECT_EQ(namesOf(fetch), c.Names);
        }
        ASSERT_TRUE(fetch.Info);
        EXPECT_EQ(fetch.Info->Bots, c.Bots);
        EXPECT_EQ(server->Counts().Player, c.PlayerRequests);
    }
}

TEST(FetchPlayers, SilenceIsNoAnswerAndASendThatCannotLeaveIsNoNetwork) {
    // A port held by a socket that never reads: the datagrams arrive and
    // nothing answers. The short wait is the product's own read deadline.
    testsupport::TakenPort silent;
    PlayerFetchOptions options;
    options.ReadTimeout = 100ms;
    const PlayerFetch quiet = FetchPlayers(local(silent.Port()), options);
    EXPECT_EQ(quiet.Outcome, PlayerFetchOutcome::NoAnswer);
    EXPECT_FALSE(quiet.Info);

    // A datagram to the broadcast address from a socket not allowed to
    // broadcast is refused by the system: nothing can be sent.
    EXPECT_EQ(FetchPlayers("255.255.255.255:27015", options).Outcome,
              PlayerFetchOutcome::NoNetwork);
    EXPECT_EQ(FetchPlayers("no port here", options).Outcome, PlayerFetchOutcome::NoNetwork);
}

TEST(FetchPlayers, ACancelledFetchGivesUpAtOnce) {
    testsupport::TakenPort silent;
    std::atomic<bool> cancel{false};
    PlayerFetchOptions options;
    // Only a hang reaches this: the fetch is cancelled long before.
    options.ReadTimeout = 60s;
    options.Cancel = &cancel;
    std::atomic<bool> ended{false};
    std::thread fetcher([&] {
        FetchPlayers(local(silent.Port()), options);
        ended = true;
    });
    cancel = true;
    fetcher.join();
    EXPECT_TRUE(ended);
}

// ---- shown ----

A2SPlayerEntry entry(std::string name, double seconds, std::int32_t score = 0) {
    return {std::move(name), score, seconds};
}

PlayerFetch listed(std::vector<A2SPlayerEntry> players, int bots = 0) {
    PlayerFetch f;
    f.Outcome = PlayerFetchOutcome::Listed;
    f.Players = std::move(players);
    f.Info = A2SInfoCounts{static_cast<int>(f.Players.size()), 70, bots};
    return f;
}

std::vector<double> shownSeconds(const PlayerListState& state, Clock::time_point at) {
    std::vector<double> out;
    for (const auto& p : state.Players) {
        out.push_back(p.SecondsAt(at));
    }
    return out;
}

// Times count up from their fetch and never go back while a player stays:
// a lower figure from the server (a cached reply) keeps the count shown.
TEST(PlayerListState, TimesCountUpAndNeverGoBack) {
    const Clock::time_point t0 = Clock::time_point{} + 1000h;
    PlayerListState state;
    ApplyPlayerFetch(state, listed({entry("Alice", 100), entry("Bob", 5)}), t0);
    EXPECT_EQ(shownSeconds(state, t0 + 10s), (std::vector<double>{110, 15}));
    EXPECT_EQ(shownSeconds(state, t0 - 1s), (std::vector<double>{100, 5}))
        << "a clock read before the fetch shows the fetch's figure";

    // Ten seconds later the server says less for Alice, more for Bob.
    ApplyPlayerFetch(state, listed({entry("Alice", 104), entry("Bob", 40)}), t0 + 10s);
    EXPECT_EQ(shownSeconds(state, t0 + 10s), (std::vector<double>{110, 40}));
    EXPECT_EQ(shownSeconds(state, t0 + 12s), (std::vector<double>{112, 42}));

    // Bob left for one fetch: back again, his count starts over.
    ApplyPlayerFetch(state, listed({entry("Alice", 130)}), t0 + 20s);
    ApplyPlayerFetch(state, listed({entry("Alice", 130), entry("Bob", 3)}), t0 + 30s);
    EXPECT_EQ(shownSeconds(state, t0 + 30s), (std::vector<double>{140, 3}));

    // Two players of one name each keep their own count, in order.
    PlayerListState twins;
    ApplyPlayerFetch(twins, listed({entry("Twin", 50), entry("Twin", 500)}), t0);
    ApplyPlayerFetch(twins, listed({entry("Twin", 1), entry("Twin", 2)}), t0 + 10s);
    EXPECT_EQ(shownSeconds(twins, t0 + 10s), (std::vector<double>{60, 510}));
}

// The times a server gives carry fractions; shown, they all tick together,
// once a second, so that the window changes once a second, not once per player.
TEST(PlayerListState, AllTimesTickAtTheSameInstant) {
    const Clock::time_point t0 = Clock::time_point{} + 1000h;
    PlayerListState state;
    ApplyPlayerFetch(state, listed({entry("Alice", 100.3), entry("Bob", 5.8), entry("Cy", 0.5)}),
                     t0);
    const auto whole = [&state](Clock::time_point at) {
        std::vector<double> out;
        for (double seconds : shownSeconds(state, at)) {
            out.push_back(std::floor(seconds));
        }
        return out;
    };
    for (const auto since : {0ms, 300ms, 700ms, 999ms}) {
        SCOPED_TRACE(since.count());
        EXPECT_EQ(whole(t0 + since), (std::vector<double>{100, 5, 0}));
    }
    EXPECT_EQ(whole(t0 + 1s), (std::vector<double>{101, 6, 1}));
    // A later fetch keeps the count shown, and the common tick.
    ApplyPlayerFetch(state, listed({entry("Alice", 90.9), entry("Bob", 7.2), entry("Cy", 1.9)}),
                     t0 + 1500ms);
    EXPECT_EQ(whole(t0 + 1500ms), (std::vector<double>{101, 7, 1}));
    EXPECT_EQ(whole(t0 + 2400ms), (std::vector<double>{101, 7, 1}));
    EXPECT_EQ(whole(t0 + 2500ms), (std::vector<double>{102, 8, 2}));
}

TEST(PlayerListState, OutcomesPlayersConnectingAndBots) {
    const Clock::time_point t0 = Clock::time_point{} + 1000h;
    PlayerListState state;
    EXPECT_EQ(state.What, PlayerListState::Shown::Waiting);
    ApplyPlayerFetch(state, listed({entry("", 1), entry("Ann", 2), entry("", 3)}, 2), t0);
    EXPECT_EQ(state.What, PlayerListState::Shown::Players);
    ASSERT_EQ(state.Players.size(), 1u);
    EXPECT_EQ(state.Connecting, 2);
    EXPECT_EQ(state.Bots, 2);
    EXPECT_EQ(PlayerListHeading(state), "在线玩家 3 名（另有 2 个机器人）");
    EXPECT_EQ(PlayerListNotice(state), "2 名玩家正在连接");

    const struct {
        PlayerFetchOutcome Outcome;
        PlayerListState::Shown Shown;
        const char* Notice;
    } failures[] = {
        {PlayerFetchOutcome::Hidden, PlayerListState::Shown::Hidden, "该服务器不公开玩家列表"},
        {PlayerFetchOutcome::NoAnswer, PlayerListState::Shown::NoAnswer, "服务器未应答"},
        {PlayerFetchOutcome::NoNetwork, PlayerListState::Shown::NoNetwork, "网络不可用"},
    };
    for (const auto& f : failures) {
        PlayerListState s = state;
        PlayerFetch fetch;
        fetch.Outcome = f.Outcome;
        ApplyPlayerFetch(s, fetch, t0 + 10s);
        EXPECT_EQ(s.What, f.Shown);
        EXPECT_TRUE(s.Players.empty()) << "no list from an earlier fetch counts on";
        EXPECT_EQ(s.Connecting, 0);
        EXPECT_EQ(PlayerListNotice(s), f.Notice);
        EXPECT_EQ(PlayerListHeading(s), "在线玩家");
    }
    PlayerListState none;
    ApplyPlayerFetch(none, listed({}), t0);
    EXPECT_EQ(PlayerListNotice(none), "服务器上没有玩家");
    EXPECT_EQ(PlayerListHeading(none), "在线玩家 0 名");
    ApplyPlayerFetch(none, listed({entry("Ann", 2)}), t0);
    EXPECT_EQ(PlayerListNotice(none), "");
    EXPECT_EQ(PlayerListHeading(PlayerListState{}), "正在获取玩家列表…");
}

TEST(FormatPlayerTime, MinutesThenHours) {
    const struct {
        double Seconds;
        const char* Text;
    } cases[] = {
        {0, "0:00"},
        {59.99, "0:59"},
        {61.5, "1:01"},
        {3599, "59:59"},
        {3600, "1:00:00"},
        {3723, "1:02:03"},
        {360000, "100:00:00"},
        {-4, "0:00"},
        {std::nan(""), "0:00"},
        {1e300, "1000000:00:00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatPlayerTime(c.Seconds), c.Text) << c.Seconds;
    }
}

// ---- watch ----

// Fetches come one at a time: the first at once, the next no sooner than a
// period after the last began; none after Stop.
TEST(PlayerListWatch, OneAtATimeNeverSoonerThanThePeriodNoneAfterStop) {
    std::mutex guard;
    std::condition_variable changed;
    std::vector<Clock::time_point> starts;
    int running = 0;
    bool overlapped = false;
    int done = 0;
    PlayerListWatch::Settings settings;
    settings.Period = 50ms;
    settings.Fetcher = [&](const std::atomic<bool>&) {
        {
            std::lock_guard lock(guard);
            overlapped |= ++running > 1;
            starts.push_back(Clock::now());
        }
        std::this_thread::sleep_for(5ms); // a fetch takes a while
        std::lock_guard lock(guard);
        --running;
        return listed({entry("Ann", 1)});
    };
    auto watch = PlayerListWatch::Start("unused", settings, [&](const PlayerFetch& f) {
        EXPECT_EQ(f.Players.size(), 1u);
        std::lock_guard lock(guard);
        ++done;
        changed.notify_all();
    });
    {
        std::unique_lock lock(guard);
        // Only a hang reaches this bound.
        ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return done >= 4; })) << done;
    }
    watch->Stop();
    // Stop has ended the watch's thread: nothing is fetched or handed over
    // from here on.
    std::lock_guard lock(guard);
    EXPECT_EQ(static_cast<std::uint64_t>(done), watch->Fetches());
    EXPECT_FALSE(overlapped);
    for (std::size_t i = 1; i < starts.size(); ++i) {
        EXPECT_GE(starts[i] - starts[i - 1], 50ms) << "fetch " << i;
    }
}

// Stop gives up a fetch under way without waiting for its answer, and its
// result is never handed over.
TEST(PlayerListWatch, StopEndsAFetchUnderWayWithoutItsResult) {
    testsupport::TakenPort silent;
    PlayerListWatch::Settings settings;
    // Only a hang reaches this: the watch is stopped long before.
    settings.Fetch.ReadTimeout = 60s;
    std::atomic<int> done{0};
    auto watch =
        PlayerListWatch::Start(local(silent.Port()), settings, [&](const PlayerFetch&) { ++done; });
    // Wait for the fetch to have begun (only a hang reaches the bound).
    const auto deadline = Clock::now() + 30s;
    while (watch->Fetches() == 0 && Clock::now() < deadline) {
        std::this_thread::yield();
    }
    ASSERT_EQ(watch->Fetches(), 1u);
    watch->Stop();
    EXPECT_EQ(done.load(), 0);
    EXPECT_EQ(watch->Fetches(), 1u);
}

} // namespace
} // namespace velkora
