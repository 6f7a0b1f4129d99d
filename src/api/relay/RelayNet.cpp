// The relay's socket basics: our own address record, session keys,
// "host:port" texts turned into endpoints, and how relay sockets are opened.

#include "api/relay/RelayNet.h"

#include "api/relay/UDPSocket.h"

#include <cerrno>
#include <charconv>
#include <mutex>

namespace tessel {

namespace detail {

// Wall-clock seconds since the Unix epoch, for times kept in whole seconds.
std::int64_t unixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The raw tick count of the steady clock, in the clock's own period, so it is only compared with
// other steadyNow values, as ReadDeadline and LastActive are.
std::int64_t steadyNow() {
    return std::chrono::steady_clock::now().time_since_epoch().count();
}

bool isPeerRejection(const asio::error_code& ec) {
    if (ec == asio::error::connection_refused || ec == asio::error::connection_reset) {
        return true;
    }
#ifdef _WIN32
    // Overlapped receives report the rejection as a plain Windows error, which
    // Asio passes on without mapping it.
    if (ec.category() == asio::system_category() &&
        (ec.value() == ERROR_CONNECTION_REFUSED || ec.value() == ERROR_PORT_UNREACHABLE ||
         ec.value() == ERROR_NETNAME_DELETED)) {
        return true;
    }
#endif
    return false;
}

bool isRemoteReport(const asio::error_code& ec) {
    // Everything isPeerRejection accepts is accepted here too, along with the unreachable and
    // reset codes Asio names portably.
    if (isPeerRejection(ec) || ec == asio::error::network_unreachable ||
        ec == asio::error::host_unreachable || ec == asio::error::network_reset) {
        return true;
    }
    // The platform codes below are compared only within the system category, so an equal number
    // from another category never matches.
    if (ec.category() != asio::system_category()) {
        return false;
    }
#ifdef _WIN32
    // Overlapped receives complete with the plain Windows errors of an ICMP
    // report; ERROR_PORT_UNREACHABLE and ERROR_CONNECTION_REFUSED are the
    // port's, the others a router's.
    switch (ec.value()) {
    case ERROR_NETWORK_UNREACHABLE:
    case ERROR_HOST_UNREACHABLE:
    case ERROR_PROTOCOL_UNREACHABLE:
    case WSAEHOSTDOWN:
        return true;
    default:
        return false;
    }
#else
    // The rest of what Linux makes of an ICMP destination-unreachable.
    switch (ec.value()) {
    case EHOSTDOWN:
    case ENOPROTOOPT:
#ifdef ENONET
    case ENONET:
#endif
        return true;
    default:
        return false;
    }
#endif
}

bool isAddressNotAvailable(const asio::error_code& ec) {
#ifdef _WIN32
    constexpr int notAvailable = WSAEADDRNOTAVAIL;
#else
    constexpr int notAvailable = EADDRNOTAVAIL;
#endif
    return ec.category() == asio::system_category() && ec.value() == notAvailable;
}

bool isLocalSendFailure(const asio::error_code& ec) {
    // Any of these means the socket itself can no longer send; what the far end reports is left to
    // isRemoteReport.
    if (isAddressNotAvailable(ec) || ec == asio::error::invalid_argument ||
        ec == asio::error::network_unreachable || ec == asio::error::network_down) {
        return true;
    }
#ifdef _WIN32
    // The same as plain Windows errors, as overlapped operations report them.
    if (ec.category() == asio::system_category() &&
        (ec.value() == ERROR_NETWORK_UNREACHABLE || ec.value() == ERROR_INVALID_NETNAME)) {
        return true;
    }
#endif
    return false;
}

namespace {
asio::error_code askFault(const std::shared_ptr<const UDPRelayService::SendFaultFunc>& fault,
                          const udp::socket& socket, const udp::endpoint& remote) {
    // No fault installed, or an empty function, lets the operation go.
    if (!fault || !*fault) {
        return {};
    }
    asio::error_code ec;
    // If the local endpoint cannot be read, the fault still runs, with an empty local address
    // instead of being skipped.
    const auto local = socket.local_endpoint(ec);
    return (*fault)(ec ? UDPAddr{} : toAddr(local), toAddr(remote));
}
} // namespace

asio::error_code sendFault(const UDPRelayService& svc, const udp::socket& socket,
                           const udp::endpoint& remote) {
    // The relaxed flag lets the usual case, no fault installed, return without fetching the shared
    // fault function.
    if (!svc.mHasSendFault.load(std::memory_order_relaxed)) {
        return {};
    }
    return askFault(svc.GetSendFault(), socket, remote);
}

asio::error_code receiveFault(const UDPRelayService& svc, const udp::socket& socket,
                              const udp::endpoint& remote) {
    if (!svc.mHasReceiveFault.load(std::memory_order_relaxed)) {
        return {};
    }
    return askFault(svc.GetReceiveFault(), socket, remote);
}

asio::error_code openRelaySocket(udp::socket& socket, asio::ip::udp protocol,
                                 const udp::endpoint* local, const udp::endpoint* remote) {
    asio::error_code ec;
    socket.open(protocol, ec);
    // Each step runs only if the ones before succeeded; on a failure after open the socket stays
    // open and the error goes back to the caller.
    if (ec) {
        return ec;
    }
    DisableConnectionReset(socket);
    if (local != nullptr) {
        socket.bind(*local, ec);
    }
    if (!ec && remote != nullptr) {
        socket.connect(*remote, ec);
    }
    if (!ec) {
        socket.non_blocking(NonBlockingSockets, ec);
    }
    return ec;
}

UDPAddr toAddr(const udp::endpoint& ep) {
    UDPAddr a;
    a.Port = ep.port();
    // An IPv4-mapped IPv6 address stays 16 bytes here; sessionID is what treats it as IPv4.
    if (ep.address().is_v4()) {
        auto b = ep.address().to_v4().to_bytes();
        std::copy(b.begin(), b.end(), a.IP.begin());
        a.IPSize = 4;
    } else {
        auto b = ep.address().to_v6().to_bytes();
        std::copy(b.begin(), b.end(), a.IP.begin());
        a.IPSize = 16;
    }
    return a;
}

udp::endpoint toEndpoint(const UDPAddr& a) {
    if (a.IPSize == 4) {
        asio::ip::address_v4::bytes_type b{};
        std::copy_n(a.IP.begin(), 4, b.begin());
        return {asio::ip::address_v4(b), a.Port};
    }
    if (a.IPSize == 16) {
        asio::ip::address_v6::bytes_type b{};
        std::copy_n(a.IP.begin(), 16, b.begin());
        return {asio::ip::address_v6(b), a.Port};
    }
    // Any other IPSize, such as 0 for an unset address, gives the IPv4 any-address with the port
    // kept.
    return {asio::ip::address_v4::any(), a.Port};
}

std::uint64_t sessionID(const std::array<std::uint8_t, 16>& ip, std::uint8_t size,
                        std::uint16_t port) {
    std::uint32_t v4 = 0x7F000001; // an address without an IPv4 form counts as 127.0.0.1
    static constexpr std::uint8_t mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    const std::uint8_t* b = nullptr;
    if (size == 4) {
        b = ip.data();
    } else if (size == 16 && std::equal(mappedPrefix, mappedPrefix + 12, ip.begin())) {
        b = ip.data() + 12;
    }
    if (b != nullptr) {
        v4 = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
             (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
    }
    return (std::uint64_t{v4} << 32) | port;
}

Result<udp::endpoint> resolveUDP(asio::io_context& ctx, const std::string& address,
                                 bool listening) {
    auto hp = SplitHostPort(address);
    if (hp.Err) {
        return {{}, hp.Err};
    }
    if (hp.Value.Host.empty()) {
        auto ip = listening ? asio::ip::address(asio::ip::address_v4::any())
                            : asio::ip::address(asio::ip::address_v4::loopback());
        return {udp::endpoint(ip, hp.Value.Port), {}};
    }
    asio::error_code ec;
    // A literal address needs no resolver; only names fall through to the blocking lookup below.
    auto ip = asio::ip::make_address(hp.Value.Host, ec);
    if (!ec) {
        return {udp::endpoint(ip, hp.Value.Port), {}};
    }
    udp::resolver resolver(ctx);
    auto results = resolver.resolve(hp.Value.Host, std::to_string(hp.Value.Port), ec);
    if (ec || results.empty()) {
        return {{},
                Error::New("lookup " + hp.Value.Host + ": " +
                               (ec ? ec.message() : std::string("no such host")),
                           ec)};
    }
    // The first IPv4 result wins; with none, the first result of any family.
    for (const auto& r : results) {
        if (r.endpoint().address().is_v4()) {
            return {r.endpoint(), {}};
        }
    }
    return {results.begin()->endpoint(), {}};
}

namespace {
// Bumped by NoteNetworkChange; sessions compare it with their NetworkSeen to tell whether a change
// has come since their socket was last checked.
std::atomic<std::uint64_t> networkChanges{0};
} // namespace

namespace {
std::mutex lookupGuard;
// Empty unless SetNameLookup installed one; read and written only under lookupGuard.
LookupFunc lookupOverride;

void systemLookup(asio::io_context& ctx, const std::string& host, const std::string& port,
                  LookupDone done) {
    // The handler holds the resolver by shared_ptr, keeping it alive until the lookup completes;
    // on an error the results are empty, so done gets an empty list with the error.
    auto resolver = std::make_shared<udp::resolver>(ctx);
    resolver->async_resolve(
        host, port,
        [resolver, done = std::move(done)](const asio::error_code& ec,
                                           const udp::resolver::results_type& results) {
            std::vector<udp::endpoint> found;
            for (const auto& r : results) {
                found.push_back(r.endpoint());
            }
            done(ec, std::move(found));
        });
}
} // namespace

void SetNameLookup(LookupFunc lookup) {
    std::lock_guard lock(lookupGuard);
    lookupOverride = std::move(lookup);
}

void lookUpName(asio::io_context& ctx, const std::string& host, const std::string& port,
                LookupDone done) {
    LookupFunc lookup;
    {
        // Copied under the lock and called after it is released, so a lookup that runs long or
        // calls SetNameLookup itself does not hold lookupGuard.
        std::lock_guard lock(lookupGuard);
        lookup = lookupOverride;
    }
    if (lookup) {
        lookup(ctx, host, port, std::move(done));
    } else {
        systemLookup(ctx, host, port, std::move(done));
    }
}

} // namespace detail

#if defined(__linux__)
ReceiveBatch& ReceiveBatch::ForThisThread() {
    // One batch per thread, made on that thread's first use; its 64 slots of 64 KiB are reserved
    // at once, 4 MiB per thread.
    thread_local ReceiveBatch batch;
    return batch;
}

void ReceiveBatch::Prepare() {
    for (int i = 0; i < Count; ++i) {
        Iov[i] = {SlotData(i), Slot};
        // Must run before each recvmmsg: the call overwrites msg_namelen with each sender's
        // address length and sets msg_flags, so the headers are rebuilt from scratch.
        Msgs[i].msg_hdr = {};
        Msgs[i].msg_hdr.msg_name = &Addrs[i];
        Msgs[i].msg_hdr.msg_namelen = sizeof Addrs[i];
        Msgs[i].msg_hdr.msg_iov = &Iov[i];
        Msgs[i].msg_hdr.msg_iovlen = 1;
    }
}
#endif

using namespace detail;

UDPAddr UDPAddr::V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                    std::uint16_t port) {
    UDPAddr addr;
    addr.IP[0] = a;
    addr.IP[1] = b;
    addr.IP[2] = c;
    addr.IP[3] = d;
    addr.IPSize = 4;
    addr.Port = port;
    return addr;
}

std::string UDPAddr::String() const {
    // An unset address prints as ":port"; IPv6 is bracketed so the port's colon stays unambiguous,
    // as in [::1]:53.
    if (IPSize == 0) {
        return ":" + std::to_string(Port);
    }
    auto ep = toEndpoint(*this);
    if (IPSize == 16) {
        return "[" + ep.address().to_string() + "]:" + std::to_string(Port);
    }
    return ep.address().to_string() + ":" + std::to_string(Port);
}

std::uint64_t GenSessionID(const UDPAddr& addr) noexcept {
    return sessionID(addr.IP, addr.IPSize, addr.Port);
}

std::uint64_t GenSessionID(const TCPAddr& addr) noexcept {
    return sessionID(addr.IP, addr.IPSize, addr.Port);
}

std::uint64_t GenSessionID(std::nullptr_t) noexcept {
    return 0;
}

void NoteNetworkChange() noexcept {
    networkChanges.fetch_add(1);
}

std::uint64_t NetworkChangeCount() noexcept {
    return networkChanges.load();
}

Result<HostPort> SplitHostPort(const std::string& address) {
    // The last colon splits host from port, so "[fe80::1]:9000" gives host fe80::1 and port 9000.
    auto colon = address.rfind(':');
    if (colon == std::string::npos) {
        return {{}, Error::New("address " + address + ": missing port")};
    }
    HostPort hp;
    hp.Host = address.substr(0, colon);
    if (hp.Host.size() >= 2 && hp.Host.front() == '[' && hp.Host.back() == ']') {
        hp.Host = hp.Host.substr(1, hp.Host.size() - 2);
    }
    auto portText = std::string_view(address).substr(colon + 1);
    unsigned port = 0;
    auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    // Rejects an empty port, any sign or trailing text (from_chars into an unsigned takes digits
    // only), values overflowing unsigned, and anything above 65535; "host:" and "host:70000" both
    // fail.
    if (portText.empty() || ec != std::errc{} || end != portText.data() + portText.size() ||
        port > 65535) {
        return {{}, Error::New("address " + address + ": invalid port")};
    }
    hp.Port = static_cast<std::uint16_t>(port);
    return {hp, {}};
}

} // namespace tessel
