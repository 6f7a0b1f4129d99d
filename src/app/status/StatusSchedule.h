#pragma once
// The status refresh on a steady schedule: while the game has the screen and
// nobody points at the window, the rows and their round trips stay current,
// and a server that stops answering is noticed within the answer limit.
//
// One thread waits between refreshes (it costs nothing while it waits) and
// runs each refresh itself: there is never more than one refresh of the list
// under way, and a server is asked at most once per period unless someone
// asks for a refresh now (the network changed, for instance).

#include "app/serverlist/ServerList.h"
#include "app/status/ServerStatus.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace velkora {

// The player's schedule: one refresh of every server per period.
inline constexpr std::chrono::nanoseconds kRefreshPeriod = std::chrono::seconds(30);

// The network's reports come in bursts (a Wi-Fi joined, a VPN started): the
// refresh they ask for waits until they have been quiet this long, and never
// longer than kBurstLongest after the first report of the burst.
inline constexpr std::chrono::nanoseconds kBurstQuiet = std::chrono::seconds(1);
inline constexpr std::chrono::nanoseconds kBurstLongest = std::chrono::seconds(3);

// A sleep shorter than this is taken for the clocks' own jitter.
inline constexpr std::chrono::nanoseconds kSleepNoticed = std::chrono::seconds(1);

// What one refresh found, told to the schedule's listener after it.
struct RefreshReport {
    std::uint64_t Number;
    int Answered;
    int Unanswered;
    int NotSent;
    bool ReachedNetwork;
    // This refresh followed a wake, a network outage or a gap in the
    // schedule, so the "no answer" counts started again.
    bool CountRestarted;
};

// The log line of a refresh: "status: refresh N: A answered, U unanswered,
// S not sent; network reached" (or "network not reached").
std::string RefreshLogLine(const RefreshReport& report);

class StatusSchedule {
public:
    struct Settings {
        std::chrono::nanoseconds Period = kRefreshPeriod;
        // A benchmark's evening in minutes: the first FirstRefreshes
        // refreshes come FirstPeriod apart, then every Period.
        std::chrono::nanoseconds FirstPeriod{};
        std::uint64_t FirstRefreshes = 0;
        // The queries' options; the schedule's own stop flag replaces Cancel.
        StatusOptions Status{};
        // The clock the schedule is kept by (time since its epoch); the
        // steady clock when empty.
        std::function<std::chrono::nanoseconds()> Clock{};
        // Two clocks that tell a sleep: one that stops while the PC sleeps
        // (on Windows the unbiased interrupt time) and one that keeps
        // counting (the interrupt time). Their difference grows by the time
        // slept, even when the system sends no word of the wake (Modern
        // Standby). Clock for either when empty.
        std::function<std::chrono::nanoseconds()> AwakeClock{};
        std::function<std::chrono::nanoseconds()> SleepingClock{};
        // Runs one refresh with the options given; RefreshServerInfo of the
        // list when empty.
        std::function<RefreshTally(const StatusOptions&)> Refresh{};
        // Told after every refresh, on the schedule's thread.
        std::function<void(const RefreshReport&)> OnRefresh{};
    };

    // Starts the schedule's thread; the first refresh begins at once.
    static std::shared_ptr<StatusSchedule> Start(std::shared_ptr<ServerList> list,
                                                 Settings settings);
    ~StatusSchedule();
    StatusSchedule(const StatusSchedule&) = delete;
    StatusSchedule& operator=(const StatusSchedule&) = delete;

    // Refreshes at once (after the one under way, if any) and counts the
    // next period from then.
    void RefreshNow();
    // Refreshes at once only when the last refresh began a period ago or
    // more: what a hover asks for, so that it never adds queries.
    void RefreshIfDue();
    // Refreshes `items` alone, between the schedule's own refreshes (after
    // the one under way, if any), then runs `done` on the schedule's thread;
    // the period is unchanged. Asked for again before it began, it refreshes
    // both sets once and runs both `done`s.
    void RefreshSome(std::vector<ItemInfo*> items, std::function<void()> done);
    // A report that the network changed: one refresh once the reports have
    // been quiet for kBurstQuiet, at most kBurstLongest after the first
    // report of the burst.
    void RefreshAfterQuiet();
    // The system said the PC woke: the next refresh starts every count again.
    void NoteWake();
    // Ends the schedule: a refresh under way gives up at its next read.
    void Stop();

    // Has the schedule look at its clock again and returns once it has (a
    // refresh it begins is counted by then): a test calls it after moving
    // its own clock.
    void Check();
    // Refreshes begun so far (for tests).
    std::uint64_t Refreshes() const;

private:
    StatusSchedule(std::shared_ptr<ServerList> list, Settings settings);
    void run();
    std::chrono::nanoseconds now() const;
    std::chrono::nanoseconds awakeNow() const;
    std::chrono::nanoseconds sleepingNow() const;
    std::chrono::nanoseconds period() const; // under mGuard
    // Whether the count of unanswered refreshes starts again at a refresh
    // beginning now (under mGuard).
    bool countRestarts();

    std::shared_ptr<ServerList> mList;
    Settings mSettings;
    std::atomic<bool> mStopping{false};
    mutable std::mutex mGuard;
    std::condition_variable mWake;
    bool mNowAsked = false;
    bool mRunning = false;
    std::chrono::nanoseconds mLastStart{};
    std::uint64_t mRefreshes = 0;
    std::vector<ItemInfo*> mSome;
    std::function<void()> mSomeDone;
    // Network reports not yet followed by their refresh.
    bool mBurst = false;
    std::chrono::nanoseconds mBurstFirst{};
    std::chrono::nanoseconds mBurstLast{};
    // What the last refresh left: its end on both clocks, whether it reached
    // the network, and whether a wake was reported since.
    std::chrono::nanoseconds mLastEnd{};
    std::chrono::nanoseconds mLastEndAwake{};
    std::chrono::nanoseconds mLastEndSleeping{};
    bool mLastReached = true;
    bool mWoke = false;
    std::condition_variable mChecked;
    std::uint64_t mChecksAsked = 0;
    std::uint64_t mChecksDone = 0;
    bool mStopped = false;
    std::thread mThread;
};

// The test seam of the schedule: "REFRESH_MS,LIMIT_MS" (for example
// "2000,6000") sets the period and the answer limit, else nothing. Values
// below 100 ms, above a day, or not numbers are refused. A third number,
// "REFRESH_MS,LIMIT_MS,COUNT", keeps that period for the first COUNT
// refreshes only (1 to a million), then the player's: a benchmark's evening
// of churn, then the figures a player's evening costs.
struct StatusTimes {
    std::chrono::milliseconds Period;
    std::chrono::milliseconds AnswerLimit;
    std::uint64_t Refreshes = 0; // 0: for as long as the program runs
};
std::optional<StatusTimes> ParseStatusTimes(std::string_view text);

} // namespace velkora
