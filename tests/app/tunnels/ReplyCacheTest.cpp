#include "app/tunnels/ReplyCache.h"

#include "A2SClient.h"
#include "A2SServer.h"
#include "support/FakeRelaySession.h"

#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace velkora {
namespace {

using namespace std::chrono_literals;
using testing::A2SClient;
using testing::A2SInfoRequest;
using testing::A2SRequest;
using testing::A2SServer;
using testing::A2SServerConfig;
using testing::Datagram;

constexpr std::uint8_t kPlayer = 0x55;
constexpr std::uint8_t kRules = 0x56;
constexpr auto kNever = std::chrono::hours(1); // a window that never runs out in a test
constexpr auto kAlways = 0ns;                  // every request finds its slot stale

Datagram bytes(std::initializer_list<int> values) {
    Datagram out;
    for (int v : values) {
        out.push_back(static_cast<std::uint8_t>(v));
    }
    return out;
}

// A datagram the test server echoes and the cache passes as it is: its echo
// shows that everything sent before it has been handled.
const Datagram kMarker = bytes({0xFF, 0xFF, 0xFF, 0xFF, 'M', 'A', 'R', 'K'});

TEST(CachePatterns, RequestsAndRepliesMatchTheirSlots) {
    Datagram info = A2SInfoRequest();
    Datagram infoWithChallenge = info;
    infoWithChallenge.insert(infoWithChallenge.end(), {1, 2, 3, 4});
    Datagram infoCut(info.begin(), info.end() - 1);
    Datagram infoTypo = info;
    infoTypo[10] = 'X';
    const std::pair<Datagram, CacheSlot> requests[] = {
        {info, CacheSlot::Info54},
        {infoWithChallenge, CacheSlot::Info54},
        {infoCut, CacheSlot::None},
        {infoTypo, CacheSlot::None},
        {A2SRequest(kRules, 0), CacheSlot::Rules5600},
        {A2SRequest(kRules, 0xFFFFFFFF), CacheSlot::Rules56XX},
        {A2SRequest(kRules, 0x01000000), CacheSlot::Rules56XX},
        {bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x56, 0, 0, 0}), CacheSlot::None},
        {A2SRequest(kPlayer, 0), CacheSlot::None},
        {bytes({0xFE, 0xFF, 0xFF, 0xFF, 0x56, 0, 0, 0, 0}), CacheSlot::None},
        {{}, CacheSlot::None},
    };
    for (const auto& [data, slot] : requests) {
        EXPECT_EQ(MatchRequest(data), slot) << data.size();
    }
    const std::pair<Datagram, CacheSlot> replies[] = {
        {bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x49, 0, 0, 0, 0, 0}), CacheSlot::Info54},
        {bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x49, 0, 0, 0, 0}), CacheSlot::None},
        {bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x41, 1, 2, 3, 4}), CacheSlot::Rules5600},
        {bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x41, 1, 2, 3, 4, 5}), CacheSlot::None},
        {bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x41, 1, 2, 3}), CacheSlot::None},
        {bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x45, 1, 0, 'a', 0, 'b'}), CacheSlot::Rules56XX},
        {bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x45, 0, 0, 0, 0}), CacheSlot::None},
        {bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x44, 0, 0, 0, 0, 0}), CacheSlot::None},
        {bytes({0xFE, 0xFF, 0xFF, 0xFF, 0x49, 0, 0, 0, 0, 0}), CacheSlot::None},
    };
    for (const auto& [data, slot] : replies) {
        EXPECT_EQ(MatchReply(data), slot) << data.size();
    }
}

TEST(SessionCacheState, EachSessionGetsOneRecordWhileItsHandlersRace) {
    VPData cache(kNever);
    testsupport::FakeRelaySession session, other;
    constexpr int kThreads = 8;
    std::vector<std::shared_ptr<SessionCacheState>> seen(kThreads);
    // All ask at once: none may find the record still missing after another made it.
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            seen[i] = cache.SessionState(session);
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (const auto& state : seen) {
        EXPECT_EQ(state, seen[0]) << "a second record would lose the first one's flags";
    }
    seen[0]->Awaiting54.store(true);
    EXPECT_TRUE(cache.SessionState(session)->Awaiting54.load());
    EXPECT_NE(cache.SessionState(other), seen[0]);
    EXPECT_FALSE(cache.SessionState(other)->Awaiting54.load());
}

// A query relay on loopback in front of a test A2S server.
class CacheThroughRelay : public ::testing::Test {
protected:
    void Start(A2SServerConfig config, std::chrono::nanoseconds window, bool withCache = true,
               CacheClock clock = SteadyCacheClock) {
        auto server = A2SServer::Start(std::move(config));
        ASSERT_FALSE(server.Err) << server.Err.Message();
        mServer = std::move(server.Value);
        CacheHandlers handlers;
        if (withCache) {
            handlers = CreateCacheHandlers(std::make_shared<VPData>(window, std::move(clock)));
        }
        auto relay = tessel::CreateUDPRelayService("127.0.0.1:0",
                                                   "127.0.0.1:" + std::to_string(mServer->Port()),
                                                   6, handlers.Src, handlers.Dst);
        ASSERT_FALSE(relay.Err) << relay.Err.Message();
        mRelay = relay.Value;
    }
    void TearDown() override {
        if (mRelay) {
            mRelay->CloseAll();
        }
    }

    std::unique_ptr<A2SClient> NewClient() {
        return std::make_unique<A2SClient>(mRelay->GetListenAddress().Port);
    }

    // Everything this client sent before has reached the server, and every
    // server answer to it has gone through the relay, once an echoed datagram
    // comes back after the server has seen `expected` requests in all: the
    // echo travels behind those answers on the same socket.
    void Settle(A2SClient& client, std::uint64_t expected) {
        ASSERT_TRUE(mServer->WaitForRequests(expected, 3s));
        ASSERT_EQ(mServer->Counts().Total, expected);
        ASSERT_EQ(client.Ask(kMarker), kMarker);
    }

    std::unique_ptr<A2SServer> mServer;
    std::shared_ptr<tessel::UDPRelayService> mRelay;
};

TEST_F(CacheThroughRelay, ARepeatWithinTheWindowNeverReachesTheServer) {
    Start({}, kNever);
    auto client = NewClient();
    const Datagram fresh = mServer->InfoReply();
    EXPECT_EQ(client->Ask(A2SInfoRequest()), fresh);
    EXPECT_EQ(client->Ask(A2SInfoRequest()), fresh);
    Settle(*client, 1);
    EXPECT_EQ(mServer->Counts().Info, 1u);

    // A second client of the same relay is served from the same cache.
    auto other = NewClient();
    EXPECT_EQ(other->Ask(A2SInfoRequest()), fresh);
    Settle(*other, 2); // and the first marker
    EXPECT_EQ(mServer->Counts().Info, 1u);
}

TEST_F(CacheThroughRelay, AfterTheWindowTheCachedReplyIsServedAndRefreshedSilently) {
    Start({}, kAlways);
    auto client = NewClient();
    const Datagram first = mServer->InfoReply();
    EXPECT_EQ(client->Ask(A2SInfoRequest()), first);

    mServer->UpdateInfo([](A2SServerConfig& c) { c.Players = 9; });
    const Datagram second = mServer->InfoReply();
    ASSERT_NE(first, second);
    // Answered at once from the slot; the forwarded request's new reply is
    // stored without being sent, so the marker's echo is the next datagram.
    EXPECT_EQ(client->Ask(A2SInfoRequest()), first);
    Settle(*client, 2);
    EXPECT_EQ(mServer->Counts().Info, 2u);

    EXPECT_EQ(client->Ask(A2SInfoRequest()), second);
}

TEST_F(CacheThroughRelay, RulesWithChallengeZeroAndWithAnyOtherUseSeparateSlots) {
    A2SServerConfig config;
    Start(config, kNever);
    auto client = NewClient();

    // Slot 5600: the challenge answer to a challenge-zero rules request.
    const auto challenge = client->Ask(A2SRequest(kRules, 0));
    ASSERT_EQ(challenge, testing::BuildChallengeReply(config.Challenge));
    // Slot 56XX: a rules request with "no challenge yet" is another kind of
    // request; the server's challenge to it must still reach the client.
    EXPECT_EQ(client->Ask(A2SRequest(kRules, 0xFFFFFFFF)), challenge);
    const Datagram rules = testing::BuildRulesReply(config);
    EXPECT_EQ(client->Ask(A2SRequest(kRules, config.Challenge)), rules);
    Settle(*client, 3);

    // From now on both kinds are answered from their slots.
    EXPECT_EQ(client->Ask(A2SRequest(kRules, 0)), challenge);
    EXPECT_EQ(client->Ask(A2SRequest(kRules, config.Challenge)), rules);
    Settle(*client, 4); // and the first marker
    EXPECT_EQ(mServer->Counts().Rules, 3u);
}

TEST_F(CacheThroughRelay, TheCachedRulesReplyNeedsTheChallengeTheServerGaveOut) {
    A2SServerConfig config;
    Start(config, kNever);
    auto client = NewClient();
    ASSERT_TRUE(client->Ask(A2SRequest(kRules, 0)));
    const Datagram rules = testing::BuildRulesReply(config);
    ASSERT_EQ(client->Ask(A2SRequest(kRules, config.Challenge)), rules);
    Settle(*client, 2);

    // Any other challenge goes to the server, which answers it itself (here
    // with its challenge, 9 bytes, instead of the cached kilobyte of rules).
    const Datagram challenge = testing::BuildChallengeReply(config.Challenge);
    for (const std::uint32_t wrong : {0x12345678u, 0xFFFFFFFFu, config.Challenge + 1}) {
        auto stranger = NewClient();
        EXPECT_EQ(stranger->Ask(A2SRequest(kRules, wrong)), challenge) << wrong;
        // Nothing more: the next datagram is the echo of a marker sent after
        // the answer, which passes the relay and the server in order.
        EXPECT_EQ(stranger->Ask(kMarker), kMarker) << "nothing more: " << wrong;
    }
    Settle(*client, 9); // three strangers' markers and the first one
    EXPECT_EQ(mServer->Counts().Rules, 5u);

    // A client that carries the right one is still served from the slot.
    auto other = NewClient();
    EXPECT_EQ(other->Ask(A2SRequest(kRules, config.Challenge)), rules);
    Settle(*other, 10); // and the five markers before
    EXPECT_EQ(mServer->Counts().Rules, 5u);
}

TEST_F(CacheThroughRelay, AForwardedRulesRequestGetsTheServersAnswerWhileTheSlotIsFilled) {
    // A server that ties challenges to the asker: slot 5600 holds the last
    // one handed out, so an earlier client's own challenge no longer matches
    // it. Its request goes on, and the server's answer is its only answer.
    A2SServerConfig config;
    config.ChallengePerClient = true;
    Start(config, kNever);
    auto first = NewClient();
    const auto own = first->Ask(A2SRequest(kRules, 0));
    ASSERT_TRUE(own);
    const Datagram rules = testing::BuildRulesReply(config);
    ASSERT_EQ(first->Ask(A2SRequest(kRules, testing::ChallengeOf(*own))), rules);

    auto second = NewClient();
    const auto other = second->Ask(A2SRequest(kRules, 0xFFFFFFFF));
    ASSERT_TRUE(other);
    ASSERT_NE(other, own);
    EXPECT_EQ(first->Ask(A2SRequest(kRules, testing::ChallengeOf(*own))), rules);
    EXPECT_EQ(second->Ask(A2SRequest(kRules, testing::ChallengeOf(*other))), rules);
}

TEST_F(CacheThroughRelay, DatagramsOutsideThePatternsPassUntouchedAndFillNoSlot) {
    Start({}, kNever);
    auto client = NewClient();
    const Datagram info = A2SInfoRequest();
    const Datagram passing[] = {
        Datagram(info.begin(), info.begin() + 24),               // a request cut short
        bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x49, 1, 2, 3, 4}),       // 9 bytes: too short an info reply
        bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x41, 1, 2, 3, 4, 5}),    // 10 bytes: not a challenge reply
        bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x45, 1, 2, 3, 4}),       // 9 bytes: too short a rules reply
        bytes({0xFE, 0xFF, 0xFF, 0xFF, 0x49, 1, 2, 3, 4, 5, 6}), // a split packet
        bytes({0x01}),
    };
    for (const Datagram& d : passing) {
        // The server echoes what it gets, so both directions are checked.
        EXPECT_EQ(client->Ask(d), d) << d.size();
        EXPECT_EQ(mServer->LastOther(), d) << d.size();
    }
    // The slots stayed empty: these requests are still forwarded.
    EXPECT_EQ(client->Ask(A2SInfoRequest()), mServer->InfoReply());
    EXPECT_EQ(client->Ask(A2SRequest(kRules, 0)),
              testing::BuildChallengeReply(A2SServerConfig{}.Challenge));
    Settle(*client, std::size(passing) + 2);
    EXPECT_EQ(mServer->Counts().Info, 1u);
    EXPECT_EQ(mServer->Counts().Rules, 1u);
}

TEST_F(CacheThroughRelay, APlayerQueryGetsItsChallengeWhileTheChallengeSlotIsFilled) {
    A2SServerConfig config;
    Start(config, kNever);
    auto first = NewClient();
    ASSERT_TRUE(first->Ask(A2SRequest(kRules, 0))); // fills slot 5600

    auto client = NewClient();
    const auto challenge = client->Ask(A2SRequest(kPlayer, 0xFFFFFFFF));
    ASSERT_EQ(challenge, testing::BuildChallengeReply(config.Challenge));
    EXPECT_EQ(client->Ask(A2SRequest(kPlayer, testing::ChallengeOf(*challenge))),
              testing::BuildPlayerReply(config));
}

TEST_F(CacheThroughRelay, AChallengeRequiringInfoQueryCompletesWhileTheChallengeSlotIsFilled) {
    A2SServerConfig config;
    config.InfoChallenge = true;
    Start(config, kNever);
    auto first = NewClient();
    ASSERT_TRUE(first->Ask(A2SRequest(kRules, 0))); // fills slot 5600

    auto client = NewClient();
    const auto challenge = client->Ask(A2SInfoRequest());
    ASSERT_EQ(challenge, testing::BuildChallengeReply(config.Challenge));
    Datagram withChallenge = A2SInfoRequest();
    withChallenge.insert(withChallenge.end(), challenge->begin() + 5, challenge->end());
    EXPECT_EQ(client->Ask(withChallenge), mServer->InfoReply());
    // Later clients get the info reply straight from the cache.
    EXPECT_EQ(NewClient()->Ask(A2SInfoRequest()), mServer->InfoReply());
}

TEST_F(CacheThroughRelay, AServerThatWantsAChallengeForInfoStillRefreshesTheSlot) {
    A2SServerConfig config;
    config.InfoChallenge = true;
    auto clock = std::make_shared<std::atomic<std::int64_t>>(1'000'000'000);
    Start(config, kCacheWindow, true, [clock] { return std::chrono::nanoseconds(clock->load()); });
    auto client = NewClient();
    auto challenged = [](const Datagram& challenge) {
        Datagram request = A2SInfoRequest();
        request.insert(request.end(), challenge.begin() + 5, challenge.end());
        return request;
    };
    const auto challenge = client->Ask(A2SInfoRequest());
    ASSERT_TRUE(challenge);
    const Datagram first = mServer->InfoReply();
    EXPECT_EQ(client->Ask(challenged(*challenge)), first);

    mServer->UpdateInfo([](A2SServerConfig& c) { c.Players = 9; });
    clock->fetch_add(std::chrono::nanoseconds(kCacheWindow).count() + 1);
    // Stale: served from the slot and forwarded; the server asks for its
    // challenge, and the challenged repeat goes on although the slot's time
    // was just renewed.
    EXPECT_EQ(client->Ask(A2SInfoRequest()), first);
    EXPECT_EQ(client->Receive(), challenge);
    EXPECT_EQ(client->Ask(challenged(*challenge)), first);
    Settle(*client, 4);
    EXPECT_EQ(client->Ask(A2SInfoRequest()), mServer->InfoReply());
    EXPECT_NE(mServer->InfoReply(), first);
    // Within the window again nothing more reaches the server.
    Settle(*client, 5);
    EXPECT_EQ(mServer->Counts().Info, 4u);
}

TEST_F(CacheThroughRelay, AChallengeTheClientWasAnsweredFromTheCacheIsNotSentTwice) {
    Start({}, kAlways);
    auto client = NewClient();
    const auto challenge = client->Ask(A2SRequest(kRules, 0));
    ASSERT_TRUE(challenge);
    // Served from the slot and forwarded: the server's answer is stored only,
    // so the marker's echo follows the cached answer directly.
    EXPECT_EQ(client->Ask(A2SRequest(kRules, 0)), challenge);
    Settle(*client, 2);
    EXPECT_EQ(mServer->Counts().Rules, 2u);
}

TEST_F(CacheThroughRelay, SeveralClientsAtOnceShareTheCache) {
    // Every slot read, refreshed and stored by several sessions at the same
    // time (run under ThreadSanitizer too): a window of zero makes each
    // request a refresh, so stores race with reads all along.
    A2SServerConfig config;
    Start(config, kAlways);
    constexpr int kClients = 4;
    constexpr int kRounds = 25;
    const Datagram info = mServer->InfoReply();
    const Datagram challenge = testing::BuildChallengeReply(config.Challenge);
    const Datagram rules = testing::BuildRulesReply(config);
    std::vector<std::unique_ptr<A2SClient>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(NewClient());
    }
    // Each request must get its own answer. Only a challenge may come ahead
    // of it: a rules refresh's challenge that was already answered from the
    // slot can still be passed on once the next request has reset the
    // session's challenge state, and it then arrives before that request's
    // answer. Info and rules replies go to a client only while it awaits one.
    auto answered = [&](A2SClient& c, const Datagram& request, const Datagram& own) {
        c.Send(request);
        for (std::optional<Datagram> d = c.Receive(); d; d = c.Receive()) {
            if (*d == own) {
                return true;
            }
            if (*d != challenge) {
                return false;
            }
        }
        return false; // nothing, or only challenges: the own answer never came
    };
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (auto& client : clients) {
        threads.emplace_back([&, c = client.get()] {
            // A first wrong answer ends this client: every later one would
            // only wait out its time-out.
            for (int round = 0; round < kRounds; ++round) {
                if (!answered(*c, A2SInfoRequest(), info) ||
                    !answered(*c, A2SRequest(kRules, 0), challenge) ||
                    !answered(*c, A2SRequest(kRules, config.Challenge), rules)) {
                    ++wrong;
                    return;
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(wrong.load(), 0) << "clients that got another request's answer, or none";
}

TEST_F(CacheThroughRelay, APlainRelayWithoutTheCacheForwardsEverything) {
    Start({}, kNever, /*withCache=*/false);
    auto client = NewClient();
    EXPECT_EQ(client->Ask(A2SInfoRequest()), mServer->InfoReply());
    EXPECT_EQ(client->Ask(A2SInfoRequest()), mServer->InfoReply());
    Settle(*client, 2);
    EXPECT_EQ(mServer->Counts().Info, 2u);
}

} // namespace
} // namespace velkora
