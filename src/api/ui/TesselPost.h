#pragma once
// UIPostQueue: how other threads hand work to a window's thread. Any thread
// may Post; the window's loop runs everything posted so far, in posting
// order, right before it updates and draws a frame. The tree itself has no
// lock, so this queue is the one place where threads meet.

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace tessel {

class UIPostQueue {
public:
    using Task = std::function<void()>;

    void Post(Task task) {
        std::lock_guard lock(mMutex);
        mTasks.push_back(std::move(task));
    }

    // Runs on the window's thread. Tasks posted while it runs wait for the
    // next call, so a task that posts again cannot keep the frame waiting.
    // Returns how many ran.
    std::size_t Drain() {
        std::vector<Task> tasks;
        {
            std::lock_guard lock(mMutex);
            tasks.swap(mTasks);
        }
        for (auto& task : tasks) {
            if (task) {
                task();
            }
        }
        return tasks.size();
    }

private:
    std::mutex mMutex;
    std::vector<Task> mTasks;
};

} // namespace tessel
