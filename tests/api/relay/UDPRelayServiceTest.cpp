#include "api/relay/RelayService.h"

#include "api/relay/RelayNet.h"
#include "support/TakenPort.h"
#include "support/UdpTestPeer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

namespace tessel {
namespace {

using namespace std::chrono_literals;
using testsupport::Datagram;
using testsupport::Loopback;
using testsupport::UdpEchoServer;
using testsupport::UdpPeer;

std::string dst(std::uint16_t port) {
    return "127.0.0.1:" + std::to_string(port);
}

Bytes bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string text(Bytes b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// A relay on a free loopback port; closed and released at the end of the test.
struct Relay {
    std::shared_ptr<UDPRelayService> Service;

    Relay(const std::string& to, std::int64_t idle, DataHandleFunc src = nullptr,
          DataHandleFunc dstHandler = nullptr, AcceptHandlerFunc accept = nullptr) {
        auto r = CreateUDPRelayServiceEx("127.0.0.1:0", to, false, false, idle, std::move(accept),
                                         std::move(src), std::move(dstHandler));
        EXPECT_FALSE(r.Err) << r.Err.Message();
        Service = r.Value;
    }
    ~Relay() {
        if (Service) {
            Service->CloseAll();
        }
    }
    asio::ip::udp::endpoint Endpoint() const { return Loopback(Service->GetListenAddress().Port); }
};

template <class Pred> bool waitFor(Pred pred, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

TEST(GenSessionID, KeysFromAddresses) {
    EXPECT_EQ(GenSessionID(UDPAddr::V4(192, 168, 1, 2, 27015)), 0xC0A8010200006987ull);
    UDPAddr mapped;
    mapped.IPSize = 16;
    mapped.IP = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1};
    mapped.Port = 5;
    EXPECT_EQ(GenSessionID(mapped), 0x0A00000100000005ull);
    UDPAddr v6;
    v6.IPSize = 16;
    v6.IP = {0x20, 0x01, 0x0d, 0xb8};
    v6.Port = 7;
    EXPECT_EQ(GenSessionID(v6), 0x7F00000100000007ull) << "no IPv4 form counts as 127.0.0.1";
    EXPECT_EQ(GenSessionID(UDPAddr{}), 0x7F00000100000000ull);
    TCPAddr tcp;
    tcp.IPSize = 4;
    tcp.IP = {1, 2, 3, 4};
    tcp.Port = 80;
    EXPECT_EQ(GenSessionID(tcp), 0x0102030400000050ull);
    EXPECT_EQ(GenSessionID(nullptr), 0u);
}

TEST(UDPRelayService, ForwardsBothWaysThroughOneSession) {
    UdpPeer server;
    Relay relay(dst(server.Port()), 0);
    UdpPeer client;

    client.Send(relay.Endpoint(), "hello");
    auto atServer = server.Receive();
    ASSERT_TRUE(atServer);
    EXPECT_EQ(atServer->Data, "hello");
    EXPECT_NE(atServer->From.port(), relay.Endpoint().port()) << "sessions have their own socket";

    server.Send(atServer->From, "world");
    auto atClient = client.Receive();
    ASSERT_TRUE(atClient);
    EXPECT_EQ(atClient->Data, "world");
    EXPECT_EQ(atClient->From.port(), relay.Endpoint().port()) << "replies leave the listener";
    EXPECT_EQ(relay.Service->SessionCount(), 1u);

    auto session =
        relay.Service->FindSession(GenSessionID(UDPAddr::V4(127, 0, 0, 1, client.Port())));
    ASSERT_TRUE(session);
    EXPECT_EQ(session->GetRemoteAddress().Port, server.Port());
    EXPECT_GT(session->GetLastTime(), 0);
}

TEST(UDPRelayService, TwoSourcesOnOneIPGetTwoSessionsAndTwoPorts) {
    UdpPeer server;
    Relay relay(dst(server.Port()), 0);
    UdpPeer a, b;

    a.Send(relay.Endpoint(), "from-a");
    auto fromA = server.Receive();
    b.Send(relay.Endpoint(), "from-b");
    auto fromB = server.Receive();
    ASSERT_TRUE(fromA && fromB);
    EXPECT_EQ(fromA->Data, "from-a");
    EXPECT_EQ(fromB->Data, "from-b");
    EXPECT_NE(fromA->From.port(), fromB->From.port());
    EXPECT_EQ(relay.Service->SessionCount(), 2u);

    server.Send(fromB->From, "to-b");
    server.Send(fromA->From, "to-a");
    auto gotA = a.Receive();
    auto gotB = b.Receive();
    ASSERT_TRUE(gotA && gotB);
    EXPECT_EQ(gotA->Data, "to-a");
    EXPECT_EQ(gotB->Data, "to-b");
}

TEST(UDPRelayService, EmptyDatagramFromSourceIgnoredFromDestinationForwarded) {
    UdpPeer server;
    Relay relay(dst(server.Port()), 0);
    UdpPeer client;

    client.Send(relay.Endpoint(), "");
    client.Send(relay.Endpoint(), "marker");
    auto first = server.Receive();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->Data, "marker") << "the empty datagram must not be forwarded";

    server.Send(first->From, "");
    auto empty = client.Receive();
    ASSERT_TRUE(empty) << "an empty reply is still a datagram";
    EXPECT_EQ(empty->Data, "");
}

TEST(UDPRelayService, AcceptHandlerThatSaysNoLeavesNoTrace) {
    UdpPeer server;
    std::atomic<int> asked{0};
    Relay relay(dst(server.Port()), 0, nullptr, nullptr,
                [&](RelayService&, const UDPAddr& from, Bytes data) {
                    EXPECT_EQ(from.IPSize, 4);
                    return ++asked > 1 && text(data) == "second";
                });
    UdpPeer client;

    client.Send(relay.Endpoint(), "first");
    client.Send(relay.Endpoint(), "second");
    auto got = server.Receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Data, "second");
    EXPECT_EQ(asked.load(), 2) << "a refused source is asked again";
    EXPECT_EQ(relay.Service->SessionCount(), 1u);

    client.Send(relay.Endpoint(), "third");
    ASSERT_TRUE(server.Receive());
    EXPECT_EQ(asked.load(), 2) << "a source with a session is not asked";
}

// A full relay admits every new source by closing the session idle the
// longest; a source its accept handler refuses takes no place.
TEST(UDPRelayService, FullTableEvictsTheLongestIdleSession) {
    UdpPeer server;
    std::atomic<int> asked{0};
    Relay relay(dst(server.Port()), 0, nullptr, nullptr,
                [&](RelayService&, const UDPAddr&, Bytes data) {
                    ++asked;
                    return text(data) != "refused";
                });
    EXPECT_EQ(relay.Service->GetMaxSessions(), UDPRelayService::DefaultMaxSessions);
    relay.Service->SetMaxSessions(2);
    UdpPeer a, b, c, d;
    auto sessionOf = [&](const UdpPeer& peer) {
        return relay.Service->FindSession(GenSessionID(UDPAddr::V4(127, 0, 0, 1, peer.Port())));
    };
    auto relayed = [&](UdpPeer& from, const std::string& data) {
        from.Send(relay.Endpoint(), data);
        auto got = server.Receive();
        return got && got->Data == data;
    };

    ASSERT_TRUE(relayed(a, "a1"));
    ASSERT_TRUE(relayed(b, "b1"));
    ASSERT_TRUE(relayed(a, "a2")); // a is busier now: b has been idle the longest
    auto bFirst = sessionOf(b);
    ASSERT_TRUE(bFirst);

    d.Send(relay.Endpoint(), "refused");
    ASSERT_TRUE(relayed(a, "a3")); // handled after d's datagram
    EXPECT_TRUE(sessionOf(a) && sessionOf(b)) << "a refused source must not evict anybody";
    EXPECT_FALSE(sessionOf(d));

    ASSERT_TRUE(relayed(c, "c1")) << "a full table must not lock a new source out";
    EXPECT_FALSE(sessionOf(b)) << "b was idle the longest";
    EXPECT_FALSE(bFirst->IsOpen()) << "the evicted session's socket is closed";
    EXPECT_TRUE(sessionOf(a) && sessionOf(c));

    ASSERT_TRUE(relayed(b, "b2")) << "an evicted source comes back with a fresh session";
    EXPECT_FALSE(sessionOf(a)) << "a sent before c, so it goes next";
    EXPECT_TRUE(sessionOf(b) && sessionOf(c));
    EXPECT_NE(sessionOf(b), bFirst);
    EXPECT_EQ(relay.Service->SessionCount(), 2u);
    EXPECT_EQ(asked.load(), 5) << "every source without a session is asked once";
}

TEST(UDPRelayService, HandlersMayAnswerInsteadOfForwarding) {
    UdpPeer server;
    Relay relay(
        dst(server.Port()), 0,
        [](RelaySession& s, Bytes data) {
            if (text(data) == "ping") {
                s.SendToSrc(bytes("pong from relay"));
            } else {
                s.SendToDst(data);
            }
        },
        [](RelaySession& s, Bytes data) { s.SendToSrc(bytes("[" + text(data) + "]")); });
    UdpPeer client;

    client.Send(relay.Endpoint(), "ping");
    auto answer = client.Receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->Data, "pong from relay");

    client.Send(relay.Endpoint(), "pass");
    auto atServer = server.Receive();
    ASSERT_TRUE(atServer);
    EXPECT_EQ(atServer->Data, "pass") << "ping never reached the server";

    server.Send(atServer->From, "reply");
    auto wrapped = client.Receive();
    ASSERT_TRUE(wrapped);
    EXPECT_EQ(wrapped->Data, "[reply]");
}

TEST(UDPRelayService, HandlerThatSendsNothingLeavesLastTime) {
    UdpPeer server;
    Relay relay(dst(server.Port()), 0, [](RelaySession&, Bytes) {});
    UdpPeer client;
    client.Send(relay.Endpoint(), "x");
    auto id = GenSessionID(UDPAddr::V4(127, 0, 0, 1, client.Port()));
    ASSERT_TRUE(waitFor([&] { return relay.Service->FindSession(id) != nullptr; }, 3000ms));
    auto session = relay.Service->FindSession(id);
    ASSERT_TRUE(waitFor([&] { return session->IsOpen(); }, 3000ms));
    EXPECT_EQ(session->GetLastTime(), 0);
}

TEST(UDPRelayService, CustomDataOnServiceAndSession) {
    UdpPeer server;
    Relay relay(dst(server.Port()), 0, [](RelaySession& s, Bytes data) {
        auto count = std::any_cast<int>(
            s.GetCustomData("count").has_value() ? s.GetCustomData("count") : std::any(0));
        s.SetCustomData("count", count + 1);
        auto& svc = static_cast<UDPRelaySession&>(s).GetUDPRelay();
        auto tag = svc.GetCustomData("tag");
        s.SendToDst(bytes(text(data) + (tag.has_value() ? std::any_cast<std::string>(tag) : "-") +
                          std::to_string(count + 1)));
    });
    relay.Service->SetCustomData("tag", std::string("#"));
    EXPECT_FALSE(relay.Service->GetCustomData("missing").has_value());
    UdpPeer client;
    client.Send(relay.Endpoint(), "a");
    client.Send(relay.Endpoint(), "b");
    auto one = server.Receive();
    auto two = server.Receive();
    ASSERT_TRUE(one && two);
    EXPECT_EQ(one->Data, "a#1");
    EXPECT_EQ(two->Data, "b#2");
}

TEST(UDPRelayService, IdleSessionsCloseOnlyWhenIdleTimeIsSet) {
    UdpPeer server;
    Relay idle(dst(server.Port()), 1);
    Relay never(dst(server.Port()), 0);
    // Longer than the idle time, so that a close before it would show a
    // judgement made outside the read deadline.
    constexpr auto deadline = 2000ms;
    idle.Service->SetReadDeadline(deadline);
    never.Service->SetReadDeadline(deadline);
    UdpPeer client;

    auto started = std::chrono::steady_clock::now();
    client.Send(idle.Endpoint(), "one");
    auto first = server.Receive();
    client.Send(never.Endpoint(), "one");
    ASSERT_TRUE(first && server.Receive());
    ASSERT_EQ(idle.Service->SessionCount(), 1u);

    ASSERT_TRUE(waitFor([&] { return idle.Service->SessionCount() == 0; }, 10s))
        << "an idle session closes at a read time-out";
    EXPECT_GE(std::chrono::steady_clock::now() - started, deadline - 100ms)
        << "idleness is judged only when a receive has waited the read deadline";
    EXPECT_EQ(never.Service->SessionCount(), 1u) << "idle time 0 never closes";

    // The next datagram makes a fresh session with a new socket.
    client.Send(idle.Endpoint(), "two");
    auto second = server.Receive();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->Data, "two");
    EXPECT_NE(second->From.port(), first->From.port());
    EXPECT_EQ(idle.Service->SessionCount(), 1u);
}

// The idle judgement's clock for the test below, in whole seconds.
std::atomic<std::int64_t> gIdleSeconds{1'000'000};
std::int64_t fakeIdleNow() {
    return gIdleSeconds.load();
}

TEST(UDPRelayService, DestinationTrafficKeepsSessionOpen) {
    UdpPeer server;
    std::atomic<int> swallowed{0};
    Relay relay(dst(server.Port()), 1, nullptr, [&](RelaySession&, Bytes) { ++swallowed; });
    relay.Service->SetIdleClock(&fakeIdleNow);
    // A bound only a hang reaches: the ticks below never wait it out,
    // however loaded the machine, so no stall between two of them can let
    // an idle check run. That each tick restarts the deadline is read from
    // the deadline itself, which the idle check compares the time with.
    relay.Service->SetReadDeadline(60s);
    UdpPeer client;
    client.Send(relay.Endpoint(), "hi"); // the last send time: now
    auto got = server.Receive();
    ASSERT_TRUE(got);
    auto session =
        relay.Service->FindSession(GenSessionID(UDPAddr::V4(127, 0, 0, 1, client.Port())));
    ASSERT_TRUE(session);
    const auto deadline = [&] {
        return session->mNet->ReadDeadline.load();
    };
    // Replies swallowed by the handler update no send time, yet each one
    // restarts the read deadline. Once the first is in, the idle clock is
    // far past the 1 s idle time: any check that ran would close the session.
    server.Send(got->From, "tick");
    ASSERT_TRUE(waitFor([&] { return swallowed.load() == 1; }, 10s));
    gIdleSeconds += 5;
    for (int ticks = 2; ticks <= 20; ++ticks) {
        const auto before = deadline();
        server.Send(got->From, "tick");
        ASSERT_TRUE(waitFor([&] { return swallowed.load() == ticks; }, 10s)) << "tick " << ticks;
        EXPECT_GT(deadline(), before) << "tick " << ticks << " restarted the deadline";
        ASSERT_EQ(relay.Service->SessionCount(), 1u) << "closed after " << ticks << " ticks";
    }
    EXPECT_EQ(session->GetLastTime(), fakeIdleNow() - 5) << "swallowed replies are no sends";

    // The same check with a short deadline and no traffic closes a session
    // of another source once its idle time is past: the check is live.
    relay.Service->SetReadDeadline(100ms);
    UdpPeer other;
    other.Send(relay.Endpoint(), "quiet");
    ASSERT_TRUE(server.Receive());
    gIdleSeconds += 5;
    const auto otherId = GenSessionID(UDPAddr::V4(127, 0, 0, 1, other.Port()));
    EXPECT_TRUE(waitFor([&] { return relay.Service->FindSession(otherId) == nullptr; }, 15s));
    EXPECT_EQ(relay.Service->FindSession(session->GetSessionID()), session);
}

TEST(UDPRelayService, BurstsFromTheDestinationArriveWholeAndInOrder) {
    for (bool withHandler : {false, true}) {
        UdpPeer server;
        DataHandleFunc pass = nullptr;
        if (withHandler) {
            pass = [](RelaySession& s, Bytes data) {
                s.SendToSrc(data);
            };
        }
        Relay relay(dst(server.Port()), 0, nullptr, pass);
        UdpPeer client;
        client.Send(relay.Endpoint(), "start");
        auto got = server.Receive();
        ASSERT_TRUE(got);
        // More than one receive batch, queued before the relay can look.
        constexpr int Burst = 40;
        for (int i = 0; i < Burst; ++i) {
            server.Send(got->From, "burst-" + std::to_string(i) + std::string(i * 37, 'x'));
        }
        for (int i = 0; i < Burst; ++i) {
            auto d = client.Receive();
            ASSERT_TRUE(d) << "datagram " << i << (withHandler ? " with" : " without")
                           << " a destination handler";
            EXPECT_EQ(d->Data, "burst-" + std::to_string(i) + std::string(i * 37, 'x'));
        }
    }
}

// Receive buffers are sized for the largest UDP payload and no more: it must
// still pass whole, with and without handlers in its way.
TEST(UDPRelayService, TheLargestDatagramPassesWholeBothWays) {
    constexpr std::size_t Largest = 65507; // over IPv4
    std::string up(Largest, '\0'), down(Largest, '\0');
    for (std::size_t i = 0; i < Largest; ++i) {
        up[i] = static_cast<char>('a' + i % 26);
        down[i] = static_cast<char>('A' + i % 23);
    }
    for (bool withHandlers : {false, true}) {
        UdpPeer server;
        DataHandleFunc toDst = nullptr, toSrc = nullptr;
        if (withHandlers) {
            toDst = [](RelaySession& s, Bytes data) {
                s.SendToDst(data);
            };
            toSrc = [](RelaySession& s, Bytes data) {
                s.SendToSrc(data);
            };
        }
        Relay relay(dst(server.Port()), 0, toDst, toSrc);
        UdpPeer client;
        client.Send(relay.Endpoint(), up);
        auto atServer = server.Receive();
        ASSERT_TRUE(atServer) << (withHandlers ? "with" : "without") << " handlers";
        EXPECT_TRUE(atServer->Data == up) << atServer->Data.size() << " bytes arrived";
        server.Send(atServer->From, down);
        auto atClient = client.Receive();
        ASSERT_TRUE(atClient) << (withHandlers ? "with" : "without") << " handlers";
        EXPECT_TRUE(atClient->Data == down) << atClient->Data.size() << " bytes arrived";
    }
}

TEST(UDPRelayService, CreationErrorsCarryTheReason) {
    UdpPeer taken;
    struct Case {
        std::string Source;
        const char* Why;
    };
    const Case cases[] = {
        {"127.0.0.1:" + std::to_string(taken.Port()), "port taken"},
        {"127.0.0.1", "no port"},
        {"127.0.0.1:65536", "port out of range"},
        {"127.0.0.1:http", "port not a number"},
    };
    for (const auto& c : cases) {
        auto r = CreateUDPRelayService(c.Source, "127.0.0.1:1", 0, nullptr, nullptr);
        EXPECT_TRUE(r.Err) << c.Why;
        EXPECT_FALSE(r.Value) << c.Why;
        EXPECT_NE(r.Err.Message().find(c.Source), std::string::npos) << r.Err.Message();
        EXPECT_GT(r.Err.Message().size(), c.Source.size() + 12) << "the reason follows the address";
    }
}

TEST(UDPRelayService, CloseReleasesThePortAndStopsListening) {
    UdpPeer server;
    // A port no one's port-0 socket is handed while it is free between the
    // close and the bind below: only this relay's close can free it.
    testsupport::QuietPort quiet;
    const std::uint16_t port = quiet.Port();
    ASSERT_NE(port, 0) << "no free port below the system's range";
    quiet.Release();
    const std::string listen = "127.0.0.1:" + std::to_string(port);
    {
        auto relay = CreateUDPRelayService(listen, dst(server.Port()), 0, nullptr, nullptr);
        ASSERT_FALSE(relay.Err) << relay.Err.Message();
        const std::shared_ptr<UDPRelayService> service = relay.Value;
        UdpPeer client;
        client.Send(Loopback(port), "x");
        ASSERT_TRUE(server.Receive());
        EXPECT_FALSE(service->IsClose());
        service->CloseAll();
        EXPECT_TRUE(service->IsClose());
        EXPECT_EQ(service->SessionCount(), 0u);
        service->CloseAll(); // twice is harmless
    }
    auto again = CreateUDPRelayService(listen, dst(server.Port()), 0, nullptr, nullptr);
    ASSERT_FALSE(again.Err) << again.Err.Message();
    again.Value->CloseAll();
}

TEST(UDPRelayService, RejectedDatagramsDoNotStopTheRelay) {
    std::uint16_t deadPort = 0;
    {
        UdpPeer gone;
        deadPort = gone.Port();
    }
    Relay relay(dst(deadPort), 0);
    UdpPeer client;
    // The destination does not exist: the system answers with port-unreachable.
    client.Send(relay.Endpoint(), "into the void");
    auto id = GenSessionID(UDPAddr::V4(127, 0, 0, 1, client.Port()));
    ASSERT_TRUE(waitFor([&] { return relay.Service->FindSession(id) != nullptr; }, 3000ms));
    auto session = relay.Service->FindSession(id);
    ASSERT_TRUE(waitFor([&] { return session->GetLastTime() > 0; }, 3000ms)) << "sent and rejected";

    UdpPeer server(deadPort); // the destination comes back
    client.Send(relay.Endpoint(), "hello again");
    auto got = server.Receive();
    ASSERT_TRUE(got) << "the session survived the rejection";
    EXPECT_EQ(got->Data, "hello again");
    EXPECT_EQ(relay.Service->FindSession(id), session);
    server.Send(got->From, "welcome back");
    auto reply = client.Receive();
    ASSERT_TRUE(reply) << "the session's receiving task survived the rejection";
    EXPECT_EQ(reply->Data, "welcome back");

    // A client that vanished: the reply to it is rejected, the listener goes on.
    auto vanishing = std::make_unique<UdpPeer>();
    vanishing->Send(relay.Endpoint(), "bye");
    auto fromVanishing = server.Receive();
    ASSERT_TRUE(fromVanishing);
    vanishing.reset();
    server.Send(fromVanishing->From, "too late");
    server.Send(fromVanishing->From, "still too late");
    client.Send(relay.Endpoint(), "still here");
    auto after = server.Receive();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->Data, "still here");
}

TEST(UDPRelayService, DestinationNamesAreResolvedWhenASessionOpens) {
    UdpPeer server;
    Relay relay("localhost:" + std::to_string(server.Port()), 0);
    UdpPeer client;
    for (int i = 0; i < 5; ++i) {
        client.Send(relay.Endpoint(), "n" + std::to_string(i));
    }
    std::set<std::string> got;
    for (int i = 0; i < 5; ++i) {
        auto d = server.Receive();
        ASSERT_TRUE(d) << "datagrams that arrive during the lookup are kept";
        got.insert(d->Data);
    }
    EXPECT_EQ(got, (std::set<std::string>{"n0", "n1", "n2", "n3", "n4"}));
}

// Takes over the relay's name lookups for one test: each lookup waits here
// until the test answers it.
class HeldLookups {
public:
    HeldLookups() {
        detail::SetNameLookup([this](asio::io_context&, const std::string& host, const std::string&,
                                     detail::LookupDone done) {
            std::lock_guard lock(mGuard);
            mHosts.push_back(host);
            mWaiting.push_back(std::move(done));
            mCond.notify_all();
        });
    }
    ~HeldLookups() {
        detail::SetNameLookup(nullptr);
        std::lock_guard lock(mGuard);
        mWaiting.clear(); // what was never answered lets go of its session
    }
    // Waits until `count` lookups have been asked for in all.
    bool WaitAsked(std::size_t count) {
        std::unique_lock lock(mGuard);
        return mCond.wait_for(lock, 5s, [&] { return mHosts.size() >= count; });
    }
    std::size_t Asked() {
        std::lock_guard lock(mGuard);
        return mHosts.size();
    }
    // Answers the oldest open lookup, on the calling thread.
    void Answer(const asio::error_code& ec, std::vector<asio::ip::udp::endpoint> found) {
        detail::LookupDone done;
        {
            std::lock_guard lock(mGuard);
            ASSERT_FALSE(mWaiting.empty());
            done = std::move(mWaiting.front());
            mWaiting.erase(mWaiting.begin());
        }
        done(ec, std::move(found));
    }

private:
    std::mutex mGuard;
    std::condition_variable mCond;
    std::vector<std::string> mHosts;
    std::vector<detail::LookupDone> mWaiting;
};

TEST(UDPRelayService, UnresolvableDestinationDropsAndRetries) {
    HeldLookups lookups;
    UdpPeer server;
    Relay relay("game.example:" + std::to_string(server.Port()), 0);
    UdpPeer client;
    auto id = GenSessionID(UDPAddr::V4(127, 0, 0, 1, client.Port()));

    client.Send(relay.Endpoint(), "lost");
    ASSERT_TRUE(lookups.WaitAsked(1));
    lookups.Answer(asio::error::host_not_found, {});
    auto session = relay.Service->FindSession(id);
    ASSERT_TRUE(session) << "a failed lookup leaves the session in the table";
    EXPECT_FALSE(session->IsOpen());
    EXPECT_FALSE(relay.Service->IsClose());

    client.Send(relay.Endpoint(), "retried");
    ASSERT_TRUE(lookups.WaitAsked(2)) << "the next datagram looks the name up again";
    lookups.Answer({}, {Loopback(server.Port())});
    auto got = server.Receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Data, "retried") << "the datagram of the failed lookup was dropped";
    EXPECT_EQ(relay.Service->FindSession(id), session);
    EXPECT_TRUE(session->IsOpen());
}

// Closing while the listening task is in the middle of a full queue: the
// task must end rather than come back for the rest of the queue again and
// again, or Close would wait for it for ever.
TEST(UDPRelayService, ClosingInTheMiddleOfAFullQueueEndsTheListeningTask) {
    UdpPeer server;
    std::mutex guard;
    std::condition_variable cond;
    int calls = 0;
    bool release = false;
    // The first and second calls wait for the test: the first so that a
    // queue builds up behind it, the second (in the middle of that queue)
    // until Close has begun.
    Relay relay(dst(server.Port()), 0, [&](RelaySession&, Bytes) {
        std::unique_lock lock(guard);
        ++calls;
        cond.notify_all();
        if (calls <= 2) {
            cond.wait(lock, [&] { return release; });
            if (calls == 1) {
                release = false;
            }
        }
    });
    UdpPeer client;
    client.Send(relay.Endpoint(), "first");
    {
        std::unique_lock lock(guard);
        ASSERT_TRUE(cond.wait_for(lock, 5s, [&] { return calls == 1; }));
    }
    for (int i = 0; i < 150; ++i) {
        client.Send(relay.Endpoint(), "queued");
    }
    {
        std::lock_guard lock(guard);
        release = true;
        cond.notify_all();
    }
    {
        std::unique_lock lock(guard);
        ASSERT_TRUE(cond.wait_for(lock, 5s, [&] { return calls == 2; }));
    }
    auto closing = std::async(std::launch::async, [&] { relay.Service->Close(); });
    ASSERT_TRUE(waitFor([&] { return relay.Service->IsClose(); }, 5s));
    {
        std::lock_guard lock(guard);
        release = true;
        cond.notify_all();
    }
    // A listening task that never ends leaves Close waiting: the test then
    // ends by the test runner's time limit.
    closing.get();
    relay.Service->WaitExit();
}

// CloseAll and the handle's last copy both end a session that is waiting for
// its destination's name: the late answer opens nothing and sends nothing.
TEST(UDPRelayService, ClosingEndsASessionWhoseLookupIsPending) {
    for (bool dropHandle : {false, true}) {
        SCOPED_TRACE(dropHandle ? "last handle dropped" : "CloseAll");
        HeldLookups lookups;
        UdpPeer server;
        Relay relay("game.example:" + std::to_string(server.Port()), 0);
        UdpPeer client;
        client.Send(relay.Endpoint(), "early");
        ASSERT_TRUE(lookups.WaitAsked(1));
        auto session =
            relay.Service->FindSession(GenSessionID(UDPAddr::V4(127, 0, 0, 1, client.Port())));
        ASSERT_TRUE(session);

        if (dropHandle) {
            relay.Service.reset(); // returns although the lookup is open and idle time is 0
        } else {
            relay.Service->CloseAll();
            EXPECT_EQ(relay.Service->SessionCount(), 0u);
        }
        lookups.Answer({}, {Loopback(server.Port())});
        EXPECT_FALSE(session->IsOpen()) << "a closed session never opens its socket";
        EXPECT_FALSE(server.Receive(300ms)) << "nothing kept during the lookup is sent";
    }
}

// Handlers are called on the relay's threads: once CloseAll has returned, or
// the last handle is gone, none runs any more, so the state they use may go.
TEST(UDPRelayService, ClosingWhileTrafficFlowsStopsEveryHandler) {
    for (bool dropHandle : {false, true}) {
        SCOPED_TRACE(dropHandle ? "last handle dropped" : "CloseAll");
        UdpEchoServer echo;
        std::atomic<bool> closed{false};
        std::atomic<int> late{0};
        struct Seen {
            std::atomic<int> Calls{0};
        };
        auto seen = std::make_unique<Seen>();
        auto handler = [state = seen.get(), &closed, &late](bool toDst) {
            return [=, &closed, &late](RelaySession& s, Bytes data) {
                if (closed) {
                    ++late;
                    return;
                }
                ++state->Calls;
                toDst ? void(s.SendToDst(data)) : s.SendToSrc(data);
            };
        };
        Relay relay(dst(echo.Port()), 0, handler(true), handler(false));
        auto to = relay.Endpoint();
        std::atomic<int> roundsAfterClose{0};
        std::vector<std::thread> clients;
        for (int c = 0; c < 4; ++c) {
            clients.emplace_back([&] {
                UdpPeer client;
                // Keeps sending for a while after the close, into the closed port.
                for (int after = 0; after < 10; after += closed ? 1 : 0) {
                    for (int i = 0; i < 8; ++i) {
                        client.Send(to, "flow");
                    }
                    client.Receive(10ms);
                }
                ++roundsAfterClose;
            });
        }
        ASSERT_TRUE(waitFor([&] { return echo.Received() > 200; }, 5s)) << "traffic flows";

        if (dropHandle) {
            relay.Service.reset();
        } else {
            relay.Service->CloseAll();
            EXPECT_EQ(relay.Service->SessionCount(), 0u);
        }
        closed = true;
        EXPECT_GT(seen->Calls.load(), 0);
        seen.reset(); // a handler running from now on would touch freed memory
        for (auto& t : clients) {
            t.join();
        }
        EXPECT_EQ(roundsAfterClose.load(), 4);
        EXPECT_EQ(late.load(), 0) << "no handler runs once closing has returned";
    }
}

// The last handle may go inside a handler, on one of the relay's threads: the
// relay closes without waiting for itself and its memory outlives its tasks.
TEST(UDPRelayService, DroppingTheLastHandleInAHandlerIsSafe) {
    UdpPeer server;
    std::mutex guard;
    std::shared_ptr<UDPRelayService> held;
    std::promise<void> dropped;
    auto r = CreateUDPRelayService(
        "127.0.0.1:0", dst(server.Port()), 0,
        [&](RelaySession& s, Bytes data) {
            s.SendToDst(data);
            std::shared_ptr<UDPRelayService> last;
            {
                std::lock_guard lock(guard);
                last = std::move(held);
            }
            if (last) {
                last.reset(); // the relay's own thread runs its closing
                dropped.set_value();
            }
        },
        nullptr);
    ASSERT_FALSE(r.Err) << r.Err.Message();
    auto port = r.Value->GetListenAddress().Port;
    {
        std::lock_guard lock(guard);
        held = std::move(r.Value);
    }
    UdpPeer client;
    client.Send(Loopback(port), "last");
    ASSERT_EQ(dropped.get_future().wait_for(5s), std::future_status::ready);
    auto got = server.Receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Data, "last");
    auto again = CreateUDPRelayService("127.0.0.1:" + std::to_string(port), dst(server.Port()), 0,
                                       nullptr, nullptr);
    ASSERT_FALSE(again.Err) << "the port was released: " << again.Err.Message();
}

TEST(UDPRelayService, ManyClientsAtOnceAllGetTheirOwnReplies) {
    UdpEchoServer echo;
    Relay relay(dst(echo.Port()), 0);
    constexpr int Clients = 8;
    constexpr int Rounds = 100;
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < Clients; ++c) {
        threads.emplace_back([&, c] {
            UdpPeer client;
            for (int i = 0; i < Rounds; ++i) {
                auto msg = std::to_string(c) + ":" + std::to_string(i);
                client.Send(relay.Endpoint(), msg);
                auto got = client.Receive(2000ms);
                if (got && got->Data == msg) {
                    ++good;
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(good.load(), Clients * Rounds) << "the echo server got " << echo.Received();
    EXPECT_EQ(relay.Service->SessionCount(), static_cast<std::size_t>(Clients));
}

} // namespace
} // namespace tessel
