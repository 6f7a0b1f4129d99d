// The hand-over queue between other threads and a window's thread. Built
// natively too, so that ThreadSanitizer watches it.

#include "api/ui/TesselPost.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tessel {
namespace {

// Several threads post while one thread drains, as a window loop does before
// each frame. Tasks touch plain (unsynchronised) state: only the draining
// thread may run them, so any overlap is a data race that the sanitizer sees.
TEST(UIPostQueue, TasksFromManyThreadsRunOnTheDrainingThreadInPostingOrder) {
    UIPostQueue queue;
    constexpr int kThreads = 4;
    constexpr int kEach = 5000;
    std::vector<std::vector<int>> seen(kThreads);
    int total = 0;
    std::string label;
    float progress = 0.0f;
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
        producers.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                queue.Post([&, t, i] {
                    seen[static_cast<std::size_t>(t)].push_back(i);
                    label = "file " + std::to_string(i);
                    progress = static_cast<float>(i) / kEach;
                    ++total;
                });
            }
        });
    }
    while (total < kThreads * kEach) {
        queue.Drain();
    }
    for (auto& p : producers) {
        p.join();
    }
    EXPECT_EQ(queue.Drain(), 0u);
    for (int t = 0; t < kThreads; ++t) {
        const auto& s = seen[static_cast<std::size_t>(t)];
        ASSERT_EQ(s.size(), static_cast<std::size_t>(kEach));
        for (int i = 0; i < kEach; ++i) {
            ASSERT_EQ(s[static_cast<std::size_t>(i)], i) << "thread " << t;
        }
    }
    EXPECT_FALSE(label.empty());
    EXPECT_LT(progress, 1.0f);
}

// A task that posts again is run by the next drain, not this one: a frame
// cannot be held up forever.
TEST(UIPostQueue, TaskPostedWhileDrainingWaitsForTheNextDrain) {
    UIPostQueue queue;
    int runs = 0;
    std::function<void()> again = [&] {
        ++runs;
        queue.Post(again);
    };
    queue.Post(again);
    EXPECT_EQ(queue.Drain(), 1u);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(queue.Drain(), 1u);
    EXPECT_EQ(runs, 2);
}

// One task that fails does not cost the rest of its batch their turn; the
// failure still reaches the caller.
TEST(UIPostQueue, AFailingTaskDoesNotDropTheTasksAfterIt) {
    UIPostQueue queue;
    std::vector<int> ran;
    queue.Post([&] { ran.push_back(1); });
    queue.Post([] { throw std::runtime_error("first"); });
    queue.Post([&] { ran.push_back(3); });
    queue.Post([] { throw std::runtime_error("second"); });
    queue.Post([&] { ran.push_back(5); });
    try {
        queue.Drain();
        ADD_FAILURE() << "the failure was swallowed";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "first");
    }
    EXPECT_EQ(ran, (std::vector<int>{1, 3, 5}));
    EXPECT_EQ(queue.Drain(), 0u) << "nothing is run twice";
}

// Every Post calls the wake, after the task is queued (the woken thread must
// find it), and never once the wake is taken away.
TEST(UIPostQueue, EachPostWakesTheWindowAfterQueueing) {
    UIPostQueue queue;
    int wakes = 0;
    std::size_t foundWhenWoken = 0;
    queue.SetWake([&] {
        ++wakes;
        foundWhenWoken = queue.Drain();
    });
    queue.Post([] {});
    queue.Post([] {});
    EXPECT_EQ(wakes, 2);
    EXPECT_EQ(foundWhenWoken, 1u);
    queue.SetWake(nullptr);
    queue.Post([] {});
    EXPECT_EQ(wakes, 2);
    EXPECT_EQ(queue.Drain(), 1u);
}

} // namespace
} // namespace tessel
