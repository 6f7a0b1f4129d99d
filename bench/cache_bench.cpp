// A2S_INFO answered from a query relay's reply cache, against the same
// request answered directly by a test A2S server, side by side in one run on
// loopback. Each side keeps the same number of requests in flight; rounds
// alternate between the sides and the median round of each counts.
//
// Last line: "cache/direct R" (goal: R >= 0.8).
//
// usage: velkora-bench-cache [--seconds S] [--rounds N] [--in-flight N]
//   S: seconds per round (1), N rounds per side (5), requests in flight (8).

#include "A2SServer.h"
#include "app/tunnels/ReplyCache.h"

#include <asio.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/time.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;
using asio::ip::udp;
using velkora::testing::A2SServer;

const std::string_view kInfoRequest("\xFF\xFF\xFF\xFFTSource Engine Query\0", 25);

struct Round {
    double Rate = 0; // answered requests per second
    std::uint64_t Wrong = 0;
    std::uint64_t Lost = 0;
};

// Keeps `inFlight` requests outstanding against `port` for `seconds`.
Round run(std::uint16_t port, double seconds, int inFlight,
          const std::vector<std::uint8_t>& expect) {
    asio::io_context io;
    udp::socket socket(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    socket.connect(udp::endpoint(asio::ip::make_address("127.0.0.1"), port));
#ifndef _WIN32
    // A lost datagram must not stall the round: give up on it after 200 ms.
    timeval timeout{0, 200000};
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
#endif
    std::vector<std::uint8_t> buffer(65536);
    Round r;
    for (int i = 0; i < inFlight; ++i) {
        socket.send(asio::buffer(kInfoRequest.data(), kInfoRequest.size()));
    }
    std::uint64_t answered = 0;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        asio::error_code ec;
        const std::size_t n = socket.receive(asio::buffer(buffer), 0, ec);
        if (ec) {
            ++r.Lost;
        } else {
            ++answered;
            if (n != expect.size() || !std::equal(expect.begin(), expect.end(), buffer.begin())) {
                ++r.Wrong;
            }
        }
        socket.send(asio::buffer(kInfoRequest.data(), kInfoRequest.size()), 0, ec);
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    r.Rate = static_cast<double>(answered) / elapsed;
    // Let the answers still in flight arrive before the socket goes.
    for (int i = 0; i < inFlight; ++i) {
        asio::error_code ec;
        socket.receive(asio::buffer(buffer), 0, ec);
    }
    return r;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    double seconds = 1.0;
    int rounds = 5;
    int inFlight = 8;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--seconds" && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
        } else if (a == "--rounds" && i + 1 < argc) {
            rounds = std::atoi(argv[++i]);
        } else if (a == "--in-flight" && i + 1 < argc) {
            inFlight = std::atoi(argv[++i]);
        } else {
            seconds = 0; // unknown option: usage below
            break;
        }
    }
    if (seconds <= 0 || rounds <= 0 || inFlight <= 0) {
        std::fprintf(stderr,
                     "usage: velkora-bench-cache [--seconds S] [--rounds N] [--in-flight N]\n");
        return 2;
    }

    auto server = A2SServer::Start({});
    if (server.Err) {
        std::fprintf(stderr, "test server: %s\n", server.Err.Message().c_str());
        return 1;
    }
    const auto reply = server.Value->InfoReply();
    // A window longer than the run: every request is answered from the cache.
    const velkora::CacheHandlers handlers =
        velkora::CreateCacheHandlers(std::make_shared<velkora::VPData>(std::chrono::hours(1)));
    auto relay = tessel::CreateUDPRelayService("127.0.0.1:0",
                                               "127.0.0.1:" + std::to_string(server.Value->Port()),
                                               6, handlers.Src, handlers.Dst);
    if (relay.Err) {
        std::fprintf(stderr, "relay: %s\n", relay.Err.Message().c_str());
        return 1;
    }
    const std::uint16_t relayPort = relay.Value->GetListenAddress().Port;
    run(relayPort, 0.2, 1, reply); // fills the slot

    std::vector<double> direct, cached;
    std::uint64_t wrong = 0;
    std::uint64_t lost = 0;
    const auto forwardedBefore = server.Value->Counts().Info;
    std::uint64_t directRequests = 0;
    for (int i = 0; i < rounds; ++i) {
        const auto before = server.Value->Counts().Info;
        const Round d = run(server.Value->Port(), seconds, inFlight, reply);
        directRequests += server.Value->Counts().Info - before;
        const Round c = run(relayPort, seconds, inFlight, reply);
        direct.push_back(d.Rate);
        cached.push_back(c.Rate);
        wrong += d.Wrong + c.Wrong;
        lost += d.Lost + c.Lost;
        std::printf("round %d: direct %.0f/s, cache %.0f/s\n", i + 1, d.Rate, c.Rate);
    }
    const auto reachedServer = server.Value->Counts().Info - forwardedBefore - directRequests;
    relay.Value->CloseAll();

    const double d = median(direct);
    const double c = median(cached);
    std::printf("direct A2S_INFO: %.0f replies/s (median of %d rounds of %.1f s, %d in flight)\n",
                d, rounds, seconds, inFlight);
    std::printf("cache  A2S_INFO: %.0f replies/s\n", c);
    std::printf("wrong replies: %llu, lost: %llu, cache requests that reached the server: %llu\n",
                static_cast<unsigned long long>(wrong), static_cast<unsigned long long>(lost),
                static_cast<unsigned long long>(reachedServer));
    std::printf("cache/direct %.2f\n", c / d);
    return wrong == 0 ? 0 : 1;
}
