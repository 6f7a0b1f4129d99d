// velkora-netchange-probe: both ends of the network-change test.
//
//   serve GAME QUERY   the "remote" server: echoes every datagram on GAME,
//                      printing "game from ADDRESS:PORT" for each source it
//                      has not seen before; answers A2S_INFO on QUERY with a
//                      reply whose name is "served N", N counting the
//                      requests it has seen.
//   client GAME QUERY  the game on this side: sends a numbered datagram to
//                      127.0.0.1:GAME about 20 times a second (the pace of a
//                      game, not a measure: every verdict counts datagrams)
//                      and an A2S_INFO request to 127.0.0.1:QUERY every fifth
//                      time, and reads commands from standard input:
//                        mark LABEL     the network just changed (or came
//                                       back); prints "back LABEL ..." when
//                                       the first datagram sent after it
//                                       comes back, "steady LABEL" once 10
//                                       have, and "reached LABEL ..." when a
//                                       reply shows that a query sent after
//                                       it reached the server
//                        count TAG N    prints "counted TAG" once N more
//                                       game datagrams have been sent
//                        quit           print one line per mark and end
//                      The line for a mark says how many game datagrams the
//                      client sent after it until one of them came back (and
//                      the milliseconds that took, for the reader only), and
//                      how many queries it sent until one reached the server.
//
// Prints "ready" once a game datagram and a query have come back.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const std::string kInfoRequest("\xFF\xFF\xFF\xFFTSource Engine Query\0", 25);

int udpSocket(std::uint16_t bindPort, bool any) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        std::perror("socket");
        std::exit(1);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(bindPort);
    a.sin_addr.s_addr = htonl(any ? INADDR_ANY : INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::perror("bind");
        std::exit(1);
    }
    return fd;
}

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

std::string infoReply(unsigned served) {
    std::string r("\xFF\xFF\xFF\xFF\x49\x11", 6);
    r += "served " + std::to_string(served);
    r.push_back('\0');
    for (const char* s : {"map", "folder", "game"}) {
        r += s;
        r.push_back('\0');
    }
    r.append("\0\0\x01\x10\x00"
             "dl\0\0"
             "1",
             10);
    r.push_back('\0');
    return r;
}

int serve(std::uint16_t gamePort, std::uint16_t queryPort) {
    const int game = udpSocket(gamePort, true);
    const int query = udpSocket(queryPort, true);
    unsigned served = 0;
    std::set<std::pair<std::uint32_t, std::uint16_t>> players;
    char buf[65536];
    std::printf("serving\n");
    std::fflush(stdout);
    for (;;) {
        pollfd fds[2] = {{game, POLLIN, 0}, {query, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            continue;
        }
        for (const pollfd& p : fds) {
            if (!(p.revents & POLLIN)) {
                continue;
            }
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n =
                ::recvfrom(p.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0) {
                continue;
            }
            if (p.fd == game) {
                if (players.emplace(from.sin_addr.s_addr, from.sin_port).second) {
                    std::printf("game from %s:%u\n", inet_ntoa(from.sin_addr),
                                ntohs(from.sin_port));
                    std::fflush(stdout);
                }
                ::sendto(game, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from),
                         len);
            } else if (std::string(buf, static_cast<size_t>(n)).rfind(kInfoRequest, 0) == 0) {
                const std::string reply = infoReply(++served);
                std::printf("query %u from %s:%u\n", served, inet_ntoa(from.sin_addr),
                            ntohs(from.sin_port));
                std::fflush(stdout);
                ::sendto(query, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from),
                         len);
            }
        }
    }
}

struct Mark {
    std::string Label;
    Clock::time_point At;
    unsigned GameSent = 0;                // game datagrams sent before the mark
    unsigned QueriesSent = 0;             // queries sent before the mark
    unsigned Served = 0;                  // the highest count a reply had shown before the mark
    std::optional<unsigned> GameBack;     // the first datagram sent after it that came back
    std::optional<double> GameMillis;     // and when, after the mark
    std::optional<unsigned> QueriesUntil; // queries sent until a newer count came back
    unsigned Echoes = 0;                  // datagrams sent after it that came back
};

// Echoes after a mark that show the game's traffic flows again, not one stray.
constexpr unsigned kSteadyEchoes = 10;

struct Count {
    std::string Tag;
    unsigned Until = 0; // the datagram whose sending completes the count
};

int client(std::uint16_t gamePort, std::uint16_t queryPort) {
    const int game = udpSocket(0, false);
    const int query = udpSocket(0, false);
    const sockaddr_in gameTo = loopback(gamePort);
    const sockaddr_in queryTo = loopback(queryPort);
    std::vector<Mark> marks;
    std::vector<Count> counts;
    unsigned sent = 0, queries = 0, served = 0;
    bool gameSeen = false, querySeen = false, ready = false;
    auto next = Clock::now();
    std::string input;
    char buf[65536];
    for (;;) {
        const auto now = Clock::now();
        if (now >= next) {
            next += std::chrono::milliseconds(50);
            const std::string datagram = "g" + std::to_string(++sent);
            ::sendto(game, datagram.data(), datagram.size(), 0,
                     reinterpret_cast<const sockaddr*>(&gameTo), sizeof gameTo);
            if (sent % 5 == 1) {
                ++queries;
                ::sendto(query, kInfoRequest.data(), kInfoRequest.size(), 0,
                         reinterpret_cast<const sockaddr*>(&queryTo), sizeof queryTo);
            }
            for (auto it = counts.begin(); it != counts.end();) {
                if (sent >= it->Until) {
                    std::printf("counted %s\n", it->Tag.c_str());
                    std::fflush(stdout);
                    it = counts.erase(it);
                } else {
                    ++it;
                }
            }
        }
        const int wait = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count());
        pollfd fds[3] = {{game, POLLIN, 0}, {query, POLLIN, 0}, {0, POLLIN, 0}};
        if (::poll(fds, 3, wait < 0 ? 0 : wait) <= 0) {
            continue;
        }
        const auto arrived = Clock::now();
        if (fds[0].revents & POLLIN) {
            const ssize_t n = ::recv(game, buf, sizeof buf, 0);
            if (n > 1 && buf[0] == 'g') {
                gameSeen = true;
                const unsigned seq = static_cast<unsigned>(
                    std::strtoul(std::string(buf + 1, n - 1).c_str(), nullptr, 10));
                for (Mark& m : marks) {
                    if (seq <= m.GameSent) {
                        continue;
                    }
                    if (!m.GameBack) {
                        m.GameBack = seq - m.GameSent;
                        m.GameMillis =
                            std::chrono::duration<double, std::milli>(arrived - m.At).count();
                        std::printf("back %s after %u datagrams\n", m.Label.c_str(), *m.GameBack);
                    }
                    if (++m.Echoes == kSteadyEchoes) {
                        std::printf("steady %s\n", m.Label.c_str());
                    }
                    std::fflush(stdout);
                }
            }
        }
        if (fds[1].revents & POLLIN) {
            const ssize_t n = ::recv(query, buf, sizeof buf, 0);
            const std::string reply(buf, n > 0 ? static_cast<size_t>(n) : 0);
            const auto at = reply.find("served ");
            if (at != std::string::npos) {
                querySeen = true;
                served = std::max(served, static_cast<unsigned>(
                                              std::strtoul(reply.c_str() + at + 7, nullptr, 10)));
                for (Mark& m : marks) {
                    if (!m.QueriesUntil && served > m.Served) {
                        m.QueriesUntil = queries - m.QueriesSent;
                        std::printf("reached %s after %u queries\n", m.Label.c_str(),
                                    *m.QueriesUntil);
                        std::fflush(stdout);
                    }
                }
            }
        }
        if (!ready && gameSeen && querySeen) {
            ready = true;
            std::printf("ready\n");
            std::fflush(stdout);
        }
        if (fds[2].revents & (POLLIN | POLLHUP)) {
            const ssize_t n = ::read(0, buf, sizeof buf);
            if (n <= 0) {
                return 0;
            }
            input.append(buf, static_cast<size_t>(n));
            std::size_t eol;
            while ((eol = input.find('\n')) != std::string::npos) {
                const std::string line = input.substr(0, eol);
                input.erase(0, eol + 1);
                if (line.rfind("mark ", 0) == 0) {
                    marks.push_back(
                        {line.substr(5), Clock::now(), sent, queries, served, {}, {}, {}, 0});
                    std::printf("marked %s at datagram %u\n", line.c_str() + 5, sent);
                    std::fflush(stdout);
                } else if (line.rfind("count ", 0) == 0) {
                    const auto space = line.rfind(' ');
                    counts.push_back({line.substr(6, space - 6),
                                      sent + static_cast<unsigned>(std::strtoul(
                                                 line.c_str() + space + 1, nullptr, 10))});
                } else if (line == "quit") {
                    for (const Mark& m : marks) {
                        std::printf(
                            "result %s game %s datagrams %s ms queries %s\n", m.Label.c_str(),
                            m.GameBack ? std::to_string(*m.GameBack).c_str() : "never",
                            m.GameMillis ? std::to_string(static_cast<long>(*m.GameMillis)).c_str()
                                         : "never",
                            m.QueriesUntil ? std::to_string(*m.QueriesUntil).c_str() : "never");
                    }
                    std::printf("sent %u game datagrams and %u queries\n", sent, queries);
                    std::fflush(stdout);
                    return 0;
                }
            }
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4) {
        const auto gamePort = static_cast<std::uint16_t>(std::atoi(argv[2]));
        const auto queryPort = static_cast<std::uint16_t>(std::atoi(argv[3]));
        if (std::strcmp(argv[1], "serve") == 0) {
            return serve(gamePort, queryPort);
        }
        if (std::strcmp(argv[1], "client") == 0) {
            return client(gamePort, queryPort);
        }
    }
    std::fprintf(stderr, "usage: velkora-netchange-probe serve|client GAMEPORT QUERYPORT\n");
    return 2;
}
