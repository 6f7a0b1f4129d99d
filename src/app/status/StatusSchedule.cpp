/*
 * The schedule keeps one thread that decides when to refresh: a period gone by, an explicit
 * request, a burst of network reports gone quiet, or queued servers to refresh alone. Public
 * methods mostly change state under mGuard and notify mWake. run reads that state, releases the
 * lock while a refresh runs, then records where it ended on three clocks, so that countRestarts
 * can tell a sleep or a stall at the next refresh. Check lets a test wait until the thread has
 * looked at its clock again.
 */
#include "app/status/StatusSchedule.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "api/Thread.h"
#include "app/common/Decimal.h"
#include "app/common/Log.h"
#include "app/common/Utility.h"

namespace velkora {

StatusSchedule::StatusSchedule(std::shared_ptr<ServerList> list, Settings settings)
    : mList(std::move(list)), mSettings(std::move(settings)) {
    // Pointing Cancel at mStopping is what makes Stop end a refresh under way at its next read.
    mSettings.Status.Cancel = &mStopping;
}

std::shared_ptr<StatusSchedule> StatusSchedule::Start(std::shared_ptr<ServerList> list,
                                                      Settings settings) {
    std::shared_ptr<StatusSchedule> schedule(
        new StatusSchedule(std::move(list), std::move(settings)));
    // Set before the thread starts because `due` in run needs at least one refresh begun; without
    // this flag the first refresh would never come.
    schedule->mNowAsked = true;
    // The thread holds a raw pointer rather than a shared_ptr, so the last owner can still destroy
    // the schedule; the destructor's Stop joins the thread first.
    schedule->mThread = tessel::StartThread([raw = schedule.get()] { raw->run(); });
    return schedule;
}

StatusSchedule::~StatusSchedule() {
    Stop();
}

std::chrono::nanoseconds StatusSchedule::now() const {
    return mSettings.Clock ? mSettings.Clock()
                           : std::chrono::steady_clock::now().time_since_epoch();
}

std::chrono::nanoseconds StatusSchedule::awakeNow() const {
    return mSettings.AwakeClock ? mSettings.AwakeClock() : now();
}

std::chrono::nanoseconds StatusSchedule::sleepingNow() const {
    return mSettings.SleepingClock ? mSettings.SleepingClock() : now();
}

std::chrono::nanoseconds StatusSchedule::period() const {
    // mRefreshes counts refreshes begun. With FirstRefreshes 5, the gaps after refreshes 1 to 4
    // are FirstPeriod, and the gap after the fifth is Period. With FirstRefreshes 0, it is always
    // Period.
    return mRefreshes < mSettings.FirstRefreshes ? mSettings.FirstPeriod : mSettings.Period;
}

void StatusSchedule::RefreshNow() {
    std::lock_guard lock(mGuard);
    mNowAsked = true;
    mWake.notify_all();
}

void StatusSchedule::RefreshIfDue() {
    std::lock_guard lock(mGuard);
    // A hover during a refresh, or within a period of the last start, asks for nothing.
    if (!mRunning && now() - mLastStart >= period()) {
        mNowAsked = true;
        mWake.notify_all();
    }
}

void StatusSchedule::RefreshSome(std::vector<ItemInfo*> items, std::function<void()> done) {
    std::lock_guard lock(mGuard);
    mSome.insert(mSome.end(), items.begin(), items.end());
    // Chains the callbacks so that requests merged before the thread takes them each get their
    // `done`, in the order they were asked.
    mSomeDone = [first = std::move(mSomeDone), then = std::move(done)] {
        if (first) {
            first();
        }
        if (then) {
            then();
        }
    };
    mWake.notify_all();
}

void StatusSchedule::RefreshAfterQuiet() {
    std::lock_guard lock(mGuard);
    const auto t = now();
    // Only a burst's first report sets mBurstFirst. With reports every 0.9 s from 0 s on,
    // kBurstQuiet never passes, so kBurstLongest starts the refresh at 3 s.
    if (!mBurst) {
        mBurst = true;
        mBurstFirst = t;
    }
    mBurstLast = t;
    mWake.notify_all();
}

void StatusSchedule::NoteWake() {
    std::lock_guard lock(mGuard);
    mWoke = true;
}

bool StatusSchedule::countRestarts() {
    // Called after mRefreshes is incremented, so the first refresh sees 1 here.
    if (mRefreshes <= 1) {
        return false; // nothing was counted yet
    }
    // A last refresh that sent nothing at all was an outage, and it counted for nobody.
    bool restart = mWoke || !mLastReached;
    mWoke = false;
    // The time the PC slept shows as the difference of the two clocks; a
    // schedule held up far longer than its period (a process stopped, a
    // machine suspended without either clock knowing) shows on its own.
    const auto awake = awakeNow() - mLastEndAwake;
    const auto through = sleepingNow() - mLastEndSleeping;
    // With a 30 s period: the awake clock moving 40 s while the sleeping clock moves 640 s shows
    // 600 s slept. An end more than 60 s ago also restarts.
    if (through - awake >= kSleepNoticed || now() - mLastEnd > 2 * period()) {
        restart = true;
    }
    return restart;
}

void StatusSchedule::Stop() {
    {
        std::lock_guard lock(mGuard);
        mStopping = true;
        mWake.notify_all();
    }
    // Stop can run on the schedule's own thread (from OnRefresh or a `done`), where joining itself
    // would never return.
    if (mThread.joinable() && mThread.get_id() != std::this_thread::get_id()) {
        mThread.join();
    }
}

void StatusSchedule::Check() {
    std::unique_lock lock(mGuard);
    // Each Check waits for a pass of the loop that began after its ticket. mStopped releases it
    // once the thread has ended.
    const std::uint64_t ticket = ++mChecksAsked;
    mWake.notify_all();
    mChecked.wait(lock, [&] { return mChecksDone >= ticket || mStopped; });
}

std::uint64_t StatusSchedule::Refreshes() const {
    std::lock_guard lock(mGuard);
    return mRefreshes;
}

void StatusSchedule::run() {
    std::unique_lock lock(mGuard);
    while (!mStopping) {
        const auto t = now();
        const bool due = mRefreshes > 0 && t - mLastStart >= period();
        const bool burstDue =
            mBurst && (t - mBurstLast >= kBurstQuiet || t - mBurstFirst >= kBurstLongest);
        // What the clock said has been acted on: a refresh begun is counted.
        const auto acknowledge = [this] {
            mChecksDone = mChecksAsked;
            mChecked.notify_all();
        };
        // A partial refresh yields to a full one that is asked for or due, but not to a burst
        // still settling. It runs without the lock so callers can queue more meanwhile.
        if (!mNowAsked && !due && !mSome.empty()) {
            const std::vector<ItemInfo*> some = std::exchange(mSome, {});
            const std::function<void()> done = std::exchange(mSomeDone, {});
            lock.unlock();
            try {
                RefreshSomeServers(some, mSettings.Status);
            } catch (...) {
                WriteLog("status: a refresh of " + std::to_string(some.size()) +
                         " servers failed: " + DescribeCurrentFailure());
            }
            done();
            lock.lock();
            continue;
        }
        if (!mNowAsked && !due && !burstDue) {
            // A pass that starts nothing still answers the Checks asked so far.
            acknowledge();
            // A test's own clock is moved by hand, and the test calls Check
            // when it has moved it.
            if (mSettings.Clock) {
                mWake.wait(lock);
            } else {
                auto wait = period() - (t - mLastStart);
                if (mBurst) {
                    wait = std::min(
                        {wait, kBurstQuiet - (t - mBurstLast), kBurstLongest - (t - mBurstFirst)});
                }
                mWake.wait_for(lock, wait);
            }
            continue;
        }
        // One refresh answers every report of a burst, and a refresh asked
        // for meanwhile.
        mNowAsked = false;
        mBurst = false;
        mRunning = true;
        mLastStart = t;
        // Counted before acknowledge, so a Check returns only after Refreshes already includes
        // this refresh.
        const std::uint64_t number = ++mRefreshes;
        StatusOptions options = mSettings.Status;
        options.RestartCounts = countRestarts();
        acknowledge();
        lock.unlock();
        std::optional<RefreshTally> tally;
        try {
            tally =
                mSettings.Refresh ? mSettings.Refresh(options) : RefreshServerInfo(*mList, options);
        } catch (...) {
            // The status never shows a box: a refresh that failed tells nothing.
            WriteLog("status: refresh " + std::to_string(number) +
                     " failed: " + DescribeCurrentFailure());
        }
        // A refresh that threw reports zero counts and leaves mLastReached as it was.
        const RefreshTally found = tally.value_or(RefreshTally{});
        const RefreshReport report{number,        found.Answered,         found.Unanswered,
                                   found.NotSent, found.ReachedNetwork(), options.RestartCounts};
        // Where the refresh ended on both clocks, before anyone is told of
        // it: a listener may move a test's clocks at once.
        lock.lock();
        if (tally) {
            // An empty list sends nothing yet counts as reached. Only a refresh whose every server
            // was NotSent (for example 0, 0 and 4) sets false here, which makes the next refresh
            // restart the counts.
            mLastReached = found.ReachedNetwork() || found.NotSent == 0;
        }
        mLastEnd = now();
        mLastEndAwake = awakeNow();
        mLastEndSleeping = sleepingNow();
        lock.unlock();
        WriteLog(RefreshLogLine(report));
        if (mSettings.OnRefresh) {
            mSettings.OnRefresh(report);
        }
        lock.lock();
        // Cleared only after the listener returns, so a RefreshIfDue made inside OnRefresh does
        // nothing.
        mRunning = false;
    }
    mStopped = true;
    mChecked.notify_all();
}

std::string RefreshLogLine(const RefreshReport& r) {
    return "status: refresh " + std::to_string(r.Number) + ": " + std::to_string(r.Answered) +
           " answered, " + std::to_string(r.Unanswered) + " unanswered, " +
           std::to_string(r.NotSent) + " not sent; network " +
           (r.ReachedNetwork ? "reached" : "not reached");
}

std::optional<StatusTimes> ParseStatusTimes(std::string_view text) {
    std::vector<std::string_view> fields;
    for (std::size_t at = 0;;) {
        const auto comma = text.find(',', at);
        // With no comma left, the length is npos, which takes the rest of the text. An empty text
        // gives one empty field, which the count check refuses.
        fields.push_back(text.substr(at, comma == std::string_view::npos ? comma : comma - at));
        if (comma == std::string_view::npos) {
            break;
        }
        at = comma + 1;
    }
    if (fields.size() != 2 && fields.size() != 3) {
        return std::nullopt;
    }
    const auto period = ReadDecimal(fields[0]);
    const auto limit = ReadDecimal(fields[1]);
    // Two fields mean the period holds for good (count 0); a third field must be at least 1, so
    // "2000,6000,0" is refused.
    const auto count = fields.size() == 3 ? ReadDecimal(fields[2]) : std::optional<std::int64_t>(0);
    constexpr std::int64_t kLeast = 100;
    constexpr std::int64_t kMost = 24LL * 3600 * 1000;
    constexpr std::int64_t kMostRefreshes = 1000000;
    if (!period || !limit || !count || *period < kLeast || *limit < kLeast || *period > kMost ||
        *limit > kMost || *count < (fields.size() == 3 ? 1 : 0) || *count > kMostRefreshes) {
        return std::nullopt;
    }
    return StatusTimes{std::chrono::milliseconds(*period), std::chrono::milliseconds(*limit),
                       static_cast<std::uint64_t>(*count)};
}

} // namespace velkora
