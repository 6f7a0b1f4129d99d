// The hand-over queue between other threads and a window's thread. Built
// natively too, so that ThreadSanitizer watches it.

#include "api/ui/TesselPost.h"

#include <gtest/gtest.h>

#include <functional>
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

} // namespace
} // namespace tessel
