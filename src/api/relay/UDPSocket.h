#pragma once
// What every UDP socket of Velkora needs from the platform beyond Asio,
// shared by the relay and the status query.

#include <asio/ip/udp.hpp>

namespace tessel {

// Windows reports an ICMP port-unreachable caused by an earlier send as
// WSAECONNRESET on the next receive of any UDP socket, and a socket that
// keeps failing its receives stops serving everybody else; one unreachable
// peer must not do that, so the report is switched off. Nothing elsewhere.
void DisableConnectionReset(asio::ip::udp::socket& socket);

} // namespace tessel
