// The round trip a row shows and whether a server is answering: the figure's
// rules on their own, then through real queries to test servers whose round
// trips exist only on a clock the test moves, and the refresh schedule on a
// clock of its own.

#include "app/status/RoundTrip.h"
#include "app/status/ServerStatus.h"
#include "app/status/StatusSchedule.h"

#include "A2SServer.h"
#include "FakeRoundTrip.h"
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
// too short to time, no answer, or a restart of the count (a wake, an
// outage); `At` is when it began.
struct Outcome {
    enum Kind { Answered, Unanswered, Restart };
    std::chrono::nanoseconds At;
    std::optional<std::chrono::nanoseconds> Best;
    Kind What = Answered;
};
Outcome answered(std::chrono::nanoseconds at, std::chrono::nanoseconds best) {
    return {at, best, Outcome::Answered};
}
Outcome untimed(std::chrono::nanoseconds at) {
    return {at, std::nullopt, Outcome::Answered};
}
Outcome silent(std::chrono::nanoseconds at) {
    return {at, std::nullopt, Outcome::Unanswered};
}
Outcome restart() {
    return {{}, std::nullopt, Outcome::Restart};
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
        {"three unanswered refreshes short of the limit",
         {answered(1s, 80ms), silent(31s), silent(61s), silent(91s)},
         80,
         false,
         kSmooth},
        {"unanswered refreshes spanning the limit",
         {answered(1s, 80ms), silent(31s), silent(61s), silent(91s), silent(121s)},
         80,
         true,
         kSmooth},
        {"two unanswered refreshes, however far apart",
         {answered(1s, 80ms), silent(31s), silent(31s + 10h)},
         80,
         false,
         kSmooth},
        {"a restarted count forgets the refreshes before it",
         {answered(1s, 80ms), silent(31s), silent(61s), restart(), silent(91s), silent(121s)},
         80,
         false,
         kSmooth},
        {"never answered, three refreshes spanning the limit",
         {silent(10s), silent(10s + kLimit / 2), silent(10s + kLimit)},
         std::nullopt,
         true,
         kFile},
        {"never answered, three refreshes short of the limit",
         {silent(10s), silent(40s), silent(10s + kLimit - 1s)},
         std::nullopt,
         false,
         kFile},
        {"answers again: live at once, the old figure forgotten",
         {answered(1s, 20ms), answered(31s, 20ms), silent(200s), silent(230s), silent(260s),
          silent(290s), answered(320s, 400ms)},
         400,
         false,
         kAverage},
        {"an answer too short to time after silence: live, no figure, the class left alone",
         {answered(1s, 70ms), silent(200s), silent(230s), silent(260s), silent(290s),
          untimed(320s)},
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
            switch (o.What) {
            case Outcome::Answered:
                NoteAnswered(r, h, o.Best, o.At);
                break;
            case Outcome::Unanswered:
                NoteUnanswered(r, h, o.At, kLimit);
                break;
            case Outcome::Restart:
                RestartUnansweredCount(h);
                break;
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

// Per A2S_INFO request, bare or challenged, in the order they arrive: the
// round trip its answer stands for, or a lost answer.
using Script = std::vector<std::optional<std::chrono::milliseconds>>;

TEST(RoundTripThroughQueries, Table) {
    const std::optional<std::chrono::milliseconds> lost;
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
    const Refresh silent{Script{lost, lost, lost, lost, lost}};
    const std::vector<Case> cases = {
        {"replies after 40 ms",
         false,
         {Refresh{Script{40ms, 40ms}}},
         40,
         false,
         ServerState::Smooth},
        {"the best attempt of a refresh",
         false,
         {Refresh{Script{320ms, 180ms}}},
         180,
         false,
         ServerState::Average},
        // The bare request draws the challenge after 700 ms; the answer to
        // the challenged one takes 25 ms: the figure is 25, not 725.
        {"a challenge first: the challenged request is timed",
         true,
         {Refresh{Script{700ms, 25ms, 700ms, 25ms}}},
         25,
         false,
         ServerState::Smooth},
        {"lost replies: a lost first attempt",
         false,
         {Refresh{Script{lost, 55ms}}},
         55,
         false,
         ServerState::Smooth},
        {"a spike among steady samples",
         false,
         {Refresh{Script{30ms, 30ms}}, Refresh{Script{900ms, 900ms}}, Refresh{Script{34ms, 34ms}}},
         34,
         false,
         ServerState::Smooth},
        {"a refresh without any answer keeps the figure",
         false,
         {Refresh{Script{60ms, 60ms}}, silent},
         60,
         false,
         ServerState::Smooth},
        {"unanswered refreshes spanning the limit",
         false,
         {Refresh{Script{60ms, 60ms}}, silent, silent, silent, silent},
         60,
         true,
         ServerState::Smooth},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        testing::FakeRoundTrip clock;
        A2SServerConfig config;
        config.InfoChallenge = c.Challenge;
        std::vector<std::chrono::nanoseconds> delays;
        std::vector<bool> lostAnswers;
        for (const Refresh& r : c.Refreshes) {
            for (const auto& d : r.Requests) {
                // Answers go out at once; only the clock knows their delay.
                delays.push_back(d.value_or(0ms));
                lostAnswers.push_back(!d);
            }
        }
        clock.Drive(config, delays);
        auto started = A2SServer::Start(config);
        ASSERT_FALSE(started.Err) << started.Err.Message();
        ItemInfo item({});
        // Answers go out at once and lost ones end their read at once, so
        // the read time-out is a bound only a hang reaches.
        StatusOptions options{30s};
        options.RoundTripClock = clock.Clock();
        options.AnswerLimit = kLimit;
        options.Fault = testing::LoseAnswers(lostAnswers);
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
    testing::FakeRoundTrip Clock;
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
