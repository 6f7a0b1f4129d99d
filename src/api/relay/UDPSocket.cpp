/*
 * Switches off, on Windows only, the connection-reset error a UDP socket reports on receive; on
 * other platforms the call does nothing.
 */
#include "api/relay/UDPSocket.h"

#ifdef _WIN32
#include <mstcpip.h>
#endif

namespace tessel {

void DisableConnectionReset([[maybe_unused]] asio::ip::udp::socket& socket) {
#ifdef _WIN32
    BOOL report = FALSE;
    DWORD returned = 0;
    ::WSAIoctl(socket.native_handle(), SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0,
               &returned, nullptr, nullptr);
#endif
}

} // namespace tessel
