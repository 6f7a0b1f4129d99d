#pragma once
// The socket side of the UDP relay, shared by its service and session code:
// constants, address conversion, the per-object socket state, and the steps
// the listening task needs from a session. Internal to the relay; includes the
// socket library.

#include "api/relay/RelayRuntime.h"
#include "api/relay/RelayService.h"

#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#if defined(__linux__)
#include <sys/socket.h>
#endif

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <vector>

namespace tessel {

namespace detail {

using asio::ip::udp;

// The largest UDP payload is 65,507 bytes over IPv4 and 65,527 over IPv6, so
// this holds every datagram. Wine's socket layer makes every page of a
// pending receive's buffer resident, and each listener always has a receive
// pending: a larger buffer costs memory on every relay and gains nothing.
inline constexpr std::size_t ReceiveBufferSize = 65536;
// Linux takes datagrams with recvmmsg into buffers of the loop thread
// (ReceiveBatch); elsewhere every socket has its one receive buffer.
#if defined(__linux__)
inline constexpr bool PerSocketBuffers = false;
#else
inline constexpr bool PerSocketBuffers = true;
#endif
inline constexpr std::int64_t PoolMaxByteSize = 131072;
inline constexpr std::int64_t PoolBlockSize = 64;
// Datagrams taken per wake-up before the task goes back to the loop, so one
// busy socket cannot starve the others sharing a thread. Draining needs
// non-blocking sockets; on Windows the completion port already hands over
// each datagram cheaply, and Wine's non-blocking UDP sends report a full
// socket at random, so there sockets stay blocking and nothing is drained.
#ifdef _WIN32
inline constexpr int DrainBatch = 0;
inline constexpr bool NonBlockingSockets = false;
#else
inline constexpr int DrainBatch = 64;
inline constexpr bool NonBlockingSockets = true;
#endif
// When a batch comes off the listener full, more are waiting and the socket's
// queue may be overflowing, which drops datagrams of every source alike. Then
// one source gets at most this many of the batch handled and the rest of its
// share is dropped here, cheaply, so that one flooding source cannot keep the
// queue full for everybody else.
inline constexpr int FairShare = 16;
// Datagrams kept while a session's destination name is being resolved.
inline constexpr std::size_t MaxPendingWhileOpening = 64;

std::int64_t unixNow();
std::int64_t steadyNow();

// An ICMP port-unreachable from an earlier send shows up as an error on a later
// receive (Windows: WSAECONNRESET on any UDP socket unless switched off;
// Linux: ECONNREFUSED on a connected one). It says nothing about this socket.
bool isPeerRejection(const asio::error_code& ec);

// What something beyond this PC says about an earlier datagram: the server's
// port refused it, or a router on the way could not or would not take it
// (network or host unreachable, administratively prohibited, its time to
// live ran out). Windows completes a pending receive with it, Linux hands
// it to whichever call on a connected socket comes next. It is the server's
// side, never this PC's network failing: the socket and its port stay.
bool isRemoteReport(const asio::error_code& ec);

// Opens `socket` the way every relay socket is opened: connection resets off,
// bound to `local` and connected to `remote` where given, and in the
// blocking mode of this platform.
asio::error_code openRelaySocket(udp::socket& socket, asio::ip::udp protocol,
                                 const udp::endpoint* local, const udp::endpoint* remote);

// Sends one datagram. A send on a non-blocking socket that finds no room
// waits for it, as a blocking send would, instead of losing the datagram. A
// report from beyond this PC here belongs to an earlier datagram (Linux hands
// a pending ICMP error to whichever call comes next): it is consumed by the
// report, and this datagram is sent again. A failure of this side's own
// (no route from here) comes back at every attempt and is returned.
// Returns how the last attempt ended: empty when the datagram left.
template <class Send> asio::error_code sendWaitingForRoom(udp::socket& socket, Send&& send) {
    asio::error_code ec;
    for (int attempt = 0; attempt < 8; ++attempt) {
        send(ec);
        if (isRemoteReport(ec)) {
            continue;
        }
        if (ec != asio::error::would_block && ec != asio::error::try_again) {
            return ec; // sent, or failed for good: a lost datagram is UDP's business
        }
        socket.wait(udp::socket::wait_write, ec);
        if (ec) {
            return ec;
        }
    }
    return ec;
}

// A send that failed for a reason on this side: the socket's local address
// is gone or the network is unreachable from here, so this socket will never
// send again. What a server that is simply down causes (a rejection or an
// unreachable host reported back) is not one.
bool isLocalSendFailure(const asio::error_code& ec);
// The local address asked for is not one of this machine's.
bool isAddressNotAvailable(const asio::error_code& ec);

// The fault a test put between the relay's sockets and the network, for a
// send on `socket` to `remote`; empty when there is none or it lets the send go.
asio::error_code sendFault(const UDPRelayService& svc, const udp::socket& socket,
                           const udp::endpoint& remote);
// The same for a receive from the destination on `socket`: an error takes
// the place of the datagram received.
asio::error_code receiveFault(const UDPRelayService& svc, const udp::socket& socket,
                              const udp::endpoint& remote);

// Records a send through the session in either direction.
void noteSent(UDPRelaySession& s) noexcept;

UDPAddr toAddr(const udp::endpoint& ep);
udp::endpoint toEndpoint(const UDPAddr& a);

// Resolves a "host:port" text; IPv4 results are preferred, since the relays
// listen on IPv4 and the game speaks IPv4. An empty host means every local
// address when listening and this machine when connecting.
Result<udp::endpoint> resolveUDP(asio::io_context& ctx, const std::string& address, bool listening);

// Looks up a destination name and calls `done` once, on any thread, with the
// endpoints found. The relay never cancels a lookup: a session closed in the
// meantime ignores the answer.
using LookupDone = std::function<void(const asio::error_code&, std::vector<udp::endpoint>)>;
using LookupFunc = std::function<void(asio::io_context&, const std::string& host,
                                      const std::string& port, LookupDone done)>;
// Replaces the lookup (an empty function restores the system's); tests use it
// to hold a lookup open or make it fail on cue.
void SetNameLookup(LookupFunc lookup);
void lookUpName(asio::io_context& ctx, const std::string& host, const std::string& port,
                LookupDone done);

// What a drain of a socket's queue left behind.
enum class Drain {
    Empty,  // nothing queued any more: wait for the next datagram
    More,   // stopped with datagrams possibly still queued: come back soon
    Failed, // the socket failed
};

// What a datagram from a source finds when its session is asked to forward it.
enum class SessionOpen {
    Ready,   // the destination socket is open: go on
    Pending, // kept until the destination name is resolved
    Failed,  // drop it
    Closed,  // the session closed meanwhile: make a fresh one
};
using ServicePtr = std::shared_ptr<UDPRelayService>;
SessionOpen ensureSessionOpen(const ServicePtr& svc, const std::shared_ptr<UDPRelaySession>& s,
                              UDPDataPackage& pkg);
// Whether the session's socket is open and known good since the last
// network change: its datagrams may skip ensureSessionOpen.
bool sessionReady(const UDPRelaySession& s);
// The source handler, or plain forwarding without one.
void forwardToDst(UDPRelaySession& s, Bytes data);
#if defined(__linux__)
// SendToDst for several datagrams with one sendmmsg. False, sending nothing,
// when the session has no socket (any more).
bool sendBatchToDst(UDPRelaySession& s, const iovec* datagrams, int count);
#endif

} // namespace detail

using asio::ip::udp;
using detail::PerSocketBuffers;
using detail::ReceiveBufferSize;

#if defined(__linux__)
// Buffers for taking up to Count datagrams with one recvmmsg, one set per loop
// thread: a drain runs start to end on one thread and never nests. A slot
// holds the largest UDP payload; pages of a slot are only touched as far as
// datagrams reach, so small datagrams cost little memory.
struct ReceiveBatch {
    static constexpr int Count = 64;
    static constexpr std::size_t Slot = 65536;
    std::unique_ptr<std::uint8_t[]> Data{new std::uint8_t[Count * Slot]};
    mmsghdr Msgs[Count]{};
    iovec Iov[Count]{};
    sockaddr_storage Addrs[Count]{};

    static ReceiveBatch& ForThisThread();
    // Points every message at its slot and address again.
    void Prepare();
    std::uint8_t* SlotData(int i) { return Data.get() + static_cast<std::size_t>(i) * Slot; }
};
#endif

struct UDPRelayServiceNet {
    explicit UDPRelayServiceNet(asio::io_context& ctx) : Context(ctx), Listener(ctx) {
        if constexpr (PerSocketBuffers) {
            Buffer.reset(new std::uint8_t[ReceiveBufferSize]);
        }
    }

    asio::io_context& Context;
    // Sends and drains share the listener; closing it takes the write side so
    // no thread can use a descriptor number that the system has handed out again.
    std::shared_mutex ListenerGuard;
    udp::socket Listener;
    udp::endpoint Sender;
    std::unique_ptr<std::uint8_t[]> Buffer; // the listening task's one receive buffer, if any

    // Asynchronous operations armed and not yet completed (receives, timers,
    // and the forwarding of datagrams kept during a lookup): each may still
    // call a handler, so CloseAll waits for none to be left. Every such
    // operation also holds the service, so its memory outlives them.
    std::atomic<int> Busy{0};
    std::mutex BusyGuard;
    std::condition_variable BusyCond;

    void Enter() noexcept { Busy.fetch_add(1, std::memory_order_relaxed); }
    void Leave() {
        if (Busy.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            std::lock_guard lock(BusyGuard);
            BusyCond.notify_all();
        }
    }
    void WaitIdle() {
        std::unique_lock lock(BusyGuard);
        BusyCond.wait(lock, [this] { return Busy.load(std::memory_order_acquire) == 0; });
    }
};

// Ends one operation counted in Busy when the completion handler returns.
struct BusyScope {
    UDPRelayServiceNet& Net;
    ~BusyScope() { Net.Leave(); }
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
    std::unique_ptr<std::uint8_t[]> Buffer;    // the receiving task's one buffer, if any
    std::atomic<std::int64_t> ReadDeadline{0}; // steady clock ticks
    // Steady clock ticks of the session's making or its last send, whichever
    // is later: the finer twin of mLastTime, which orders sessions for
    // eviction even when a flood makes many of them within one second.
    std::atomic<std::int64_t> LastActive{detail::steadyNow()};
    bool Resolving = false; // a name lookup is under way
    // The socket broke for a reason on this side and is gone; the next
    // datagram makes a new one to Remote, on KeptPort where it is free.
    bool Broken = false;
    std::uint16_t KeptPort = 0;
    std::int64_t OpenedAt = 0; // ReopenNow() of the last opening attempt after a break
    // Bumped when a socket breaks: the receiving task and the timer of the
    // old socket see it and end quietly, without closing the session.
    std::atomic<std::uint64_t> Generation{0};
    // NetworkChangeCount() when the socket's local address was last known present.
    std::atomic<std::uint64_t> NetworkSeen{0};
    bool Closed = false;                // final: a closed session never opens again
    std::deque<UDPDataPackage> Pending; // datagrams waiting for the socket
};
} // namespace tessel
