#pragma once
// Whether this process holds a UDP socket on a port. A test that closed its
// relays asks this rather than whether the port can be bound: any other
// program on the machine may take a freed port the moment it is free.

#include <cstdint>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>

#include <iphlpapi.h>

#include <vector>
#else
#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#endif

namespace testsupport {

#ifdef _WIN32

// By the system's table of UDP endpoints and their owners. Wine lists the
// endpoints with no owner (process 0): there a listed port that cannot be
// bound counts as held, which another program taking it can still fool.
inline bool HeldHere(std::uint16_t port) {
    bool ownerUnknown = false;
    for (const ULONG family : {AF_INET, AF_INET6}) {
        DWORD size = 0;
        GetExtendedUdpTable(nullptr, &size, FALSE, family, UDP_TABLE_OWNER_PID, 0);
        std::vector<unsigned char> buffer(size + 1024);
        size = static_cast<DWORD>(buffer.size());
        if (GetExtendedUdpTable(buffer.data(), &size, FALSE, family, UDP_TABLE_OWNER_PID, 0) !=
            NO_ERROR) {
            continue;
        }
        const DWORD self = GetCurrentProcessId();
        const auto owner = [&](DWORD localPort, DWORD pid) {
            if (ntohs(static_cast<u_short>(localPort)) != port) {
                return false;
            }
            ownerUnknown = ownerUnknown || pid == 0;
            return pid == self;
        };
        if (family == AF_INET) {
            const auto* table = reinterpret_cast<const MIB_UDPTABLE_OWNER_PID*>(buffer.data());
            for (DWORD i = 0; i < table->dwNumEntries; ++i) {
                if (owner(table->table[i].dwLocalPort, table->table[i].dwOwningPid)) {
                    return true;
                }
            }
        } else {
            const auto* table = reinterpret_cast<const MIB_UDP6TABLE_OWNER_PID*>(buffer.data());
            for (DWORD i = 0; i < table->dwNumEntries; ++i) {
                if (owner(table->table[i].dwLocalPort, table->table[i].dwOwningPid)) {
                    return true;
                }
            }
        }
    }
    if (!ownerUnknown) {
        return false;
    }
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(port);
    const bool bound = bind(s, reinterpret_cast<const sockaddr*>(&any), sizeof(any)) == 0;
    closesocket(s);
    return !bound;
}

#else

// The sockets of the network namespace bound to `port` (by inode), from
// /proc/self/net/udp and udp6; then whether a file descriptor of this
// process is one of them.
inline bool HeldHere(std::uint16_t port) {
    std::set<std::string> inodes;
    for (const char* table : {"/proc/self/net/udp", "/proc/self/net/udp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line); // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
                timeout >> inode;
            const auto colon = local.rfind(':');
            if (colon != std::string::npos &&
                std::stoul(local.substr(colon + 1), nullptr, 16) == port) {
                inodes.insert(inode);
            }
        }
    }
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr) {
        return false;
    }
    bool held = false;
    while (dirent* entry = readdir(fds)) {
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        char target[128] = {};
        const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
        if (n > 0) {
            const std::string text(target, static_cast<std::size_t>(n));
            if (text.rfind("socket:[", 0) == 0 &&
                inodes.count(text.substr(8, text.size() - 9)) != 0) {
                held = true;
            }
        }
    }
    closedir(fds);
    return held;
}

#endif

} // namespace testsupport
