#pragma once
// The two relays of every server: the game relay forwards game traffic
// unchanged; the query relay answers Steam queries through the reply cache.
// Both listen on all local IPv4 addresses so that a game client on this
// machine or the local network finds the remote servers in its LAN list.
//
// Opened relays belong to the process: a registry keeps them open until the
// process ends, so a caller that merely opens tunnels cannot lose them.
// Closing them takes an explicit TakeTunnel(s).

#include "api/relay/RelayService.h"
#include "app/serverlist/ServerList.h"
#include "app/tunnels/ReplyCache.h"

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace velkora {

// The relays of one record. A copy is a view: dropping it closes nothing
// while the registry still holds the relays.
struct Tunnel {
    std::shared_ptr<tessel::UDPRelayService> Game;
    std::shared_ptr<tessel::UDPRelayService> Query;
    void CloseAll();
    // Whether either relay's sends to the server are failing on this side
    // (the player's network changed), until a datagram comes back.
    bool SendsFailing() const;
};

struct TunnelOptions {
    // The reply cache's freshness window.
    std::chrono::nanoseconds CacheWindow = kCacheWindow;
    // How old the last reply may be before the cache stops serving it.
    std::chrono::nanoseconds AnswerLimit = kAnswerLimit;
    // Admit every source, not only those a LAN game client can have (for a
    // machine that serves others on purpose).
    bool AnySource = false;
    // A local port of 0 binds any free port instead of refusing the record
    // (tests and tools that report the ports they got).
    bool AnyLocalPort = false;
};

inline constexpr std::int64_t kGameIdleSeconds = 12;
inline constexpr std::int64_t kQueryIdleSeconds = 6;

// Opens both relays of `item`, hands them to the registry, and sets LANFail.
// A record whose ports are missing or zero, or whose two local ports are the
// same, is refused. On failure the error's text goes to standard output as one
// line, and a game relay opened before its query relay failed is closed
// again, so that a retry finds its port free. A record whose relays are open
// already keeps them (success). `opened`, when given, gets a view.
tessel::Error createTunnel(ItemInfo& item, Tunnel* opened = nullptr,
                           const TunnelOptions& options = {});

// createTunnel for every record in list order; failures do not stop the rest.
// A record that names a local port an earlier record uses is refused.
// `opened`, when given, gets a view of each tunnel that opened.
void createTunnels(const ServerList& list, std::vector<Tunnel>* opened = nullptr,
                   const TunnelOptions& options = {});

// A view of the relays the registry holds for `item`.
std::optional<Tunnel> FindTunnel(const ItemInfo& item);
// Whether the relays the registry holds for `item` are failing to send.
bool TunnelSendsFailing(const ItemInfo& item);

// What the game relay of `item` has received so far from the game (its
// clients) and from the server; nothing when the registry holds no relay
// for it. Traffic both ways means someone is playing on the server.
struct GameTraffic {
    std::uint64_t FromGame = 0;
    std::uint64_t FromServer = 0;
};
std::optional<GameTraffic> GameRelayTraffic(const ItemInfo& item);

// Hands the relays of `item` (or of every record) over to the caller, who
// closes them or keeps them; the registry forgets them.
[[nodiscard]] std::optional<Tunnel> TakeTunnel(const ItemInfo& item);
[[nodiscard]] std::vector<Tunnel> TakeTunnels();

// Whether a datagram from `source` may open a session: loopback, private
// (RFC 1918, fc00::/7), link-local and carrier-grade NAT (100.64.0.0/10, used
// by LAN-over-VPN tools) addresses, IPv4-mapped ones by their IPv4 form. A
// game client on this machine or its networks has one of these; anything
// else would be using the relays from outside, as a reflector.
bool IsLANClientAddress(const tessel::UDPAddr& source);

} // namespace velkora
