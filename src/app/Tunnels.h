#pragma once
// The two relays of every server: the game relay forwards game traffic
// unchanged; the query relay answers Steam queries through the reply cache.
// Both listen on all local IPv4 addresses so that a game client on this
// machine or the local network finds the remote servers in its LAN list.

#include "api/relay/RelayService.h"
#include "app/ServerList.h"

#include <chrono>
#include <memory>
#include <vector>

namespace velkora {

// The relays opened for one record. The desktop program never closes them;
// the tunnel tool and tests do.
struct Tunnel {
    std::shared_ptr<tessel::UDPRelayService> Game;
    std::shared_ptr<tessel::UDPRelayService> Query;
    void CloseAll();
};

struct TunnelOptions {
    // The reply cache's freshness window.
    std::chrono::nanoseconds CacheWindow = std::chrono::seconds(33);
};

inline constexpr std::int64_t kGameIdleSeconds = 12;
inline constexpr std::int64_t kQueryIdleSeconds = 6;

// Opens both relays of `item`, sets its LANFail, and on failure writes the
// error's text as one line on standard output. A query relay that cannot
// open closes the game relay again, so that a retry finds its port free.
tessel::Error createTunnel(ItemInfo& item, Tunnel* opened = nullptr,
                           const TunnelOptions& options = {});

// createTunnel for every record in list order; failures do not stop the rest.
void createTunnels(const ServerList& list, std::vector<Tunnel>* opened = nullptr,
                   const TunnelOptions& options = {});

} // namespace velkora
