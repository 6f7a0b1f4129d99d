#include "app/status/ServerStatus.h"

#include "A2SServer.h"
#include "FakeRoundTrip.h"
#include "app/common/FakePlatform.h"
#include "app/common/Log.h"
#include "support/ScratchFolder.h"
#include "support/UdpTestPeer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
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

using testing::FakeRoundTrip;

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
    const std::optional<std::chrono::milliseconds> lost;
    struct Case {
        const char* What;
        // Per request: the round trip its answer stands for, or a lost answer.
        std::vector<std::optional<std::chrono::milliseconds>> Script;
        std::uint64_t Attempts;
        ServerState State; // Maintenance: the record's own value stays
    };
    constexpr auto kSmooth = ServerState::Smooth;
    const Case cases[] = {
        {"first times out, second answers", {lost, 10ms}, 2, kSmooth},
        {"first answers, second times out, third answers", {10ms, lost, 10ms}, 3, kSmooth},
        {"slow first answer, fast third: the best counts", {200ms, lost, 10ms}, 3, kSmooth},
        {"fast first answer, slow third: the best counts", {10ms, lost, 600ms}, 3, kSmooth},
        {"two slow answers", {300ms, 200ms}, 2, ServerState::Average},
        {"an answer, then four lost: the answer counts",
         {10ms, lost, lost, lost, lost},
         5,
         kSmooth},
        {"never answers", {lost, lost, lost, lost, lost, lost}, 5, ServerState::Maintenance},
    };
    for (const auto& c : cases) {
        FakeRoundTrip roundTrip;
        A2SServerConfig config;
        std::vector<std::chrono::nanoseconds> delays;
        std::vector<bool> lostAnswers;
        for (const auto& d : c.Script) {
            // Answers go out at once; only the fake clock knows their delay.
            delays.push_back(d.value_or(0ms));
            lostAnswers.push_back(!d);
        }
        roundTrip.Drive(config, delays);
        auto server = startServer(config);
        ServerRecord start;
        start.Name = "from the file";
        StatusOptions options{kHangTimeout};
        options.RoundTripClock = roundTrip.Clock();
        options.Fault = testing::LoseAnswers(lostAnswers);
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

TEST(QueryServerInfo, ABrokenReplyKeepsWhatWasReadAndShowsNoBox) {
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
    ItemInfo item(start);
    WaitGroup group;
    group.Add(1);
    // What could be read is shown; the refresh counts it as no answer.
    EXPECT_EQ(queryServerInfo(group, local(*server), item, options), QueryOutcome::Unanswered);
    const ServerRecord r = item.Snapshot();
    EXPECT_EQ(r.State, ServerState::Smooth);
    EXPECT_EQ(r.Name, "Broken");
    EXPECT_EQ(r.Map, "TheIsland");
    EXPECT_EQ(r.CurNum, 4);
    EXPECT_EQ(r.RoundTripMs, std::nullopt);
    EXPECT_EQ(item.History().UnansweredRefreshes, 1);
    EXPECT_NE(item.History().LastFailure.find("cannot be read"), std::string::npos)
        << item.History().LastFailure;
    EXPECT_TRUE(platform->Errors().empty());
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
        ItemInfo item(start);
        WaitGroup group;
        group.Add(1);
        EXPECT_EQ(queryServerInfo(group, address, item), QueryOutcome::NotSent) << address;
        EXPECT_EQ(item.Snapshot(), start) << address;
    }
    EXPECT_TRUE(platform->Errors().empty());
}

#ifdef __linux__
TEST(QueryServerInfo, ASocketThatCannotBeHadIsAQueryThatCouldNotLeave) {
    // Linux refuses to connect a UDP socket to the broadcast address without
    // SO_BROADCAST: the address is there, the socket cannot be had.
    ScopedFakePlatform platform;
    ServerRecord start;
    start.Name = "unchanged";
    ItemInfo item(start);
    WaitGroup group;
    group.Add(1);
    EXPECT_EQ(queryServerInfo(group, "255.255.255.255:27015", item), QueryOutcome::NotSent);
    EXPECT_EQ(item.Snapshot(), start);
    EXPECT_NE(item.History().LastFailure.find("socket"), std::string::npos)
        << item.History().LastFailure;
    EXPECT_TRUE(platform->Errors().empty());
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
        servers.push_back(startServer(config));
        records.push_back(recordOf(*servers.back()));
    }
    ServerList list;
    list.Fill(records);
    // Answers go out at once and the silent server's are lost on the way
    // (its reads end with nothing at once), so the read time-out is a bound
    // only a hang reaches.
    StatusOptions options{kHangTimeout};
    options.MaxQueries = 2;
    options.Fault = testing::LoseAnswersFrom(local(*servers[2]));
    const RefreshTally tally = RefreshServerInfo(list, options);
    EXPECT_EQ(tally.Answered, 6);
    EXPECT_EQ(tally.Unanswered, 1);
    EXPECT_EQ(tally.NotSent, 0);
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

// The process's log, its lines kept as they are written.
class CapturedLog {
public:
    CapturedLog() {
        LogSettings settings;
        settings.Path = (mFolder / "status.log").string();
        settings.Echo = [this](std::string_view line) {
            std::lock_guard lock(mGuard);
            mLines.emplace_back(line);
        };
        OpenProcessLog(std::move(settings));
    }
    ~CapturedLog() { CloseProcessLog(); }
    // The lines written so far that contain `part`.
    std::vector<std::string> With(std::string_view part) {
        FlushProcessLog();
        std::lock_guard lock(mGuard);
        std::vector<std::string> found;
        for (const auto& line : mLines) {
            if (line.find(part) != std::string::npos) {
                found.push_back(line);
            }
        }
        return found;
    }

private:
    testsupport::ScratchFolder mFolder;
    std::mutex mGuard;
    std::vector<std::string> mLines;
};

// Answers every datagram with the reply of the moment, on a thread of its own.
class ScriptedServer {
public:
    ScriptedServer() {
        mThread = std::thread([this] {
            while (!mStop) {
                // The short wait only paces the look at the stop flag.
                if (const auto request = mPeer.Receive(100ms)) {
                    std::lock_guard lock(mGuard);
                    mPeer.Send(request->From, mReply);
                }
            }
        });
    }
    ~ScriptedServer() {
        mStop = true;
        mThread.join();
    }
    void Answer(const std::vector<std::uint8_t>& reply) {
        std::lock_guard lock(mGuard);
        mReply.assign(reply.begin(), reply.end());
    }
    std::string Address() const { return "127.0.0.1:" + std::to_string(mPeer.Port()); }
    std::uint16_t Port() const { return mPeer.Port(); }

private:
    testsupport::UdpPeer mPeer;
    std::mutex mGuard;
    std::string mReply;
    std::atomic<bool> mStop{false};
    std::thread mThread;
};

TEST(RefreshServerInfo, AFailureIsLoggedOncePerCauseNeverShownAndCountsAsNoAnswer) {
    ScopedFakePlatform platform;
    CapturedLog log;
    ScriptedServer server;
    ServerRecord record;
    record.ReferralServer = "127.0.0.1";
    record.SteamPortRemote = server.Port();
    ServerList list;
    list.Fill({record});
    const std::string address = server.Address();
    auto cause = std::make_shared<std::error_code>();
    StatusOptions options{kHangTimeout};
    options.Fault = [cause](QueryStep step, const std::string&) {
        return step == QueryStep::Open ? *cause : std::error_code();
    };
    // Name and map, then nothing: the player counts are missing.
    const auto broken =
        bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x49, 0x11}) + std::string_view("Broken\0TheIsland\0", 17);
    const auto whole = testing::BuildInfoReply({});
    struct Step {
        const char* What;
        std::error_code Open;
        bool Whole; // the server's reply is read whole
        QueryOutcome Outcome;
        std::size_t Lines; // lines naming the server so far
    };
    const std::error_code noRoute = std::make_error_code(std::errc::network_unreachable);
    const std::error_code refused = std::make_error_code(std::errc::permission_denied);
    const Step steps[] = {
        {"an unreadable reply", {}, false, QueryOutcome::Unanswered, 1},
        {"the same again", {}, false, QueryOutcome::Unanswered, 1},
        {"a whole reply", {}, true, QueryOutcome::Answered, 2},
        {"no route", noRoute, true, QueryOutcome::NotSent, 3},
        {"no route again", noRoute, true, QueryOutcome::NotSent, 3},
        {"another refusal", refused, true, QueryOutcome::NotSent, 4},
        {"and again", refused, true, QueryOutcome::NotSent, 4},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.What);
        *cause = step.Open;
        server.Answer(step.Whole ? whole : broken);
        const RefreshTally tally = RefreshServerInfo(list, options);
        EXPECT_EQ(tally.Answered, step.Outcome == QueryOutcome::Answered ? 1 : 0);
        EXPECT_EQ(tally.Unanswered, step.Outcome == QueryOutcome::Unanswered ? 1 : 0);
        EXPECT_EQ(tally.NotSent, step.Outcome == QueryOutcome::NotSent ? 1 : 0);
        EXPECT_EQ(log.With(address).size(), step.Lines);
    }
    EXPECT_EQ(list[0].Snapshot().Name, "Velkora Test Server");
    const auto lines = log.With(address);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[0].find("cannot be read"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("answers again"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find(std::to_string(noRoute.value())), std::string::npos)
        << "the system's own number: " << lines[2];
    EXPECT_TRUE(platform->Errors().empty()) << "never a box";
}

TEST(RefreshServerInfo, AReplyWaitingIsReadBeforeTheDeadlineIsJudged) {
    // The first server's reply is in its socket before the loop looks at the
    // deadlines: the second server's open (the fault, on the refreshing
    // thread) waits until the first has been answered. Its read time-out is
    // 0, so the deadline has passed by then too: only the order of reading
    // and judging decides.
    testsupport::UdpPeer peer;
    const std::string first = "127.0.0.1:" + std::to_string(peer.Port());
    const std::string second = "127.0.0.1:9";
    ServerRecord a;
    a.ReferralServer = "127.0.0.1";
    a.SteamPortRemote = peer.Port();
    ServerRecord b = a;
    b.SteamPortRemote = 9;
    ServerList list;
    list.Fill({a, b});
    const std::string reply = [] {
        const auto bytes = testing::BuildInfoReply({});
        return std::string(bytes.begin(), bytes.end());
    }();
    bool answered = false;
    StatusOptions options{0ms};
    options.MaxQueries = 2;
    options.Fault = [&](QueryStep step, const std::string& address) {
        if (step == QueryStep::Open && address == second) {
            if (const auto request = peer.Receive(kHangTimeout)) {
                peer.Send(request->From, reply);
                answered = true;
            }
            return std::make_error_code(std::errc::network_unreachable);
        }
        return std::error_code();
    };
    const RefreshTally tally = RefreshServerInfo(list, options);
    ASSERT_TRUE(answered) << "the first server was asked before the second opened";
    EXPECT_EQ(tally.Answered, 1);
    EXPECT_EQ(list[0].Snapshot().Name, "Velkora Test Server");
}

TEST(RefreshServerInfo, AReplyAfterItsAttemptsDeadlineIsNeverTimedAgainstALaterRequest) {
    // A server whose first answer comes only after the second request: it
    // goes to the first attempt's socket, closed by then, and the second
    // attempt gets its own answer, timed on its own request. The first
    // attempt's read is ended by a datagram the fault takes for its time-out,
    // so no real time decides anything.
    testsupport::UdpPeer peer;
    FakeRoundTrip roundTrip;
    const std::string address = "127.0.0.1:" + std::to_string(peer.Port());
    ServerRecord r;
    r.ReferralServer = "127.0.0.1";
    r.SteamPortRemote = peer.Port();
    ServerList list;
    list.Fill({r});
    const auto replyNamed = [](const std::string& name) {
        A2SServerConfig config;
        config.Name = name;
        const auto bytes = testing::BuildInfoReply(config);
        return std::string(bytes.begin(), bytes.end());
    };
    std::thread server([&] {
        const auto first = peer.Receive(kHangTimeout);
        ASSERT_TRUE(first);
        peer.Send(first->From, "ends the first read");
        const auto second = peer.Receive(kHangTimeout);
        ASSERT_TRUE(second);
        EXPECT_NE(second->From, first->From) << "each attempt on a socket of its own";
        peer.Send(first->From, replyNamed("late")); // 2.3 s late, say
        roundTrip.Advance(40ms);
        peer.Send(second->From, replyNamed("on time"));
    });
    StatusOptions options{kHangTimeout};
    options.RoundTripClock = roundTrip.Clock();
    options.Fault = testing::LoseAnswers({true});
    const RefreshTally tally = RefreshServerInfo(list, options);
    server.join();
    EXPECT_EQ(tally.Answered, 1);
    const ServerRecord got = list[0].Snapshot();
    EXPECT_EQ(got.Name, "on time");
    EXPECT_EQ(got.RoundTripMs, 40);
    EXPECT_EQ(got.State, ServerState::Smooth);
}

// Waits until a lookup of `host` has ended (the one under way, or a new one).
bool lookedUp(NameLookups& lookups, const std::string& host) {
    auto done = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
    auto ended = std::make_shared<bool>(false);
    std::shared_ptr<NameLookups::Ticket> ticket;
    lookups.Ask(
        host,
        [done, ended] {
            std::lock_guard lock(done->first);
            *ended = true;
            done->second.notify_all();
        },
        &ticket);
    std::unique_lock lock(done->first);
    return done->second.wait_for(lock, kHangTimeout, [&] { return *ended; });
}

TEST(RefreshServerInfo, AHangingLookupHoldsUpOnlyItsOwnServerAndAKnownNameKeepsItsAddress) {
    auto answering = startServer({});
    // Shared with the lookup threads, which may still look names up after
    // the test: every refresh starts a new lookup of each name.
    struct Hang {
        std::mutex Guard;
        std::condition_variable Changed;
        bool Release = false;
        int Hanging = 0;
    };
    auto hang = std::make_shared<Hang>();
    auto lookups = std::make_shared<NameLookups>(
        [hang](const std::string& host) -> tessel::Result<std::string> {
            if (host == "hangs.invalid") {
                std::unique_lock lock(hang->Guard);
                ++hang->Hanging;
                hang->Changed.notify_all();
                // Released by the test; the bound only a hang reaches.
                hang->Changed.wait_for(lock, kHangTimeout, [&] { return hang->Release; });
            }
            return {"127.0.0.1", {}};
        });
    ServerRecord slow = recordOf(*answering);
    slow.ReferralServer = "hangs.invalid";
    ServerRecord named = recordOf(*answering);
    named.ReferralServer = "named.invalid";
    ServerRecord numeric = recordOf(*answering);
    ServerList list;
    list.Fill({slow, named, numeric});
    ASSERT_TRUE(lookedUp(*lookups, "named.invalid"));
    StatusOptions options{kHangTimeout};
    options.Lookups = lookups;
    // A name not known yet is given up on at once: whatever the bound, the
    // others never wait for it.
    options.LookupTimeout = 0ms;
    RefreshTally tally = RefreshServerInfo(list, options);
    EXPECT_EQ(tally.NotSent, 1) << "the hanging name, given up";
    EXPECT_EQ(tally.Answered, 2) << "the known name and the numeric address";
    {
        std::unique_lock lock(hang->Guard);
        ASSERT_TRUE(hang->Changed.wait_for(lock, kHangTimeout, [&] { return hang->Hanging == 1; }));
    }
    // The lookup still hangs: the next refresh starts no second one.
    tally = RefreshServerInfo(list, options);
    EXPECT_EQ(tally.NotSent, 1);
    {
        std::lock_guard lock(hang->Guard);
        EXPECT_EQ(hang->Hanging, 1) << "one lookup of a name at a time";
        hang->Release = true;
    }
    hang->Changed.notify_all();
    // Once it has come back, the name's address is used at once, while a
    // new lookup runs beside.
    ASSERT_TRUE(lookedUp(*lookups, "hangs.invalid"));
    tally = RefreshServerInfo(list, options);
    EXPECT_EQ(tally.Answered, 3);
    EXPECT_EQ(list[0].Snapshot().Name, "Velkora Test Server");
}

} // namespace
} // namespace velkora
