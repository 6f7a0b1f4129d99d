#pragma once
// UDP relay: one local listening address forwarded to one fixed destination.
// Every source address gets a session with its own socket connected to the
// destination, so the destination sees one local port per source. Optional
// handlers may answer datagrams themselves instead of forwarding them.
//
// Contents:
//   UDPAddr, TCPAddr, GenSessionID     addresses and session keys
//   HostPort, SplitHostPort            "host:port" texts
//   RelayService, RelaySession         what handlers and creators use
//   UDPRelayService, UDPRelaySession   the UDP implementation
//   CreateUDPRelayServiceEx/...        creation
//   NoteNetworkChange                  the machine's network changed
//
// The socket library stays out of this header (on Windows it brings windows.h).

#include "api/Error.h"
#include "api/relay/ConcurrentMap.h"
#include "api/relay/DataPackagePool.h"

#include <any>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <system_error>
#include <utility>

namespace tessel {

using Bytes = std::span<const std::uint8_t>;

// An IP address and port, without the socket library's types.
struct UDPAddr {
    std::array<std::uint8_t, 16> IP{}; // network byte order
    std::uint8_t IPSize = 0;           // 0: no IP, 4: IPv4, 16: IPv6
    std::uint16_t Port = 0;

    static UDPAddr V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                      std::uint16_t port);
    // "1.2.3.4:5" or "[::1]:5".
    std::string String() const;
    friend bool operator==(const UDPAddr&, const UDPAddr&) = default;
};

struct TCPAddr {
    std::array<std::uint8_t, 16> IP{};
    std::uint8_t IPSize = 0;
    std::uint16_t Port = 0;
};

// One received datagram on its way from the listening task to its handling.
struct UDPDataPackage {
    DataPackagePtr Package;
    UDPAddr Addr; // the source it came from

    std::int64_t Cap() const noexcept { return Package->Cap(); }
    std::span<const std::uint8_t> GetData() const noexcept {
        return std::as_const(*Package).GetData();
    }
    void CopyFrom(std::span<const std::uint8_t> bytes) noexcept { Package->CopyFrom(bytes); }
    void CopyTo(std::span<std::uint8_t> bytes) const noexcept { Package->CopyTo(bytes); }
};

// The session key of an address: its IPv4 form (127.0.0.1 when it has none)
// as a big-endian number in the high 32 bits, the port in the low bits.
std::uint64_t GenSessionID(const UDPAddr& addr) noexcept;
std::uint64_t GenSessionID(const TCPAddr& addr) noexcept;
// No address at all.
std::uint64_t GenSessionID(std::nullptr_t) noexcept;

// A "host:port" text taken apart: split at the last colon, so "[v6]:port"
// works and loses its brackets; the port must be a number up to 65535. The
// host may be empty or a name: nothing is looked up here.
struct HostPort {
    std::string Host;
    std::uint16_t Port = 0;
};
Result<HostPort> SplitHostPort(const std::string& address);

class RelayService;
class RelaySession;
class UDPRelayService;

// Called with the session and a view of the datagram, valid only during the call.
using DataHandleFunc = std::function<void(RelaySession& session, Bytes data)>;
// Called for a source that has no session yet; true admits it.
using AcceptHandlerFunc =
    std::function<bool(RelayService& service, const UDPAddr& source, Bytes data)>;

class RelayService {
public:
    virtual ~RelayService() = default;
    // Stops taking datagrams and releases the listening socket; waits until the
    // listening task has ended (unless called from one of the relay's own tasks).
    virtual void Close() = 0;
    // Close, then close every session, whatever its state. Called outside the
    // relay's own tasks it returns once no handler of this relay is running or
    // will run; called from a handler it cannot wait for itself, and the
    // handlers under way on other threads finish after it returns.
    virtual void CloseAll() = 0;
    virtual std::any GetCustomData(const std::string& key) const = 0;
    virtual void SetCustomData(const std::string& key, std::any value) = 0;
};

class RelaySession {
public:
    virtual ~RelaySession() = default;
    virtual void Close() = 0;
    virtual std::any GetCustomData(const std::string& key) const = 0;
    // The destination this session forwards to, once its socket is open.
    virtual UDPAddr GetRemoteAddress() const = 0;
    virtual bool IsRemoteEncrypt() const = 0;
    virtual bool IsSourceEncrypt() const = 0;
    // True when the datagram left; false when the session has no way to the
    // destination at the moment, or this side failed to send it.
    virtual bool SendToDst(Bytes data) = 0;
    virtual void SendToSrc(Bytes data) = 0;
    virtual void SetCustomData(const std::string& key, std::any value) = 0;
};

// Internal per-object socket state; defined where the socket library is included.
struct UDPRelayServiceNet;
struct UDPRelaySessionNet;

class UDPRelaySession final : public RelaySession,
                              public std::enable_shared_from_this<UDPRelaySession> {
public:
    UDPRelaySession(std::uint64_t id, const UDPAddr& source, UDPRelayService& relay);
    ~UDPRelaySession() override;

    // Final in every state: a session whose destination name is still being
    // looked up never opens its socket afterwards.
    void Close() override;
    std::any GetCustomData(const std::string& key) const override;
    UDPAddr GetRemoteAddress() const override;
    bool IsRemoteEncrypt() const override;
    bool IsSourceEncrypt() const override;
    bool SendToDst(Bytes data) override;
    void SendToSrc(Bytes data) override;
    void SetCustomData(const std::string& key, std::any value) override;

    UDPRelayService& GetUDPRelay() const noexcept { return mUDPRelay; }
    std::uint64_t GetSessionID() const noexcept { return mSessionID; }
    const UDPAddr& GetSourceAddress() const noexcept { return mUDPAddr; }
    // Whether the destination socket is open.
    bool IsOpen() const;
    // How many destination sockets the session has opened, the first included.
    int SocketsOpened() const noexcept { return mSocketsOpened.load(); }
    // Unix second of the last send in either direction; 0 before the first.
    std::int64_t GetLastTime() const noexcept { return mLastTime.load(); }

    // Fields shared with the implementation.
    std::atomic<bool> mDestroyd{false};
    std::atomic<std::int64_t> mLastTime{0};
    std::atomic<int> mSocketsOpened{0};
    const std::uint64_t mSessionID;
    const UDPAddr mUDPAddr;
    // Non-owning: the service's memory lasts until its last task has ended. A
    // caller that keeps a session after the service is gone must not use this.
    UDPRelayService& mUDPRelay;
    ConcurrentMap<std::string, std::any> mCustomData;
    std::unique_ptr<UDPRelaySessionNet> mNet; // mDstConn, its guard and timers
};

// Made by CreateUDPRelayServiceEx only. The handle it returns closes the
// relay (CloseAll) when its last copy goes, from any thread, a handler's
// included; the relay's own tasks keep the object itself alive until they end.
class UDPRelayService final : public RelayService {
public:
    UDPRelayService();
    ~UDPRelayService() override;
    UDPRelayService(const UDPRelayService&) = delete;
    UDPRelayService& operator=(const UDPRelayService&) = delete;

    void Close() override;
    void CloseAll() override;
    bool IsClose() const noexcept { return mNeedExit.load(); }
    std::any GetCustomData(const std::string& key) const override;
    void SetCustomData(const std::string& key, std::any value) override;

    // Sessions open at once, in any state, so a flood of forged source
    // addresses cannot take every socket. An admitted source beyond this
    // closes the session that has been idle the longest: the cap never
    // locks a new player out.
    static constexpr std::size_t DefaultMaxSessions = 256;
    void SetMaxSessions(std::size_t count) noexcept { mMaxSessions.store(count); }
    std::size_t GetMaxSessions() const noexcept { return mMaxSessions.load(); }

    // A session judges idleness only when its receive has waited this long.
    // Tests shorten it so that they need not wait out seconds of real time.
    static constexpr std::chrono::milliseconds DefaultReadDeadline{3000};
    void SetReadDeadline(std::chrono::milliseconds deadline) noexcept {
        mReadDeadline.store(deadline.count());
    }
    std::chrono::milliseconds GetReadDeadline() const noexcept {
        return std::chrono::milliseconds(mReadDeadline.load());
    }

    // The clock idleness is judged by, in whole seconds: the system clock
    // unless set. Tests set a fake one, so that a stall under load is never
    // taken for silence and silence needs no seconds of real time. Set it
    // before the first datagram.
    using IdleClock = std::int64_t (*)();
    void SetIdleClock(IdleClock clock) noexcept { mIdleClock.store(clock); }
    std::int64_t IdleNow() const noexcept;

    // A session's way to the destination breaks when a send fails for a
    // reason on this side (its local address is gone, the network is
    // unreachable from here): its socket is closed, the session stays, and
    // the next datagram from its source opens a new socket, on the same
    // local port where that is free. A session opens at most one socket per
    // interval, so a network that stays down does not churn sockets.
    static constexpr std::chrono::milliseconds ReopenInterval{1000};
    // The clock that interval is measured by, in milliseconds: the steady
    // clock unless set. Tests set a fake one before the first datagram.
    using ReopenClock = std::int64_t (*)();
    void SetReopenClock(ReopenClock clock) noexcept { mReopenClock.store(clock); }
    std::int64_t ReopenNow() const noexcept;

    // Whether this relay's sends to the destination are failing on this
    // side: set by such a failure, cleared by the next datagram that comes
    // back from the destination on any session. What a receive reports
    // (a router or the server refused an earlier datagram) never sets it:
    // that is the server's side, and the session keeps its socket and port.
    bool SendsFailing() const noexcept { return mSendsFailing.load(); }

    // Tests put a fault between the relay's sockets and the network: called
    // with the socket's local and remote address before each send to the
    // destination, an error it returns is taken as that send's outcome and
    // nothing is sent. An empty function takes it out again.
    using SendFaultFunc =
        std::function<std::error_code(const UDPAddr& local, const UDPAddr& remote)>;
    void SetSendFault(SendFaultFunc fault);
    std::shared_ptr<const SendFaultFunc> GetSendFault() const;
    // The same seam for what comes back: called with the socket's local and
    // remote address for each datagram received from the destination, an
    // error it returns replaces that datagram (which is dropped), as a
    // router's report of an earlier datagram takes the place of a receive.
    void SetReceiveFault(SendFaultFunc fault);
    std::shared_ptr<const SendFaultFunc> GetReceiveFault() const;

    // Receives so far from sources and from the destination (a batch taken
    // in one receive may count once): whether traffic flows each way, which
    // tells a player who plays through the relay from one who merely has it
    // open.
    std::uint64_t FromSources() const noexcept { return mFromSources.load(); }
    std::uint64_t FromDestination() const noexcept { return mFromDestination.load(); }

    // The bound listening address (useful when the source port was 0).
    UDPAddr GetListenAddress() const;
    std::size_t SessionCount() const { return mSessionTable.Size(); }
    std::shared_ptr<UDPRelaySession> FindSession(std::uint64_t id) const;
    // Blocks until the listening task has ended.
    void WaitExit();

    std::atomic<bool> mNeedExit{false};
    std::string mSrcAddress;
    std::string mDstAddress;
    bool mEnableSrcEncrypt = false;
    bool mEnableDstEncrypt = false;
    ConcurrentMap<std::uint64_t, std::shared_ptr<UDPRelaySession>> mSessionTable;
    std::int64_t mIdleDisconnectTime = 0;
    std::atomic<IdleClock> mIdleClock{nullptr}; // nullptr: the system clock
    std::atomic<std::size_t> mMaxSessions{DefaultMaxSessions};
    std::atomic<std::int64_t> mReadDeadline{DefaultReadDeadline.count()};
    std::atomic<ReopenClock> mReopenClock{nullptr}; // nullptr: the steady clock
    std::atomic<bool> mSendsFailing{false};
    std::atomic<std::uint64_t> mFromSources{0};
    std::atomic<std::uint64_t> mFromDestination{0};
    std::atomic<bool> mHasSendFault{false};
    mutable std::mutex mSendFaultGuard;
    std::shared_ptr<const SendFaultFunc> mSendFault;
    std::atomic<bool> mHasReceiveFault{false};
    std::shared_ptr<const SendFaultFunc> mReceiveFault; // under mSendFaultGuard
    AcceptHandlerFunc mAcceptHandlerFunc;
    DataHandleFunc mSrcDataHandlerFunc;
    DataHandleFunc mDstDataHandlerFunc;
    ConcurrentMap<std::string, std::any> mCustomData;
    std::unique_ptr<DataPackagePool> mDataPackagePool;
    std::unique_ptr<UDPRelayServiceNet> mNet; // mSrcListener and the task counters

    // mExitWait: 1 while the listening task runs, 0 after it ends.
    std::mutex mExitGuard;
    std::condition_variable mExitCond;
    int mExitWait = 0;
};

// The machine's addresses or interfaces changed (the system said so, or it
// woke from sleep). Every open session of every relay checks at its next
// datagram whether its socket's local address is still there, and makes the
// socket again if it is not; sessions whose address stayed keep their socket,
// so a server does not see its player's port change for nothing.
void NoteNetworkChange() noexcept;
// How many changes have been noted so far.
std::uint64_t NetworkChangeCount() noexcept;

Result<std::shared_ptr<UDPRelayService>>
CreateUDPRelayServiceEx(const std::string& srcAddress, const std::string& dstAddress,
                        bool enableSrcEncrypt, bool enableDstEncrypt,
                        std::int64_t idleDisconnectTime, AcceptHandlerFunc acceptHandler,
                        DataHandleFunc srcDataHandler, DataHandleFunc dstDataHandler);

Result<std::shared_ptr<UDPRelayService>> CreateUDPRelayService(const std::string& srcAddress,
                                                               const std::string& dstAddress,
                                                               std::int64_t idleDisconnectTime,
                                                               DataHandleFunc srcDataHandler,
                                                               DataHandleFunc dstDataHandler);

} // namespace tessel
