/*
 * Tests the opening of tunnels. For each server record, createTunnel and createTunnels open a game
 * relay and a caching query relay, both pointed at the remote ports, and register them so that
 * FindTunnel, TakeTunnel and TakeTunnels can reach them. The fixture starts a test A2S server that
 * answers queries and echoes any other datagram, so one server stands behind both relays. A failed
 * record must set LANFail, print its error and leave no port held by this process. The tests also
 * cover the LAN source filter and the flag that reports failing relay sends.
 */
#include "app/tunnels/Tunnels.h"

#include "A2SClient.h"
#include "A2SServer.h"
#include "app/tunnels/ReplyCache.h"

#include <gtest/gtest.h>

#include "support/HeldPort.h"
#include "support/TakenPort.h"

#include <atomic>
#include <functional>
#include <thread>

namespace velkora {
namespace {

using testing::A2SClient;
using testing::A2SInfoRequest;
using testing::A2SServer;

using testsupport::TakenPort;

// Gives a port that was free when asked. Nothing reserves it, so tests only use it where the code
// must refuse the record before binding, or where a later bind may fail without harm.
std::uint16_t freePort() {
    return testsupport::FreePort();
}

class TunnelsTest : public ::testing::Test {
protected:
    // The server comes up once per test. AnyLocalPort lets a record with local port 0 open on any
    // free port. Without it, such a record is refused as "missing or 0", as the port cases further
    // down show.
    void SetUp() override {
        auto server = A2SServer::Start({});
        ASSERT_FALSE(server.Err) << server.Err.Message();
        mServer = std::move(server.Value);
        mOptions.AnyLocalPort = true;
    }
    void TearDown() override {
        // Registered relays stay open after a test, so every one is taken and closed here.
        // Otherwise they would keep their ports and registrations into the next test.
        for (Tunnel& t : TakeTunnels()) {
            t.CloseAll();
        }
    }
    // A record for the test server; local ports 0 (any free one) unless given.
    ServerRecord Record(std::uint16_t game = 0, std::uint16_t steam = 0) const {
        ServerRecord r;
        r.Name = "test";
        r.ReferralServer = "127.0.0.1";
        // The same server port serves both remotes. Game traffic comes back as an echo and queries
        // get real A2S answers.
        r.GamePortRemote = mServer->Port(); // the test server echoes game traffic
        r.SteamPortRemote = mServer->Port();
        r.GamePortLocal = game;
        r.SteamPortLocal = steam;
        return r;
    }
    // createTunnel with its standard output captured.
    tessel::Error Create(ItemInfo& item, Tunnel* opened, std::string* printed = nullptr,
                         const TunnelOptions* options = nullptr) {
        ::testing::internal::CaptureStdout();
        // Standard output is captured so that tests can compare the printed line with
        // err.Message() plus a newline. A null options pointer falls back to the fixture's
        // options.
        tessel::Error err = createTunnel(item, opened, options ? *options : mOptions);
        const std::string out = ::testing::internal::GetCapturedStdout();
        if (printed) {
            *printed = out;
        }
        return err;
    }
    std::unique_ptr<A2SServer> mServer;
    TunnelOptions mOptions;
};

// Whether the relays of this process left `port` alone. Another program may
// take a port the moment it is free, so the question is who holds it.
bool portIsFree(std::uint16_t port) {
    // Only asks about this process's sockets, so a port another program grabbed in the meantime
    // still counts as free here.
    return !testsupport::HeldHere(port);
}

// The check itself tells a port this process holds from one it let go.
TEST(HeldHere, TellsAPortThisProcessHoldsFromOneItLetGo) {
    testsupport::TakenPort taken;
    const std::uint16_t port = taken.Port();
    EXPECT_TRUE(testsupport::HeldHere(port));
    // After Release the port must read as not held; portIsFree depends on exactly this.
    taken.Release();
    EXPECT_FALSE(testsupport::HeldHere(port));
}

TEST_F(TunnelsTest, OpensAGameRelayAndACachingQueryRelay) {
    ServerRecord start = Record();
    // A success must clear a failure flag left by an earlier attempt.
    start.LANFail = true; // from an earlier attempt
    ItemInfo item(start);
    Tunnel tunnel;
    ASSERT_FALSE(Create(item, &tunnel));
    EXPECT_FALSE(item.Snapshot().LANFail);
    ASSERT_TRUE(tunnel.Game && tunnel.Query);

    // The pointer form of any_cast gives null when the stored type differs. So this checks that
    // the query relay holds a shared VPData cache and that the game relay holds none.
    const std::any cache = tunnel.Query->GetCustomData(kVPDataKey);
    EXPECT_NE(std::any_cast<std::shared_ptr<VPData>>(&cache), nullptr);
    EXPECT_FALSE(tunnel.Game->GetCustomData(kVPDataKey).has_value());

    A2SClient query(tunnel.Query->GetListenAddress().Port);
    EXPECT_EQ(query.Ask(A2SInfoRequest()), mServer->InfoReply());
    EXPECT_EQ(query.Ask(A2SInfoRequest()), mServer->InfoReply());
    // The game relay passes even A2S queries through unchanged, uncached.
    A2SClient game(tunnel.Game->GetListenAddress().Port);
    EXPECT_EQ(game.Ask(A2SInfoRequest()), mServer->InfoReply());
    // Two info requests in all. The two query-relay asks reach the server once, because the second
    // is answered from the cache, and the game-relay ask reaches it once more.
    ASSERT_TRUE(mServer->WaitForRequests(2, std::chrono::seconds(3)));
    EXPECT_EQ(mServer->Counts().Info, 2u);
}

// The alerts learn from it that the player plays on the server: traffic
// through the game relay, counted each way, and none of the query relay's.
TEST_F(TunnelsTest, TheGameRelaysTrafficIsCountedEachWay) {
    ItemInfo item(Record());
    // There are no counters until a game relay exists for the record.
    EXPECT_FALSE(GameRelayTraffic(item).has_value()) << "no relay yet";
    Tunnel tunnel;
    ASSERT_FALSE(Create(item, &tunnel));
    ASSERT_TRUE(GameRelayTraffic(item).has_value());
    EXPECT_EQ(GameRelayTraffic(item)->FromGame, 0u);
    EXPECT_EQ(GameRelayTraffic(item)->FromServer, 0u);

    A2SClient query(tunnel.Query->GetListenAddress().Port);
    EXPECT_EQ(query.Ask(A2SInfoRequest()), mServer->InfoReply());
    EXPECT_EQ(GameRelayTraffic(item)->FromGame, 0u);
    EXPECT_EQ(GameRelayTraffic(item)->FromServer, 0u);

    A2SClient game(tunnel.Game->GetListenAddress().Port);
    const testing::Datagram move = {'m', 'o', 'v', 'e'};
    EXPECT_EQ(game.Ask(move), move); // the test server echoes game traffic
    // At least one datagram each way, because the echo came back through the relay. Counts may be
    // higher.
    EXPECT_GE(GameRelayTraffic(item)->FromGame, 1u);
    EXPECT_GE(GameRelayTraffic(item)->FromServer, 1u);
}

TEST_F(TunnelsTest, OpenedRelaysStayOpenWithoutACollector) {
    ServerList list;
    list.Fill({Record(), Record(), Record()});
    ::testing::internal::CaptureStdout();
    // With a null collector the relays only stay registered. Empty output means no record failed.
    createTunnels(list, nullptr, mOptions);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    for (std::size_t i = 0; i < list.size(); ++i) {
        EXPECT_FALSE(list[i].Snapshot().LANFail) << i;
        // Only a view: dropping it at the end of this scope closes nothing.
        const std::optional<Tunnel> view = FindTunnel(list[i]);
        ASSERT_TRUE(view) << i;
        A2SClient query(view->Query->GetListenAddress().Port);
        EXPECT_EQ(query.Ask(A2SInfoRequest()), mServer->InfoReply()) << i;
        A2SClient game(view->Game->GetListenAddress().Port);
        const testing::Datagram ping = {'p', 'i', 'n', 'g'};
        EXPECT_EQ(game.Ask(ping), ping) << i;
    }
    // And a second call keeps the open relays instead of failing on their ports.
    const std::optional<Tunnel> before = FindTunnel(list[0]);
    Tunnel again;
    ASSERT_FALSE(Create(list[0], &again));
    // The same query relay object shows that the open relay was kept. Opening a new one on its
    // port would have failed.
    EXPECT_EQ(again.Query, before->Query);
    EXPECT_FALSE(list[0].Snapshot().LANFail);

    // Taken, they are the caller's to close.
    std::optional<Tunnel> taken = TakeTunnel(list[1]);
    ASSERT_TRUE(taken);
    EXPECT_FALSE(FindTunnel(list[1]));
    const std::uint16_t port = taken->Query->GetListenAddress().Port;
    taken->CloseAll();
    EXPECT_TRUE(portIsFree(port));
}

TEST_F(TunnelsTest, ARecordWithUnusablePortsIsRefusedBeforeAnyPortIsOpened) {
    struct Case {
        const char* What;
        std::function<void(ServerRecord&)> Change;
        bool AnyLocalPort;
        const char* Said; // a part of the printed line
    };
    // A free port used only as a field value. Each record below must be refused before binding,
    // which the portIsFree check at the end of the loop confirms.
    const std::uint16_t free = freePort();
    // In the second case the game port is set so that only the missing query port is reported. The
    // shared-port case sets both local ports to the same value, and the refusal names them as
    // "both".
    const Case cases[] = {
        {"game port local missing", [](ServerRecord& r) { r.GamePortLocal = 0; }, false,
         "\"GamePortLocal\" is missing or 0"},
        {"query port local missing", [&](ServerRecord& r) { r.GamePortLocal = free; }, false,
         "\"SteamPortLocal\" is missing or 0"},
        {"remote game port missing", [](ServerRecord& r) { r.GamePortRemote = 0; }, true,
         "\"GamePortRemote\" is missing or 0"},
        {"remote query port missing", [](ServerRecord& r) { r.SteamPortRemote = 0; }, true,
         "\"SteamPortRemote\" is missing or 0"},
        {"one local port for both relays",
         [&](ServerRecord& r) { r.GamePortLocal = r.SteamPortLocal = free; }, false, "are both"},
        {"no referral host", [](ServerRecord& r) { r.ReferralServer.clear(); }, true,
         "no \"ReferralServer\""},
    };
    for (const auto& c : cases) {
        ServerRecord r = Record();
        c.Change(r);
        ItemInfo item(r);
        TunnelOptions options = mOptions;
        options.AnyLocalPort = c.AnyLocalPort;
        std::string printed;
        Tunnel tunnel;
        // Every case must fail, set LANFail, print exactly its message and open neither relay nor
        // a registration.
        const tessel::Error err = Create(item, &tunnel, &printed, &options);
        EXPECT_TRUE(err) << c.What;
        EXPECT_TRUE(item.Snapshot().LANFail) << c.What;
        EXPECT_EQ(printed, err.Message() + "\n") << c.What;
        EXPECT_NE(printed.find(c.Said), std::string::npos) << c.What << ": " << printed;
        EXPECT_FALSE(tunnel.Game) << c.What;
        EXPECT_FALSE(FindTunnel(item)) << c.What;
        EXPECT_TRUE(portIsFree(free)) << c.What;
    }
}

TEST_F(TunnelsTest, ATakenPortFailsTheRecordAndPrintsTheError) {
    // Holding this port makes any relay bind to it fail.
    TakenPort taken;
    struct Case {
        const char* What;
        std::uint16_t Game, Steam;
    };
    const Case cases[] = {
        {"game port taken", taken.Port(), 0},
        {"query port taken", 0, taken.Port()},
    };
    for (const auto& c : cases) {
        ItemInfo item(Record(c.Game, c.Steam));
        Tunnel tunnel;
        std::string printed;
        const tessel::Error err = Create(item, &tunnel, &printed);
        EXPECT_TRUE(err) << c.What;
        EXPECT_TRUE(item.Snapshot().LANFail) << c.What;
        EXPECT_EQ(printed, err.Message() + "\n") << c.What;
        EXPECT_FALSE(tunnel.Game) << c.What;
        EXPECT_FALSE(FindTunnel(item)) << c.What;
    }
}

TEST_F(TunnelsTest, AGameRelayWhoseQueryRelayFailedIsClosedAgain) {
    TakenPort taken;
    // The game port is picked while the taken port is held, so the two differ. It is released
    // before Create so that the game relay binds it and only the query relay fails.
    TakenPort gameHeld; // chosen while `taken` is held, so never the same port
    const std::uint16_t game = gameHeld.Port();
    ItemInfo item(Record(game, taken.Port()));
    gameHeld.Release();
    // Even with no collector, the failure must close the game relay it already opened.
    EXPECT_TRUE(Create(item, nullptr));
    EXPECT_TRUE(item.Snapshot().LANFail);
    // Nothing of the failed attempt holds the game port or stays registered.
    EXPECT_FALSE(FindTunnel(item));
    EXPECT_TRUE(portIsFree(game));

    // So a retry succeeds once the query port is free.
    taken.Release();
    Tunnel tunnel;
    ASSERT_FALSE(Create(item, &tunnel));
    EXPECT_FALSE(item.Snapshot().LANFail);
    // The retry binds the very port the failed attempt gave up.
    EXPECT_EQ(tunnel.Game->GetListenAddress().Port, game);
}

TEST_F(TunnelsTest, ALocalPortNamedByAnEarlierRecordIsRefused) {
    const std::vector<std::uint16_t> ports = testsupport::FreePorts(2);
    const std::uint16_t shared = ports[0];
    const std::uint16_t other = ports[1];
    ServerList list;
    // Record 2 names as its query port the port record 1 already uses for its game relay. Record 3
    // uses free ports.
    list.Fill({Record(shared, 0), Record(other, shared), Record()});
    ::testing::internal::CaptureStdout();
    std::vector<Tunnel> opened;
    createTunnels(list, &opened, mOptions);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(list[0].Snapshot().LANFail);
    EXPECT_TRUE(list[1].Snapshot().LANFail);
    EXPECT_FALSE(list[2].Snapshot().LANFail) << "a failure does not stop the next record";
    EXPECT_EQ(opened.size(), 2u);
    // Records are numbered from 1 in the message. For example, with shared = 40000 it reads:
    // server 2 "test": local port 40000 is already used by server 1.
    EXPECT_EQ(printed, "server 2 \"test\": local port " + std::to_string(shared) +
                           " is already used by server 1\n");
    // The refused record opened nothing, not even its own free game port.
    EXPECT_TRUE(portIsFree(other));
}

TEST_F(TunnelsTest, AnUnresolvableReferralHostStillOpensBothRelays) {
    ServerRecord r = Record();
    // A name under the .invalid domain cannot resolve. Creation must still succeed and leave
    // LANFail clear.
    r.ReferralServer = "no-such-host.invalid";
    ItemInfo item(r);
    Tunnel tunnel;
    EXPECT_FALSE(Create(item, &tunnel));
    EXPECT_FALSE(item.Snapshot().LANFail);
    EXPECT_TRUE(tunnel.Game && tunnel.Query);
}

TEST(LANClientAddress, OnlyAddressesAGameClientNearbyCanHave) {
    // Builds an IPv6 address: head bytes from the front, tail bytes at the end, zeros between. For
    // example, tail {1} gives ::1, and tail {0xFF, 0xFF, 192, 168, 0, 5} gives the mapped
    // 192.168.0.5.
    auto v6 = [](std::initializer_list<int> head, std::initializer_list<int> tail = {}) {
        tessel::UDPAddr a;
        a.IPSize = 16;
        a.Port = 27015;
        std::size_t i = 0;
        for (int b : head) {
            a.IP[i++] = static_cast<std::uint8_t>(b);
        }
        i = 16 - tail.size();
        for (int b : tail) {
            a.IP[i++] = static_cast<std::uint8_t>(b);
        }
        return a;
    };
    using tessel::UDPAddr;
    const std::pair<UDPAddr, bool> cases[] = {
        {UDPAddr::V4(127, 0, 0, 1, 1), true},
        {UDPAddr::V4(127, 255, 255, 254, 1), true},
        {UDPAddr::V4(10, 1, 2, 3, 1), true},
        {UDPAddr::V4(172, 16, 0, 1, 1), true},
        {UDPAddr::V4(172, 31, 255, 255, 1), true},
        {UDPAddr::V4(172, 32, 0, 1, 1), false},
        {UDPAddr::V4(172, 15, 255, 255, 1), false},
        {UDPAddr::V4(192, 168, 1, 20, 1), true},
        {UDPAddr::V4(192, 169, 1, 20, 1), false},
        {UDPAddr::V4(169, 254, 7, 7, 1), true},
        {UDPAddr::V4(100, 64, 0, 1, 1), true},
        {UDPAddr::V4(100, 127, 255, 255, 1), true},
        {UDPAddr::V4(100, 128, 0, 1, 1), false},
        {UDPAddr::V4(100, 63, 255, 255, 1), false},
        {UDPAddr::V4(8, 8, 8, 8, 1), false},
        {UDPAddr::V4(203, 0, 113, 9, 1), false},
        {UDPAddr::V4(0, 0, 0, 0, 1), false},
        {UDPAddr::V4(255, 255, 255, 255, 1), false},
        {v6({}, {1}), true},                          // ::1
        {v6({0xFD, 0x12}), true},                     // unique local
        {v6({0xFC}), true},                           // unique local
        {v6({0xFE, 0x80}), true},                     // link-local
        {v6({0xFE, 0xBF}), true},                     // link-local
        {v6({0xFE, 0xC0}), false},                    // old site-local
        {v6({0x20, 0x01, 0x0D, 0xB8}), false},        // global
        {v6({}, {0xFF, 0xFF, 192, 168, 0, 5}), true}, // mapped private
        {v6({}, {0xFF, 0xFF, 8, 8, 4, 4}), false},    // mapped public
        {v6({}, {}), false},                          // ::
        {tessel::UDPAddr{}, false},                   // no address at all
    };
    for (const auto& [addr, admitted] : cases) {
        EXPECT_EQ(IsLANClientAddress(addr), admitted) << addr.String();
    }
}

TEST_F(TunnelsTest, BothRelaysAdmitOnlyLANSourcesUnlessAskedToAdmitAll) {
    const tessel::UDPAddr outside = tessel::UDPAddr::V4(203, 0, 113, 9, 5000);
    const tessel::UDPAddr inside = tessel::UDPAddr::V4(192, 168, 1, 2, 5000);
    const std::uint8_t request[] = {0xFF, 0xFF, 0xFF, 0xFF, 0x56, 0x78, 0x56, 0x34, 0x12};
    for (const bool anySource : {false, true}) {
        TunnelOptions options = mOptions;
        options.AnySource = anySource;
        ItemInfo item(Record());
        Tunnel tunnel;
        ASSERT_FALSE(Create(item, &tunnel, nullptr, &options));
        for (const auto& relay : {tunnel.Game, tunnel.Query}) {
            // A relay with no accept handler admits every source. When one is set, it is called
            // directly with each address and the same datagram.
            const auto& accept = relay->mAcceptHandlerFunc;
            const bool admitsOutside = !accept || accept(*relay, outside, request);
            const bool admitsInside = !accept || accept(*relay, inside, request);
            EXPECT_EQ(admitsOutside, anySource);
            EXPECT_TRUE(admitsInside);
        }
        // A real client on loopback is answered either way.
        A2SClient query(tunnel.Query->GetListenAddress().Port);
        EXPECT_EQ(query.Ask(A2SInfoRequest()), mServer->InfoReply()) << anySource;
        // The relays are closed at the end of each pass. Otherwise the second Create would keep
        // the first pass's relays, with their old source filter, instead of opening new ones.
        for (Tunnel& t : TakeTunnels()) {
            t.CloseAll();
        }
    }
}

TEST_F(TunnelsTest, ARecordWhoseRelaySendsFailSaysSoUntilADatagramComesBack) {
    ItemInfo item(Record());
    Tunnel tunnel;
    ASSERT_FALSE(Create(item, &tunnel));
    EXPECT_FALSE(TunnelSendsFailing(item));
    // Static because the clock given to SetReopenClock captures nothing. The test moves this value
    // itself, so the relay's reopen timing sees time pass without any waiting.
    static std::atomic<std::int64_t> reopenMillis{1'000'000};
    tunnel.Game->SetReopenClock([] { return reopenMillis.load(); });
    auto failing = std::make_shared<std::atomic<bool>>(true);
    // While `failing` is true, every send of the game relay reports the network as unreachable.
    tunnel.Game->SetSendFault([failing](const tessel::UDPAddr&, const tessel::UDPAddr&) {
        return failing->load() ? std::error_code(asio::error::network_unreachable)
                               : std::error_code();
    });

    A2SClient game(tunnel.Game->GetListenAddress().Port);
    game.Send(A2SInfoRequest());
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The failure is recorded as the relay handles the datagram, so the test polls for up to five
    // seconds instead of checking once.
    while (!TunnelSendsFailing(item) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(TunnelSendsFailing(item));
    EXPECT_TRUE(tunnel.SendsFailing());
    // Only the game relay's sends failed. The query relay keeps its own flag, which stays clear.
    EXPECT_FALSE(tunnel.Query->SendsFailing());
    EXPECT_FALSE(item.Snapshot().LANFail) << "the relays are open; only the way out failed";

    failing->store(false);
    reopenMillis += 1000;
    // Once sends work again and the server's answer comes back through the relay, the record's
    // flag clears.
    EXPECT_EQ(game.Ask(A2SInfoRequest()), mServer->InfoReply());
    EXPECT_FALSE(TunnelSendsFailing(item));
    // The fault hook is removed so that no later send of this relay goes through it.
    tunnel.Game->SetSendFault(nullptr);
}

} // namespace
} // namespace velkora
