#include "app/status/StatusSchedule.h"

#include "api/Thread.h"
#include "app/common/Decimal.h"
#include "app/common/Utility.h"

namespace velkora {

StatusSchedule::StatusSchedule(std::shared_ptr<ServerList> list, Settings settings)
    : mList(std::move(list)), mSettings(std::move(settings)) {
    mSettings.Status.Cancel = &mStopping;
}

std::shared_ptr<StatusSchedule> StatusSchedule::Start(std::shared_ptr<ServerList> list,
                                                      Settings settings) {
    std::shared_ptr<StatusSchedule> schedule(
        new StatusSchedule(std::move(list), std::move(settings)));
    schedule->mNowAsked = true;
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

void StatusSchedule::RefreshNow() {
    std::lock_guard lock(mGuard);
    mNowAsked = true;
    mWake.notify_all();
}

void StatusSchedule::RefreshIfDue() {
    std::lock_guard lock(mGuard);
    if (!mRunning && now() - mLastStart >= mSettings.Period) {
        mNowAsked = true;
        mWake.notify_all();
    }
}

void StatusSchedule::Stop() {
    {
        std::lock_guard lock(mGuard);
        mStopping = true;
        mWake.notify_all();
    }
    if (mThread.joinable() && mThread.get_id() != std::this_thread::get_id()) {
        mThread.join();
    }
}

void StatusSchedule::Check() {
    std::unique_lock lock(mGuard);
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
        const bool due = mRefreshes > 0 && now() - mLastStart >= mSettings.Period;
        // What the clock said has been acted on: a refresh begun is counted.
        const auto acknowledge = [this] {
            mChecksDone = mChecksAsked;
            mChecked.notify_all();
        };
        if (!mNowAsked && !due) {
            acknowledge();
            // A test's own clock is moved by hand, and the test calls Check
            // when it has moved it.
            if (mSettings.Clock) {
                mWake.wait(lock);
            } else {
                mWake.wait_for(lock, mSettings.Period - (now() - mLastStart));
            }
            continue;
        }
        mNowAsked = false;
        mRunning = true;
        mLastStart = now();
        ++mRefreshes;
        acknowledge();
        lock.unlock();
        try {
            if (mSettings.Refresh) {
                mSettings.Refresh();
            } else {
                RefreshServerInfo(*mList, mSettings.Status);
            }
        } catch (...) {
            CheckPanic();
        }
        lock.lock();
        mRunning = false;
    }
    mStopped = true;
    mChecked.notify_all();
}

std::optional<StatusTimes> ParseStatusTimes(std::string_view text) {
    const auto comma = text.find(',');
    if (comma == std::string_view::npos) {
        return std::nullopt;
    }
    const auto period = ReadDecimal(text.substr(0, comma));
    const auto limit = ReadDecimal(text.substr(comma + 1));
    constexpr std::int64_t kLeast = 100;
    constexpr std::int64_t kMost = 24LL * 3600 * 1000;
    if (!period || !limit || *period < kLeast || *limit < kLeast || *period > kMost ||
        *limit > kMost) {
        return std::nullopt;
    }
    return StatusTimes{std::chrono::milliseconds(*period), std::chrono::milliseconds(*limit)};
}

} // namespace velkora
