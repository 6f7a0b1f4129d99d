// The relays of every server.
//
// Contents:
//   Registry                 the process's opened relays
//   IsLANClientAddress       which sources the relays admit
//   createTunnel, createTunnels
//   FindTunnel, TakeTunnel(s)

#include "app/tunnels/Tunnels.h"

#include "app/common/ConsoleText.h"
#include "app/common/Log.h"

#include <iostream>
#include <map>
#include <mutex>

namespace velkora {
namespace {

std::string hostPort(const std::string& host, std::uint16_t port) {
    return host + ":" + std::to_string(port);
}

// Relays opened by createTunnel, by record. Never destroyed: the relays run
// until the process ends, and closing them at exit would only wait on tasks
// that the exit ends anyway.
class Registry {
public:
    // Made on first call and never deleted, so the relays it holds are not torn down by static
    // destructors at exit; the function-local static also makes the first creation thread-safe.
    static Registry& Get() {
        static Registry* const registry = new Registry;
        return *registry;
    }

    // Copies the entry while holding the lock, so the caller keeps the relays even if another
    // thread takes the entry out right after.
    std::optional<Tunnel> Find(const ItemInfo* item) {
        std::lock_guard lock(mGuard);
        const auto it = mTunnels.find(item);
        if (it == mTunnels.end()) {
            return std::nullopt;
        }
        return it->second;
    }
    // Replaces the whole entry and drops any query relay it held; createTunnel calls this first,
    // so a stale half-open entry is overwritten rather than merged.
    void SetGame(const ItemInfo* item, std::shared_ptr<tessel::UDPRelayService> game) {
        std::lock_guard lock(mGuard);
        mTunnels[item] = {std::move(game), nullptr};
    }
    // operator[] would make an entry without a game relay if none existed; createTunnel calls this
    // only after SetGame for the same record.
    void SetQuery(const ItemInfo* item, std::shared_ptr<tessel::UDPRelayService> query) {
        std::lock_guard lock(mGuard);
        mTunnels[item].Query = std::move(query);
    }
    // Removes the entry and hands it over, so closing its relays is then the caller's job.
    std::optional<Tunnel> Take(const ItemInfo* item) {
        std::lock_guard lock(mGuard);
        const auto it = mTunnels.find(item);
        if (it == mTunnels.end()) {
            return std::nullopt;
        }
        Tunnel t = std::move(it->second);
        mTunnels.erase(it);
        return t;
    }
    // Empties the map in the same locked step that moves the tunnels out, so no Find in between
    // sees a half-emptied registry.
    std::vector<Tunnel> TakeAll() {
        std::lock_guard lock(mGuard);
        std::vector<Tunnel> all;
        for (auto& [item, t] : mTunnels) {
            all.push_back(std::move(t));
        }
        mTunnels.clear();
        return all;
    }

private:
    std::mutex mGuard;
    // Keyed by the record's address, so a record must stay at one address for its tunnel to be
    // found, taken or reused.
    std::map<const ItemInfo*, Tunnel> mTunnels;
};

// `what` names the relay and its local port for the log, which a player sends
// when a server does not show: the port is the first thing to ask about.
tessel::Error fail(ItemInfo& item, const tessel::Error& err, const std::string& what = {}) {
    // The flag is set before anything is logged; createTunnel clears it at the start of each
    // attempt, so it reflects only the latest one.
    item.Update([](ServerRecord& r) { r.LANFail = true; });
    std::cout << err.Message() << std::endl;
    // The system's own code too: its text is not always helpful (a socket
    // library may only say "system error"), the number always is.
    const std::string code =
        err.Code() ? " (system error " + std::to_string(err.Code().value()) + ")" : std::string();
    // E.g. "relay refused: query relay of "X" on local port 27016: <message> (system error N)";
    // with `what` empty the middle part is left out.
    WriteLog("relay refused: " + (what.empty() ? std::string() : what + ": ") + err.Message() +
             code);
    return err;
}

// E.g. ("game", record named X, 27015) gives: game relay of "X" on local port 27015.
std::string relayName(const char* kind, const ServerRecord& r, std::uint16_t local) {
    return std::string(kind) + " relay of \"" + PrintableText(r.Name) + "\" on local port " +
           std::to_string(local);
}

// A null relay counts as closed, so an entry still missing its query relay is never reused.
bool isOpen(const std::shared_ptr<tessel::UDPRelayService>& relay) {
    return relay && !relay->IsClose();
}

// What makes a record unusable before any port is touched; empty when none.
std::string refusal(const ServerRecord& r, const TunnelOptions& options) {
    // Checks run in order and the first failure wins: no ReferralServer, then a zero port, then a
    // shared local port.
    const std::string who =
        "server \"" + PrintableText(r.Name) + "\" (" + PrintableText(r.ReferralServer) + ")";
    if (r.ReferralServer.empty()) {
        return who + ": no \"ReferralServer\"";
    }
    struct Port {
        const char* Field;
        std::uint16_t Value;
        bool Local;
    };
    const Port ports[] = {
        {"GamePortRemote", r.GamePortRemote, false},
        {"SteamPortRemote", r.SteamPortRemote, false},
        {"GamePortLocal", r.GamePortLocal, true},
        {"SteamPortLocal", r.SteamPortLocal, true},
    };
    for (const Port& p : ports) {
        // Remote ports may never be 0; a local port may be 0 only with AnyLocalPort. E.g.
        // SteamPortLocal 0 without it gives "\"SteamPortLocal\" is missing or 0".
        if (p.Value == 0 && !(p.Local && options.AnyLocalPort)) {
            return who + ": \"" + p.Field + "\" is missing or 0";
        }
    }
    // Two zero local ports pass this check, since each was already admitted only under
    // AnyLocalPort.
    if (r.GamePortLocal != 0 && r.GamePortLocal == r.SteamPortLocal) {
        return who + ": \"GamePortLocal\" and \"SteamPortLocal\" are both " +
               std::to_string(r.GamePortLocal);
    }
    return {};
}

std::uint32_t v4Of(const tessel::UDPAddr& a) {
    const std::uint8_t* b = a.IP.data() + (a.IPSize == 16 ? 12 : 0);
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
           std::uint32_t{b[3]};
}

bool inV4(std::uint32_t ip, std::uint32_t net, int bits) {
    return (ip >> (32 - bits)) == (net >> (32 - bits));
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

bool Tunnel::SendsFailing() const {
    return (Game && Game->SendsFailing()) || (Query && Query->SendsFailing());
}

bool IsLANClientAddress(const tessel::UDPAddr& a) {
    bool v4 = a.IPSize == 4;
    if (a.IPSize == 16) {
        static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        // An IPv4-mapped IPv6 source is judged by the IPv4 ranges, so a client seen through a
        // dual-stack socket is admitted the same way.
        v4 = std::equal(std::begin(kMapped), std::end(kMapped), a.IP.begin());
    }
    if (v4) {
        const std::uint32_t ip = v4Of(a);
        return inV4(ip, 0x7F000000, 8)      // 127.0.0.0/8 loopback
               || inV4(ip, 0x0A000000, 8)   // 10.0.0.0/8
               || inV4(ip, 0xAC100000, 12)  // 172.16.0.0/12
               || inV4(ip, 0xC0A80000, 16)  // 192.168.0.0/16
               || inV4(ip, 0xA9FE0000, 16)  // 169.254.0.0/16 link-local
               || inV4(ip, 0x64400000, 10); // 100.64.0.0/10 carrier-grade NAT
    }
    // Any other address size is refused.
    if (a.IPSize != 16) {
        return false;
    }
    static constexpr std::uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // Beyond ::1 only the two local ranges pass; e.g. first byte 0xFD masked with 0xFE is 0xFC, so
    // fd00::/8 counts as unique local.
    return std::equal(std::begin(kLoopback), std::end(kLoopback), a.IP.begin()) ||
           (a.IP[0] & 0xFE) == 0xFC                          // fc00::/7 unique local
           || (a.IP[0] == 0xFE && (a.IP[1] & 0xC0) == 0x80); // fe80::/10 link-local
}

tessel::Error createTunnel(ItemInfo& item, Tunnel* opened, const TunnelOptions& options) {
    auto& registry = Registry::Get();
    // Reused only when both relays are still open; with just one open the attempt goes on, and
    // SetGame replaces the old entry.
    if (auto open = registry.Find(&item); open && isOpen(open->Game) && isOpen(open->Query)) {
        item.Update([](ServerRecord& r) { r.LANFail = false; });
        if (opened) {
            *opened = *open;
        }
        return {};
    }
    item.Update([](ServerRecord& r) { r.LANFail = false; });
    // Works from one snapshot, so a change to the record during the attempt cannot mix old and new
    // ports.
    const ServerRecord r = item.Snapshot();
    if (const std::string why = refusal(r, options); !why.empty()) {
        return fail(item, tessel::Error::New(why));
    }

    tessel::AcceptHandlerFunc accept;
    // A source filter is passed only without AnySource; it admits the addresses IsLANClientAddress
    // accepts.
    if (!options.AnySource) {
        accept = [](tessel::RelayService&, const tessel::UDPAddr& source, tessel::Bytes) {
            return IsLANClientAddress(source);
        };
    }
    // The relay can carry an encryption wish for each side; Velkora's game
    // and query traffic is plain on both.
    constexpr bool kSourceEncrypt = false;
    constexpr bool kDestinationEncrypt = false;
    // The game relay gets no data handlers; only the query relay carries the reply cache.
    auto game = tessel::CreateUDPRelayServiceEx(
        hostPort("0.0.0.0", r.GamePortLocal), hostPort(r.ReferralServer, r.GamePortRemote),
        kSourceEncrypt, kDestinationEncrypt, kGameIdleSeconds, accept, nullptr, nullptr);
    if (game.Err) {
        return fail(item, game.Err, relayName("game", r, r.GamePortLocal));
    }
    // Registered before the query relay is opened, so that Take can find and close the game relay
    // if the query relay fails.
    registry.SetGame(&item, game.Value);
    // Each query relay gets its own cache, so one server's replies never answer for another. The
    // answer limit is set before the relay is created and can hand the cache a datagram.
    auto cache = std::make_shared<VPData>(options.CacheWindow);
    cache->mAnswerLimit = options.AnswerLimit;
    const CacheHandlers handlers = CreateCacheHandlers(cache);
    auto query = tessel::CreateUDPRelayServiceEx(
        hostPort("0.0.0.0", r.SteamPortLocal), hostPort(r.ReferralServer, r.SteamPortRemote),
        kSourceEncrypt, kDestinationEncrypt, kQueryIdleSeconds, accept, handlers.Src, handlers.Dst);
    if (query.Err) {
        // Left open, the game relay would hold its port against every retry.
        if (auto half = registry.Take(&item)) {
            half->CloseAll();
        }
        return fail(item, query.Err, relayName("query", r, r.SteamPortLocal));
    }
    // For whoever inspects the relay; the handlers hold the cache themselves.
    query.Value->SetCustomData(kVPDataKey, cache);
    registry.SetQuery(&item, query.Value);
    WriteLog("relay opened: \"" + PrintableText(r.Name) + "\": game port " +
             std::to_string(r.GamePortLocal) + " and query port " +
             std::to_string(r.SteamPortLocal) + " to " + PrintableText(r.ReferralServer) + " (" +
             std::to_string(r.GamePortRemote) + ", " + std::to_string(r.SteamPortRemote) + ")");
    if (opened) {
        *opened = {game.Value, query.Value};
    }
    return {};
}

// Records are numbered from 1 in list order. E.g. server 1 with GamePortLocal 27015 and server 3
// with SteamPortLocal 27015: server 3 fails with "local port 27015 is already used by server 1",
// and server 1 still opens. A clashing record's other port stays claimed.
void createTunnels(const ServerList& list, std::vector<Tunnel>* opened,
                   const TunnelOptions& options) {
    // Local port → the record that named it first.
    std::map<std::uint16_t, std::size_t> owners;
    std::size_t index = 0;
    list.ForEach([&](ItemInfo& item) {
        ++index;
        const ServerRecord r = item.Snapshot();
        std::string clash;
        for (const std::uint16_t port : {r.GamePortLocal, r.SteamPortLocal}) {
            if (port == 0) {
                continue;
            }
            const auto [it, first] = owners.emplace(port, index);
            if (!first && it->second != index && clash.empty()) {
                clash = "server " + std::to_string(index) + " \"" + PrintableText(r.Name) +
                        "\": local port " + std::to_string(port) + " is already used by server " +
                        std::to_string(it->second);
            }
        }
        if (!clash.empty()) {
            fail(item, tessel::Error::New(clash));
            return;
        }
        Tunnel tunnel;
        // Only successful attempts are collected, including tunnels that createTunnel found
        // already open and reused.
        if (!createTunnel(item, &tunnel, options) && opened) {
            opened->push_back(std::move(tunnel));
        }
    });
}

std::optional<Tunnel> FindTunnel(const ItemInfo& item) {
    return Registry::Get().Find(&item);
}

bool TunnelSendsFailing(const ItemInfo& item) {
    const auto tunnel = Registry::Get().Find(&item);
    return tunnel && tunnel->SendsFailing();
}

// The counts come from the game relay only; query traffic is not included.
std::optional<GameTraffic> GameRelayTraffic(const ItemInfo& item) {
    const auto tunnel = Registry::Get().Find(&item);
    if (!tunnel || !tunnel->Game) {
        return std::nullopt;
    }
    return GameTraffic{tunnel->Game->FromSources(), tunnel->Game->FromDestination()};
}

std::optional<Tunnel> TakeTunnel(const ItemInfo& item) {
    return Registry::Get().Take(&item);
}

std::vector<Tunnel> TakeTunnels() {
    return Registry::Get().TakeAll();
}

} // namespace velkora
