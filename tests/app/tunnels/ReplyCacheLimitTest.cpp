// The reply cache serves only live servers: a slot whose last reply is the
// answer limit old is treated as empty. Driven by hand on a recording
// session with a clock the test moves, so no time passes for real.

#include "app/tunnels/ReplyCache.h"

#include "A2SClient.h"
#include "support/FakeRelaySession.h"

#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace velkora {
namespace {

using namespace std::chrono_literals;
using testing::A2SInfoRequest;
using testing::A2SRequest;
using testing::Datagram;

constexpr std::uint8_t kRules = 0x56;

Datagram reply(std::uint8_t type, std::uint8_t tag, std::size_t length = 12) {
    Datagram out(length, tag);
    out[0] = out[1] = out[2] = out[3] = 0xFF;
    out[4] = type;
    return out;
}

struct SlotCase {
    const char* What;
    Datagram Request;
    // The server's first and second reply (they differ, so the test sees which is served).
    Datagram First;
    Datagram Second;
};

const std::vector<SlotCase>& slotCases() {
    static const std::vector<SlotCase> cases = {
        {"A2S_INFO", A2SInfoRequest(), reply(0x49, 1), reply(0x49, 2)},
        {"rules with challenge 0", A2SRequest(kRules, 0), reply(0x41, 1, 9), reply(0x41, 2, 9)},
    };
    return cases;
}

constexpr auto kLimit = 90s;
constexpr auto kWindow = 33s;

struct Fixture {
    std::shared_ptr<std::atomic<std::int64_t>> Now = std::make_shared<std::atomic<std::int64_t>>(0);
    std::shared_ptr<VPData> Cache;
    testsupport::FakeRelaySession Session;

    explicit Fixture(std::chrono::nanoseconds limit = kLimit) {
        Cache = std::make_shared<VPData>(
            kWindow, [now = Now] { return std::chrono::nanoseconds(now->load()); });
        Cache->mAnswerLimit = limit;
    }
    void At(std::chrono::nanoseconds t) { Now->store(t.count()); }
    void Ask(const Datagram& request) { onSrcHandler(*Cache, Session, request); }
    void Answer(const Datagram& data) { onDstHandler(*Cache, Session, data); }
    void Clear() { Session.Clear(); }
};

TEST(ReplyCacheLimit, ASlotOlderThanTheLimitIsForwardedNotAnswered) {
    for (const SlotCase& c : slotCases()) {
        SCOPED_TRACE(c.What);
        Fixture f;
        f.At(1s);
        f.Ask(c.Request);
        f.Answer(c.First);
        ASSERT_EQ(f.Session.ToClient, std::vector<Datagram>{c.First}) << "the first reply";

        // Silence since: just below the limit the old reply is still served
        // (and the request goes on, the window being past).
        f.Clear();
        f.At(1s + kLimit - 1ns);
        f.Ask(c.Request);
        EXPECT_EQ(f.Session.ToClient, std::vector<Datagram>{c.First});
        EXPECT_EQ(f.Session.ToServer, std::vector<Datagram>{c.Request});

        // At the limit the slot is empty to the client: forwarded, unanswered.
        f.Clear();
        f.At(1s + kLimit);
        f.Ask(c.Request);
        EXPECT_TRUE(f.Session.ToClient.empty()) << "a gone server's reply was served";
        EXPECT_EQ(f.Session.ToServer, std::vector<Datagram>{c.Request});
        // ... every time, as with an empty slot.
        f.Clear();
        f.At(1s + kLimit + 1s);
        f.Ask(c.Request);
        EXPECT_TRUE(f.Session.ToClient.empty());
        EXPECT_EQ(f.Session.ToServer.size(), 1u);

        // The server answers again: the reply is passed on as a first one,
        // and the slot is live at once.
        f.Clear();
        f.Answer(c.Second);
        EXPECT_EQ(f.Session.ToClient, std::vector<Datagram>{c.Second});
        f.Clear();
        f.At(1s + kLimit + 2s);
        f.Ask(c.Request);
        EXPECT_EQ(f.Session.ToClient, std::vector<Datagram>{c.Second});
        EXPECT_TRUE(f.Session.ToServer.empty()) << "a fresh reply serves without forwarding";
    }
}

TEST(ReplyCacheLimit, RepliesWithinTheLimitKeepTheSlotLiveAllEvening) {
    // A server answering each refresh (one forwarded request per window) is
    // never dropped, however long the evening.
    Fixture f;
    const SlotCase& c = slotCases()[0];
    f.At(0s);
    f.Ask(c.Request);
    f.Answer(c.First);
    for (int i = 1; i <= 200; ++i) {
        f.Clear();
        f.At(i * (kWindow + 1s));
        f.Ask(c.Request);
        ASSERT_EQ(f.Session.ToClient, std::vector<Datagram>{c.First}) << i;
        ASSERT_EQ(f.Session.ToServer.size(), 1u) << i;
        f.Answer(c.First);
        ASSERT_EQ(f.Session.ToClient.size(), 1u) << "a refresh is not passed on twice: " << i;
    }
}

TEST(ReplyCacheLimit, TheLimitIsTheCachesOwnSetting) {
    // Tools and tests give their own; the program's is above the window.
    EXPECT_GT(kAnswerLimit, kCacheWindow);
    EXPECT_EQ(VPData().mAnswerLimit, kAnswerLimit);
    Fixture f(5s);
    const SlotCase& c = slotCases()[0];
    f.At(0s);
    f.Ask(c.Request);
    f.Answer(c.First);
    f.Clear();
    f.At(5s);
    f.Ask(c.Request);
    EXPECT_TRUE(f.Session.ToClient.empty());
}

} // namespace
} // namespace velkora
