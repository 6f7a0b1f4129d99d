#pragma once
// UIPostQueue: how other threads hand work to a window's thread. Any thread
// may Post; the window's loop runs everything posted so far, in posting
// order, right before it updates and draws a frame. The tree itself has no
// lock, so this queue is the one place where threads meet.
//
// A window that waits for messages (minimised, it may wait long) is woken by
// the wake call that each Post makes.

#include <exception>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace tessel {

class UIPostQueue {
public:
    using Task = std::function<void()>;

    void Post(Task task) {
        std::function<void()> wake;
        {
            std::lock_guard lock(mMutex);
            mTasks.push_back(std::move(task));
            wake = mWake;
        }
        if (wake) {
            wake();
        }
    }

    // Called on the posting thread after each Post; empty: nobody to wake.
    void SetWake(std::function<void()> wake) {
        std::lock_guard lock(mMutex);
        mWake = std::move(wake);
    }

    // Runs on the window's thread. Tasks posted while it runs wait for the
    // next call, so a task that posts again cannot keep the frame waiting.
    // A task that fails does not cost the ones after it their turn: the whole
    // batch runs, then the first failure is thrown. Returns how many ran.
    std::size_t Drain() {
        std::vector<Task> tasks;
        {
            std::lock_guard lock(mMutex);
            tasks.swap(mTasks);
        }
        std::exception_ptr firstFailure;
        for (auto& task : tasks) {
            if (!task) {
                continue;
            }
            try {
                task();
            } catch (...) {
                if (!firstFailure) {
                    firstFailure = std::current_exception();
                }
            }
        }
        if (firstFailure) {
            std::rethrow_exception(firstFailure);
        }
        return tasks.size();
    }

private:
    std::mutex mMutex;
    std::vector<Task> mTasks;
    std::function<void()> mWake;
};

} // namespace tessel
