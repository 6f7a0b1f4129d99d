// The alert rules as a table: each case is an evening of refreshes, wakes,
// full-screen spells and game traffic on a clock the test moves, and the
// balloons it must show, when and with what text.

#include "app/alerts/AlertRules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velkora {
namespace {

using namespace std::chrono_literals;

// One server as a refresh leaves it: "full" (10 / 10), "free" (9 / 10),
// "down" (no answer, "无响应"), "quiet" (no answer, not yet "无响应").
ServerSeen S(const std::string& key, const std::string& state) {
    // Players stays 10 for every state but "free", so a "down" or "quiet" server still carries a
    // full count; Answered and NotAnswering are both false only for "quiet".
    ServerSeen s;
    s.Key = key;
    s.Name = "server " + key;
    s.Answered = state == "full" || state == "free";
    s.NotAnswering = state == "down";
    s.MaxPlayers = 10;
    s.Players = state == "free" ? 9 : 10;
    return s;
}

// One event of an evening, and which fields matter depends on What. Servers is used for Refresh,
// Wake and Extra; Key, FromGame and FromServer for Traffic; Key, Watched and On for Watch.
struct Step {
    enum Kind { Refresh, Wake, Unreached, Extra, FullScreen, Windowed, Traffic, Watch };
    Kind What = Refresh;
    int At = 0; // seconds on the test's clock
    std::vector<ServerSeen> Servers;
    std::string Key;
    // Running byte totals through the relay, not amounts per step; see Playing.
    std::uint64_t FromGame = 0, FromServer = 0;
    AlertKind Watched = AlertKind::FreeSlot;
    bool On = false;
};
Step make(Step::Kind what, int at, std::vector<ServerSeen> servers = {}) {
    Step s;
    s.What = what;
    s.At = at;
    s.Servers = std::move(servers);
    return s;
}
Step R(int at, std::vector<ServerSeen> s) {
    return make(Step::Refresh, at, std::move(s));
}
// The first refresh after a wake or the network's return.
Step Woke(int at, std::vector<ServerSeen> s) {
    return make(Step::Wake, at, std::move(s));
}
// Unreached steps carry no servers; run turns them into a RefreshSeen with ReachedNetwork false.
Step Unreached(int at) {
    return make(Step::Unreached, at);
}
// Marked Extra in the RefreshSeen that run builds; the cases show such refreshes count toward
// confirming a change, while an unanswered one does not make a server count as silent.
Step X(int at, std::vector<ServerSeen> s) {
    return make(Step::Extra, at, std::move(s));
}
Step FullScreenOn(int at) {
    return make(Step::FullScreen, at);
}
Step FullScreenOff(int at) {
    return make(Step::Windowed, at);
}
Step T(int at, const std::string& key, std::uint64_t game, std::uint64_t server) {
    Step s = make(Step::Traffic, at);
    s.Key = key;
    s.FromGame = game;
    s.FromServer = server;
    return s;
}
// Changes one watch partway through the evening; run passes it straight to SetWatch, and no
// balloon can come from it.
Step Watch(int at, const std::string& key, AlertKind kind, bool on) {
    Step s = make(Step::Watch, at);
    s.Key = key;
    s.Watched = kind;
    s.On = on;
    return s;
}
// Game traffic both ways through `key`'s relay once a second over [from, to].
std::vector<Step> Playing(int from, int to, const std::string& key, bool serverAnswers = true) {
    std::vector<Step> steps;
    for (int at = from; at <= to; ++at) {
        // Totals grow by 30 each second from the start: Playing(1, 3, key) gives 30, 60 and 90.
        // With serverAnswers false the server side stays 0, so traffic flows one way only.
        const auto n = static_cast<std::uint64_t>(at - from + 1) * 30;
        steps.push_back(T(at, key, n, serverAnswers ? n : 0));
    }
    return steps;
}

// A balloon as the test records it: the step's time in seconds and the balloon text.
struct Shown {
    int At;
    std::string Text;
    friend bool operator==(const Shown&, const Shown&) = default;
};
// Lets gtest print a mismatched balloon readably when an EXPECT_EQ fails.
void PrintTo(const Shown& s, std::ostream* out) {
    *out << "{" << s.At << " s, \"" << s.Text << "\"}";
}

// One evening: watches set before the first step, groups of steps run back to back, and the
// balloons expected, in order.
struct Case {
    const char* Name;
    std::vector<std::pair<std::string, AlertKind>> Watches;
    std::vector<std::vector<Step>> Steps; // joined in order
    std::vector<Shown> Balloons;
};

// Prints only the name, which also becomes the test's name.
void PrintTo(const Case& c, std::ostream* out) {
    *out << c.Name;
}

constexpr auto kFree = AlertKind::FreeSlot;
constexpr auto kOnline = AlertKind::BackOnline;

// Plays a case against rules, setting now to each step's time before its call so the clock that
// rules was built with reads that time. Only refreshes and full-screen changes can yield a
// balloon; traffic and watch changes yield none. Each balloon is stamped with the time of the step
// that produced it.
std::vector<Shown> run(const Case& c, AlertRules& rules, std::chrono::nanoseconds& now) {
    for (const auto& [key, kind] : c.Watches) {
        rules.SetWatch(key, kind, true);
    }
    std::vector<Shown> shown;
    // Kept so that every later refresh is told whether the screen is full, which the
    // HeldInFullScreen cases rely on to hold balloons back.
    bool fullScreen = false;
    for (const auto& group : c.Steps) {
        for (const Step& step : group) {
            // now jumps to the step's own time rather than advancing, and the cases list their
            // steps in non-decreasing time.
            now = std::chrono::seconds(step.At);
            std::optional<Balloon> b;
            switch (step.What) {
            case Step::Refresh:
            case Step::Wake:
            case Step::Extra: {
                RefreshSeen r;
                r.Servers = step.Servers;
                // A Wake is an ordinary refresh with CountRestarted set; the sleep cases show a
                // change under way before it starts over after it.
                r.CountRestarted = step.What == Step::Wake;
                r.Extra = step.What == Step::Extra;
                b = rules.OnRefresh(r, fullScreen);
                break;
            }
            case Step::Unreached: {
                RefreshSeen r;
                // Only ReachedNetwork differs from a default RefreshSeen; no servers are reported.
                r.ReachedNetwork = false;
                b = rules.OnRefresh(r, fullScreen);
                break;
            }
            case Step::FullScreen:
            case Step::Windowed:
                fullScreen = step.What == Step::FullScreen;
                b = rules.OnFullScreen(fullScreen);
                break;
            case Step::Traffic:
                rules.OnTraffic(step.Key, step.FromGame, step.FromServer);
                break;
            case Step::Watch:
                rules.SetWatch(step.Key, step.Watched, step.On);
                break;
            }
            if (b) {
                shown.push_back({step.At, b->Text});
            }
        }
    }
    return shown;
}

class AlertRulesTable : public ::testing::TestWithParam<Case> {};

TEST_P(AlertRulesTable, ShowsTheBalloonsOfItsEvening) {
    std::chrono::nanoseconds now{};
    // The rules read time only through this clock, which returns the now that run moves.
    AlertRules rules([&] { return now; });
    EXPECT_EQ(run(GetParam(), rules, now), GetParam().Balloons);
}

// Timing in OneAlertPerServerEveryFiveMinutes: A turns free at 30 and is still free at 60, so the
// balloon shows at 60. It turns free again at 150 and holds at 180, but 180 − 60 is under 300 s,
// so nothing shows. Free at 400 and 430 gives 430 − 60 = 370 s, so the second balloon appears. In
// FlappingNeverTells no free answer is followed by another, so nothing is ever confirmed.
const Case kCases[] = {
    {"FreeSlotOnceTheChangeHeldForTwoRefreshes",
     {{"A", kFree}},
     {{R(0, {S("A", "full")}), R(30, {S("A", "free")}), R(60, {S("A", "free")}),
       R(90, {S("A", "free")})}},
     {{60, "server A 有空位了（9 / 10）"}}},
    {"AServerFreeAtStartIsTheBaseline",
     {{"A", kFree}},
     {{R(0, {S("A", "free")}), R(30, {S("A", "free")}), R(60, {S("A", "free")})}},
     {}},
    {"UnwatchedServersAndKindsTellNothing",
     {{"A", kOnline}},
     {{R(0, {S("A", "full"), S("B", "full")}), R(30, {S("A", "free"), S("B", "free")}),
       R(60, {S("A", "free"), S("B", "free")})}},
     {}},
    {"FlappingNeverTells",
     {{"A", kFree}},
     {{R(0, {S("A", "full")}), R(30, {S("A", "free")}), R(60, {S("A", "full")}),
       R(90, {S("A", "free")}), R(120, {S("A", "full")}), R(150, {S("A", "free")}),
       R(180, {S("A", "full")})}},
     {}},
    {"AnUnansweredRefreshNeitherConfirmsNorBreaksAFreeSlot",
     {{"A", kFree}},
     {{R(0, {S("A", "full")}), R(30, {S("A", "free")}), R(60, {S("A", "quiet")}),
       R(90, {S("A", "free")})}},
     {{90, "server A 有空位了（9 / 10）"}}},
    {"OneAlertPerServerEveryFiveMinutes",
     {{"A", kFree}},
     {{R(0, {S("A", "full")}), R(30, {S("A", "free")}), R(60, {S("A", "free")}),
       R(90, {S("A", "full")}), R(120, {S("A", "full")}), R(150, {S("A", "free")}),
       R(180, {S("A", "free")}), R(210, {S("A", "full")}), R(240, {S("A", "full")}),
       R(400, {S("A", "free")}), R(430, {S("A", "free")})}},
     {{60, "server A 有空位了（9 / 10）"}, {430, "server A 有空位了（9 / 10）"}}},
    {"SeveralDueTogetherMakeOneBalloon",
     {{"A", kFree}, {"B", kFree}, {"C", kFree}},
     {{R(0, {S("A", "full"), S("B", "full"), S("C", "full")}),
       R(30, {S("A", "free"), S("B", "free"), S("C", "full")}),
       R(60, {S("A", "free"), S("B", "free"), S("C", "full")})}},
     {{60, "2 个服务器有空位了"}}},
    {"BothKindsDueMakeBothLines",
     {{"A", kFree}, {"B", kOnline}, {"C", kOnline}},
     {{R(0, {S("A", "full"), S("B", "down"), S("C", "down")}),
       R(30, {S("A", "free"), S("B", "full"), S("C", "free")}),
       R(60, {S("A", "free"), S("B", "full"), S("C", "free")})}},
     {{60, "1 个服务器有空位了\n2 个服务器恢复在线"}}},
    {"BackOnlineOnceItsAnswersHold",
     {{"A", kOnline}},
     {{R(0, {S("A", "quiet")}), R(30, {S("A", "quiet")}), R(90, {S("A", "down")}),
       R(120, {S("A", "full")}), R(150, {S("A", "full")})}},
     {{150, "server A 恢复在线"}}},
    {"UnreachedRefreshesAreNotJudgedAndTheNetworksReturnIsABaseline",
     {{"A", kFree}},
     {{R(0, {S("A", "full")}), R(30, {S("A", "free")}), Unreached(60), Unreached(90),
       R(120, {S("A", "free")}), R(150, {S("A", "free")}), R(180, {S("A", "free")})}},
     {{180, "server A 有空位了（9 / 10）"}}},
    {"SilentBeforeASleepAnsweringAfterIsNewsOnceItHolds",
     {{"A", kOnline}},
     {{R(0, {S("A", "down")}), R(30, {S("A", "down")}), Woke(4000, {S("A", "full")}),
       R(4030, {S("A", "full")}), R(4060, {S("A", "full")})}},
     {{4060, "server A 恢复在线"}}},
    {"AChangeUnderWayBeforeASleepStartsAgainAfterIt",
     {{"A", kFree}},
     {{R(0, {S("A", "full")}), R(30, {S("A", "free")}), Woke(4000, {S("A", "free")}),
       R(4030, {S("A", "full")}), R(4060, {S("A", "full")})}},
     {}},
    {"HeldInFullScreenThenOneSummaryOfWhatIsStillTrue",
     {{"A", kFree}, {"B", kOnline}, {"C", kFree}},
     {{R(0, {S("A", "full"), S("B", "down"), S("C", "full")}), FullScreenOn(1),
       R(30, {S("A", "free"), S("B", "full"), S("C", "free")}),
       R(60, {S("A", "free"), S("B", "full"), S("C", "free")}),
       R(90, {S("A", "full"), S("B", "full"), S("C", "free")}), FullScreenOff(100),
       R(120, {S("A", "full"), S("B", "full"), S("C", "free")})}},
     {{100, "1 个服务器有空位了\n1 个服务器恢复在线"}}},
    {"HeldInFullScreenAndNoLongerTrueIsDropped",
     {{"A", kFree}},
     {{R(0, {S("A", "full")}), FullScreenOn(1), R(30, {S("A", "free")}), R(60, {S("A", "free")}),
       R(90, {S("A", "full")}), FullScreenOff(100)}},
     {}},
    {"TheSummaryOfOneIsTheSingleText",
     {{"A", kFree}},
     {{R(0, {S("A", "full")}), FullScreenOn(10), R(30, {S("A", "free")}), R(60, {S("A", "free")}),
       FullScreenOff(70)}},
     {{70, "server A 有空位了（9 / 10）"}}},
    {"ExtraRefreshesCountTowardTheRule",
     {{"A", kFree}},
     {{R(0, {S("A", "full")}), X(10, {S("A", "free")}), X(20, {S("A", "free")})}},
     {{20, "server A 有空位了（9 / 10）"}}},
    {"AnExtraRefreshWithoutAnAnswerCallsNoServerSilent",
     {{"A", kOnline}},
     {{R(0, {S("A", "full")}), X(10, {S("A", "down")}), X(20, {S("A", "down")}),
       R(30, {S("A", "full")})}},
     {}},
    {"AnExtraRefreshBeforeTheBaselineIsNotJudged",
     {{"A", kFree}},
     {{X(0, {S("A", "full")}), R(5, {S("A", "free")}), R(30, {S("A", "free")})}},
     {}},
    {"TheWatchEndsWhenThePlayerJoinsAndNothingIsShown",
     {{"A", kFree}, {"A", kOnline}},
     {{R(0, {S("A", "full")})},
      Playing(1, 15, "A"),
      {R(30, {S("A", "free")}), R(60, {S("A", "free")}), R(90, {S("A", "free")})}},
     {}},
    {"ShortBurstsOfTrafficAreNotJoining",
     {{"A", kFree}},
     {{R(0, {S("A", "full")})},
      Playing(1, 6, "A"),
      Playing(11, 16, "A"),
      Playing(21, 26, "A"),
      {R(30, {S("A", "free")}), R(60, {S("A", "free")})}},
     {{60, "server A 有空位了（9 / 10）"}}},
    {"TrafficOneWayOnlyIsNotPlaying",
     {{"A", kFree}},
     {{R(0, {S("A", "full")})},
      Playing(1, 59, "A", false),
      {R(30, {S("A", "free")}), R(60, {S("A", "free")})}},
     {{60, "server A 有空位了（9 / 10）"}}},
    {"NothingTellsWhileThePlayerIsOnTheServer",
     {{"A", kFree}},
     // Both ways, each spell shorter than it takes to count as joined.
     {{R(0, {S("A", "full")}), R(30, {S("A", "free")})},
      Playing(52, 60, "A"),
      {R(60, {S("A", "free")}), R(90, {S("A", "free")})}},
     {}},
    {"AWatchTurnedOnAgainWhileJoinedStaysQuiet",
     {{"A", kFree}},
     {{R(0, {S("A", "full")})},
      Playing(1, 12, "A"),
      {Watch(13, "A", kFree, true)},
      Playing(13, 30, "A"),
      {R(30, {S("A", "free")})},
      Playing(31, 60, "A"),
      {R(60, {S("A", "free")})},
      Playing(61, 90, "A"),
      {R(90, {S("A", "free")})}},
     {}},
};

// Each case's Name becomes its test name, so names must be unique valid identifiers.
INSTANTIATE_TEST_SUITE_P(Evenings, AlertRulesTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& c) {
                             return std::string(c.param.Name);
                         });

TEST(AlertRules, JoiningTurnsBothWatchesOffAndSaysWhy) {
    std::chrono::nanoseconds now{};
    AlertRules rules([&] { return now; });
    rules.SetWatch("A", kFree, true);
    rules.SetWatch("A", kOnline, true);
    rules.SetWatch("B", kFree, true);
    // Both servers answer full, which sets the baseline; from then on both are waited on for a
    // free slot.
    rules.OnRefresh({true, false, false, {S("A", "full"), S("B", "full")}}, false);
    EXPECT_EQ(rules.WaitingForSlot(), (std::vector<std::string>{"A", "B"}));
    bool ended = false;
    // The first look learns the counts; both ways from the second on.
    for (int at = 1; at <= 12; ++at) {
        now = std::chrono::seconds(at);
        // Totals rise by 10 both ways each second, and OnTraffic reports the join only on the 12th
        // look, after eleven seconds of two-way growth.
        ended = rules.OnTraffic("A", 10u * at, 10u * at);
        EXPECT_EQ(ended, at == 12) << "at " << at << " s";
    }
    // Joining ends both of A's watches, leaves B's untouched, and drops A from the slot waiters.
    EXPECT_FALSE(rules.IsWatched("A", kFree));
    EXPECT_FALSE(rules.IsWatched("A", kOnline));
    EXPECT_TRUE(rules.IsWatched("B", kFree));
    EXPECT_EQ(rules.WaitingForSlot(), (std::vector<std::string>{"B"}));
    // The join leaves exactly one note, which gives the reason.
    const auto notes = rules.TakeNotes();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_NE(notes[0].find("the player joined"), std::string::npos) << notes[0];
}

TEST(AlertRules, AFullServerWaitedOnIsRefreshedOnlyWhileItAnswersFull) {
    std::chrono::nanoseconds now{};
    AlertRules rules([&] { return now; });
    rules.SetWatch("A", kFree, true);
    rules.SetWatch("B", kOnline, true);
    rules.OnRefresh({true, false, false, {S("A", "free"), S("B", "full")}}, false);
    // A answered free, so there is no slot to wait for; B is watched only for coming back online
    // and is not listed.
    EXPECT_TRUE(rules.WaitingForSlot().empty());
    rules.OnRefresh({true, false, false, {S("A", "full"), S("B", "full")}}, false);
    EXPECT_EQ(rules.WaitingForSlot(), (std::vector<std::string>{"A"}));
    rules.OnRefresh({true, false, false, {S("A", "quiet"), S("B", "full")}}, false);
    // With no answer from A the list is empty again; A was listed only while its refresh answered
    // full.
    EXPECT_TRUE(rules.WaitingForSlot().empty());
}

} // namespace
} // namespace velkora
