/*
 * Gives relay tests two loopback UDP endpoints. UdpPeer owns a socket and a private io_context
 * that runs only inside Receive, so a test waits at most the given time for one datagram and gets
 * an empty result on time-out. UdpEchoServer runs its io_context on a background thread from
 * construction to destruction, keeps one receive outstanding and re-arms it after each echo, and
 * keeps its count in an atomic that the test thread reads. With port 0 the system picks the port,
 * which Port reports.
 */
#pragma once
// Loopback UDP peers for relay tests: a socket with a bounded receive, and an
// echo server on its own thread.

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

using asio::ip::udp;
using namespace std::chrono_literals;

struct Datagram {
    std::string Data;
    udp::endpoint From;
};

inline udp::endpoint Loopback(std::uint16_t port) {
    return {asio::ip::address_v4::loopback(), port};
}

// A socket on 127.0.0.1 with its own io_context, so a receive can wait with a limit.
class UdpPeer {
public:
    explicit UdpPeer(std::uint16_t port = 0) : mSocket(mContext) {
        mSocket.open(udp::v4());
        mSocket.bind(Loopback(port));
    }

    std::uint16_t Port() const { return mSocket.local_endpoint().port(); }
    udp::endpoint Endpoint() const { return mSocket.local_endpoint(); }

    void Send(const udp::endpoint& to, const std::string& data) {
        mSocket.send_to(asio::buffer(data), to);
    }

    // The 65536-byte buffer holds any UDP payload. The handler sets got only on success, and
    // run_for returns once that handler has run or the limit has passed.
    std::optional<Datagram> Receive(std::chrono::milliseconds limit = 3000ms) {
        std::vector<char> buf(65536);
        udp::endpoint from;
        std::optional<Datagram> got;
        mSocket.async_receive_from(asio::buffer(buf), from,
                                   [&](const asio::error_code& ec, std::size_t n) {
                                       if (!ec) {
                                           got = Datagram{std::string(buf.data(), n), from};
                                       }
                                   });
        // A previous run left the context stopped; without restart, run_for would return at once.
        mContext.restart();
        mContext.run_for(limit);
        if (!got) {
            mSocket.cancel();
            mContext.restart();
            mContext.run(); // let the cancelled receive finish before buf goes
        }
        return got;
    }

    void Close() { mSocket.close(); }

private:
    asio::io_context mContext;
    udp::socket mSocket;
};

// Sends every datagram back to its sender; counts what it got.
class UdpEchoServer {
public:
    explicit UdpEchoServer(std::uint16_t port = 0) : mSocket(mContext) {
        mSocket.open(udp::v4());
        mSocket.bind(Loopback(port));
        mPort = mSocket.local_endpoint().port();
        mThread = std::thread([this] { run(); });
    }
    // Closing the socket ends the pending receive with an error, so its handler returns without
    // re-arming; stop ends run on the thread in any case, and the join waits for that before the
    // members are destroyed.
    ~UdpEchoServer() {
        asio::error_code ignored;
        mSocket.shutdown(udp::socket::shutdown_both, ignored);
        mSocket.close(ignored);
        mContext.stop();
        mThread.join();
    }
    std::uint16_t Port() const { return mPort; }
    int Received() const { return mReceived.load(); }

private:
    void run() {
        arm();
        mContext.run();
    }
    void arm() {
        mSocket.async_receive_from(
            asio::buffer(mBuf), mFrom, [this](const asio::error_code& ec, std::size_t n) {
                if (ec) {
                    return;
                }
                // mBuf and mFrom are shared by every datagram; this holds because the next receive
                // is armed only after the echo has been sent.
                ++mReceived;
                asio::error_code ignored;
                mSocket.send_to(asio::buffer(mBuf.data(), n), mFrom, 0, ignored);
                arm();
            });
    }

    asio::io_context mContext;
    udp::socket mSocket;
    std::atomic<std::uint16_t> mPort{0};
    std::atomic<int> mReceived{0};
    std::array<char, 65536> mBuf{};
    udp::endpoint mFrom;
    std::thread mThread;
};

} // namespace testsupport
