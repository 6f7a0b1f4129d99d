/*
 * A one-thread UDP forwarder. The constructor starts a worker thread that waits on epoll for three
 * kinds of descriptor: the listener, one connected socket per source, and a stop eventfd.
 * Datagrams arriving at the listener are read in batches and sent to the destination on the socket
 * of the source that sent them. Replies read from a session socket go back out of the listener to
 * that session's recorded source. Both directions share the one Messages buffer, which only the
 * worker thread uses.
 */
#include "floor_relay.h"

#include "loopback_udp.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

namespace {

// Up to 64 datagrams per recvmmsg, sendmmsg or epoll_wait; a datagram longer than 2048 bytes is
// cut to that size.
constexpr int Batch = 64;
constexpr std::size_t Slot = 2048;

} // namespace

struct FloorRelay::Messages {
    char Data[Batch][Slot];
    mmsghdr Msgs[Batch];
    iovec Iov[Batch];
    sockaddr_in From[Batch];

    // Every header is rebuilt before each receive, because the previous batch shrank iov_len and
    // toSource redirected msg_name.
    int Receive(int fd) {
        for (int i = 0; i < Batch; ++i) {
            Iov[i] = {Data[i], Slot};
            Msgs[i] = {};
            Msgs[i].msg_hdr.msg_iov = &Iov[i];
            Msgs[i].msg_hdr.msg_iovlen = 1;
            Msgs[i].msg_hdr.msg_name = &From[i];
            Msgs[i].msg_hdr.msg_namelen = sizeof From[i];
        }
        int got = ::recvmmsg(fd, Msgs, Batch, MSG_DONTWAIT, nullptr);
        // Setting iov_len to the received size lets the same iovecs be sent on unchanged.
        for (int i = 0; i < got; ++i) {
            Iov[i].iov_len = Msgs[i].msg_len;
        }
        return got;
    }
};

namespace {

// Address in the upper bits and port in the low 16 bits, both in network byte order; the key is
// only compared for equality.
std::uint64_t keyOf(const sockaddr_in& a) {
    return (std::uint64_t{a.sin_addr.s_addr} << 16) | a.sin_port;
}

void watch(int poll, int fd) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    ::epoll_ctl(poll, EPOLL_CTL_ADD, fd, &ev);
}

} // namespace

FloorRelay::FloorRelay(std::uint16_t destination)
    : mBatch(std::make_unique<Messages>()), mDestination(destination),
      mListener(udpSocket(0, SOCK_NONBLOCK)), mPoll(::epoll_create1(0)), mStop(::eventfd(0, 0)) {
    watch(mPoll, mListener);
    watch(mPoll, mStop);
    mThread = std::thread([this] { run(); });
}

FloorRelay::~FloorRelay() {
    std::uint64_t one = 1;
    // The write wakes epoll_wait, and run() returns as soon as it sees mStop; only after the join
    // are the maps read without a race.
    if (::write(mStop, &one, sizeof one) != sizeof one) {
        std::perror("floor relay: stop");
    }
    mThread.join();
    for (auto& [key, fd] : mSessions) {
        ::close(fd);
    }
    ::close(mListener);
    ::close(mPoll);
    ::close(mStop);
}

std::uint16_t FloorRelay::Port() const {
    return portOf(mListener);
}

void FloorRelay::run() {
    epoll_event events[Batch];
    while (true) {
        int n = ::epoll_wait(mPoll, events, Batch, -1);
        for (int e = 0; e < n; ++e) {
            int fd = events[e].data.fd;
            if (fd == mStop) {
                return;
            }
            if (fd == mListener) {
                fromSources();
            } else {
                toSource(fd);
            }
        }
    }
}

// Each source's run of datagrams leaves with one sendmmsg on its socket.
void FloorRelay::fromSources() {
    Messages& b = *mBatch;
    int got = b.Receive(mListener);
    mmsghdr out[Batch];
    // Only adjacent datagrams from one source are grouped, so the senders A, A, B, A take three
    // sendmmsg calls of 2, 1 and 1 datagrams.
    for (int i = 0; i < got;) {
        const auto key = keyOf(b.From[i]);
        int count = 0;
        int j = i;
        for (; j < got && keyOf(b.From[j]) == key; ++j) {
            out[count] = {};
            out[count].msg_hdr.msg_iov = &b.Iov[j];
            out[count].msg_hdr.msg_iovlen = 1;
            ++count;
        }
        ::sendmmsg(sessionOf(b.From[i]), out, static_cast<unsigned>(count), 0);
        i = j;
    }
}

void FloorRelay::toSource(int session) {
    Messages& b = *mBatch;
    int got = b.Receive(session);
    auto& source = mSourceOf[session];
    for (int i = 0; i < got; ++i) {
        // recvmmsg filled msg_name with the destination's address; it is overwritten so the
        // listener sends to the source instead.
        b.Msgs[i].msg_hdr.msg_name = &source;
        b.Msgs[i].msg_hdr.msg_namelen = sizeof source;
    }
    if (got > 0) {
        ::sendmmsg(mListener, b.Msgs, static_cast<unsigned>(got), 0);
    }
}

int FloorRelay::sessionOf(const sockaddr_in& source) {
    const auto key = keyOf(source);
    if (auto it = mSessions.find(key); it != mSessions.end()) {
        return it->second;
    }
    // Session sockets are opened on the first datagram from a source and stay open until the
    // destructor.
    int fd = udpSocket(0, SOCK_NONBLOCK);
    auto to = loopback(mDestination);
    ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    watch(mPoll, fd);
    mSessions[key] = fd;
    mSourceOf[fd] = source;
    return fd;
}
