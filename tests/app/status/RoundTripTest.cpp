// The round trip a row shows and whether a server is answering: the figure's
// rules on their own, then through real queries to test servers whose round
// trips exist only on a clock the test moves, and the refresh schedule on a
// clock of its own.

#include "app/status/RoundTrip.h"
#include "app/status/ServerStatus.h"
#include "app/status/StatusSchedule.h"

#include "A2SServer.h"
#include "app/common/FakePlatform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <variant>

namespace velkora {
namespace {

using namespace std::chrono_literals;
using testing::A2SServer;
using testing::A2SServerConfig;

constexpr auto kLimit = 90s;

// One refresh's outcome for the pure rules: its best round trip, an answer
// too short to time, or no answer; `At` is when it ended.
struct Outcome {
    std::chrono::nanoseconds At;
    std::optional<std::chrono::nanoseconds> Best;
    bool Answered = true;
};
Outcome answered(std::chrono::nanoseconds at, std::chrono::nanoseconds best) {
    return {at, best, true};
}
Outcome untimed(std::chrono::nanoseconds at) {
    return {at, std::nullopt, true};
}
Outcome silent(std::chrono::nanoseconds at) {
    return {at, std::nullopt, false};
}

TEST(RoundTripFigure, FromTheLastThreeAnsweredRefreshes) {
    struct Case {
        const char* What;
        std::vector<Outcome> Refreshes;
        std::optional<std::int32_t> Ms;
        bool NotAnswering;
        ServerState State;
    };
    constexpr auto kSmooth = ServerState::Smooth;
    constexpr auto kAverage = ServerState::Average;
    constexpr auto kPoor = ServerState::Poor;
    constexpr auto kFile = ServerState::Maintenance; // the list file's
    const std::vector<Case> cases = {
        {"no refresh yet", {}, std::nullopt, false, kFile},
        {"one answer", {answered(1s, 42ms + 900us)}, 42, false, kSmooth},
        {"two answers: the smaller",
         {answered(1s, 40ms), answered(31s, 700ms)},
         40,
         false,
         kSmooth},
        {"three answers: the median",
         {answered(1s, 300ms), answered(31s, 40ms), answered(61s, 200ms)},
         200,
         false,
         kAverage},
        {"a spike among steady samples",
         {answered(1s, 30ms), answered(31s, 31ms), answered(61s, 2500ms), answered(91s, 32ms)},
         32,
         false,
         kSmooth},
        {"only the last three count",
         {answered(1s, 10ms), answered(31s, 600ms), answered(61s, 650ms), answered(91s, 700ms)},
         650,
         false,
         kPoor},
        {"a lost refresh keeps the figure", {answered(1s, 80ms), silent(31s)}, 80, false, kSmooth},
        {"silent just below the limit",
         {answered(1s, 80ms), silent(1s + kLimit - 1ns)},
         80,
         false,
         kSmooth},
        {"silent for the limit",
         {answered(1s, 80ms), silent(31s), silent(1s + kLimit)},
         80,
         true,
         kSmooth},
        {"never answered, for the limit",
         {silent(10s), silent(10s + kLimit)},
         std::nullopt,
         true,
         kFile},
        {"never answered, not yet for the limit",
         {silent(10s), silent(10s + kLimit - 1s)},
         std::nullopt,
         false,
         kFile},
        {"answers again: live at once, the old figure forgotten",
         {answered(1s, 20ms), answered(31s, 20ms), silent(200s), answered(230s, 400ms)},
         400,
         false,
         kAverage},
        {"an answer too short to time after silence: live, no figure, the class left alone",
         {answered(1s, 70ms), silent(200s), untimed(230s)},
         std::nullopt,
         false,
         kSmooth},
        {"an untimed answer beside timed ones",
         {answered(1s, 70ms), untimed(31s)},
         70,
         false,
         kSmooth},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        ServerRecord r;
        StatusHistory h;
        for (const Outcome& o : c.Refreshes) {
            if (o.Answered) {
                NoteAnswered(r, h, o.Best, o.At);
            } else {
                NoteUnanswered(r, h, o.At, kLimit);
            }
        }
        EXPECT_EQ(r.RoundTripMs, c.Ms);
        EXPECT_EQ(r.NotAnswering, c.NotAnswering);
        EXPECT_EQ(r.State, c.State);
    }
}

TEST(RoundTripFigure, MinutesSinceTheLastAnswer) {
    StatusHistory h;
    EXPECT_EQ(MinutesSinceAnswer(h, 500s), std::nullopt) << "never answered";
    ServerRecord r;
    NoteAnswered(r, h, 10ms, 100s);
    EXPECT_EQ(MinutesSinceAnswer(h, 100s + kLimit), 1);
    EXPECT_EQ(MinutesSinceAnswer(h, 100s + 59s), 0);
    EXPECT_EQ(MinutesSinceAnswer(h, 100s + 3h + 59s), 180);
}

// A round-trip clock that only the test servers and the test move: each
// A2S_INFO request moves it by that request's delay before the server
// answers at once, so a round trip measures exactly the delay it stands for.
struct FakeClock {
    std::shared_ptr<std::atomic<std::int64_t>> Now =
        std::make_shared<std::atomic<std::int64_t>>(std::chrono::nanoseconds(1h).count());

    std::function<std::chrono::nanoseconds()> Clock() const {
        return [now = Now] {
            return std::chrono::nanoseconds(now->load());
        };
    }
    void Advance(std::chrono::nanoseconds by) const { *Now += by.count(); }
};

// Per A2S_INFO request, bare or challenged, in the order they arrive: the
// round trip its answer stands for, or no answer.
using Script = std::vector<std::optional<std::chrono::milliseconds>>;

TEST(RoundTripThroughQueries, Table) {
    const std::optional<std::chrono::milliseconds> drop;
    struct Refresh {
        Script Requests;
        std::chrono::seconds Before = 30s; // clock moved before the refresh
    };
    struct Case {
        const char* What;
        bool Challenge;
        std::vector<Refresh> Refreshes;
        std::optional<std::int32_t> Ms;
        bool NotAnswering;
        ServerState State;
    };
    const std::vector<Case> cases = {
        {"replies after 40 ms", false, {{{40ms, 40ms}}}, 40, false, ServerState::Smooth},
        {"the best attempt of a refresh",
         false,
         {{{320ms, 180ms}}},
         180,
         false,
         ServerState::Average},
        {"a challenge first: the challenged request is timed",
         false,
         {},
         0,
         false,
         ServerState::Smooth}, // replaced below
        {"lost replies: a lost first attempt",
         false,
         {{{drop, 55ms}}},
         55,
         false,
         ServerState::Smooth},
        {"a spike among steady samples",
         false,
         {{{30ms, 30ms}}, {{900ms, 900ms}}, {{34ms, 34ms}}},
         34,
         false,
         ServerState::Smooth},
        {"a refresh without any answer keeps the figure until the limit",
         false,
         {{{60ms, 60ms}}, {{drop, drop, drop, drop, drop}}},
         60,
         false,
         ServerState::Smooth},
        {"silent for the limit",
         false,
         {{{60ms, 60ms}}, {{drop, drop, drop, drop, drop}, kLimit}},
         60,
         true,
         ServerState::Smooth},
    };
    for (Case c : cases) {
        if (c.What == cases[2].What) {
            // The bare request draws the challenge after 700 ms; the answer
            // to the challenged one takes 25 ms: the figure is 25, not 725.
            c.Challenge = true;
            c.Refreshes = {{{700ms, 25ms, 700ms, 25ms}}};
            c.Ms = 25;
        }
        SCOPED_TRACE(c.What);
        FakeClock clock;
        A2SServerConfig config;
        config.InfoChallenge = c.Challenge;
        std::vector<std::chrono::milliseconds> delays;
        for (const Refresh& r : c.Refreshes) {
            for (const auto& d : r.Requests) {
                // Answers go out at once; only the clock knows their delay.
                config.InfoScript.push_back(d ? std::optional(0ms) : std::nullopt);
                delays.push_back(d.value_or(0ms));
            }
        }
        auto index = std::make_shared<std::atomic<std::size_t>>(0);
        config.OnRequest = [now = clock.Now, index, delays](const std::string& kind) {
            if (kind.rfind("info", 0) == 0) {
                const std::size_t i = index->fetch_add(1);
                if (i < delays.size()) {
                    *now += std::chrono::nanoseconds(delays[i]).count();
                }
            }
        };
        auto started = A2SServer::Start(config);
        ASSERT_FALSE(started.Err) << started.Err.Message();
        ItemInfo item({});
        // Only dropped requests wait out the read time-out, so it can be
        // long against any stall of an answer sent at once.
        StatusOptions options{1s};
        options.RoundTripClock = clock.Clock();
        options.AnswerLimit = kLimit;
        for (const Refresh& r : c.Refreshes) {
            clock.Advance(r.Before);
            WaitGroup group;
            group.Add(1);
            queryServerInfo(group, "127.0.0.1:" + std::to_string(started.Value->Port()), item,
                            options);
            group.Wait();
        }
        EXPECT_EQ(started.Value->Counts().Info, delays.size()) << "the script ran as planned";
        const ServerRecord r = item.Snapshot();
        EXPECT_EQ(r.RoundTripMs, c.Ms);
        EXPECT_EQ(r.NotAnswering, c.NotAnswering);
        EXPECT_EQ(r.State, c.State);
    }
}

// The schedule on a clock the test moves, with a refresh that does nothing.
// Check() returns once the schedule has looked at the clock, so a refresh it
// chose to begin is counted by then, and one it did not begin never comes.
struct ScheduleFixture {
    FakeClock Clock;
    std::shared_ptr<StatusSchedule> Schedule;

    explicit ScheduleFixture(StatusSchedule::Settings settings = {}) {
        settings.Period = 30s;
        settings.Clock = Clock.Clock();
        settings.Refresh = [](const StatusOptions&) {
            return RefreshTally{};
        };
        Schedule = StatusSchedule::Start(std::make_shared<ServerList>(), settings);
    }
    std::uint64_t After(std::chrono::nanoseconds moved) const {
        Clock.Advance(moved);
        Schedule->Check();
        return Schedule->Refreshes();
    }
};

TEST(StatusSchedule, RefreshesAtStartThenOncePerPeriod) {
    ScheduleFixture f;
    EXPECT_EQ(f.After(0s), 1u) << "the first refresh starts at once";
    EXPECT_EQ(f.After(29s), 1u) << "not before the period";
    EXPECT_EQ(f.After(1s), 2u);
    EXPECT_EQ(f.After(30s), 3u);
    EXPECT_EQ(f.After(10min), 4u) << "a long stall makes one refresh, not twenty";
    // A hover within the period adds nothing; after it, it refreshes.
    EXPECT_EQ(f.After(10s), 4u);
    f.Schedule->RefreshIfDue();
    EXPECT_EQ(f.After(0s), 4u);
    // RefreshNow does refresh at once, and the period counts from it.
    f.Schedule->RefreshNow();
    EXPECT_EQ(f.After(0s), 5u);
    EXPECT_EQ(f.After(25s), 5u) << "the period counts from the refresh asked for";
    f.Schedule->RefreshIfDue();
    EXPECT_EQ(f.After(0s), 5u);
    EXPECT_EQ(f.After(5s), 6u);
    f.Schedule->Stop();
    f.Schedule->RefreshNow();
    EXPECT_EQ(f.After(1h), 6u) << "nothing after Stop";
}

TEST(StatusSchedule, AFastStartForABenchmarkThenThePlayersPeriod) {
    StatusSchedule::Settings settings;
    settings.FirstPeriod = 1s;
    settings.FirstRefreshes = 3;
    ScheduleFixture f(settings);
    EXPECT_EQ(f.After(0s), 1u);
    EXPECT_EQ(f.After(1s), 2u);
    EXPECT_EQ(f.After(1s), 3u);
    EXPECT_EQ(f.After(1s), 3u) << "three fast ones, then the player's period";
    EXPECT_EQ(f.After(28s), 3u);
    EXPECT_EQ(f.After(1s), 4u);
    EXPECT_EQ(f.After(30s), 5u);
}

TEST(StatusSchedule, AFewServersRefreshedBetweenItsOwnLeaveThePeriodAlone) {
    ScheduleFixture f;
    EXPECT_EQ(f.After(0s), 1u);
    EXPECT_EQ(f.After(10s), 1u);
    // No server behind the record: the query ends as not sent, at once.
    ItemInfo item(ServerRecord{});
    std::promise<std::thread::id> ran;
    f.Schedule->RefreshSome({&item}, [&] { ran.set_value(std::this_thread::get_id()); });
    auto done = ran.get_future();
    // Bounded only against a hang: the refresh asks nothing of the network.
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready) << "done never ran";
    EXPECT_NE(done.get(), std::this_thread::get_id()) << "on the schedule's thread";
    EXPECT_EQ(f.After(0s), 1u) << "not counted as a refresh of the list";
    EXPECT_EQ(f.After(19s), 1u) << "the period still counts from the list's refresh";
    EXPECT_EQ(f.After(1s), 2u);
}

TEST(StatusSchedule, TheTestSettingIsReadStrictly) {
    const auto times = ParseStatusTimes("2000,6000");
    ASSERT_TRUE(times);
    EXPECT_EQ(times->Period, 2000ms);
    EXPECT_EQ(times->AnswerLimit, 6000ms);
    EXPECT_EQ(times->Refreshes, 0u) << "for as long as the program runs";
    const auto evening = ParseStatusTimes("1000,90000,600");
    ASSERT_TRUE(evening);
    EXPECT_EQ(evening->Period, 1000ms);
    EXPECT_EQ(evening->Refreshes, 600u);
    for (const char* bad :
         {"", "2000", "2000,", ",6000", "99,6000", "2000,x", "-5,6000", "100000000,6000",
          "2000,6000,", "2000,6000,0", "2000,6000,x", "2000,6000,1000001", "2000,6000,1,1"}) {
        EXPECT_FALSE(ParseStatusTimes(bad)) << bad;
    }
}

} // namespace
} // namespace velkora
