// A request the cache forwards but this side fails to send (the player's
// network just changed) is no refresh of its slot: the next request goes on
// to the server instead of waiting out the window.

#include "app/tunnels/ReplyCache.h"

#include "A2SClient.h"
#include "A2SServer.h"
#include "support/FakeRelaySession.h"

#include <gtest/gtest.h>

#include <asio/error.hpp>

#include <atomic>
#include <mutex>

namespace velkora {
namespace {

using namespace std::chrono_literals;
using testing::A2SClient;
using testing::A2SInfoRequest;
using testing::A2SServer;
using testing::Datagram;

// Thirty-three seconds: every gap in the steps below is either well inside it (10 s, 1 s, 10 ms)
// or past it (40 s).
constexpr auto kWindow = std::chrono::seconds(33);

// The cache's clock is this counter, so each step can move time by adding to it.
std::atomic<std::int64_t> cacheNanos{0};
std::chrono::nanoseconds cacheClock() {
    return std::chrono::nanoseconds(cacheNanos.load());
}

TEST(ReplyCache, AForwardThatFailedToLeaveIsNoRefresh) {
    // The clock starts at one second, and each test sets it again because the counter is shared
    // between tests.
    cacheNanos = 1'000'000'000;
    VPData cache(kWindow, &cacheClock);
    testsupport::FakeRelaySession session;
    const Datagram request = A2SInfoRequest();
    testing::A2SServerConfig config;
    const Datagram reply = testing::BuildInfoReply(config);

    // This primes the slot: one request forwarded to the server and its reply delivered to the
    // client.
    onSrcHandler(cache, session, request);
    ASSERT_EQ(session.ToServer.size(), 1u);
    onDstHandler(cache, session, reply);
    ASSERT_EQ(session.ToClient.size(), 1u);

    struct Step {
        const char* What;
        std::chrono::nanoseconds Later;
        bool Failing;
        std::size_t Forwarded; // in all, after the step
    };
    const Step steps[] = {
        {"within the window: answered from the slot only", 10s, false, 1},
        {"stale, and the forward fails on this side", 40s, true, 1},
        {"the next request, a moment later, is forwarded", 10ms, false, 2},
        {"that forward counts: the slot is fresh again", 10s, false, 2},
        {"a failure within the window changes nothing", 1s, true, 2},
        {"nor does the request after it", 10ms, false, 2},
    };
    // Starts at one for the primed reply; every step below expects one more answer to the client.
    std::size_t answered = 1;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.What);
        // The time adds up step by step (10 s, 50 s, 50.01 s, 60.01 s, 61.01 s, 61.02 s), so the
        // fourth step is only 10 s after the third step's forward and stays inside the window.
        cacheNanos += step.Later.count();
        session.Failing = step.Failing;
        onSrcHandler(cache, session, request);
        EXPECT_EQ(session.ToServer.size(), step.Forwarded);
        EXPECT_EQ(session.ToClient.size(), ++answered) << "the client is answered from the slot";
    }
}

// The same through a real query relay, whose socket fails through its send
// fault: the game's next query after the failure reaches the server.
TEST(ReplyCache, TheNextQueryAfterAFailedForwardReachesTheServerThroughTheRelay) {
    cacheNanos = 1'000'000'000;
    // Static, because the lambda given to SetReopenClock captures nothing.
    static std::atomic<std::int64_t> reopenMillis{1'000'000};
    auto server = A2SServer::Start({});
    ASSERT_FALSE(server.Err) << server.Err.Message();
    const CacheHandlers handlers =
        CreateCacheHandlers(std::make_shared<VPData>(kWindow, &cacheClock));
    auto relay = tessel::CreateUDPRelayService("127.0.0.1:0",
                                               "127.0.0.1:" + std::to_string(server.Value->Port()),
                                               6, handlers.Src, handlers.Dst);
    ASSERT_FALSE(relay.Err) << relay.Err.Message();
    auto& service = *relay.Value;
    service.SetReopenClock([] { return reopenMillis.load(); });
    std::atomic<bool> failing{false};
    // The fault ignores both addresses and fails every send while the flag is set.
    service.SetSendFault([&failing](const tessel::UDPAddr&, const tessel::UDPAddr&) {
        return failing ? std::error_code(asio::error::network_unreachable) : std::error_code();
    });

    A2SClient client(service.GetListenAddress().Port);
    const Datagram first = server.Value->InfoReply();
    EXPECT_EQ(client.Ask(A2SInfoRequest()), first);
    ASSERT_TRUE(server.Value->WaitForRequests(1, 3s));

    // Forty seconds is past the 33 s window, so the next query finds the slot stale and tries a
    // forward, which the fault makes fail.
    cacheNanos += std::chrono::nanoseconds(40s).count();
    failing = true;
    EXPECT_EQ(client.Ask(A2SInfoRequest()), first) << "answered from the slot";
    failing = false;
    // A second passes on the relay's reopen clock before the next query.
    reopenMillis += 1000;
    EXPECT_EQ(client.Ask(A2SInfoRequest()), first) << "answered from the slot again";
    EXPECT_TRUE(server.Value->WaitForRequests(2, 3s)) << "and forwarded on a new socket";
    // Two requests reached the server: the first query and the one after the failure. The failed
    // forward never arrived.
    EXPECT_EQ(server.Value->Counts().Info, 2u);
    service.CloseAll();
}

} // namespace
} // namespace velkora
