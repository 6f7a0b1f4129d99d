#pragma once
// A game client's side of a Steam query, for tests: one UDP socket on
// loopback that sends datagrams to a port and reads answers with a deadline.

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace velkora::testing {

using Datagram = std::vector<std::uint8_t>;

inline Datagram A2SInfoRequest() {
    const std::string_view body("\xFF\xFF\xFF\xFFTSource Engine Query\0", 25);
    return Datagram(body.begin(), body.end());
}

// FF FF FF FF, the type byte, then the 4 challenge bytes (little-endian).
inline Datagram A2SRequest(std::uint8_t type, std::uint32_t challenge) {
    return {0xFF,
            0xFF,
            0xFF,
            0xFF,
            type,
            static_cast<std::uint8_t>(challenge),
            static_cast<std::uint8_t>(challenge >> 8),
            static_cast<std::uint8_t>(challenge >> 16),
            static_cast<std::uint8_t>(challenge >> 24)};
}

inline std::uint32_t ChallengeOf(const Datagram& reply) {
    return std::uint32_t{reply[5]} | (std::uint32_t{reply[6]} << 8) |
           (std::uint32_t{reply[7]} << 16) | (std::uint32_t{reply[8]} << 24);
}

class A2SClient {
public:
    explicit A2SClient(std::uint16_t port) : mTarget(asio::ip::make_address("127.0.0.1"), port) {
        mSocket.open(asio::ip::udp::v4());
        mSocket.bind({asio::ip::make_address("127.0.0.1"), 0});
    }

    void Send(const Datagram& data) { mSocket.send_to(asio::buffer(data), mTarget); }

    // The next datagram, or nothing when none arrives before the deadline.
    std::optional<Datagram> Receive(std::chrono::milliseconds timeout = std::chrono::seconds(3)) {
        Datagram buffer(65536);
        std::optional<std::size_t> got;
        mSocket.async_receive(asio::buffer(buffer), [&](const asio::error_code& ec, std::size_t n) {
            if (!ec) {
                got = n;
            }
        });
        mIO.restart();
        mIO.run_for(timeout);
        if (!mIO.stopped()) {
            mSocket.cancel();
            mIO.restart();
            mIO.run();
        }
        if (!got) {
            return std::nullopt;
        }
        buffer.resize(*got);
        return buffer;
    }

    // Sends and returns the first answer.
    std::optional<Datagram> Ask(const Datagram& data) {
        Send(data);
        return Receive();
    }

private:
    asio::io_context mIO{1};
    asio::ip::udp::socket mSocket{mIO};
    asio::ip::udp::endpoint mTarget;
};

} // namespace velkora::testing
