// The schedule as a player's evening meets it: refreshes on a clock the test
// moves, beside a second clock that keeps counting while the PC sleeps, with
// test servers on loopback and a fault between the queries and the network
// that loses answers, keeps one server's queries on this PC or all of them.
// What a sequence of refreshes leaves in a server's row, and how the
// network's reports are joined.

#include "app/status/StatusSchedule.h"

#include "A2SServer.h"
#include "FakeRoundTrip.h"
#include "app/status/RoundTrip.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace velkora {
namespace {

using namespace std::chrono_literals;
using testing::A2SServer;
using testing::A2SServerConfig;
using testing::FakeRoundTrip;

// A bound only a hang reaches: every wait below ends on an event.
constexpr auto kHang = 30s;
constexpr auto kLimit = 90s;

// The reports of the refreshes so far.
class Reports {
public:
    void Add(const RefreshReport& report) {
        std::lock_guard lock(mGuard);
        mList.push_back(report);
        mCond.notify_all();
    }
    // The n-th report (from 1), once that refresh has ended.
    std::optional<RefreshReport> WaitFor(std::uint64_t n) {
        std::unique_lock lock(mGuard);
        if (!mCond.wait_for(lock, kHang, [&] { return mList.size() >= n; })) {
            return std::nullopt;
        }
        return mList[n - 1];
    }
    std::size_t Count() {
        std::lock_guard lock(mGuard);
        return mList.size();
    }

private:
    std::mutex mGuard;
    std::condition_variable mCond;
    std::vector<RefreshReport> mList;
};

// What the server under watch does in one refresh, beside a second server
// that always answers while there is a network.
enum class Does { Answers, Silent, CannotLeave };

struct Step {
    Does Subject = Does::Answers;
    bool NetworkDown = false;              // no query of the refresh can leave this PC
    std::chrono::nanoseconds Before = 30s; // awake time since the last refresh began
    std::chrono::nanoseconds Slept = 0s;   // sleep on top, only the sleeping clock sees it
    bool Restarts = false;                 // the report says the counts started again
};

Step answers() {
    return {Does::Answers};
}
Step silent() {
    return {Does::Silent};
}
Step cannotLeave() {
    return {Does::CannotLeave};
}
Step down() {
    return {Does::Silent, true};
}

TEST(StatusSchedule, RefreshSequencesAndTheRowTheyLeave) {
    struct Case {
        const char* What;
        std::vector<Step> Steps;
        bool NotAnswering;              // after the last refresh
        std::optional<std::int32_t> Ms; // the row's round trip then
    };
    Step afterSleep = silent();
    afterSleep.Slept = 8h;
    afterSleep.Restarts = true;
    Step afterGap = silent();
    afterGap.Before = 10min;
    afterGap.Restarts = true;
    Step afterOutage = silent();
    afterOutage.Restarts = true;
    Step downAgain = down();
    downAgain.Restarts = true;
    const std::vector<Case> cases = {
        {"answers", {answers()}, false, 40},
        {"silent three refreshes, 60 s: not yet",
         {answers(), silent(), silent(), silent()},
         false,
         40},
        {"silent four refreshes spanning the limit: keeps its figure",
         {answers(), silent(), silent(), silent(), silent()},
         true,
         40},
        {"never answered: by the fourth refresh",
         {silent(), silent(), silent(), silent()},
         true,
         std::nullopt},
        {"a query that cannot leave this PC alone counts as unanswered",
         {answers(), cannotLeave(), cannotLeave(), cannotLeave(), cannotLeave()},
         true,
         40},
        {"no network: counts for nobody, however long",
         {answers(), silent(), down(), downAgain, downAgain, downAgain, downAgain},
         false,
         40},
        {"after an outage the count starts again",
         {answers(), silent(), silent(), down(), afterOutage, silent()},
         false,
         40},
        {"after a sleep the count starts again, without word of the wake",
         {answers(), silent(), silent(), afterSleep, silent()},
         false,
         40},
        {"after a gap far longer than the period the count starts again",
         {answers(), silent(), silent(), afterGap, silent()},
         false,
         40},
        {"after a restart three refreshes spanning the limit decide",
         {answers(), silent(), afterSleep, silent(), silent(), silent()},
         true,
         40},
        {"answers again: live at once",
         {silent(), silent(), silent(), silent(), answers()},
         false,
         40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        FakeRoundTrip awake; // the schedule's clock, also the round trips'
        auto sleeping = std::make_shared<std::atomic<std::int64_t>>(0);
        A2SServerConfig config;
        awake.Drive(config, {40ms});
        auto subject = A2SServer::Start(config);
        auto other = A2SServer::Start(config);
        ASSERT_FALSE(subject.Err || other.Err);
        const std::string subjectAddress = "127.0.0.1:" + std::to_string(subject.Value->Port());
        auto list = std::make_shared<ServerList>();
        ServerRecord r;
        r.ReferralServer = "127.0.0.1";
        r.SteamPortRemote = subject.Value->Port();
        ServerRecord o = r;
        o.SteamPortRemote = other.Value->Port();
        list->Fill({r, o});

        auto current = std::make_shared<std::mutex>();
        auto step = std::make_shared<Step>(c.Steps[0]);
        Reports reports;
        StatusSchedule::Settings settings;
        settings.Period = 30s;
        settings.Clock = awake.Clock();
        settings.SleepingClock = [awake, sleeping] {
            return awake.Clock()() + std::chrono::nanoseconds(sleeping->load());
        };
        settings.Status.ReadTimeout = kHang; // lost answers end their reads at once
        settings.Status.MaxQueries = 1;      // one clock serves both servers
        settings.Status.AnswerLimit = kLimit;
        settings.Status.RoundTripClock = awake.Clock();
        settings.Status.Fault = [current, step, subjectAddress](QueryStep at,
                                                                const std::string& address) {
            std::lock_guard lock(*current);
            const bool isSubject = address == subjectAddress;
            if (at == QueryStep::Open &&
                (step->NetworkDown || (isSubject && step->Subject == Does::CannotLeave))) {
                return std::make_error_code(std::errc::network_unreachable);
            }
            if (at == QueryStep::Receive && isSubject && step->Subject == Does::Silent) {
                return std::make_error_code(std::errc::timed_out);
            }
            return std::error_code();
        };
        settings.OnRefresh = [&reports](const RefreshReport& report) {
            reports.Add(report);
        };
        auto schedule = StatusSchedule::Start(list, settings);
        for (std::size_t i = 0; i < c.Steps.size(); ++i) {
            SCOPED_TRACE("refresh " + std::to_string(i + 1));
            const Step& s = c.Steps[i];
            if (i > 0) {
                {
                    std::lock_guard lock(*current);
                    *step = s;
                }
                awake.Advance(s.Before);
                *sleeping += s.Slept.count();
                schedule->Check();
            }
            const auto report = reports.WaitFor(i + 1);
            ASSERT_TRUE(report) << "waited for refresh " << i + 1;
            EXPECT_EQ(report->Number, i + 1);
            EXPECT_EQ(report->ReachedNetwork, !s.NetworkDown);
            EXPECT_EQ(report->NotSent,
                      s.NetworkDown ? 2 : (s.Subject == Does::CannotLeave ? 1 : 0));
            EXPECT_EQ(report->Answered,
                      s.NetworkDown ? 0 : 1 + (s.Subject == Does::Answers ? 1 : 0));
            EXPECT_EQ(report->CountRestarted, s.Restarts);
        }
        schedule->Stop();
        const ServerRecord got = (*list)[0].Snapshot();
        EXPECT_EQ(got.NotAnswering, c.NotAnswering);
        EXPECT_EQ(got.RoundTripMs, c.Ms);
        EXPECT_FALSE((*list)[1].Snapshot().NotAnswering) << "the other server";
    }
}

TEST(StatusSchedule, TheLogLineOfARefresh) {
    EXPECT_EQ(RefreshLogLine({7, 2, 1, 3, true, false}),
              "status: refresh 7: 2 answered, 1 unanswered, 3 not sent; network reached");
    EXPECT_EQ(RefreshLogLine({1, 0, 0, 4, false, true}),
              "status: refresh 1: 0 answered, 0 unanswered, 4 not sent; network not reached");
}

// A schedule whose refreshes do nothing, on a clock the test moves.
struct Quiet {
    FakeRoundTrip Clock;
    Reports Done;
    std::shared_ptr<StatusSchedule> Schedule;

    Quiet() {
        StatusSchedule::Settings settings;
        settings.Period = 30s;
        settings.Clock = Clock.Clock();
        settings.Refresh = [](const StatusOptions&) {
            return RefreshTally{};
        };
        settings.OnRefresh = [this](const RefreshReport& r) {
            Done.Add(r);
        };
        Schedule = StatusSchedule::Start(std::make_shared<ServerList>(), settings);
    }
    std::uint64_t After(std::chrono::nanoseconds moved) {
        Clock.Advance(moved);
        Schedule->Check();
        return Schedule->Refreshes();
    }
};

TEST(StatusSchedule, ABurstOfNetworkReportsMakesOneRefresh) {
    Quiet q;
    EXPECT_EQ(q.After(0s), 1u);
    // A Wi-Fi joined: reports every 300 ms for a second, then quiet.
    for (int i = 0; i < 4; ++i) {
        q.Schedule->RefreshAfterQuiet();
        EXPECT_EQ(q.After(300ms), 1u) << "not while the reports go on";
    }
    EXPECT_EQ(q.After(699ms), 1u) << "not before a second of quiet";
    EXPECT_EQ(q.After(1ms), 2u) << "one refresh once quiet";
    EXPECT_EQ(q.After(5s), 2u) << "and only one";
    // Reports that never stop: the refresh comes 3 s after the first of them.
    for (int i = 0; i < 5; ++i) {
        q.Schedule->RefreshAfterQuiet();
        EXPECT_EQ(q.After(500ms), 2u);
    }
    q.Schedule->RefreshAfterQuiet();
    EXPECT_EQ(q.After(499ms), 2u);
    EXPECT_EQ(q.After(1ms), 3u) << "3 s after the burst's first report";
    EXPECT_EQ(q.After(0s), 3u);
    // The refresh restarts the period.
    EXPECT_EQ(q.After(29s), 3u);
    EXPECT_EQ(q.After(1s), 4u);
    ASSERT_TRUE(q.Done.WaitFor(4));
}

TEST(StatusSchedule, AWakeTheSystemReportsStartsTheCountsAgain) {
    Quiet q;
    ASSERT_TRUE(q.Done.WaitFor(1));
    q.After(30s);
    auto second = q.Done.WaitFor(2);
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->CountRestarted);
    q.Schedule->NoteWake();
    q.Schedule->RefreshNow();
    q.After(0s);
    auto third = q.Done.WaitFor(3);
    ASSERT_TRUE(third);
    EXPECT_TRUE(third->CountRestarted);
    q.After(30s);
    auto fourth = q.Done.WaitFor(4);
    ASSERT_TRUE(fourth);
    EXPECT_FALSE(fourth->CountRestarted) << "once";
}

} // namespace
} // namespace velkora
