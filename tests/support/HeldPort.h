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

inline bool HeldHere(std::uint16_t port) {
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
        if (family == AF_INET) {
            const auto* table = reinterpret_cast<const MIB_UDPTABLE_OWNER_PID*>(buffer.data());
            for (DWORD i = 0; i < table->dwNumEntries; ++i) {
                const auto& row = table->table[i];
                if (ntohs(static_cast<u_short>(row.dwLocalPort)) == port &&
                    row.dwOwningPid == self) {
                    return true;
                }
            }
        } else {
            const auto* table = reinterpret_cast<const MIB_UDP6TABLE_OWNER_PID*>(buffer.data());
            for (DWORD i = 0; i < table->dwNumEntries; ++i) {
                const auto& row = table->table[i];
                if (ntohs(static_cast<u_short>(row.dwLocalPort)) == port &&
                    row.dwOwningPid == self) {
                    return true;
                }
            }
        }
    }
    return false;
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
