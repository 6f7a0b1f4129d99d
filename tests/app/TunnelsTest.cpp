/*
 * Tests createTunnel and createTunnels, which open a game relay and a query relay on local ports
 * for a server record, against a local A2S test server that both remote ports point at. Success
 * clears the record's LANFail flag and gives only the query relay a VPData under kVPDataKey, and
 * repeated info queries through that relay reach the server once. A local port already bound
 * elsewhere makes creation fail, set LANFail and print the error as one stdout line, with no game
 * relay left in the Tunnel. Opened tunnels are collected in mOpened so TearDown closes them.
 */
#include "app/Tunnels.h"

#include "A2SClient.h"
#include "A2SServer.h"
#include "app/ReplyCache.h"

#include <gtest/gtest.h>

namespace velkora {
namespace {

using testing::A2SClient;
using testing::A2SInfoRequest;
using testing::A2SServer;

// A UDP port held on all local addresses, as another program would hold it.
class TakenPort {
public:
    TakenPort() {
        // Binding to port 0 lets the system pick a free port, which Port() reads back.
        mSocket.open(asio::ip::udp::v4());
        mSocket.bind({asio::ip::address_v4::any(), 0});
    }
    std::uint16_t Port() const { return mSocket.local_endpoint().port(); }
    void Release() { mSocket.close(); }

private:
    asio::io_context mIO;
    asio::ip::udp::socket mSocket{mIO};
};

// A port that was free a moment ago.
std::uint16_t freePort() {
    // p closes its socket on return, so the number is unbound again but not reserved against other
    // binds.
    TakenPort p;
    return p.Port();
}

class TunnelsTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto server = A2SServer::Start({});
        ASSERT_FALSE(server.Err) << server.Err.Message();
        mServer = std::move(server.Value);
    }
    void TearDown() override {
        for (auto& t : mOpened) {
            t.CloseAll();
        }
    }
    // A record for the test server; local ports 0 unless given.
    ServerRecord Record(std::uint16_t game = 0, std::uint16_t steam = 0) const {
        ServerRecord r;
        r.ReferralServer = "127.0.0.1";
        r.GamePortRemote = mServer->Port(); // the test server echoes game traffic
        r.SteamPortRemote = mServer->Port();
        r.GamePortLocal = game;
        r.SteamPortLocal = steam;
        return r;
    }
    std::unique_ptr<A2SServer> mServer;
    std::vector<Tunnel> mOpened;
};

TEST_F(TunnelsTest, OpensAGameRelayAndACachingQueryRelay) {
    ServerRecord start = Record();
    start.LANFail = true; // from an earlier attempt
    ItemInfo item(start);
    Tunnel tunnel;
    ASSERT_FALSE(createTunnel(item, &tunnel));
    mOpened.push_back(tunnel);
    EXPECT_FALSE(item.Snapshot().LANFail);
    ASSERT_TRUE(tunnel.Game && tunnel.Query);

    const std::any cache = tunnel.Query->GetCustomData(kVPDataKey);
    EXPECT_NE(std::any_cast<std::shared_ptr<VPData>>(&cache), nullptr);
    EXPECT_FALSE(tunnel.Game->GetCustomData(kVPDataKey).has_value());

    A2SClient query(tunnel.Query->GetListenAddress().Port);
    EXPECT_EQ(query.Ask(A2SInfoRequest()), mServer->InfoReply());
    EXPECT_EQ(query.Ask(A2SInfoRequest()), mServer->InfoReply());
    // The game relay passes even A2S queries through unchanged, uncached.
    A2SClient game(tunnel.Game->GetListenAddress().Port);
    EXPECT_EQ(game.Ask(A2SInfoRequest()), mServer->InfoReply());
    // Three asks reach the relays but the server counts two info requests: the game relay forwards
    // its ask, so one of the two asks to the query relay was answered from its cache.
    ASSERT_TRUE(mServer->WaitForRequests(2, std::chrono::seconds(3)));
    EXPECT_EQ(mServer->Counts().Info, 2u);
}

TEST_F(TunnelsTest, ATakenPortFailsTheRecordAndPrintsTheError) {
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
        ::testing::internal::CaptureStdout();
        const tessel::Error err = createTunnel(item, &tunnel);
        const std::string printed = ::testing::internal::GetCapturedStdout();
        EXPECT_TRUE(err) << c.What;
        EXPECT_TRUE(item.Snapshot().LANFail) << c.What;
        // The same outcome is expected whichever of the two ports is taken, and the printed text
        // is exactly the error message plus one newline.
        EXPECT_EQ(printed, err.Message() + "\n") << c.What;
        EXPECT_FALSE(tunnel.Game) << c.What;
    }
}

TEST_F(TunnelsTest, ARetryAfterAFailedQueryRelaySucceedsOnceThePortIsFree) {
    TakenPort taken;
    const std::uint16_t game = freePort();
    ItemInfo item(Record(game, taken.Port()));
    ::testing::internal::CaptureStdout();
    // This overload takes no Tunnel but still returns the error; stdout is captured only to keep
    // the printed message out of the test log.
    EXPECT_TRUE(createTunnel(item));
    ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(item.Snapshot().LANFail);

    // The game relay of the failed attempt let its port go again.
    taken.Release();
    Tunnel tunnel;
    ASSERT_FALSE(createTunnel(item, &tunnel));
    mOpened.push_back(tunnel);
    EXPECT_FALSE(item.Snapshot().LANFail);
    EXPECT_EQ(tunnel.Game->GetListenAddress().Port, game);
}

TEST_F(TunnelsTest, TwoRecordsWithOneLocalPortOpenOnlyTheFirst) {
    const std::uint16_t shared = freePort();
    ServerList list;
    // The first two records ask for the same local game port; the third uses port 0 and so needs
    // no particular port.
    list.Fill({Record(shared, 0), Record(shared, 0), Record()});
    ::testing::internal::CaptureStdout();
    createTunnels(list, &mOpened);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(list[0].Snapshot().LANFail);
    EXPECT_TRUE(list[1].Snapshot().LANFail);
    EXPECT_FALSE(list[2].Snapshot().LANFail) << "a failure does not stop the next record";
    // The first and third records open; the second one's failure prints exactly one line.
    EXPECT_EQ(mOpened.size(), 2u);
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1);
}

TEST_F(TunnelsTest, AnUnresolvableReferralHostStillOpensBothRelays) {
    ServerRecord r = Record();
    r.ReferralServer = "no-such-host.invalid";
    ItemInfo item(r);
    Tunnel tunnel;
    // Success is expected even though the referral host name cannot be resolved.
    EXPECT_FALSE(createTunnel(item, &tunnel));
    mOpened.push_back(tunnel);
    EXPECT_FALSE(item.Snapshot().LANFail);
    EXPECT_TRUE(tunnel.Game && tunnel.Query);
}

} // namespace
} // namespace velkora
