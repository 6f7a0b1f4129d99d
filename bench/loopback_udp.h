#pragma once
// Loopback UDP sockets as the relay benchmark's peers and its floor relay
// make them: bound to a loopback port, with 1 MiB buffers each way so that a
// full pipeline of small datagrams never overflows them.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

inline sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A socket bound to loopback `port` (0: any free one); `flags` go with the
// type (SOCK_NONBLOCK, for one). A benchmark without its sockets cannot run:
// failing to bind ends the process.
inline int udpSocket(std::uint16_t port = 0, int flags = 0) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | flags, 0);
    auto a = loopback(port);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::perror("bind");
        std::exit(1);
    }
    int size = 1 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    return fd;
}

inline std::uint16_t portOf(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}
