// Thread stacks trimmed at start: what Wine's thread start clears must not
// stay resident on the main thread or on a thread made with StartThread, and
// a trimmed stack still grows and keeps its data.

#include "api/win/StackTrim.h"

#include "api/Thread.h"

#include "api/win/WindowsSdk.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace tessel {
namespace {

constexpr std::uintptr_t Page = 4096;

struct WorkingSetEntry {
    void* Address;
    std::uintptr_t Attributes; // bit 0: the page is resident
};
using QueryWorkingSetEx = BOOL(WINAPI*)(HANDLE, void*, DWORD);

// Resident pages of this thread's stack from its limit up to `below` under the
// caller's frame.
int residentStackPages(std::uintptr_t below) {
    auto query = reinterpret_cast<QueryWorkingSetEx>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "K32QueryWorkingSetEx")));
    if (query == nullptr) {
        ADD_FAILURE() << "no K32QueryWorkingSetEx";
        return -1;
    }
    const std::uintptr_t low = ThreadStackLimit();
    const auto high =
        (reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) & ~(Page - 1)) - below;
    std::vector<WorkingSetEntry> pages;
    for (auto p = low; p < high; p += Page) {
        pages.push_back({reinterpret_cast<void*>(p), 0});
    }
    if (pages.empty()) {
        return 0;
    }
    if (!query(::GetCurrentProcess(), pages.data(),
               static_cast<DWORD>(pages.size() * sizeof(WorkingSetEntry)))) {
        ADD_FAILURE() << "QueryWorkingSetEx failed: " << ::GetLastError();
        return -1;
    }
    int resident = 0;
    for (const auto& e : pages) {
        resident += static_cast<int>(e.Attributes & 1);
    }
    return resident;
}

// Uses about `depth` kilobytes of stack, a kilobyte a frame, and sums what
// each frame wrote after the deeper frames returned.
std::uint64_t deepSum(int depth) {
    volatile std::uint8_t frame[1000];
    for (std::size_t i = 0; i < sizeof frame; ++i) {
        frame[i] = static_cast<std::uint8_t>(depth + i);
    }
    std::uint64_t below = depth > 1 ? deepSum(depth - 1) : 0;
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < sizeof frame; ++i) {
        sum += frame[i];
    }
    return below + sum;
}

std::uint64_t expectedSum(int depth) {
    std::uint64_t total = 0;
    for (int d = 1; d <= depth; ++d) {
        for (std::size_t i = 0; i < 1000; ++i) {
            total += static_cast<std::uint8_t>(d + i);
        }
    }
    return total;
}

// Under Wine about 240 pages below the frame are resident untrimmed; on
// Windows they are not even committed. Either way none may be left.
TEST(StackTrim, AStartedThreadKeepsNothingResidentFarBelowItsFrame) {
    int resident = -1;
    StartThread([&] { resident = residentStackPages(2 * StackTrimMargin); }).join();
    EXPECT_EQ(resident, 0);
}

TEST(StackTrim, TheMainThreadWasTrimmedAtStart) {
    // The test runner's own frames reach a little deeper than the margin.
    EXPECT_LE(residentStackPages(4 * StackTrimMargin), 4);
}

TEST(StackTrim, ATrimmedStackStillGrowsAndKeepsItsData) {
    std::uint64_t first = 0;
    std::uint64_t second = 0;
    StartThread([&] {
        first = deepSum(600);
        TrimThreadStack(); // gives back what the first descent touched
        second = deepSum(600);
    }).join();
    EXPECT_EQ(first, expectedSum(600));
    EXPECT_EQ(second, expectedSum(600));
}

// Wine (where these tests run) frees reset pages at once; Windows drops their
// contents and may keep them in the working set until it needs the memory.
TEST(StackTrim, GivesBackWhatADeepCallTouched) {
    StartThread([] {
        deepSum(400);
        const int before = residentStackPages(2 * StackTrimMargin);
        const std::size_t given = TrimThreadStack();
        const int after = residentStackPages(2 * StackTrimMargin);
        EXPECT_GT(before, 50);
        EXPECT_GE(given, static_cast<std::size_t>(before) * Page);
        EXPECT_EQ(after, 0);
    }).join();
}

} // namespace
} // namespace tessel
