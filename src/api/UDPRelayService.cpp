// UDP relay service and sessions.
//
// Contents:
//   addresses        UDPAddr, GenSessionID, "host:port" parsing and resolving
//   socket state     UDPRelayServiceNet, UDPRelaySessionNet
//   session          sends, opening the destination socket, receiving task, Close
//   service          listening task, datagram handling, Close/CloseAll
//   creation         CreateUDPRelayServiceEx, CreateUDPRelayService
//
// Every task runs on the shared event loop (RelayRuntime): the listening task
// and each session's receiving task are chains of asynchronous receives, and a
// received datagram is handled right there on the loop thread that got it.
// After each wake-up a task drains what else is queued on its socket with
// non-blocking receives, which saves one loop round trip per datagram under load.

#include "api/RelayRuntime.h"
#include "api/RelayService.h"

#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#if defined(__linux__)
#include <sys/socket.h>
#endif

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <deque>
#include <shared_mutex>

namespace tessel {

using asio::ip::udp;

namespace {

constexpr std::size_t ReceiveBufferSize = 131072;
constexpr std::int64_t PoolMaxByteSize = 131072;
constexpr std::int64_t PoolBlockSize = 64;
// A session checks for idleness only when a receive has waited this long.
constexpr auto ReadDeadline = std::chrono::seconds(3);
// Datagrams taken per wake-up before the task goes back to the loop, so one
// busy socket cannot starve the others sharing a thread. Draining needs
// non-blocking sockets; on Windows the completion port already hands over
// each datagram cheaply, and Wine's non-blocking UDP sends report a full
// socket at random, so there sockets stay blocking and nothing is drained.
#ifdef _WIN32
constexpr int DrainBatch = 0;
constexpr bool NonBlockingSockets = false;
#else
constexpr int DrainBatch = 64;
constexpr bool NonBlockingSockets = true;
#endif
// Datagrams kept while a session's destination name is being resolved.
constexpr std::size_t MaxPendingWhileOpening = 64;

std::int64_t unixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::int64_t steadyNow() {
    return std::chrono::steady_clock::now().time_since_epoch().count();
}

// An ICMP port-unreachable from an earlier send shows up as an error on a later
// receive (Windows: WSAECONNRESET on any UDP socket unless switched off;
// Linux: ECONNREFUSED on a connected one). It says nothing about this socket.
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

void disableConnectionReset([[maybe_unused]] udp::socket& socket) {
#ifdef _WIN32
    // SIO_UDP_CONNRESET, which MinGW's headers lack.
    constexpr DWORD sioUdpConnReset = _WSAIOW(IOC_VENDOR, 12);
    BOOL report = FALSE;
    DWORD returned = 0;
    ::WSAIoctl(socket.native_handle(), sioUdpConnReset, &report, sizeof report, nullptr, 0,
               &returned, nullptr, nullptr);
#endif
}

// A send on a non-blocking socket that finds no room waits for it, as a
// blocking send would, instead of losing the datagram.
template <class Send> void sendWaitingForRoom(udp::socket& socket, Send&& send) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        asio::error_code ec;
        send(ec);
        if (ec != asio::error::would_block && ec != asio::error::try_again) {
            return; // sent, or failed for good: a lost datagram is UDP's business
        }
        socket.wait(udp::socket::wait_write, ec);
        if (ec) {
            return;
        }
    }
}

UDPAddr toAddr(const udp::endpoint& ep) {
    UDPAddr a;
    a.Port = ep.port();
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

struct HostPort {
    std::string Host;
    std::uint16_t Port = 0;
};

// Splits "host:port" at the last colon; "[v6]:port" loses its brackets.
Result<HostPort> splitHostPort(const std::string& address) {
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
    if (portText.empty() || ec != std::errc{} || end != portText.data() + portText.size() ||
        port > 65535) {
        return {{}, Error::New("address " + address + ": invalid port")};
    }
    hp.Port = static_cast<std::uint16_t>(port);
    return {hp, {}};
}

// Resolves a "host:port" text; IPv4 results are preferred, since the relays
// listen on IPv4 and the game speaks IPv4. An empty host means every local
// address when listening and this machine when connecting.
Result<udp::endpoint> resolveUDP(asio::io_context& ctx, const std::string& address,
                                 bool listening) {
    auto hp = splitHostPort(address);
    if (hp.Err) {
        return {{}, hp.Err};
    }
    if (hp.Value.Host.empty()) {
        auto ip = listening ? asio::ip::address(asio::ip::address_v4::any())
                            : asio::ip::address(asio::ip::address_v4::loopback());
        return {udp::endpoint(ip, hp.Value.Port), {}};
    }
    asio::error_code ec;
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
    for (const auto& r : results) {
        if (r.endpoint().address().is_v4()) {
            return {r.endpoint(), {}};
        }
    }
    return {results.begin()->endpoint(), {}};
}

} // namespace

// ---------------------------------------------------------------- addresses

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

// ---------------------------------------------------------------- socket state

#if defined(__linux__)
// Buffers for taking up to Count datagrams with one recvmmsg. A slot holds the
// largest UDP payload; pages of a slot are only touched as far as datagrams
// reach, so small datagrams cost little memory.
struct ListenerBatch {
    static constexpr int Count = 16;
    static constexpr std::size_t Slot = 65536;
    std::unique_ptr<std::uint8_t[]> Data{new std::uint8_t[Count * Slot]};
    mmsghdr Msgs[Count]{};
    iovec Iov[Count]{};
    sockaddr_storage Addrs[Count]{};
};
#endif

struct UDPRelayServiceNet {
    explicit UDPRelayServiceNet(asio::io_context& ctx)
        : Context(ctx), Listener(ctx), Buffer(new std::uint8_t[ReceiveBufferSize]) {}

    asio::io_context& Context;
    // Sends and drains share the listener; closing it takes the write side so
    // no thread can use a descriptor number that the system has handed out again.
    std::shared_mutex ListenerGuard;
    udp::socket Listener;
    udp::endpoint Sender;
    std::unique_ptr<std::uint8_t[]> Buffer; // the listening task's one receive buffer
#if defined(__linux__)
    ListenerBatch Batch;
#endif

    // Sessions not yet destroyed; the service's destructor waits for none.
    std::mutex LiveGuard;
    std::condition_variable LiveCond;
    int LiveSessions = 0;
};

struct UDPRelaySessionNet {
    UDPRelaySessionNet(asio::io_context& ctx, const udp::endpoint& source)
        : Context(ctx), Source(source), Timer(ctx) {}

    asio::io_context& Context; // the loop of this session's socket and timer
    const udp::endpoint Source;
    // Shared side: sends and re-arming; exclusive side: opening and closing.
    mutable std::shared_mutex Guard;
    std::optional<udp::socket> DstConn; // mDstConn
    udp::endpoint Remote;
    asio::steady_timer Timer;
    std::unique_ptr<std::uint8_t[]> Buffer;    // the receiving task's one buffer
    std::atomic<std::int64_t> ReadDeadline{0}; // steady clock ticks
    bool Resolving = false;                    // a name lookup is under way
    bool Shutdown = false;                     // the service is closing everything
    std::optional<udp::resolver> Resolver;
    std::deque<UDPDataPackage> Pending; // datagrams waiting for the socket
};

// ---------------------------------------------------------------- session

UDPRelaySession::UDPRelaySession(std::uint64_t id, const UDPAddr& source, UDPRelayService& relay)
    : mSessionID(id), mUDPAddr(source), mUDPRelay(relay),
      mNet(std::make_unique<UDPRelaySessionNet>(RelayRuntime::Get().Next(), toEndpoint(source))) {
    std::lock_guard lock(relay.mNet->LiveGuard);
    ++relay.mNet->LiveSessions;
}

UDPRelaySession::~UDPRelaySession() {
    for (auto& p : mNet->Pending) {
        mUDPRelay.mDataPackagePool->Put(std::move(p.Package));
    }
    mNet.reset();
    auto& net = *mUDPRelay.mNet;
    std::lock_guard lock(net.LiveGuard);
    --net.LiveSessions;
    net.LiveCond.notify_all();
}

bool UDPRelaySession::IsOpen() const {
    std::shared_lock lock(mNet->Guard);
    return mNet->DstConn.has_value();
}

std::any UDPRelaySession::GetCustomData(const std::string& key) const {
    return mCustomData.Find(key).value_or(std::any{});
}

void UDPRelaySession::SetCustomData(const std::string& key, std::any value) {
    mCustomData.Store(key, std::move(value));
}

UDPAddr UDPRelaySession::GetRemoteAddress() const {
    std::shared_lock lock(mNet->Guard);
    return mNet->DstConn ? toAddr(mNet->Remote) : UDPAddr{};
}

bool UDPRelaySession::IsRemoteEncrypt() const {
    return mUDPRelay.mEnableDstEncrypt;
}
bool UDPRelaySession::IsSourceEncrypt() const {
    return mUDPRelay.mEnableSrcEncrypt;
}

void UDPRelaySession::SendToDst(Bytes data) {
    {
        std::shared_lock lock(mNet->Guard);
        if (!mNet->DstConn) {
            return;
        }
        auto& conn = *mNet->DstConn;
        sendWaitingForRoom(conn, [&](asio::error_code& ec) {
            conn.send(asio::buffer(data.data(), data.size()), 0, ec);
        });
    }
    mLastTime.store(unixNow());
}

void UDPRelaySession::SendToSrc(Bytes data) {
    {
        std::shared_lock lock(mNet->Guard);
        if (!mNet->DstConn) {
            return;
        }
    }
    mLastTime.store(unixNow());
    auto& net = *mUDPRelay.mNet;
    std::shared_lock lock(net.ListenerGuard);
    if (net.Listener.is_open()) {
        sendWaitingForRoom(net.Listener, [&](asio::error_code& ec) {
            net.Listener.send_to(asio::buffer(data.data(), data.size()), mNet->Source, 0, ec);
        });
    }
}

void UDPRelaySession::Close() {
    {
        std::unique_lock lock(mNet->Guard);
        if (!mNet->DstConn) {
            return;
        }
        mDestroyd = true;
        asio::error_code ignored;
        mNet->DstConn->close(ignored);
        mNet->Timer.cancel();
        mNet->DstConn.reset();
    }
    mUDPRelay.mSessionTable.EraseIf(mSessionID, shared_from_this());
}

// Internal steps of a session, kept out of the public header.
struct SessionOps {
    enum class Open { Ready, Pending, Failed, Closed };

    // Opens the destination socket unless it is open. Must hold the exclusive guard.
    static asio::error_code openSocket(UDPRelaySession& s, const udp::endpoint& dst) {
        auto& n = *s.mNet;
        udp::socket sock(n.Context);
        asio::error_code ec;
        sock.open(dst.protocol(), ec);
        if (!ec) {
            disableConnectionReset(sock);
            sock.connect(dst, ec);
        }
        if (!ec) {
            sock.non_blocking(NonBlockingSockets, ec);
        }
        if (ec) {
            return ec;
        }
        if (!n.Buffer) {
            n.Buffer.reset(new std::uint8_t[ReceiveBufferSize]);
        }
        n.Remote = dst;
        n.DstConn.emplace(std::move(sock));
        s.mDestroyd = false;
        n.ReadDeadline.store(steadyNow() +
                             std::chrono::steady_clock::duration(ReadDeadline).count());
        return {};
    }

    // Makes sure the session can forward `pkg`. Ready: go on with it. Pending:
    // it is kept and handled once the name is resolved. Failed: drop it.
    static Open ensureOpen(const std::shared_ptr<UDPRelaySession>& s, UDPDataPackage& pkg) {
        auto& n = *s->mNet;
        {
            std::shared_lock shared(n.Guard); // the common case: already open
            if (n.DstConn) {
                return Open::Ready;
            }
        }
        std::unique_lock lock(n.Guard);
        if (n.DstConn) {
            return Open::Ready;
        }
        if (s->mDestroyd) {
            return Open::Closed; // closed sessions are never reused
        }
        if (n.Shutdown) {
            return Open::Failed;
        }
        if (n.Resolving) {
            if (n.Pending.size() >= MaxPendingWhileOpening) {
                return Open::Failed;
            }
            n.Pending.push_back(std::move(pkg));
            return Open::Pending;
        }
        auto& relay = s->mUDPRelay;
        auto hp = splitHostPort(relay.mDstAddress);
        if (hp.Err) {
            return Open::Failed;
        }
        asio::error_code ec;
        auto ip = hp.Value.Host.empty() ? asio::ip::address(asio::ip::address_v4::loopback())
                                        : asio::ip::make_address(hp.Value.Host, ec);
        if (!ec) {
            if (openSocket(*s, udp::endpoint(ip, hp.Value.Port))) {
                return Open::Failed;
            }
            lock.unlock();
            startReceiving(s);
            return Open::Ready;
        }
        // A host name: look it up without holding up the loop thread.
        n.Resolving = true;
        n.Pending.push_back(std::move(pkg));
        n.Resolver.emplace(n.Context);
        n.Resolver->async_resolve(
            hp.Value.Host, std::to_string(hp.Value.Port),
            [s](const asio::error_code& rec, const udp::resolver::results_type& results) {
                onResolved(s, rec, results);
            });
        return Open::Pending;
    }

    static void onResolved(const std::shared_ptr<UDPRelaySession>& s, const asio::error_code& ec,
                           const udp::resolver::results_type& results) {
        auto& n = *s->mNet;
        std::deque<UDPDataPackage> pending;
        bool opened = false;
        {
            std::unique_lock lock(n.Guard);
            n.Resolving = false;
            pending.swap(n.Pending);
            if (!ec && !results.empty() && !n.Shutdown) {
                auto dst = results.begin()->endpoint();
                for (const auto& r : results) {
                    if (r.endpoint().address().is_v4()) {
                        dst = r.endpoint();
                        break;
                    }
                }
                opened = !openSocket(*s, dst);
            }
        }
        auto& relay = s->mUDPRelay;
        if (opened) {
            startReceiving(s);
            for (auto& p : pending) {
                forward(*s, p.GetData());
            }
        }
        for (auto& p : pending) {
            relay.mDataPackagePool->Put(std::move(p.Package));
        }
    }

    static void forward(UDPRelaySession& s, Bytes data) {
        auto& relay = s.mUDPRelay;
        if (relay.mSrcDataHandlerFunc) {
            relay.mSrcDataHandlerFunc(s, data);
        } else {
            s.SendToDst(data);
        }
    }

    static void deliver(UDPRelaySession& s, std::size_t n) {
        Bytes data(s.mNet->Buffer.get(), n);
        auto& relay = s.mUDPRelay;
        if (relay.mDstDataHandlerFunc) {
            relay.mDstDataHandlerFunc(s, data);
        } else {
            s.SendToSrc(data);
        }
    }

    // The receiving task: one pending receive and one deadline timer per open
    // session. The timer does not move with every datagram; when it fires early
    // it re-arms itself for the deadline that the last datagram set.
    static void startReceiving(const std::shared_ptr<UDPRelaySession>& s) {
        armReceive(s);
        armTimer(s, std::chrono::steady_clock::time_point(
                        std::chrono::steady_clock::duration(s->mNet->ReadDeadline.load())));
    }

    static void armReceive(const std::shared_ptr<UDPRelaySession>& s) {
        auto& n = *s->mNet;
        std::shared_lock lock(n.Guard);
        if (!n.DstConn) {
            return;
        }
        n.DstConn->async_receive(
            asio::buffer(n.Buffer.get(), ReceiveBufferSize),
            [s](const asio::error_code& ec, std::size_t len) { onReceive(s, ec, len); });
    }

    static void armTimer(const std::shared_ptr<UDPRelaySession>& s,
                         std::chrono::steady_clock::time_point at) {
        auto& n = *s->mNet;
        std::shared_lock lock(n.Guard);
        if (!n.DstConn) {
            return;
        }
        n.Timer.expires_at(at);
        n.Timer.async_wait([s](const asio::error_code& ec) { onTimer(s, ec); });
    }

    static void noteReceived(UDPRelaySession& s) {
        s.mNet->ReadDeadline.store(steadyNow() +
                                       std::chrono::steady_clock::duration(ReadDeadline).count(),
                                   std::memory_order_relaxed);
    }

    static void onReceive(const std::shared_ptr<UDPRelaySession>& s, const asio::error_code& ec,
                          std::size_t len) {
        if (ec == asio::error::operation_aborted) {
            return; // closed
        }
        if (ec && !isPeerRejection(ec)) {
            s->Close();
            return;
        }
        if (ec && !recoverFromRejection(*s)) {
            s->Close();
            return;
        }
        if (!ec) {
            noteReceived(*s);
            deliver(*s, len);
            if (!drain(*s)) {
                s->Close();
                return;
            }
        }
        armReceive(s);
    }

    // After a reported rejection some Windows socket layers (Wine's among them,
    // which reports it even with SIO_UDP_CONNRESET off) never complete another
    // receive on that socket. A fresh socket on the same local port carries on,
    // and the destination still sees the same source port.
    static bool recoverFromRejection([[maybe_unused]] UDPRelaySession& s) {
#ifdef _WIN32
        auto& n = *s.mNet;
        std::unique_lock lock(n.Guard);
        if (!n.DstConn) {
            return true;
        }
        asio::error_code ec;
        auto local = n.DstConn->local_endpoint(ec);
        if (ec) {
            return false;
        }
        n.DstConn->close(ec);
        n.DstConn.reset();
        udp::socket sock(n.Context);
        sock.open(n.Remote.protocol(), ec);
        if (!ec) {
            disableConnectionReset(sock);
            sock.bind(local, ec);
        }
        if (!ec) {
            sock.connect(n.Remote, ec);
        }
        if (!ec) {
            sock.non_blocking(NonBlockingSockets, ec);
        }
        if (ec) {
            // Close() needs the socket present to do its work.
            n.DstConn.emplace(std::move(sock));
            return false;
        }
        n.DstConn.emplace(std::move(sock));
#endif
        return true;
    }

    // Takes what else is already queued on the destination socket. False when
    // the socket failed.
    static bool drain(UDPRelaySession& s) {
        auto& n = *s.mNet;
        for (int i = 0; i < DrainBatch; ++i) {
            asio::error_code ec;
            std::size_t len = 0;
            {
                std::shared_lock lock(n.Guard);
                if (!n.DstConn) {
                    return true;
                }
                len = n.DstConn->receive(asio::buffer(n.Buffer.get(), ReceiveBufferSize), 0, ec);
            }
            if (ec == asio::error::would_block || ec == asio::error::try_again) {
                return true;
            }
            if (isPeerRejection(ec)) {
                return recoverFromRejection(s);
            }
            if (ec) {
                return false;
            }
            noteReceived(s);
            deliver(s, len);
        }
        return true;
    }

    static void onTimer(const std::shared_ptr<UDPRelaySession>& s, const asio::error_code& ec) {
        if (ec) {
            return; // cancelled by Close
        }
        using clock = std::chrono::steady_clock;
        auto deadline = clock::time_point(clock::duration(s->mNet->ReadDeadline.load()));
        auto now = clock::now();
        if (now < deadline) {
            armTimer(s, deadline);
            return;
        }
        // A receive has waited the whole deadline: the only moment idleness is judged.
        auto idle = s->mUDPRelay.mIdleDisconnectTime;
        if (idle > 0 && unixNow() - s->mLastTime.load() > idle) {
            s->Close();
            return;
        }
        auto next = now + ReadDeadline;
        s->mNet->ReadDeadline.store(next.time_since_epoch().count());
        armTimer(s, next);
    }
};

// ---------------------------------------------------------------- service

UDPRelayService::UDPRelayService() = default;

UDPRelayService::~UDPRelayService() {
    if (!mNet) {
        return;
    }
    CloseAll();
    for (auto& s : mSessionTable.Values()) {
        std::unique_lock lock(s->mNet->Guard);
        s->mNet->Shutdown = true;
        if (s->mNet->Resolver) {
            s->mNet->Resolver->cancel();
        }
    }
    mSessionTable.Clear();
    if (RelayRuntime::OnLoopThread() || !RelayRuntime::Get().Running()) {
        return;
    }
    WaitExit();
    std::unique_lock lock(mNet->LiveGuard);
    mNet->LiveCond.wait(lock, [this] { return mNet->LiveSessions == 0; });
}

std::any UDPRelayService::GetCustomData(const std::string& key) const {
    return mCustomData.Find(key).value_or(std::any{});
}

void UDPRelayService::SetCustomData(const std::string& key, std::any value) {
    mCustomData.Store(key, std::move(value));
}

UDPAddr UDPRelayService::GetListenAddress() const {
    std::shared_lock lock(mNet->ListenerGuard);
    asio::error_code ec;
    auto ep = mNet->Listener.local_endpoint(ec);
    return ec ? UDPAddr{} : toAddr(ep);
}

std::shared_ptr<UDPRelaySession> UDPRelayService::FindSession(std::uint64_t id) const {
    return mSessionTable.Find(id).value_or(nullptr);
}

void UDPRelayService::WaitExit() {
    std::unique_lock lock(mExitGuard);
    mExitCond.wait(lock, [this] { return mExitWait == 0; });
}

void UDPRelayService::Close() {
    mNeedExit = true;
    {
        std::unique_lock lock(mNet->ListenerGuard);
        asio::error_code ignored;
        mNet->Listener.close(ignored);
    }
    if (!RelayRuntime::OnLoopThread()) {
        WaitExit();
    }
}

void UDPRelayService::CloseAll() {
    Close();
    for (auto& s : mSessionTable.Values()) {
        s->Close();
    }
}

// The listening task and the handling of one datagram.
struct ServiceOps {
    static void exitListening(UDPRelayService& svc) {
        std::lock_guard lock(svc.mExitGuard);
        svc.mExitWait = 0;
        svc.mExitCond.notify_all();
    }

    static void armListen(UDPRelayService& svc) {
        auto& n = *svc.mNet;
        {
            std::shared_lock lock(n.ListenerGuard);
            if (!svc.mNeedExit && n.Listener.is_open()) {
                n.Listener.async_receive_from(asio::buffer(n.Buffer.get(), ReceiveBufferSize),
                                              n.Sender,
                                              [&svc](const asio::error_code& ec, std::size_t len) {
                                                  onListen(svc, ec, len);
                                              });
                return;
            }
        }
        exitListening(svc);
    }

    static void onListen(UDPRelayService& svc, const asio::error_code& ec, std::size_t len) {
        auto& n = *svc.mNet;
        if (ec && !isPeerRejection(ec)) {
            exitListening(svc);
            return;
        }
        if (!ec) {
            handleReceived(svc, n.Buffer.get(), len, n.Sender);
        }
        if (!drainListener(svc)) {
            exitListening(svc);
            return;
        }
        armListen(svc);
    }

    // Takes what else is queued on the listening socket. False when it failed.
    static bool drainListener(UDPRelayService& svc) {
        auto& n = *svc.mNet;
#if defined(__linux__)
        // One system call for a whole batch: under load most of a relay's
        // time goes into the kernel, once per call.
        auto& b = n.Batch;
        for (int round = 0; round * ListenerBatch::Count < DrainBatch && !svc.mNeedExit; ++round) {
            int got = 0;
            {
                std::shared_lock lock(n.ListenerGuard);
                if (!n.Listener.is_open()) {
                    return true;
                }
                for (int i = 0; i < ListenerBatch::Count; ++i) {
                    b.Iov[i] = {b.Data.get() + i * ListenerBatch::Slot, ListenerBatch::Slot};
                    b.Msgs[i].msg_hdr = {};
                    b.Msgs[i].msg_hdr.msg_name = &b.Addrs[i];
                    b.Msgs[i].msg_hdr.msg_namelen = sizeof b.Addrs[i];
                    b.Msgs[i].msg_hdr.msg_iov = &b.Iov[i];
                    b.Msgs[i].msg_hdr.msg_iovlen = 1;
                }
                got = ::recvmmsg(n.Listener.native_handle(), b.Msgs, ListenerBatch::Count,
                                 MSG_DONTWAIT, nullptr);
            }
            if (got < 0) {
                return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ||
                       errno == ECONNREFUSED;
            }
            for (int i = 0; i < got; ++i) {
                udp::endpoint from;
                std::memcpy(from.data(), &b.Addrs[i], b.Msgs[i].msg_hdr.msg_namelen);
                from.resize(b.Msgs[i].msg_hdr.msg_namelen);
                handleReceived(svc, b.Data.get() + i * ListenerBatch::Slot, b.Msgs[i].msg_len,
                               from);
            }
            if (got < ListenerBatch::Count) {
                return true;
            }
        }
        return true;
#else
        for (int i = 0; i < DrainBatch && !svc.mNeedExit; ++i) {
            asio::error_code ec;
            std::size_t got = 0;
            {
                std::shared_lock lock(n.ListenerGuard);
                if (!n.Listener.is_open()) {
                    return true;
                }
                got = n.Listener.receive_from(asio::buffer(n.Buffer.get(), ReceiveBufferSize),
                                              n.Sender, 0, ec);
            }
            if (ec == asio::error::would_block || ec == asio::error::try_again) {
                return true;
            }
            if (isPeerRejection(ec)) {
                continue;
            }
            if (ec) {
                return false;
            }
            handleReceived(svc, n.Buffer.get(), got, n.Sender);
        }
        return true;
#endif
    }

    static void handleReceived(UDPRelayService& svc, const std::uint8_t* data, std::size_t len,
                               const udp::endpoint& from) {
        if (len == 0) {
            return; // nothing to relay, and no reason to open a session for it
        }
        auto size = static_cast<std::int64_t>(len);
        UDPDataPackage pkg{svc.mDataPackagePool->Get(size), toAddr(from)};
        pkg.Package->CopyFrom(Bytes(data, len));
        onHandleUDPDataPackage(svc, pkg);
        if (pkg.Package) {
            svc.mDataPackagePool->Put(std::move(pkg.Package));
        }
    }

    static void onHandleUDPDataPackage(UDPRelayService& svc, UDPDataPackage& pkg) {
        auto id = GenSessionID(pkg.Addr);
        auto session = svc.mSessionTable.Find(id).value_or(nullptr);
        // A session found just as it closed is replaced by a fresh one, once.
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (!session) {
                if (svc.mAcceptHandlerFunc &&
                    !svc.mAcceptHandlerFunc(svc, pkg.Addr, pkg.GetData())) {
                    return;
                }
                session = svc.mSessionTable.FindOrStore(
                    id, [&] { return std::make_shared<UDPRelaySession>(id, pkg.Addr, svc); });
            }
            switch (SessionOps::ensureOpen(session, pkg)) {
            case SessionOps::Open::Ready:
                SessionOps::forward(*session, pkg.GetData());
                return;
            case SessionOps::Open::Closed:
                svc.mSessionTable.EraseIf(id, session);
                session = nullptr;
                continue;
            default:
                return;
            }
        }
    }
};

// ---------------------------------------------------------------- creation

Result<std::shared_ptr<UDPRelayService>>
CreateUDPRelayServiceEx(const std::string& srcAddress, const std::string& dstAddress,
                        bool enableSrcEncrypt, bool enableDstEncrypt,
                        std::int64_t idleDisconnectTime, AcceptHandlerFunc acceptHandler,
                        DataHandleFunc srcDataHandler, DataHandleFunc dstDataHandler) {
    auto& ctx = RelayRuntime::Get().Next();
    auto src = resolveUDP(ctx, srcAddress, true);
    if (src.Err) {
        return {nullptr,
                Error::New("listen udp " + srcAddress + ": " + src.Err.Message(), src.Err.Code())};
    }
    auto svc = std::make_shared<UDPRelayService>();
    svc->mNet = std::make_unique<UDPRelayServiceNet>(ctx);
    auto& listener = svc->mNet->Listener;
    asio::error_code ec;
    listener.open(src.Value.protocol(), ec);
    if (!ec) {
        disableConnectionReset(listener);
        listener.bind(src.Value, ec);
    }
    if (!ec) {
        listener.non_blocking(NonBlockingSockets, ec);
    }
    if (ec) {
        return {nullptr, Error::New("listen udp " + srcAddress + ": " + ec.message(), ec)};
    }
    svc->mDataPackagePool = NewDataPackagePool(PoolMaxByteSize, PoolBlockSize);
    svc->mSrcAddress = srcAddress;
    svc->mDstAddress = dstAddress;
    svc->mEnableSrcEncrypt = enableSrcEncrypt;
    svc->mEnableDstEncrypt = enableDstEncrypt;
    svc->mIdleDisconnectTime = idleDisconnectTime;
    svc->mAcceptHandlerFunc = std::move(acceptHandler);
    svc->mSrcDataHandlerFunc = std::move(srcDataHandler);
    svc->mDstDataHandlerFunc = std::move(dstDataHandler);
    {
        std::lock_guard lock(svc->mExitGuard);
        svc->mExitWait = 1;
    }
    ServiceOps::armListen(*svc);
    return {svc, {}};
}

Result<std::shared_ptr<UDPRelayService>> CreateUDPRelayService(const std::string& srcAddress,
                                                               const std::string& dstAddress,
                                                               std::int64_t idleDisconnectTime,
                                                               DataHandleFunc srcDataHandler,
                                                               DataHandleFunc dstDataHandler) {
    return CreateUDPRelayServiceEx(srcAddress, dstAddress, false, false, idleDisconnectTime,
                                   nullptr, std::move(srcDataHandler), std::move(dstDataHandler));
}

} // namespace tessel
