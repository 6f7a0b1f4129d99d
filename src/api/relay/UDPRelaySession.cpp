// A relay session: one source address, its own socket connected to the
// destination, and the receiving task that carries the destination's replies
// back. The receiving task is a chain of asynchronous receives on the
// session's event loop plus a deadline timer for the idle check.
//
// Contents:
//   the session's interface     IsOpen, custom data, GetRemoteAddress, the
//                               encrypt flags, breakSocket, SendToDst,
//                               SendToSrc, Close
//   SessionOps: opening         openSocket, localAddressGone,
//                               checkAfterNetworkChange, ensureOpen, onResolved
//   SessionOps: forwarding      forward, deliver
//   SessionOps: receiving task  startReceiving, armReceive, armTimer,
//                               noteReceived, injectedFault, onReceive,
//                               recoverFromReport, drain
//   SessionOps: batched sends   sendBatchToDst, sendAll, sendBatchToSrc
//   SessionOps: idle check      onTimer
//   detail                      what the service's listening task calls

#include "api/relay/RelayNet.h"

#include <cerrno>

namespace tessel {

using namespace detail;

// The session's socket goes on its service's loop: a request and its reply
// are then handled on one thread, and the session's state never moves between
// cores.
UDPRelaySession::UDPRelaySession(std::uint64_t id, const UDPAddr& source, UDPRelayService& relay)
    : mSessionID(id), mUDPAddr(source), mUDPRelay(relay),
      mNet(std::make_unique<UDPRelaySessionNet>(relay.mNet->Context, toEndpoint(source))) {}

// Touches nothing of the service: a caller may hold a session longer.
UDPRelaySession::~UDPRelaySession() = default;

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

// Ends the session's socket after a failure on this side, unless a newer one
// has replaced it since `generation`. The session stays in the table: its
// next datagram makes a new socket (ensureOpen), on the same local port
// where that is free, so the server sees its player carry on.
static void breakSocket(UDPRelaySession& s, std::uint64_t generation) {
    auto& n = *s.mNet;
    {
        std::unique_lock lock(n.Guard);
        if (!n.DstConn || n.Generation.load() != generation) {
            return;
        }
        asio::error_code ec;
        const auto local = n.DstConn->local_endpoint(ec);
        n.KeptPort = ec ? 0 : local.port();
        n.DstConn->close(ec);
        n.Timer.cancel();
        // Before the socket goes: whoever sees the session without one sees
        // the relay failing too.
        s.mUDPRelay.mSendsFailing.store(true);
        n.DstConn.reset();
        n.Broken = true;
        n.Generation.fetch_add(1);
    }
}

bool UDPRelaySession::SendToDst(Bytes data) {
    asio::error_code failed;
    std::uint64_t generation = 0;
    {
        std::shared_lock lock(mNet->Guard);
        if (!mNet->DstConn) {
            return false;
        }
        auto& conn = *mNet->DstConn;
        generation = mNet->Generation.load();
        failed = sendFault(mUDPRelay, conn, mNet->Remote);
        if (!failed) {
            failed = sendWaitingForRoom(conn, [&](asio::error_code& ec) {
                conn.send(asio::buffer(data.data(), data.size()), 0, ec);
            });
        }
    }
    if (failed && isLocalSendFailure(failed)) {
        breakSocket(*this, generation);
        return false;
    }
    noteSent(*this);
    return true;
}

void UDPRelaySession::SendToSrc(Bytes data) {
    {
        std::shared_lock lock(mNet->Guard);
        if (!mNet->DstConn) {
            return;
        }
    }
    noteSent(*this);
    auto& net = *mUDPRelay.mNet;
    std::shared_lock lock(net.ListenerGuard);
    if (net.Listener.is_open()) {
        sendWaitingForRoom(net.Listener, [&](asio::error_code& ec) {
            net.Listener.send_to(asio::buffer(data.data(), data.size()), mNet->Source, 0, ec);
        });
    }
}

void UDPRelaySession::Close() {
    std::deque<UDPDataPackage> pending;
    {
        std::unique_lock lock(mNet->Guard);
        if (mNet->Closed) {
            return;
        }
        mNet->Closed = true;
        mDestroyd = true;
        if (mNet->DstConn) {
            asio::error_code ignored;
            mNet->DstConn->close(ignored);
            mNet->Timer.cancel();
            mNet->DstConn.reset();
        }
        pending.swap(mNet->Pending);
    }
    for (auto& p : pending) {
        mUDPRelay.mDataPackagePool->Put(std::move(p.Package));
    }
    mUDPRelay.mSessionTable.EraseIf(mSessionID, shared_from_this());
}

// Internal steps of a session, kept out of the public header.
struct SessionOps {
    using Open = SessionOpen;

    // Opens the destination socket unless it is open. Must hold the exclusive
    // guard. A session whose socket broke asks for its old local port first.
    static asio::error_code openSocket(UDPRelaySession& s, const udp::endpoint& dst) {
        auto& n = *s.mNet;
        udp::socket sock(n.Context);
        asio::error_code ec = asio::error::address_in_use;
        if (n.KeptPort != 0) {
            const udp::endpoint local(dst.address().is_v4()
                                          ? asio::ip::address(asio::ip::address_v4::any())
                                          : asio::ip::address(asio::ip::address_v6::any()),
                                      n.KeptPort);
            ec = openRelaySocket(sock, dst.protocol(), &local, &dst);
        }
        if (ec) {
            asio::error_code ignored;
            sock.close(ignored);
            if ((ec = openRelaySocket(sock, dst.protocol(), nullptr, &dst))) {
                return ec;
            }
        }
        if (PerSocketBuffers && !n.Buffer) {
            n.Buffer.reset(new std::uint8_t[ReceiveBufferSize]);
        }
        n.Remote = dst;
        n.DstConn.emplace(std::move(sock));
        n.Broken = false;
        n.NetworkSeen.store(NetworkChangeCount());
        s.mDestroyd = false;
        s.mSocketsOpened.fetch_add(1);
        n.ReadDeadline.store(
            steadyNow() +
            std::chrono::steady_clock::duration(s.mUDPRelay.GetReadDeadline()).count());
        return {};
    }

    // Whether the machine no longer has the local address `sock` sends from:
    // a socket cannot be bound to it any more.
    static bool localAddressGone(UDPRelaySession& s, const udp::socket& sock) {
        asio::error_code ec;
        const auto local = sock.local_endpoint(ec);
        if (ec || local.address().is_unspecified()) {
            return false; // nothing to tell by; a failing send will
        }
        udp::socket probe(s.mNet->Context);
        probe.open(local.protocol(), ec);
        if (ec) {
            return false;
        }
        probe.bind(udp::endpoint(local.address(), 0), ec);
        return isAddressNotAvailable(ec);
    }

    // After a network change, the first datagram of an open session checks
    // its socket's local address; a socket whose address is gone is ended as
    // if a send had failed. Must hold the exclusive guard.
    static void checkAfterNetworkChange(UDPRelaySession& s) {
        auto& n = *s.mNet;
        const std::uint64_t changes = NetworkChangeCount();
        if (!n.DstConn || n.NetworkSeen.load() == changes) {
            return;
        }
        n.NetworkSeen.store(changes);
        if (!localAddressGone(s, *n.DstConn)) {
            return;
        }
        asio::error_code ec;
        n.KeptPort = n.DstConn->local_endpoint(ec).port();
        n.DstConn->close(ec);
        n.Timer.cancel();
        n.DstConn.reset();
        n.Broken = true;
        n.Generation.fetch_add(1);
    }

    // Makes sure the session can forward `pkg`. Ready: go on with it. Pending:
    // it is kept and handled once the name is resolved. Failed: drop it.
    static Open ensureOpen(const ServicePtr& svc, const std::shared_ptr<UDPRelaySession>& s,
                           UDPDataPackage& pkg) {
        auto& n = *s->mNet;
        {
            std::shared_lock shared(n.Guard); // the common case: already open
            if (n.DstConn && n.NetworkSeen.load() == NetworkChangeCount()) {
                return Open::Ready;
            }
        }
        std::unique_lock lock(n.Guard);
        checkAfterNetworkChange(*s);
        if (n.DstConn) {
            return Open::Ready;
        }
        if (n.Closed) {
            return Open::Closed; // closed sessions are never reused
        }
        if (n.Broken) {
            // The same server again, without looking its name up anew: the
            // network that just changed may not answer a lookup yet.
            // The system's word that the network changed again lets the next
            // try come at once.
            const std::int64_t now = svc->ReopenNow();
            const std::uint64_t changes = NetworkChangeCount();
            if (n.OpenedAt != 0 && now - n.OpenedAt < UDPRelayService::ReopenInterval.count() &&
                n.NetworkSeen.load() == changes) {
                return Open::Failed;
            }
            n.OpenedAt = now;
            n.NetworkSeen.store(changes);
            if (openSocket(*s, n.Remote)) {
                return Open::Failed;
            }
            lock.unlock();
            startReceiving(svc, s);
            return Open::Ready;
        }
        if (n.Resolving) {
            if (n.Pending.size() >= MaxPendingWhileOpening) {
                return Open::Failed;
            }
            n.Pending.push_back(std::move(pkg));
            return Open::Pending;
        }
        auto hp = SplitHostPort(svc->mDstAddress);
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
            n.OpenedAt = svc->ReopenNow();
            lock.unlock();
            startReceiving(svc, s);
            return Open::Ready;
        }
        // A host name: look it up without holding up the loop thread. The
        // answer may come at once, on this thread, so the guard goes first.
        n.Resolving = true;
        n.Pending.push_back(std::move(pkg));
        lock.unlock();
        lookUpName(n.Context, hp.Value.Host, std::to_string(hp.Value.Port),
                   [svc, s](const asio::error_code& lec, std::vector<udp::endpoint> found) {
                       onResolved(svc, s, lec, found);
                   });
        return Open::Pending;
    }

    static void onResolved(const ServicePtr& svc, const std::shared_ptr<UDPRelaySession>& s,
                           const asio::error_code& ec, const std::vector<udp::endpoint>& found) {
        auto& n = *s->mNet;
        std::deque<UDPDataPackage> pending;
        bool opened = false;
        {
            std::unique_lock lock(n.Guard);
            n.Resolving = false;
            if (n.Closed) {
                return; // Close has taken the kept datagrams
            }
            pending.swap(n.Pending);
            if (!ec && !found.empty()) {
                auto dst = found.front();
                for (const auto& e : found) {
                    if (e.address().is_v4()) {
                        dst = e;
                        break;
                    }
                }
                opened = !openSocket(*s, dst);
            }
            if (opened) {
                // Counted before the guard goes, so a CloseAll from now on
                // waits for the kept datagrams' handlers.
                svc->mNet->Enter();
            }
        }
        if (opened) {
            BusyScope busy{*svc->mNet};
            startReceiving(svc, s);
            for (auto& p : pending) {
                forward(*s, p.GetData());
            }
        }
        for (auto& p : pending) {
            svc->mDataPackagePool->Put(std::move(p.Package));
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
    // it re-arms itself for the deadline that the last datagram set. Both
    // belong to one socket (its generation): after that socket broke they end
    // without touching the session, which lives on with its next socket.
    static void startReceiving(const ServicePtr& svc, const std::shared_ptr<UDPRelaySession>& s) {
        armReceive(svc, s);
        armTimer(svc, s,
                 std::chrono::steady_clock::time_point(
                     std::chrono::steady_clock::duration(s->mNet->ReadDeadline.load())));
    }

    static bool stale(const UDPRelaySession& s, std::uint64_t generation) {
        return s.mNet->Generation.load() != generation;
    }

#if defined(__linux__)
    // As the listener: wait for readiness, then take the queue with recvmmsg.
    static void armReceive(const ServicePtr& svc, const std::shared_ptr<UDPRelaySession>& s) {
        auto& n = *s->mNet;
        std::shared_lock lock(n.Guard);
        if (!n.DstConn) {
            return;
        }
        svc->mNet->Enter();
        const std::uint64_t generation = n.Generation.load();
        n.DstConn->async_wait(udp::socket::wait_read,
                              [svc, s, generation](const asio::error_code& ec) {
                                  onReadable(svc, s, generation, ec);
                              });
    }

    static void onReadable(const ServicePtr& svc, const std::shared_ptr<UDPRelaySession>& s,
                           std::uint64_t generation, const asio::error_code& ec) {
        BusyScope busy{*svc->mNet};
        if (ec == asio::error::operation_aborted || stale(*s, generation)) {
            return; // closed, or its socket broke
        }
        if (ec) {
            s->Close();
            return;
        }
        switch (drain(*s)) {
        case Drain::Failed:
            s->Close();
            return;
        case Drain::More:
            // Datagrams already queued raise no new readiness.
            svc->mNet->Enter();
            asio::post(s->mNet->Context,
                       [svc, s, generation] { onReadable(svc, s, generation, {}); });
            return;
        case Drain::Empty:
            armReceive(svc, s);
            return;
        }
    }
#else
    static void armReceive(const ServicePtr& svc, const std::shared_ptr<UDPRelaySession>& s) {
        auto& n = *s->mNet;
        std::shared_lock lock(n.Guard);
        if (!n.DstConn) {
            return;
        }
        svc->mNet->Enter();
        const std::uint64_t generation = n.Generation.load();
        n.DstConn->async_receive(asio::buffer(n.Buffer.get(), ReceiveBufferSize),
                                 [svc, s, generation](const asio::error_code& ec, std::size_t len) {
                                     onReceive(svc, s, generation, ec, len);
                                 });
    }

    static void onReceive(const ServicePtr& svc, const std::shared_ptr<UDPRelaySession>& s,
                          std::uint64_t generation, const asio::error_code& ec, std::size_t len) {
        BusyScope busy{*svc->mNet};
        if (ec == asio::error::operation_aborted || stale(*s, generation)) {
            return; // closed, or its socket broke
        }
        const asio::error_code got = ec ? ec : injectedFault(*s);
        if (isRemoteReport(got)) {
            recoverFromReport(*s, generation);
        } else if (got) {
            s->Close();
            return;
        } else {
            noteReceived(*s);
            deliver(*s, len);
            if (!drain(*s, generation)) {
                s->Close();
                return;
            }
        }
        armReceive(svc, s);
    }

#endif

    static void armTimer(const ServicePtr& svc, const std::shared_ptr<UDPRelaySession>& s,
                         std::chrono::steady_clock::time_point at) {
        auto& n = *s->mNet;
        std::shared_lock lock(n.Guard);
        if (!n.DstConn) {
            return;
        }
        svc->mNet->Enter();
        const std::uint64_t generation = n.Generation.load();
        n.Timer.expires_at(at);
        n.Timer.async_wait(
            [svc, s, generation](const asio::error_code& ec) { onTimer(svc, s, generation, ec); });
    }

    static void noteReceived(UDPRelaySession& s) {
        s.mUDPRelay.mFromDestination.fetch_add(1, std::memory_order_relaxed);
        s.mNet->ReadDeadline.store(
            steadyNow() +
                std::chrono::steady_clock::duration(s.mUDPRelay.GetReadDeadline()).count(),
            std::memory_order_relaxed);
        // Read first: the flag is shared by every session of the relay, and
        // is set only while the network is in trouble.
        if (s.mUDPRelay.mSendsFailing.load(std::memory_order_relaxed)) {
            s.mUDPRelay.mSendsFailing.store(false);
        }
    }

    // What the test's receive fault puts in place of a datagram received on
    // the session's socket, if anything.
    static asio::error_code injectedFault(UDPRelaySession& s) {
        if (!s.mUDPRelay.mHasReceiveFault.load(std::memory_order_relaxed)) {
            return {};
        }
        std::shared_lock lock(s.mNet->Guard);
        return s.mNet->DstConn ? receiveFault(s.mUDPRelay, *s.mNet->DstConn, s.mNet->Remote)
                               : asio::error_code{};
    }

    // A receive brought a report from beyond this PC (a router or the server
    // refused an earlier datagram). The session and its local port stay: a
    // new port would make the player a stranger to the game server once the
    // route is back, and the relay's sends are not marked failing, since
    // this PC's network is fine. Some Windows socket layers (Wine's among
    // them, which reports even with SIO_UDP_CONNRESET off) never complete
    // another receive on a socket after a report, so there a fresh socket
    // takes its place on the same local port. Where that port cannot be had
    // at once, the session waits without a socket, as after a break, and its
    // next datagram asks for the port again.
    static void recoverFromReport([[maybe_unused]] UDPRelaySession& s,
                                  [[maybe_unused]] std::uint64_t generation) {
#ifdef _WIN32
        auto& n = *s.mNet;
        std::unique_lock lock(n.Guard);
        if (!n.DstConn || n.Generation.load() != generation) {
            return;
        }
        asio::error_code ec;
        auto local = n.DstConn->local_endpoint(ec);
        if (ec) {
            return; // nothing to bind the new one to: the old one carries on
        }
        n.DstConn->close(ec);
        n.DstConn.reset();
        udp::socket sock(n.Context);
        if (openRelaySocket(sock, n.Remote.protocol(), &local, &n.Remote)) {
            sock.close(ec);
            n.Timer.cancel();
            n.KeptPort = local.port();
            n.Broken = true;
            n.Generation.fetch_add(1);
            return;
        }
        n.DstConn.emplace(std::move(sock));
#endif
    }

#if defined(__linux__)
    // Takes what is queued on the destination socket.
    static Drain drain(UDPRelaySession& s) {
        auto& n = *s.mNet;
        // One system call per batch each way: with no handler in between, the
        // replies of a batch leave the listener together.
        auto& b = ReceiveBatch::ForThisThread();
        for (int round = 0; round * ReceiveBatch::Count < DrainBatch; ++round) {
            int got = 0;
            {
                std::shared_lock lock(n.Guard);
                if (!n.DstConn) {
                    return Drain::Empty;
                }
                b.Prepare();
                got = ::recvmmsg(n.DstConn->native_handle(), b.Msgs, ReceiveBatch::Count,
                                 MSG_DONTWAIT, nullptr);
            }
            asio::error_code failed;
            if (got < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    return Drain::Empty;
                }
                if (errno == EINTR) {
                    continue;
                }
                failed = asio::error_code(errno, asio::system_category());
            } else {
                failed = injectedFault(s); // in place of the whole batch
            }
            if (isRemoteReport(failed)) {
                continue; // consumed by the report; the socket and its port stay
            }
            if (failed) {
                return Drain::Failed;
            }
            noteReceived(s);
            if (s.mUDPRelay.mDstDataHandlerFunc) {
                for (int i = 0; i < got; ++i) {
                    s.mUDPRelay.mDstDataHandlerFunc(s, Bytes(b.SlotData(i), b.Msgs[i].msg_len));
                }
            } else {
                sendBatchToSrc(s, b, got);
            }
            if (got < ReceiveBatch::Count) {
                return Drain::Empty;
            }
        }
        return Drain::More;
    }
#else
    // Takes what else is already queued on the destination socket. False when
    // the socket failed; a socket that broke on this side ends, and the
    // session with it lives on.
    static bool drain(UDPRelaySession& s, std::uint64_t generation) {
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
            if (!ec) {
                ec = injectedFault(s);
            }
            if (isRemoteReport(ec)) {
                recoverFromReport(s, generation);
                return true;
            }
            if (ec) {
                return false;
            }
            noteReceived(s);
            deliver(s, len);
        }
        return true;
    }
#endif

#if defined(__linux__)
    static bool sendBatchToDst(UDPRelaySession& s, const iovec* datagrams, int count) {
        mmsghdr msgs[ReceiveBatch::Count];
        for (int i = 0; i < count; ++i) {
            msgs[i] = {};
            msgs[i].msg_hdr.msg_iov = const_cast<iovec*>(&datagrams[i]);
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        asio::error_code failed;
        std::uint64_t generation = 0;
        {
            std::shared_lock lock(s.mNet->Guard);
            if (!s.mNet->DstConn) {
                return false;
            }
            generation = s.mNet->Generation.load();
            failed = sendFault(s.mUDPRelay, *s.mNet->DstConn, s.mNet->Remote);
            if (!failed) {
                if (const int error = sendAll(*s.mNet->DstConn, msgs, count)) {
                    failed = asio::error_code(error, asio::system_category());
                }
            }
        }
        if (failed && isLocalSendFailure(failed)) {
            breakSocket(s, generation); // the batch is lost, as UDP may lose it
            return true;
        }
        noteSent(s);
        return true;
    }

    // sendmmsg until every message is out; a send that finds no room waits
    // for it, and a rejection reported here belongs to an earlier datagram.
    // Returns the error that stopped it, 0 when all went.
    static int sendAll(udp::socket& socket, mmsghdr* msgs, int count) {
        int sent = 0;
        int error = 0;
        for (int attempt = 0; attempt < 8 && sent < count; ++attempt) {
            int n = ::sendmmsg(socket.native_handle(), msgs + sent,
                               static_cast<unsigned>(count - sent), 0);
            if (n > 0) {
                sent += n;
                error = 0;
                continue;
            }
            error = errno;
            if (isRemoteReport(asio::error_code(error, asio::system_category()))) {
                continue; // an earlier datagram's report, consumed by this one
            }
            if (error != EAGAIN && error != EWOULDBLOCK && error != EINTR) {
                return error; // a lost datagram is UDP's business
            }
            asio::error_code ec;
            socket.wait(udp::socket::wait_write, ec);
            if (ec) {
                return ec.value();
            }
        }
        return sent < count ? error : 0;
    }

    // SendToSrc for every datagram of a batch, with one sendmmsg.
    static void sendBatchToSrc(UDPRelaySession& s, ReceiveBatch& b, int count) {
        {
            std::shared_lock lock(s.mNet->Guard);
            if (!s.mNet->DstConn) {
                return;
            }
        }
        noteSent(s);
        auto dest = s.mNet->Source;
        for (int i = 0; i < count; ++i) {
            b.Iov[i].iov_len = b.Msgs[i].msg_len;
            b.Msgs[i].msg_hdr.msg_name = dest.data();
            b.Msgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(dest.size());
        }
        auto& net = *s.mUDPRelay.mNet;
        std::shared_lock lock(net.ListenerGuard);
        if (net.Listener.is_open()) {
            sendAll(net.Listener, b.Msgs, count);
        }
    }
#endif

    static void onTimer(const ServicePtr& svc, const std::shared_ptr<UDPRelaySession>& s,
                        std::uint64_t generation, const asio::error_code& ec) {
        BusyScope busy{*svc->mNet};
        if (ec || stale(*s, generation)) {
            return; // cancelled by Close, or its socket broke
        }
        using clock = std::chrono::steady_clock;
        auto deadline = clock::time_point(clock::duration(s->mNet->ReadDeadline.load()));
        auto now = clock::now();
        if (now < deadline) {
            armTimer(svc, s, deadline);
            return;
        }
        // A receive has waited the whole deadline: the only moment idleness is judged.
        auto idle = s->mUDPRelay.mIdleDisconnectTime;
        if (idle > 0 && s->mUDPRelay.IdleNow() - s->mLastTime.load() > idle) {
            s->Close();
            return;
        }
        auto next = now + s->mUDPRelay.GetReadDeadline();
        s->mNet->ReadDeadline.store(next.time_since_epoch().count());
        armTimer(svc, s, next);
    }
};

namespace detail {

void noteSent(UDPRelaySession& s) noexcept {
    s.mLastTime.store(s.mUDPRelay.IdleNow());
    s.mNet->LastActive.store(steadyNow(), std::memory_order_relaxed);
}

SessionOpen ensureSessionOpen(const ServicePtr& svc, const std::shared_ptr<UDPRelaySession>& s,
                              UDPDataPackage& pkg) {
    return SessionOps::ensureOpen(svc, s, pkg);
}

void forwardToDst(UDPRelaySession& s, Bytes data) {
    SessionOps::forward(s, data);
}

bool sessionReady(const UDPRelaySession& s) {
    std::shared_lock lock(s.mNet->Guard);
    return s.mNet->DstConn && s.mNet->NetworkSeen.load() == NetworkChangeCount();
}

#if defined(__linux__)
bool sendBatchToDst(UDPRelaySession& s, const iovec* datagrams, int count) {
    return SessionOps::sendBatchToDst(s, datagrams, count);
}
#endif

} // namespace detail

} // namespace tessel
