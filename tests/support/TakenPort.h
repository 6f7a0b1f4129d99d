#pragma once
// UDP ports for tests that need a local port taken by someone else, or ports
// that were free a moment ago.

#include <asio.hpp>

#include <cstdint>
#include <deque>
#include <random>
#include <vector>

namespace testsupport {

// A UDP port held on all local addresses, as another program would hold it.
class TakenPort {
public:
    TakenPort() {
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
inline std::uint16_t FreePort() {
    TakenPort p;
    return p.Port();
}

// `count` different ports that were free a moment ago. Each is held until all
// are chosen: a port just closed is often the next one handed out, so single
// picks in a row can name the same port twice.
inline std::vector<std::uint16_t> FreePorts(std::size_t count) {
    std::deque<TakenPort> held(count);
    std::vector<std::uint16_t> ports;
    for (const TakenPort& p : held) {
        ports.push_back(p.Port());
    }
    return ports;
}

// A UDP port on all local addresses below the range the system hands out for
// port 0 (from 32768 on Linux, from 49152 on Windows), held until released.
// For a test that closes a port and binds it again: no other program's
// port-0 socket can take it in between. The search starts at a random place,
// so tests running at the same time rarely try the same ports.
class QuietPort {
public:
    QuietPort() {
        constexpr std::uint16_t kFirst = 20000;
        constexpr std::uint16_t kCount = 12000;
        const auto start = static_cast<std::uint16_t>(std::random_device{}() % kCount);
        for (std::uint16_t i = 0; i < kCount; ++i) {
            const auto port = static_cast<std::uint16_t>(kFirst + (start + i) % kCount);
            asio::error_code ec;
            mSocket.open(asio::ip::udp::v4(), ec);
            mSocket.bind({asio::ip::address_v4::any(), port}, ec);
            if (!ec) {
                mPort = port;
                return;
            }
            mSocket.close(ec);
        }
    }
    // 0 when every port of the range was taken.
    std::uint16_t Port() const { return mPort; }
    void Release() { mSocket.close(); }

private:
    asio::io_context mIO;
    asio::ip::udp::socket mSocket{mIO};
    std::uint16_t mPort = 0;
};

} // namespace testsupport
