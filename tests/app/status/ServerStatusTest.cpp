#include "app/status/ServerStatus.h"

#include "A2SServer.h"
#include "app/common/FakePlatform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>

namespace velkora {
namespace {

using namespace std::chrono_literals;
using testing::A2SServer;
using testing::A2SServerConfig;
using testing::ScopedFakePlatform;

std::vector<std::uint8_t> bytes(std::initializer_list<int> values) {
    std::vector<std::uint8_t> out;
    for (int v : values) {
        out.push_back(static_cast<std::uint8_t>(v));
    }
    return out;
}

std::vector<std::uint8_t> operator+(std::vector<std::uint8_t> a, std::string_view text) {
    a.insert(a.end(), text.begin(), text.end());
    return a;
}

std::unique_ptr<A2SServer> startServer(A2SServerConfig config) {
    auto started = A2SServer::Start(std::move(config));
    EXPECT_FALSE(started.Err) << started.Err.Message();
    return std::move(started.Value);
}

// A read time-out that only a hang reaches: the test servers answer at once,
// and a case that times a round trip does so on a clock of its own.
constexpr std::chrono::milliseconds kHangTimeout = 5s;

// Runs one query the way a refresh does and returns the record afterwards.
ServerRecord query(const std::string& address, ServerRecord start,
                   StatusOptions options = {kHangTimeout}) {
    ItemInfo item(std::move(start));
    WaitGroup group;
    group.Add(1);
    queryServerInfo(group, address, item, options);
    group.Wait();
    return item.Snapshot();
}

std::string local(const A2SServer& server) {
    return "127.0.0.1:" + std::to_string(server.Port());
}

// A list record whose status is asked of `server`.
ServerRecord recordOf(const A2SServer& server) {
    ServerRecord r;
    r.ReferralServer = "127.0.0.1";
    r.SteamPortRemote = server.Port();
    return r;
}

TEST(StatusClass, BoundariesAt150And500Milliseconds) {
    constexpr auto kSmooth = ServerState::Smooth;
    constexpr auto kAverage = ServerState::Average;
    constexpr auto kPoor = ServerState::Poor;
    const std::pair<std::chrono::nanoseconds, ServerState> cases[] = {
        {0ms, kSmooth},    {120ms, kSmooth},     {150ms, kSmooth}, {150ms + 1ns, kAverage},
        {500ms, kAverage}, {500ms + 1ns, kPoor}, {700ms, kPoor},   {60s, kPoor},
    };
    for (const auto& [best, state] : cases) {
        EXPECT_EQ(StatusClass(best), state) << best.count();
    }
    EXPECT_STREQ(RoundTripText(kSmooth), "<=150ms");
    EXPECT_STREQ(RoundTripText(kPoor), ">500ms");
    EXPECT_STREQ(RoundTripText(ServerState::Maintenance), "-");
}

TEST(TranslateMap, OnlyExactCodesGetTheirDisplayName) {
    const std::pair<const char*, const char*> cases[] = {
        {"TheIsland", "孤岛"},      {"Valguero_P", "瓦罗"},       {"Fjordur", "维京"},
        {"theisland", "theisland"}, {"TheIsland ", "TheIsland "}, {"", ""},
    };
    for (const auto& [code, shown] : cases) {
        EXPECT_EQ(TranslateMap(code), shown) << code;
    }
}

TEST(ParseInfoReply, ReadsNameMapAndPlayers) {
    struct Case {
        const char* What;
        std::string Keywords;
        std::uint8_t Players, MaxPlayers;
        std::int32_t CurNum;
    };
    const Case cases[] = {
        {"plain counts", "", 5, 70, 5},
        {"open public slots", ",OWNINGID:90,NUMOPENPUBCONN:12,P2PADDR:9", 5, 70, 58},
        {"open slots that are no number", ",NUMOPENPUBCONN:x1,", 5, 70, 70},
        {"more open slots than the limit", ",NUMOPENPUBCONN:80,", 0, 70, -10},
    };
    for (const auto& c : cases) {
        A2SServerConfig config;
        config.Name = "服务器 A";
        config.Map = "Ragnarok";
        config.Players = c.Players;
        config.MaxPlayers = c.MaxPlayers;
        config.Keywords = c.Keywords;
        const InfoUpdate u = ParseInfoReply(testing::BuildInfoReply(config), 100ms);
        EXPECT_TRUE(u.Failure.empty()) << c.What << ": " << u.Failure;
        EXPECT_EQ(u.State, ServerState::Smooth) << c.What;
        EXPECT_EQ(u.Name, "服务器 A") << c.What;
        EXPECT_EQ(u.Map, "仙境") << c.What;
        EXPECT_EQ(u.MaxNum, c.MaxPlayers) << c.What;
        EXPECT_EQ(u.CurNum, c.CurNum) << c.What;
    }
}

TEST(ParseInfoReply, StopsAtTheFirstMissingPieceKeepingWhatCameBefore) {
    const auto head = bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x49, 0x11});
    struct Case {
        const char* What;
        std::vector<std::uint8_t> Reply;
        bool HasState, HasName, HasMap, HasCounts;
        bool Fails;
    };
    const Case cases[] = {
        {"five bytes", bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x49}), false, false, false, false, true},
        {"a challenge", bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x41, 1, 2, 3, 4}), true, true, false, false,
         true},
        {"name and map only", head + std::string_view("n\0TheIsland\0f\0", 14), true, true, true,
         false, true},
        {"piece five of three bytes", head + std::string_view("n\0m\0f\0g\0abc", 11), true, true,
         true, false, true},
        {"the smallest complete reply", head + std::string_view("\0\0\0\0\x01\x02\x07\x09", 8),
         true, true, true, true, false},
        {"open slots without a comma",
         head + std::string_view("n\0m\0f\0g\0\x01\x02\x03\x09NUMOPENPUBCONN:2", 28), true, true,
         true, true, true},
    };
    for (const auto& c : cases) {
        const InfoUpdate u = ParseInfoReply(c.Reply, 60s);
        EXPECT_EQ(u.State.has_value(), c.HasState) << c.What;
        EXPECT_EQ(u.Name.has_value(), c.HasName) << c.What;
        EXPECT_EQ(u.Map.has_value(), c.HasMap) << c.What;
        EXPECT_EQ(u.CurNum.has_value(), c.HasCounts) << c.What;
        EXPECT_EQ(u.MaxNum.has_value(), c.HasCounts) << c.What;
        EXPECT_EQ(!u.Failure.empty(), c.Fails) << c.What;
        if (u.State) {
            EXPECT_EQ(*u.State, ServerState::Poor) << c.What;
        }
    }
    // The smallest complete reply: players and limit behind the application ID.
    const InfoUpdate smallest = ParseInfoReply(cases[4].Reply, 60s);
    EXPECT_EQ(smallest.CurNum, 7);
    EXPECT_EQ(smallest.MaxNum, 9);
    // A map is translated only once the whole reply has been read.
    const InfoUpdate cut = ParseInfoReply(head + std::string_view("n\0TheIsland\0f\0", 14), 60s);
    EXPECT_EQ(cut.Map, "TheIsland");
}

// A round-trip clock that only a test server moves: each A2S_INFO request
// advances it by that request's delay before the server answers at once. A
// round trip then measures exactly the delay it stands for, however slow the
// machine is.
struct FakeRoundTrip {
    std::shared_ptr<std::atomic<std::int64_t>> Now =
        std::make_shared<std::atomic<std::int64_t>>(1'000'000'000);

    std::function<std::chrono::nanoseconds()> Clock() const {
        return [now = Now] {
            return std::chrono::nanoseconds(now->load());
        };
    }
    // Makes `config` answer every A2S_INFO at once, the n-th one after moving
    // the clock by delays[n] (the last entry from then on).
    void Drive(A2SServerConfig& config, std::vector<std::chrono::nanoseconds> delays) const {
        auto index = std::make_shared<std::atomic<std::size_t>>(0);
        config.Delay = 0ms;
        config.OnRequest = [now = Now, index, delays](const std::string& kind) {
            if (kind.rfind("info", 0) == 0) {
                const std::size_t i = std::min(index->fetch_add(1), delays.size() - 1);
                *now += delays[i].count();
            }
        };
    }
};

TEST(QueryServerInfo, StatusClassFollowsTheReplyDelay) {
    struct Case {
        std::chrono::milliseconds Delay;
        ServerState State;
    };
    const Case cases[] = {{10ms, ServerState::Smooth},
                          {150ms, ServerState::Smooth},
                          {151ms, ServerState::Average},
                          {650ms, ServerState::Poor}};
    // One query at a time, so that one clock serves every server.
    FakeRoundTrip roundTrip;
    std::vector<std::unique_ptr<A2SServer>> servers;
    std::vector<ServerRecord> records;
    for (const auto& c : cases) {
        A2SServerConfig config;
        roundTrip.Drive(config, {c.Delay});
        config.Map = "TheCenter";
        config.Keywords = ",NUMOPENPUBCONN:12,";
        servers.push_back(startServer(config));
        records.push_back(recordOf(*servers.back()));
    }
    ServerList list;
    list.Fill(records);
    ScopedFakePlatform platform;
    StatusOptions options{kHangTimeout};
    options.MaxQueries = 1;
    options.RoundTripClock = roundTrip.Clock();
    RefreshServerInfo(list, options);
    for (std::size_t i = 0; i < list.size(); ++i) {
        const ServerRecord r = list[i].Snapshot();
        EXPECT_EQ(r.State, cases[i].State) << cases[i].Delay.count();
        EXPECT_EQ(r.Name, "Velkora Test Server");
        EXPECT_EQ(r.Map, "中心");
        EXPECT_EQ(r.CurNum, 58);
        EXPECT_EQ(r.MaxNum, 70);
        EXPECT_EQ(servers[i]->Counts().Info, 2u) << "two attempts when both answer";
    }
    EXPECT_TRUE(platform->Errors().empty());
}

TEST(QueryServerInfo, AttemptRules) {
    const std::optional<std::chrono::milliseconds> drop;
    struct Case {
        const char* What;
        // Per request: the round trip its answer stands for, or no answer.
        std::vector<std::optional<std::chrono::milliseconds>> Script;
        std::uint64_t Attempts;
        ServerState State; // Maintenance: the record's own value stays
    };
    constexpr auto kSmooth = ServerState::Smooth;
    const Case cases[] = {
        {"first times out, second answers", {drop, 10ms}, 2, kSmooth},
        {"first answers, second times out, third answers", {10ms, drop, 10ms}, 3, kSmooth},
        {"slow first answer, fast third: the best counts", {200ms, drop, 10ms}, 3, kSmooth},
        {"fast first answer, slow third: the best counts", {10ms, drop, 600ms}, 3, kSmooth},
        {"two slow answers", {300ms, 200ms}, 2, ServerState::Average},
        {"never answers", {drop, drop, drop, drop, drop, drop}, 5, ServerState::Maintenance},
    };
    for (const auto& c : cases) {
        FakeRoundTrip roundTrip;
        A2SServerConfig config;
        std::vector<std::chrono::nanoseconds> delays;
        for (const auto& d : c.Script) {
            // Answers go out at once; only the fake clock knows their delay.
            config.InfoScript.push_back(d ? std::optional(0ms) : std::nullopt);
            delays.push_back(d.value_or(0ms));
        }
        roundTrip.Drive(config, delays);
        auto server = startServer(config);
        ServerRecord start;
        start.Name = "from the file";
        // Only dropped requests wait out the time-out, so it can be long
        // against any stall of an answer sent at once.
        StatusOptions options{1s};
        options.RoundTripClock = roundTrip.Clock();
        const ServerRecord r = query(local(*server), start, options);
        EXPECT_EQ(server->Counts().Info, c.Attempts) << c.What;
        EXPECT_EQ(r.State, c.State) << c.What;
        EXPECT_EQ(r.Name,
                  c.State != ServerState::Maintenance ? "Velkora Test Server" : "from the file")
            << c.What;
    }
}

TEST(QueryServerInfo, AServerThatAsksForAChallengeIsAskedAgainWithIt) {
    ScopedFakePlatform platform;
    A2SServerConfig config;
    config.InfoChallenge = true;
    config.Map = "Gen2";
    config.Players = 3;
    FakeRoundTrip roundTrip;
    roundTrip.Drive(config, {10ms});
    auto server = startServer(config);
    StatusOptions options{kHangTimeout};
    options.RoundTripClock = roundTrip.Clock();
    const ServerRecord r = query(local(*server), {}, options);
    EXPECT_EQ(r.State, ServerState::Smooth);
    EXPECT_EQ(r.Name, "Velkora Test Server");
    EXPECT_EQ(r.Map, "创二");
    EXPECT_EQ(r.CurNum, 3);
    const auto counts = server->Counts();
    EXPECT_EQ(counts.InfoChallenged, 2u);
    EXPECT_EQ(counts.Info, 4u);
    EXPECT_TRUE(platform->Errors().empty());
}

TEST(QueryServerInfo, ABrokenReplyIsReportedAndKeepsWhatWasRead) {
    ScopedFakePlatform platform;
    A2SServerConfig config;
    // Name and map, then nothing: the player counts are missing.
    config.RawInfoReply =
        bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x49, 0x11}) + std::string_view("Broken\0TheIsland\0", 17);
    FakeRoundTrip roundTrip;
    roundTrip.Drive(config, {10ms});
    auto server = startServer(config);
    ServerRecord start;
    start.CurNum = 4;
    StatusOptions options{kHangTimeout};
    options.RoundTripClock = roundTrip.Clock();
    const ServerRecord r = query(local(*server), start, options);
    EXPECT_EQ(r.State, ServerState::Smooth);
    EXPECT_EQ(r.Name, "Broken");
    EXPECT_EQ(r.Map, "TheIsland");
    EXPECT_EQ(r.CurNum, 4);
    const auto errors = platform->Errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(local(*server)), std::string::npos) << errors[0];
}

TEST(QueryServerInfo, AnswersShorterThan16BytesAreReadButNotTimed) {
    ScopedFakePlatform platform;
    A2SServerConfig config;
    config.RawInfoReply = bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x49, 0x11, 0, 0, 0, 0, 1, 2, 5, 70});
    auto server = startServer(config);
    const ServerRecord r = query(local(*server), {});
    EXPECT_EQ(r.State, ServerState::Poor);
    EXPECT_EQ(r.CurNum, 5);
    EXPECT_EQ(r.MaxNum, 70);
    EXPECT_TRUE(platform->Errors().empty());
}

TEST(QueryServerInfo, AnAddressThatCannotBeUsedLeavesTheRecordAlone) {
    ScopedFakePlatform platform;
    ServerRecord start;
    start.State = ServerState::Average;
    start.Name = "unchanged";
    for (const char* address : {"127.0.0.1:notaport", "no-port-here", "[::1:bad"}) {
        EXPECT_EQ(query(address, start), start) << address;
    }
    EXPECT_TRUE(platform->Errors().empty());
}

#ifdef __linux__
TEST(QueryServerInfo, ASocketThatCannotBeHadIsAFailedQuery) {
    // Linux refuses to connect a UDP socket to the broadcast address without
    // SO_BROADCAST: the address resolves, the socket cannot be had.
    ScopedFakePlatform platform;
    ServerRecord start;
    start.Name = "unchanged";
    EXPECT_EQ(query("255.255.255.255:27015", start), start);
    const auto errors = platform->Errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("255.255.255.255:27015"), std::string::npos) << errors[0];
}
#endif

TEST(RefreshServerInfo, AskesEveryServerWithAFewQueriesAtATime) {
    // More servers than queries at once, one of them silent: every answering
    // server's row is filled all the same.
    std::vector<std::unique_ptr<A2SServer>> servers;
    std::vector<ServerRecord> records;
    for (int i = 0; i < 7; ++i) {
        A2SServerConfig config;
        config.Name = "server " + std::to_string(i);
        if (i == 2) {
            config.InfoScript = {std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                 std::nullopt};
        }
        servers.push_back(startServer(config));
        records.push_back(recordOf(*servers.back()));
    }
    ServerList list;
    list.Fill(records);
    // Answers go out at once, so only a hang makes an answering server's
    // query time out; the silent one waits out all five attempts.
    StatusOptions options{2s};
    options.MaxQueries = 2;
    RefreshServerInfo(list, options);
    for (std::size_t i = 0; i < list.size(); ++i) {
        const ServerRecord r = list[i].Snapshot();
        EXPECT_EQ(r.Name, i == 2 ? "" : "server " + std::to_string(i)) << i;
        EXPECT_EQ(servers[i]->Counts().Info, i == 2 ? 5u : 2u) << i;
    }
}

TEST(RefreshServerInfo, ARefreshAskedForDuringAnotherWaitsForItInsteadOfQueryingAgain) {
    // The first run's answers take a second, far longer than the second call
    // takes to be made; each waits far less than the read time-out.
    A2SServerConfig config;
    config.Delay = 1s;
    auto server = startServer(config);
    ServerList list;
    list.Fill({recordOf(*server)});
    std::thread first([&] { RefreshServerInfo(list, {kHangTimeout}); });
    ASSERT_TRUE(server->WaitForRequests(1, 5s));
    RefreshServerInfo(list, {kHangTimeout});
    // Back only once the first run has its answers, and nothing was asked twice.
    EXPECT_EQ(list[0].Snapshot().Name, "Velkora Test Server");
    first.join();
    EXPECT_EQ(server->Counts().Info, 2u);
}

TEST(RefreshServerInfo, EndsWithItsQueriesWhileAnErrorBoxIsStillOpen) {
    ScopedFakePlatform platform;
    platform->HoldBoxes();
    A2SServerConfig broken;
    broken.RawInfoReply = bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x49, 0x11}) + std::string_view("x", 1);
    auto bad = startServer(broken);
    auto good = startServer({});
    ServerList list;
    list.Fill({recordOf(*bad), recordOf(*bad), recordOf(*good)});
    RefreshServerInfo(list, {kHangTimeout});
    // Back while the first box is open; the second waits behind it.
    ASSERT_TRUE(platform->WaitForErrors(1, 5s));
    EXPECT_EQ(platform->Errors().size(), 1u);
    EXPECT_EQ(list[2].Snapshot().Name, "Velkora Test Server");
    platform->CloseBoxes();
    EXPECT_EQ(platform->Errors().size(), 2u);
}

TEST(RefreshServerInfo, ASilentServerDoesNotHoldUpTheOthers) {
    // The queries share one thread: while the silent server's first read
    // waits out its time-out, the next server is asked twice. Taken one after
    // the other, the second server would be asked only after minutes.
    A2SServerConfig quiet;
    quiet.InfoScript = {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    auto silent = startServer(quiet);
    auto answering = startServer({});
    ServerList list;
    list.Fill({recordOf(*silent), recordOf(*answering)});
    std::atomic<bool> cancel{false};
    StatusOptions options{60s};
    options.MaxQueries = 2;
    options.Cancel = &cancel;
    std::thread refresh([&] { RefreshServerInfo(list, options); });
    const bool asked = answering->WaitForRequests(2, 30s);
    const auto silentAsked = silent->Counts().Info;
    cancel = true;
    refresh.join();
    EXPECT_TRUE(asked);
    EXPECT_LE(silentAsked, 1u);
    EXPECT_EQ(list[0].Snapshot().Name, "") << "given up, not answered";
}

// A few watched servers between the list's refreshes: only they are asked,
// and only their answers count; a silence is the list's refreshes to judge.
TEST(RefreshSomeServers, AsksOnlyTheServersGivenAndCountsNoSilence) {
    A2SServerConfig quiet;
    quiet.InfoScript = {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    auto silent = startServer(quiet);
    auto asked = startServer({});
    auto left = startServer({});
    ServerList list;
    list.Fill({recordOf(*left), recordOf(*asked), recordOf(*silent)});
    // The silent one waits out its five attempts; the others answer at once.
    const RefreshTally tally = RefreshSomeServers(std::vector<ItemInfo*>{&list[1], &list[2]}, {2s});
    EXPECT_EQ(tally.Answered, 1);
    EXPECT_EQ(tally.Unanswered, 1);
    EXPECT_EQ(left->Counts().Info, 0u);
    EXPECT_EQ(list[1].Snapshot().Name, "Velkora Test Server");
    EXPECT_EQ(list[2].History().UnansweredRefreshes, 0);
    EXPECT_FALSE(list[2].Snapshot().NotAnswering);
}

} // namespace
} // namespace velkora
