// A session whose socket can no longer send from this side (the player's
// network changed) gets a new one at its next datagram, at most once per
// interval; a server that is simply down, or a router that refuses it,
// changes nothing. The failures come from the relay's send and receive
// faults, the seam between its sockets and the network.

#include "api/relay/RelayService.h"

#include "api/relay/RelayNet.h"
#include "support/UdpTestPeer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace tessel {
namespace {

using namespace std::chrono_literals;
using testsupport::Loopback;
using testsupport::UdpPeer;

std::string dst(std::uint16_t port) {
    return "127.0.0.1:" + std::to_string(port);
}

template <class Pred> bool waitFor(Pred pred, std::chrono::milliseconds limit = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::error_code addressNotAvailable() {
#ifdef _WIN32
    return {WSAEADDRNOTAVAIL, asio::system_category()};
#else
    return {EADDRNOTAVAIL, asio::system_category()};
#endif
}

// The reopen interval's clock, moved by hand. Starts far from 0, which a
// session would take for "never opened".
std::atomic<std::int64_t> fakeMillis{1'000'000};
std::int64_t fakeClock() {
    return fakeMillis.load();
}

// What the fault does to each send from one local port (0: every port), and
// how many of that port's sends it saw since it was set.
struct Fault {
    std::mutex Guard;
    std::error_code Error;
    std::uint16_t Port = 0;
    int Calls = 0;

    void Set(std::error_code error, std::uint16_t port = 0) {
        std::lock_guard lock(Guard);
        Error = error;
        Port = port;
        Calls = 0;
    }
    int CallCount() {
        std::lock_guard lock(Guard);
        return Calls;
    }
    std::error_code Check(const UDPAddr& local) {
        std::lock_guard lock(Guard);
        if (Port != 0 && local.Port != Port) {
            return {};
        }
        ++Calls;
        return Error;
    }
};

// Puts a report in place of the next `Count` receives from the destination,
// one each, and counts them.
struct Reports {
    std::mutex Guard;
    std::error_code Error;
    int Left = 0;
    int Made = 0;

    void Arm(std::error_code error, int count) {
        std::lock_guard lock(Guard);
        Error = error;
        Left = count;
        Made = 0;
    }
    int MadeCount() {
        std::lock_guard lock(Guard);
        return Made;
    }
    std::error_code Next() {
        std::lock_guard lock(Guard);
        if (Left == 0) {
            return {};
        }
        --Left;
        ++Made;
        return Error;
    }
};

// A relay on a free loopback port whose sends go through `Faults` and whose
// receives through `Reported`.
struct Relay {
    std::shared_ptr<UDPRelayService> Service;
    std::shared_ptr<Fault> Faults = std::make_shared<Fault>();
    std::shared_ptr<Reports> Reported = std::make_shared<Reports>();

    explicit Relay(const std::string& to) {
        auto r =
            CreateUDPRelayServiceEx("127.0.0.1:0", to, false, false, 0, nullptr, nullptr, nullptr);
        EXPECT_FALSE(r.Err) << r.Err.Message();
        Service = r.Value;
        Service->SetReopenClock(&fakeClock);
        Service->SetSendFault([faults = Faults](const UDPAddr& local, const UDPAddr&) {
            return faults->Check(local);
        });
        Service->SetReceiveFault(
            [reports = Reported](const UDPAddr&, const UDPAddr&) { return reports->Next(); });
    }
    ~Relay() {
        if (Service) {
            Service->CloseAll();
        }
    }
    asio::ip::udp::endpoint Endpoint() const { return Loopback(Service->GetListenAddress().Port); }
};

struct LocalFailure {
    const char* Name;
    std::error_code Error;
};

class LocalSendFailure : public ::testing::TestWithParam<LocalFailure> {};

TEST_P(LocalSendFailure, EndsTheSocketAndTheNextDatagramGetsANewOneOnTheSamePort) {
    UdpPeer server;
    Relay relay(dst(server.Port()));
    UdpPeer client;
    const auto id = GenSessionID(UDPAddr::V4(127, 0, 0, 1, client.Port()));

    client.Send(relay.Endpoint(), "before");
    auto first = server.Receive();
    ASSERT_TRUE(first);
    server.Send(first->From, "reply");
    ASSERT_TRUE(client.Receive());
    auto session = relay.Service->FindSession(id);
    ASSERT_TRUE(session);
    EXPECT_FALSE(relay.Service->SendsFailing());

    relay.Faults->Set(GetParam().Error);
    client.Send(relay.Endpoint(), "lost");
    ASSERT_TRUE(waitFor([&] { return !session->IsOpen(); })) << "the broken socket is ended";
    EXPECT_TRUE(relay.Service->SendsFailing());
    EXPECT_EQ(relay.Service->FindSession(id), session) << "the session stays";

    // The network is back. The old socket's receiving task is gone, yet the
    // session never idles out on its own, and the next datagram carries on.
    relay.Faults->Set({});
    fakeMillis += UDPRelayService::ReopenInterval.count();
    client.Send(relay.Endpoint(), "after");
    auto again = server.Receive();
    ASSERT_TRUE(again) << "the next datagram made a new socket";
    EXPECT_EQ(again->Data, "after");
    EXPECT_EQ(again->From.port(), first->From.port()) << "the server sees the same player port";
    EXPECT_EQ(relay.Service->FindSession(id), session);
    EXPECT_EQ(session->SocketsOpened(), 2);
    EXPECT_TRUE(relay.Service->SendsFailing()) << "until a datagram comes back";

    server.Send(again->From, "welcome back");
    auto reply = client.Receive();
    ASSERT_TRUE(reply) << "the new socket's replies reach the client";
    EXPECT_EQ(reply->Data, "welcome back");
    EXPECT_FALSE(relay.Service->SendsFailing());
}

INSTANTIATE_TEST_SUITE_P(
    UDPRelayService, LocalSendFailure,
    ::testing::Values(LocalFailure{"AddressNotAvailable", addressNotAvailable()},
                      LocalFailure{"InvalidArgument", asio::error::invalid_argument},
                      LocalFailure{"NetworkUnreachable", asio::error::network_unreachable},
                      LocalFailure{"NetworkDown", asio::error::network_down}),
    [](const ::testing::TestParamInfo<LocalFailure>& param) { return param.param.Name; });

TEST(UDPRelayService, ASessionMakesAtMostOneNewSocketPerInterval) {
    UdpPeer server;
    Relay relay(dst(server.Port()));
    UdpPeer client;
    UdpPeer other; // its datagrams pass after the client's: a barrier
    const auto id = GenSessionID(UDPAddr::V4(127, 0, 0, 1, client.Port()));
    const auto barrier = [&](const std::string& tag) {
        other.Send(relay.Endpoint(), tag);
        auto got = server.Receive();
        return got && got->Data == tag;
    };

    client.Send(relay.Endpoint(), "open");
    auto first = server.Receive();
    ASSERT_TRUE(first);
    auto session = relay.Service->FindSession(id);
    ASSERT_TRUE(session);
    ASSERT_TRUE(barrier("b0"));

    // The client's network stays down; the other source's is fine.
    relay.Faults->Set(asio::error::network_unreachable, first->From.port());
    for (int i = 0; i < 5; ++i) {
        client.Send(relay.Endpoint(), "down " + std::to_string(i));
    }
    ASSERT_TRUE(barrier("b1")) << "the other source is untouched by the client's trouble";
    EXPECT_EQ(session->SocketsOpened(), 1) << "the socket opened this instant is not replaced";
    EXPECT_FALSE(session->IsOpen());
    EXPECT_EQ(relay.Faults->CallCount(), 1) << "the rest were dropped before any socket";

    fakeMillis += UDPRelayService::ReopenInterval.count() - 1;
    client.Send(relay.Endpoint(), "too soon");
    ASSERT_TRUE(barrier("b2"));
    EXPECT_EQ(session->SocketsOpened(), 1);

    fakeMillis += 1;
    client.Send(relay.Endpoint(), "retry");
    for (int i = 0; i < 5; ++i) {
        client.Send(relay.Endpoint(), "still down " + std::to_string(i));
    }
    ASSERT_TRUE(barrier("b3"));
    EXPECT_EQ(session->SocketsOpened(), 2) << "one new socket for the interval, then none";
    EXPECT_EQ(relay.Faults->CallCount(), 2) << "the new socket, on the kept port, failed once";
    EXPECT_TRUE(relay.Service->SendsFailing());
}

TEST(UDPRelayService, AServerThatIsDownDoesNotChurnSockets) {
    struct Case {
        const char* Name;
        std::error_code Error;
    };
    const Case cases[] = {
        {"refused", asio::error::connection_refused},
        {"host unreachable reported back", asio::error::host_unreachable},
        {"reset", asio::error::connection_reset},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        UdpPeer server;
        Relay relay(dst(server.Port()));
        UdpPeer client;
        UdpPeer other;
        const auto id = GenSessionID(UDPAddr::V4(127, 0, 0, 1, client.Port()));
        client.Send(relay.Endpoint(), "open");
        auto first = server.Receive();
        ASSERT_TRUE(first);
        relay.Faults->Set(c.Error, first->From.port());
        for (int i = 0; i < 10; ++i) {
            client.Send(relay.Endpoint(), "unanswered");
        }
        other.Send(relay.Endpoint(), "barrier");
        auto barrier = server.Receive();
        ASSERT_TRUE(barrier);
        EXPECT_EQ(barrier->Data, "barrier");
        EXPECT_GE(relay.Faults->CallCount(), 1);
        relay.Faults->Set({});
        client.Send(relay.Endpoint(), "up again");
        auto got = server.Receive();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->Data, "up again");
        EXPECT_EQ(got->From, first->From);
        auto session = relay.Service->FindSession(id);
        ASSERT_TRUE(session);
        EXPECT_EQ(session->SocketsOpened(), 1);
        EXPECT_FALSE(relay.Service->SendsFailing());
    }
}

// The real thing: nothing listens at the destination, so the system reports
// each datagram rejected, and the session keeps its one socket throughout.
TEST(UDPRelayService, RealRejectionsKeepTheSessionsOneSocket) {
    std::uint16_t deadPort = 0;
    {
        UdpPeer gone;
        deadPort = gone.Port();
    }
    auto r = CreateUDPRelayService("127.0.0.1:0", dst(deadPort), 0, nullptr, nullptr);
    ASSERT_FALSE(r.Err) << r.Err.Message();
    auto relay = r.Value;
    UdpPeer client;
    const auto id = GenSessionID(UDPAddr::V4(127, 0, 0, 1, client.Port()));
    for (int i = 0; i < 10; ++i) {
        client.Send(Loopback(relay->GetListenAddress().Port), "into the void");
        std::this_thread::sleep_for(5ms); // each gets its own rejection
    }
    UdpPeer server(deadPort);
    client.Send(Loopback(relay->GetListenAddress().Port), "there now");
    auto got = server.Receive();
    ASSERT_TRUE(got);
    auto session = relay->FindSession(id);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->SocketsOpened(), 1);
    EXPECT_FALSE(relay->SendsFailing());
    relay->CloseAll();
}

TEST(UDPRelayService, ANetworkChangeKeepsSocketsWhoseAddressStayed) {
    UdpPeer server;
    Relay relay(dst(server.Port()));
    UdpPeer client;
    client.Send(relay.Endpoint(), "one");
    auto first = server.Receive();
    ASSERT_TRUE(first);
    const auto changes = NetworkChangeCount();
    NoteNetworkChange();
    EXPECT_EQ(NetworkChangeCount(), changes + 1);
    client.Send(relay.Endpoint(), "two");
    auto second = server.Receive();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->From, first->From);
    auto session =
        relay.Service->FindSession(GenSessionID(UDPAddr::V4(127, 0, 0, 1, client.Port())));
    ASSERT_TRUE(session);
    EXPECT_EQ(session->SocketsOpened(), 1);
    server.Send(second->From, "back");
    EXPECT_TRUE(client.Receive());
}

struct RemoteReport {
    const char* Name;
    std::error_code Error;
};

// What a receive brings back when a router or the server refused an earlier
// datagram, in the forms each system uses.
std::vector<RemoteReport> remoteReports() {
    std::vector<RemoteReport> reports{
        {"network unreachable", asio::error::network_unreachable},
        {"host unreachable", asio::error::host_unreachable},
        {"port unreachable", asio::error::connection_refused},
        {"connection reset", asio::error::connection_reset},
        {"network reset (time to live exceeded)", asio::error::network_reset},
    };
#ifdef _WIN32
    // As overlapped receives complete on Windows.
    for (const auto& [name, code] :
         {std::pair{"ERROR_NETWORK_UNREACHABLE", 1231}, std::pair{"ERROR_HOST_UNREACHABLE", 1232},
          std::pair{"ERROR_PORT_UNREACHABLE", 1234}, std::pair{"ERROR_CONNECTION_REFUSED", 1225}}) {
        reports.push_back({name, std::error_code(code, asio::system_category())});
    }
#else
    reports.push_back({"host down", std::error_code(EHOSTDOWN, asio::system_category())});
#endif
    return reports;
}

// A bound only a hang reaches.
constexpr auto kHang = 60s;

// A few reports on the session's receives, then the game carries on.
void reportsThenTraffic(const RemoteReport& report) {
    UdpPeer server;
    Relay relay(dst(server.Port()));
    UdpPeer client;
    const auto id = GenSessionID(UDPAddr::V4(127, 0, 0, 1, client.Port()));
    client.Send(relay.Endpoint(), "open");
    auto first = server.Receive();
    ASSERT_TRUE(first);
    auto session = relay.Service->FindSession(id);
    ASSERT_TRUE(session);
    const auto gaveUp = [&] {
        return relay.Service->FindSession(id) != session || relay.Service->SendsFailing();
    };

    // Each of the next replies turns into the report, one at a time, as a
    // router refusing the server sends one per datagram. Where a fresh socket
    // takes the old one's place (Windows), a datagram that comes in the
    // instant between the two is lost, as UDP may lose any: the server sends
    // again until the report is made.
    constexpr int Refused = 3;
    relay.Reported->Arm(report.Error, Refused);
    for (int i = 0; i < Refused; ++i) {
        ASSERT_TRUE(waitFor(
            [&] {
                if (relay.Reported->MadeCount() > i || gaveUp()) {
                    return true;
                }
                server.Send(first->From, "refused");
                return false;
            },
            kHang))
            << "waiting for report " << i + 1;
        ASSERT_FALSE(gaveUp()) << "report " << i + 1
                               << " closed the session or marked its sends failing";
    }

    // The route is back: the game carries on from the same port.
    client.Send(relay.Endpoint(), "after");
    auto again = server.Receive();
    ASSERT_TRUE(again) << "the session still forwards";
    EXPECT_EQ(again->Data, "after");
    EXPECT_EQ(again->From, first->From) << "the server sees the same player port";
    std::optional<testsupport::Datagram> reply;
    ASSERT_TRUE(waitFor(
        [&] {
            server.Send(again->From, "welcome back");
            // Replies sent while the reports were made may come first.
            while ((reply = client.Receive(50ms)) && reply->Data != "welcome back") {
            }
            return reply.has_value();
        },
        kHang))
        << "replies reach the client again";
    EXPECT_EQ(relay.Service->FindSession(id), session) << "no session was closed";
    EXPECT_EQ(session->SocketsOpened(), 1) << "no socket was made again for a new port";
    EXPECT_FALSE(relay.Service->SendsFailing()) << "the row does not blink";
}

TEST(UDPRelayService, ReportsOnAReceiveKeepTheSessionItsPortAndItsRow) {
    for (const RemoteReport& report : remoteReports()) {
        SCOPED_TRACE(report.Name);
        reportsThenTraffic(report);
    }
}

TEST(UDPRelayService, WhatIsAReportFromBeyondThisPC) {
    for (const RemoteReport& report : remoteReports()) {
        EXPECT_TRUE(detail::isRemoteReport(report.Error)) << report.Name;
    }
    EXPECT_FALSE(detail::isRemoteReport({}));
    EXPECT_FALSE(detail::isRemoteReport(addressNotAvailable()));
    EXPECT_FALSE(detail::isRemoteReport(asio::error::invalid_argument));
    EXPECT_FALSE(detail::isRemoteReport(asio::error::network_down));
    EXPECT_FALSE(detail::isRemoteReport(asio::error::would_block));
    EXPECT_FALSE(detail::isRemoteReport(asio::error::no_buffer_space));
    EXPECT_FALSE(detail::isRemoteReport(asio::error::operation_aborted));
}

TEST(UDPRelayService, WhichSendFailuresAreThisSidesOwn) {
    EXPECT_TRUE(detail::isLocalSendFailure(addressNotAvailable()));
    EXPECT_TRUE(detail::isLocalSendFailure(asio::error::invalid_argument));
    EXPECT_TRUE(detail::isLocalSendFailure(asio::error::network_unreachable));
    EXPECT_TRUE(detail::isLocalSendFailure(asio::error::network_down));
    EXPECT_FALSE(detail::isLocalSendFailure({}));
    EXPECT_FALSE(detail::isLocalSendFailure(asio::error::connection_refused));
    EXPECT_FALSE(detail::isLocalSendFailure(asio::error::connection_reset));
    EXPECT_FALSE(detail::isLocalSendFailure(asio::error::host_unreachable));
    EXPECT_FALSE(detail::isLocalSendFailure(asio::error::would_block));
    EXPECT_FALSE(detail::isLocalSendFailure(asio::error::no_buffer_space));
}

} // namespace
} // namespace tessel
