#pragma once
// UDP ports for tests that need a local port taken by someone else, or one
// that was free a moment ago.

#include <asio.hpp>

#include <cstdint>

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

} // namespace testsupport
