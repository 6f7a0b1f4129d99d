// The start step of the program's threads: it runs on the new thread, before
// the work, for every thread StartThread makes, and nothing runs without one.

#include "api/Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace tessel {
namespace {

std::atomic<int> stepsRun{0};
thread_local bool stepRanHere = false;

void countingStep() {
    stepsRun.fetch_add(1);
    stepRanHere = true;
}

class ThreadStartTest : public testing::Test {
protected:
    void SetUp() override { stepsRun = 0; }
    void TearDown() override { SetThreadStartStep(nullptr); }
};

TEST_F(ThreadStartTest, TheStepRunsOnTheNewThreadBeforeItsWork) {
    SetThreadStartStep(countingStep);
    bool ranBefore = false;
    std::thread::id ranOn;
    StartThread([&] {
        ranBefore = stepRanHere;
        ranOn = std::this_thread::get_id();
    }).join();
    EXPECT_TRUE(ranBefore);
    EXPECT_NE(ranOn, std::this_thread::get_id());
    EXPECT_FALSE(stepRanHere); // not on the thread that made it
    EXPECT_EQ(stepsRun.load(), 1);
}

TEST_F(ThreadStartTest, EveryThreadRunsItOnce) {
    SetThreadStartStep(countingStep);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.push_back(StartThread([] {}));
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(stepsRun.load(), 8);
}

TEST_F(ThreadStartTest, WithoutAStepTheWorkStillRuns) {
    bool ran = false;
    StartThread([&] { ran = true; }).join();
    EXPECT_TRUE(ran);
    EXPECT_EQ(stepsRun.load(), 0);
}

TEST_F(ThreadStartTest, TheWorkKeepsWhatItCaptured) {
    auto owned = std::make_unique<int>(42);
    int seen = 0;
    StartThread([&seen, owned = std::move(owned)] { seen = *owned; }).join();
    EXPECT_EQ(seen, 42);
}

} // namespace
} // namespace tessel
