// UDP relay service: the listening socket and its task, the session table,
// and creation.
//
// Every task runs on the shared event loops (RelayRuntime): the listening task
// and each session's receiving task are chains of asynchronous receives, and a
// received datagram is handled right there on the loop thread that got it.
// After each wake-up a task drains what else is queued on its socket, which
// saves one loop round trip per datagram under load.

#include "api/relay/RelayNet.h"

#include <cerrno>
#include <cstring>

namespace tessel {

using namespace detail;

UDPRelayService::UDPRelayService() = default;

// Runs once no task holds the service any more: the handle's CloseAll has
// done the closing, and nothing is left to wait for.
UDPRelayService::~UDPRelayService() {
    if (!mNet) {
        return;
    }
    mNeedExit = true;
    {
        std::unique_lock lock(mNet->ListenerGuard);
        asio::error_code ignored;
        mNet->Listener.close(ignored);
    }
    for (auto& s : mSessionTable.Values()) {
        s->Close();
    }
    mSessionTable.Clear();
}

std::any UDPRelayService::GetCustomData(const std::string& key) const {
    return mCustomData.Find(key).value_or(std::any{});
}

void UDPRelayService::SetCustomData(const std::string& key, std::any value) {
    mCustomData.Store(key, std::move(value));
}

std::int64_t UDPRelayService::IdleNow() const noexcept {
    const IdleClock clock = mIdleClock.load(std::memory_order_relaxed);
    return clock ? clock() : unixNow();
}

std::int64_t UDPRelayService::ReopenNow() const noexcept {
    const ReopenClock clock = mReopenClock.load(std::memory_order_relaxed);
    return clock ? clock()
                 : std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                       .count();
}

void UDPRelayService::SetSendFault(SendFaultFunc fault) {
    std::lock_guard lock(mSendFaultGuard);
    mSendFault = fault ? std::make_shared<const SendFaultFunc>(std::move(fault)) : nullptr;
    mHasSendFault.store(mSendFault != nullptr);
}

std::shared_ptr<const UDPRelayService::SendFaultFunc> UDPRelayService::GetSendFault() const {
    std::lock_guard lock(mSendFaultGuard);
    return mSendFault;
}

void UDPRelayService::SetReceiveFault(SendFaultFunc fault) {
    std::lock_guard lock(mSendFaultGuard);
    mReceiveFault = fault ? std::make_shared<const SendFaultFunc>(std::move(fault)) : nullptr;
    mHasReceiveFault.store(mReceiveFault != nullptr);
}

std::shared_ptr<const UDPRelayService::SendFaultFunc> UDPRelayService::GetReceiveFault() const {
    std::lock_guard lock(mSendFaultGuard);
    return mReceiveFault;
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
    // A datagram handled at this moment may still make a session after this
    // look at the table; it sees mNeedExit once it has stored it, and closes it.
    for (auto& s : mSessionTable.Values()) {
        s->Close();
    }
    if (!RelayRuntime::OnLoopThread() && RelayRuntime::Get().Running()) {
        mNet->WaitIdle();
    }
}

// The listening task and the handling of one datagram. Every step holds the
// service, so a relay whose handle went on a loop thread lives until its
// last completion has run.
struct ServiceOps {
    static void exitListening(UDPRelayService& svc) {
        std::lock_guard lock(svc.mExitGuard);
        svc.mExitWait = 0;
        svc.mExitCond.notify_all();
    }

#if defined(__linux__)
    // The listener waits for readiness only and every receive is a
    // recvmmsg: a lone datagram costs one receive call, is handled at once,
    // and is not followed by a second call that finds the queue empty.
    static void armListen(const ServicePtr& svc) {
        auto& n = *svc->mNet;
        {
            std::shared_lock lock(n.ListenerGuard);
            if (!svc->mNeedExit && n.Listener.is_open()) {
                n.Enter();
                n.Listener.async_wait(udp::socket::wait_read,
                                      [svc](const asio::error_code& ec) { onReadable(svc, ec); });
                return;
            }
        }
        exitListening(*svc);
    }

    static void onReadable(const ServicePtr& svc, const asio::error_code& ec) {
        auto& n = *svc->mNet;
        BusyScope busy{n};
        if (ec) {
            exitListening(*svc);
            return;
        }
        switch (drainListener(svc)) {
        case Drain::Failed:
            exitListening(*svc);
            return;
        case Drain::More:
            // Datagrams already queued raise no new readiness: come back once
            // the other sockets of this loop have had their turn.
            n.Enter();
            asio::post(n.Context, [svc] { onReadable(svc, {}); });
            return;
        case Drain::Empty:
            armListen(svc);
            return;
        }
    }

    static Drain drainListener(const ServicePtr& svc) {
        auto& n = *svc->mNet;
        // One system call for a whole batch: under load most of a relay's
        // time goes into the kernel, once per call.
        auto& b = ReceiveBatch::ForThisThread();
        for (int round = 0; round * ReceiveBatch::Count < DrainBatch; ++round) {
            if (svc->mNeedExit) {
                // Stopping: "More" here would come back to this very test
                // forever, and the listening task would never end.
                return Drain::Empty;
            }
            int got = 0;
            {
                std::shared_lock lock(n.ListenerGuard);
                if (!n.Listener.is_open()) {
                    return Drain::Empty;
                }
                b.Prepare();
                got = ::recvmmsg(n.Listener.native_handle(), b.Msgs, ReceiveBatch::Count,
                                 MSG_DONTWAIT, nullptr);
            }
            if (got < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    return Drain::Empty;
                }
                if (errno == EINTR ||
                    isRemoteReport(asio::error_code(errno, asio::system_category()))) {
                    continue; // says nothing about what is queued
                }
                return Drain::Failed;
            }
            svc->mFromSources.fetch_add(static_cast<std::uint64_t>(got), std::memory_order_relaxed);
            handleBatch(svc, b, got);
            if (got < ReceiveBatch::Count) {
                return Drain::Empty;
            }
        }
        return Drain::More;
    }
#else
    static void armListen(const ServicePtr& svc) {
        auto& n = *svc->mNet;
        {
            std::shared_lock lock(n.ListenerGuard);
            if (!svc->mNeedExit && n.Listener.is_open()) {
                n.Enter();
                n.Listener.async_receive_from(
                    asio::buffer(n.Buffer.get(), ReceiveBufferSize), n.Sender,
                    [svc](const asio::error_code& ec, std::size_t len) { onListen(svc, ec, len); });
                return;
            }
        }
        exitListening(*svc);
    }

    static void onListen(const ServicePtr& svc, const asio::error_code& ec, std::size_t len) {
        auto& n = *svc->mNet;
        BusyScope busy{n};
        if (ec && !isRemoteReport(ec)) {
            exitListening(*svc);
            return;
        }
        if (!ec) {
            svc->mFromSources.fetch_add(1, std::memory_order_relaxed);
            handleReceived(svc, n.Buffer.get(), len, n.Sender);
        }
        if (!drainListener(svc)) {
            exitListening(*svc);
            return;
        }
        armListen(svc);
    }

    // Takes what else is queued on the listening socket. False when it failed.
    static bool drainListener(const ServicePtr& svc) {
        auto& n = *svc->mNet;
        for (int i = 0; i < DrainBatch && !svc->mNeedExit; ++i) {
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
            if (isRemoteReport(ec)) {
                continue;
            }
            if (ec) {
                return false;
            }
            svc->mFromSources.fetch_add(1, std::memory_order_relaxed);
            handleReceived(svc, n.Buffer.get(), got, n.Sender);
        }
        return true;
    }
#endif

#if defined(__linux__)
    // A batch is handled source by source, in the order of each source's
    // first datagram: its session is looked up once, and without a source
    // handler its datagrams leave with one sendmmsg on the session's socket.
    static void handleBatch(const ServicePtr& svc, ReceiveBatch& b, int got) {
        std::uint64_t ids[ReceiveBatch::Count];
        bool done[ReceiveBatch::Count];
        for (int i = 0; i < got; ++i) {
            done[i] = b.Msgs[i].msg_len == 0; // nothing to relay
            ids[i] = done[i] ? 0 : GenSessionID(toAddr(endpointOf(b, i)));
        }
        const int share = got == ReceiveBatch::Count ? FairShare : ReceiveBatch::Count;
        int group[ReceiveBatch::Count];
        for (int i = 0; i < got; ++i) {
            if (done[i]) {
                continue;
            }
            int count = 0;
            for (int j = i; j < got; ++j) {
                if (!done[j] && ids[j] == ids[i]) {
                    done[j] = true;
                    if (count < share) {
                        group[count++] = j;
                    }
                }
            }
            handleGroup(svc, b, ids[i], group, count);
        }
    }

    static udp::endpoint endpointOf(ReceiveBatch& b, int i) {
        udp::endpoint from;
        std::memcpy(from.data(), &b.Addrs[i], b.Msgs[i].msg_hdr.msg_namelen);
        from.resize(b.Msgs[i].msg_hdr.msg_namelen);
        return from;
    }

    static void handleGroup(const ServicePtr& svc, ReceiveBatch& b, std::uint64_t id,
                            const int* group, int count) {
        auto session = svc->mSessionTable.Find(id).value_or(nullptr);
        if (session && !svc->mNeedExit && sessionReady(*session)) {
            if (!svc->mSrcDataHandlerFunc) {
                iovec datagrams[ReceiveBatch::Count];
                for (int k = 0; k < count; ++k) {
                    datagrams[k] = {b.SlotData(group[k]), b.Msgs[group[k]].msg_len};
                }
                if (sendBatchToDst(*session, datagrams, count)) {
                    return;
                }
            } else {
                for (int k = 0; k < count; ++k) {
                    forwardToDst(*session, Bytes(b.SlotData(group[k]), b.Msgs[group[k]].msg_len));
                }
                return;
            }
        }
        // A new or closing session: the datagrams go one by one, copied, since
        // a session waiting for its destination's name keeps them.
        for (int k = 0; k < count; ++k) {
            handleReceived(svc, b.SlotData(group[k]), b.Msgs[group[k]].msg_len,
                           endpointOf(b, group[k]));
        }
    }
#endif

    static void handleReceived(const ServicePtr& svc, const std::uint8_t* data, std::size_t len,
                               const udp::endpoint& from) {
        if (len == 0) {
            return; // nothing to relay, and no reason to open a session for it
        }
        auto size = static_cast<std::int64_t>(len);
        UDPDataPackage pkg{svc->mDataPackagePool->Get(size), toAddr(from)};
        pkg.Package->CopyFrom(Bytes(data, len));
        onHandleUDPDataPackage(svc, pkg);
        if (pkg.Package) {
            svc->mDataPackagePool->Put(std::move(pkg.Package));
        }
    }

    // Finds or makes the session of a new source. A full table makes room by
    // closing the session idle the longest, so a flood of sources can delay
    // a newcomer only until the flood's own sessions are the idlest.
    static std::shared_ptr<UDPRelaySession> admit(const ServicePtr& svc, std::uint64_t id,
                                                  const UDPAddr& from) {
        auto make = [&] {
            return std::make_shared<UDPRelaySession>(id, from, *svc);
        };
        // Each round closes one session; more than a few rounds only when
        // other tasks fill the places as fast as they are freed.
        for (int round = 0; round < 4; ++round) {
            auto cap = svc->mMaxSessions.load(std::memory_order_relaxed);
            if (auto s = svc->mSessionTable.FindOrStoreBelow(id, cap, make)) {
                return *s;
            }
            auto idlest = longestIdle(*svc);
            if (!idlest) {
                return nullptr; // a cap of 0
            }
            idlest->Close();
        }
        return nullptr;
    }

    static std::shared_ptr<UDPRelaySession> longestIdle(const UDPRelayService& svc) {
        std::shared_ptr<UDPRelaySession> idlest;
        std::int64_t since = 0;
        svc.mSessionTable.ForEach([&](std::uint64_t, const std::shared_ptr<UDPRelaySession>& s) {
            auto at = s->mNet->LastActive.load(std::memory_order_relaxed);
            if (!idlest || at < since) {
                idlest = s;
                since = at;
            }
        });
        return idlest;
    }

    static void onHandleUDPDataPackage(const ServicePtr& svc, UDPDataPackage& pkg) {
        if (svc->mNeedExit) {
            return;
        }
        auto id = GenSessionID(pkg.Addr);
        auto session = svc->mSessionTable.Find(id).value_or(nullptr);
        // A session found just as it closed is replaced by a fresh one, once.
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (!session) {
                if (svc->mAcceptHandlerFunc &&
                    !svc->mAcceptHandlerFunc(*svc, pkg.Addr, pkg.GetData())) {
                    return;
                }
                session = admit(svc, id, pkg.Addr);
                if (!session) {
                    return;
                }
                if (svc->mNeedExit) {
                    session->Close(); // CloseAll may have looked at the table before this
                    return;
                }
            }
            switch (ensureSessionOpen(svc, session, pkg)) {
            case SessionOpen::Ready:
                forwardToDst(*session, pkg.GetData());
                return;
            case SessionOpen::Closed:
                svc->mSessionTable.EraseIf(id, session);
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
    // The tasks hold `svc`; the caller gets a handle on the same object whose
    // last copy closes the relay.
    auto svc = std::make_shared<UDPRelayService>();
    svc->mNet = std::make_unique<UDPRelayServiceNet>(ctx);
    auto& listener = svc->mNet->Listener;
    if (auto ec = openRelaySocket(listener, src.Value.protocol(), &src.Value, nullptr)) {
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
    ServiceOps::armListen(svc);
    std::shared_ptr<UDPRelayService> handle(svc.get(), [svc](UDPRelayService* p) mutable {
        p->CloseAll();
        svc.reset();
    });
    return {handle, {}};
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
