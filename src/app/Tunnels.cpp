/*
 * Opens the two UDP relays of each server record and keeps the outcome in the record's LANFail
 * flag, which is cleared before trying and set by fail on any error. Only the query relay gets the
 * reply-cache handlers and, once open, a VPData built from the cache window. createTunnels walks
 * the list and keeps only the tunnels that opened.
 */
#include "app/Tunnels.h"

#include "app/ReplyCache.h"

#include <iostream>

namespace velkora {
namespace {

std::string hostPort(const std::string& host, std::uint16_t port) {
    return host + ":" + std::to_string(port);
}

tessel::Error fail(ItemInfo& item, const tessel::Error& err) {
    item.Update([](ServerRecord& r) { r.LANFail = true; });
    std::cout << err.Message() << std::endl;
    return err;
}

} // namespace

void Tunnel::CloseAll() {
    if (Game) {
        Game->CloseAll();
    }
    if (Query) {
        Query->CloseAll();
    }
}

tessel::Error createTunnel(ItemInfo& item, Tunnel* opened, const TunnelOptions& options) {
    item.Update([](ServerRecord& r) { r.LANFail = false; });
    // The snapshot is taken after LANFail is cleared, and the ports and host come from it.
    const ServerRecord r = item.Snapshot();

    auto game = tessel::CreateUDPRelayService(hostPort("0.0.0.0", r.GamePortLocal),
                                              hostPort(r.ReferralServer, r.GamePortRemote),
                                              kGameIdleSeconds, nullptr, nullptr);
    if (game.Err) {
        return fail(item, game.Err);
    }
    auto query = tessel::CreateUDPRelayService(hostPort("0.0.0.0", r.SteamPortLocal),
                                               hostPort(r.ReferralServer, r.SteamPortRemote),
                                               kQueryIdleSeconds, onSrcHandler, onDstHandler);
    if (query.Err) {
        // Left open, the game relay would hold its port against every retry.
        game.Value->CloseAll();
        return fail(item, query.Err);
    }
    // Datagrams that arrive before this point pass the handlers unchanged.
    query.Value->SetCustomData(kVPDataKey, std::make_shared<VPData>(options.CacheWindow));
    if (opened) {
        *opened = {game.Value, query.Value};
    }
    return {};
}

void createTunnels(const ServerList& list, std::vector<Tunnel>* opened,
                   const TunnelOptions& options) {
    list.ForEach([&](ItemInfo& item) {
        Tunnel tunnel;
        // An empty Error means success, so only fully opened tunnels are kept; failures are still
        // recorded on their items.
        if (!createTunnel(item, &tunnel, options) && opened) {
            opened->push_back(std::move(tunnel));
        }
    });
}

} // namespace velkora
