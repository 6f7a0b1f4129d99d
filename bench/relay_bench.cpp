// Relay benchmark: round trips per second and added latency of one relay hop,
// measured side by side in one run against the same echo server:
//   direct   client -> echo server
//   relay    client -> Velkora's relay -> echo server
//   floor    client -> the least a relay can do (floor_relay.h) -> echo server
//   nginx    client -> nginx stream UDP proxy -> echo server
// Throughput: 8 client sockets with 8 datagrams of 64 bytes in flight each.
// Latency: 1 socket with 1 datagram in flight; the median round trip.
// Fairness: one source floods a relay whose source handler answers every
// datagram itself, as the reply cache does on a query port, while 10 other
// sources ask once per round and wait for their answer; the answers counted.
// Admission: 1,500 sources each send one A2S_PLAYER through a query relay
// (idle time 6 s, 256 sessions at most); then a new client's A2S_INFO must
// be answered: the time it took, or "none" within 12 s.
// Pool: resident memory before, at the peak of and after a flood that has
// every session's lookup backlog in hand at once (256 sessions x 64 datagrams
// of 1200 bytes), given back to the relay's datagram pool.
//
// The floor shows what this machine allows any relay: where it too stays far
// from direct, the distance is the system's (each hop's system calls and
// wake-ups), not the relay's.
//
// Usage: velkora-bench-relay [--seconds S] [--nginx PATH] [--no-nginx]
// Last line: "relay/direct R1 relay/nginx R2 added-p50-us L relay/floor R3
// floor/direct R4 floor-added-p50-us F".

#include "api/relay/RelayService.h"

#include "floor_relay.h"
#include "loopback_udp.h"

#include <malloc.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int Sockets = 8;
constexpr int InFlight = 8;
constexpr std::size_t DatagramSize = 64;

// The echo server every path ends at: one thread, plain blocking calls.
class EchoServer {
public:
    EchoServer() : mFd(udpSocket()) {
        mThread = std::thread([this] {
            char buf[2048];
            while (!mStop) {
                sockaddr_in from{};
                socklen_t len = sizeof from;
                auto n =
                    ::recvfrom(mFd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
                if (n < 0) {
                    continue;
                }
                ::sendto(mFd, buf, static_cast<std::size_t>(n), 0,
                         reinterpret_cast<sockaddr*>(&from), len);
            }
        });
    }
    ~EchoServer() {
        mStop = true;
        ::shutdown(mFd, SHUT_RDWR);
        auto a = loopback(Port());
        int poke = udpSocket();
        ::sendto(poke, "", 0, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::close(poke);
        mThread.join();
        ::close(mFd);
    }
    std::uint16_t Port() const { return portOf(mFd); }

private:
    int mFd;
    std::atomic<bool> mStop{false};
    std::thread mThread;
};

// Round trips per second with Sockets x InFlight datagrams outstanding. A
// datagram lost on the way is replaced after a quiet spell so the pipeline
// never runs dry; losses are reported.
double throughput(std::uint16_t target, double seconds, long* lost) {
    std::vector<int> fds;
    std::vector<pollfd> polls;
    auto to = loopback(target);
    char payload[DatagramSize];
    std::memset(payload, 'v', sizeof payload);
    std::vector<int> outstanding(Sockets, 0);
    for (int i = 0; i < Sockets; ++i) {
        int fd = udpSocket();
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
        fds.push_back(fd);
        polls.push_back({fd, POLLIN, 0});
    }
    auto fill = [&](int i) {
        while (outstanding[i] < InFlight) {
            if (::send(fds[i], payload, sizeof payload, 0) < 0) {
                break;
            }
            ++outstanding[i];
        }
    };
    // Warm-up: sessions open and caches settle before the clock starts.
    for (int i = 0; i < Sockets; ++i) {
        fill(i);
    }
    long done = 0;
    *lost = 0;
    auto start = Clock::now();
    auto warmEnd = start + std::chrono::milliseconds(300);
    auto end = warmEnd +
               std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    bool counting = false;
    Clock::time_point countStart;
    char buf[2048];
    while (true) {
        auto now = Clock::now();
        if (!counting && now >= warmEnd) {
            counting = true;
            countStart = now;
            done = 0;
        }
        if (now >= end) {
            break;
        }
        int ready = ::poll(polls.data(), polls.size(), 50);
        if (ready == 0) {
            for (int i = 0; i < Sockets; ++i) {
                *lost += outstanding[i];
                outstanding[i] = 0;
                fill(i);
            }
            continue;
        }
        for (int i = 0; i < Sockets; ++i) {
            if (!(polls[i].revents & POLLIN)) {
                continue;
            }
            while (::recv(fds[i], buf, sizeof buf, MSG_DONTWAIT) > 0) {
                ++done;
                if (outstanding[i] > 0) {
                    --outstanding[i];
                }
            }
            fill(i);
        }
    }
    double elapsed = std::chrono::duration<double>(Clock::now() - countStart).count();
    for (int fd : fds) {
        ::close(fd);
    }
    return static_cast<double>(done) / elapsed;
}

// Median round trip in microseconds with one datagram in flight.
double medianLatencyUs(std::uint16_t target, int rounds) {
    int fd = udpSocket();
    auto to = loopback(target);
    ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    timeval tv{0, 200000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char payload[DatagramSize];
    std::memset(payload, 'l', sizeof payload);
    char buf[2048];
    std::vector<double> samples;
    samples.reserve(static_cast<std::size_t>(rounds));
    for (int i = 0; i < rounds + 200; ++i) {
        auto t0 = Clock::now();
        ::send(fd, payload, sizeof payload, 0);
        if (::recv(fd, buf, sizeof buf, 0) <= 0) {
            continue;
        }
        if (i >= 200) { // the first rounds open the session and warm the caches
            samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
    }
    ::close(fd);
    if (samples.empty()) {
        return -1;
    }
    std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
    return samples[samples.size() / 2];
}

// nginx's stream module as a UDP proxy, with a configuration of our own in a
// scratch folder; stopped when the object goes.
class Nginx {
public:
    Nginx(const std::string& binary, std::uint16_t echoPort) {
        mDir = std::filesystem::temp_directory_path() /
               ("velkora-bench-nginx-" + std::to_string(::getpid()));
        std::filesystem::create_directories(mDir / "logs");
        int probe = udpSocket();
        mPort = portOf(probe);
        ::close(probe);
        std::ofstream conf(mDir / "nginx.conf");
        conf << "load_module /usr/lib/nginx/modules/ngx_stream_module.so;\n"
             << "worker_processes 1;\ndaemon off;\nmaster_process off;\n"
             << "error_log " << (mDir / "logs/error.log").string() << " error;\n"
             << "pid " << (mDir / "nginx.pid").string() << ";\n"
             << "events { worker_connections 4096; }\n"
             << "stream {\n  server {\n    listen 127.0.0.1:" << mPort << " udp;\n"
             << "    proxy_pass 127.0.0.1:" << echoPort << ";\n"
             << "    proxy_timeout 10s;\n  }\n}\n";
        conf.close();
        mPid = ::fork();
        if (mPid == 0) {
            auto confPath = (mDir / "nginx.conf").string();
            auto prefix = mDir.string() + "/";
            ::execl(binary.c_str(), binary.c_str(), "-q", "-p", prefix.c_str(), "-c",
                    confPath.c_str(), static_cast<char*>(nullptr));
            std::_Exit(127);
        }
    }
    ~Nginx() {
        if (mPid > 0) {
            ::kill(mPid, SIGTERM);
            ::waitpid(mPid, nullptr, 0);
        }
        std::error_code ec;
        std::filesystem::remove_all(mDir, ec);
    }
    // Waits until a datagram makes the round trip through nginx.
    bool Ready() {
        int fd = udpSocket();
        auto to = loopback(mPort);
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
        timeval tv{0, 100000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[64];
        bool ok = false;
        for (int i = 0; i < 50 && !ok; ++i) {
            int status = 0;
            if (::waitpid(mPid, &status, WNOHANG) == mPid) {
                mPid = -1;
                break;
            }
            ::send(fd, "ready?", 6, 0);
            ok = ::recv(fd, buf, sizeof buf, 0) == 6;
            if (!ok) {
                // Until nginx listens the answer is an immediate port-unreachable.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
        ::close(fd);
        return ok;
    }
    std::uint16_t Port() const { return mPort; }

private:
    std::filesystem::path mDir;
    std::uint16_t mPort = 0;
    pid_t mPid = -1;
};

// Answers counted out of Victims x Rounds while one source floods.
void fairness() {
    constexpr int Victims = 10;
    constexpr int Rounds = 20;
    auto relay = tessel::CreateUDPRelayService(
        "127.0.0.1:0", "127.0.0.1:9", 12,
        [](tessel::RelaySession& s, tessel::Bytes data) { s.SendToSrc(data); }, nullptr);
    if (relay.Err) {
        std::fprintf(stderr, "relay: %s\n", relay.Err.Message().c_str());
        return;
    }
    auto to = loopback(relay.Value->GetListenAddress().Port);
    std::atomic<bool> stop{false};
    std::atomic<long> flooded{0};
    std::thread flooder([&] {
        int fd = udpSocket();
        ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        char payload[DatagramSize];
        std::memset(payload, 'f', sizeof payload);
        char sink[2048];
        long sent = 0;
        while (!stop) {
            for (int i = 0; i < 64; ++i) {
                sent += ::send(fd, payload, sizeof payload, 0) > 0 ? 1 : 0;
            }
            while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
            }
        }
        flooded = sent;
        ::close(fd);
    });
    std::vector<int> fds;
    for (int v = 0; v < Victims; ++v) {
        int fd = udpSocket();
        ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        fds.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the flood builds up
    int answered = 0;
    char buf[2048];
    for (int round = 0; round < Rounds; ++round) {
        for (int fd : fds) {
            ::send(fd, "query", 5, 0);
        }
        auto until = Clock::now() + std::chrono::milliseconds(250);
        std::vector<bool> got(Victims, false);
        while (Clock::now() < until) {
            std::vector<pollfd> polls;
            for (int fd : fds) {
                polls.push_back({fd, POLLIN, 0});
            }
            if (::poll(polls.data(), polls.size(), 20) <= 0) {
                continue;
            }
            for (int v = 0; v < Victims; ++v) {
                if ((polls[v].revents & POLLIN) &&
                    ::recv(fds[v], buf, sizeof buf, MSG_DONTWAIT) > 0 && !got[v]) {
                    got[v] = true;
                    ++answered;
                }
            }
        }
    }
    stop = true;
    flooder.join();
    for (int fd : fds) {
        ::close(fd);
    }
    relay.Value->CloseAll();
    std::printf("fairness: answered %d of %d while one source flooded (%ld datagrams sent)\n",
                answered, Victims * Rounds, flooded.load());
}

void admission(std::uint16_t echoPort) {
    constexpr int Flood = 1500;
    auto relay = tessel::CreateUDPRelayService(
        "127.0.0.1:0", "127.0.0.1:" + std::to_string(echoPort), 6, nullptr, nullptr);
    if (relay.Err) {
        std::fprintf(stderr, "relay: %s\n", relay.Err.Message().c_str());
        return;
    }
    auto to = loopback(relay.Value->GetListenAddress().Port);
    const unsigned char player[] = {0xFF, 0xFF, 0xFF, 0xFF, 0x55, 0xFF, 0xFF, 0xFF, 0xFF};
    char buf[2048];
    // One source after another, each answered before the next: every one of
    // them holds a session, and the table stays full.
    int answered = 0;
    for (int i = 0; i < Flood; ++i) {
        int fd = udpSocket();
        ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        timeval tv{0, 200000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::send(fd, player, sizeof player, 0);
        answered += ::recv(fd, buf, sizeof buf, 0) > 0 ? 1 : 0;
        ::close(fd);
    }
    int fd = udpSocket();
    ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    const char info[] = "\xFF\xFF\xFF\xFFTSource Engine Query";
    auto t0 = Clock::now();
    double tookMs = -1;
    while (Clock::now() - t0 < std::chrono::seconds(12)) {
        // The game asks again every second without an answer.
        ::send(fd, info, sizeof info, 0);
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 1000) > 0 && ::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
            tookMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            break;
        }
    }
    ::close(fd);
    std::size_t sessions = relay.Value->SessionCount();
    relay.Value->CloseAll();
    if (tookMs < 0) {
        std::printf("admission: after %d sources (%d answered, %zu sessions) a new client's "
                    "A2S_INFO got no answer within 12 s\n",
                    Flood, answered, sessions);
    } else {
        std::printf("admission: after %d sources (%d answered, %zu sessions) a new client's "
                    "A2S_INFO was answered in %.1f ms\n",
                    Flood, answered, sessions, tookMs);
    }
}

double residentMiB() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) /
           (1024.0 * 1024.0);
}

// Memory a flood leaves behind in a pool the relay's size (released heap pages
// are handed back to the system first, so what stays is what the pool keeps).
void poolFlood() {
    auto pool = tessel::NewDataPackagePool(131072, 64);
    ::malloc_trim(0);
    double before = residentMiB();
    std::vector<tessel::DataPackagePtr> inHand;
    for (int i = 0; i < 256 * 64; ++i) {
        auto p = pool->Get(1200);
        std::memset(p->mData.data(), 1, p->mData.size());
        inHand.push_back(std::move(p));
    }
    double peak = residentMiB();
    for (auto& p : inHand) {
        pool->Put(std::move(p));
    }
    inHand.clear();
    inHand.shrink_to_fit();
    ::malloc_trim(0);
    double after = residentMiB();
    double idle = 0;
    for (std::size_t i = 0; i < 2049; ++i) {
        idle += static_cast<double>(pool->IdleCount(i)) * static_cast<double>((i + 1) * 64);
    }
    std::printf("pool flood: rss-mib before %.1f peak %.1f after %.1f, idle-kib %.0f\n", before,
                peak, after, idle / 1024.0);
}

} // namespace

int main(int argc, char** argv) {
    double seconds = 3;
    std::string nginxPath = "/usr/sbin/nginx";
    bool withNginx = true;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
        } else if (a == "--nginx" && i + 1 < argc) {
            nginxPath = argv[++i];
        } else if (a == "--no-nginx") {
            withNginx = false;
        } else {
            std::fprintf(stderr, "usage: %s [--seconds S] [--nginx PATH] [--no-nginx]\n", argv[0]);
            return 2;
        }
    }
    ::signal(SIGPIPE, SIG_IGN);

    EchoServer echo;
    auto relay = tessel::CreateUDPRelayService(
        "127.0.0.1:0", "127.0.0.1:" + std::to_string(echo.Port()), 12, nullptr, nullptr);
    if (relay.Err) {
        std::fprintf(stderr, "relay: %s\n", relay.Err.Message().c_str());
        return 1;
    }
    auto relayPort = relay.Value->GetListenAddress().Port;

    std::unique_ptr<Nginx> nginx;
    if (withNginx) {
        nginx = std::make_unique<Nginx>(nginxPath, echo.Port());
        if (!nginx->Ready()) {
            std::fprintf(stderr, "nginx did not start (is libnginx-mod-stream installed?)\n");
            return 1;
        }
    }

    long lost = 0;
    std::printf("%-8s %14s %10s %12s\n", "path", "round trips/s", "lost", "p50 RTT us");
    auto run = [&](const char* name, std::uint16_t port) {
        double rate = throughput(port, seconds, &lost);
        double p50 = medianLatencyUs(port, 5000);
        std::printf("%-8s %14.0f %10ld %12.1f\n", name, rate, lost, p50);
        std::fflush(stdout);
        return std::pair{rate, p50};
    };
    auto direct = run("direct", echo.Port());
    auto viaRelay = run("relay", relayPort);
    std::pair<double, double> viaFloor;
    {
        FloorRelay floor(echo.Port());
        viaFloor = run("floor", floor.Port());
    }
    std::pair<double, double> viaNginx{0, 0};
    if (nginx) {
        viaNginx = run("nginx", nginx->Port());
    }
    relay.Value->CloseAll();
    fairness();
    admission(echo.Port());
    poolFlood();

    double r1 = viaRelay.first / direct.first;
    double r2 = viaNginx.first > 0 ? viaRelay.first / viaNginx.first : 0;
    double added = viaRelay.second - direct.second;
    std::printf("relay/direct %.2f relay/nginx %.2f added-p50-us %.1f relay/floor %.2f "
                "floor/direct %.2f floor-added-p50-us %.1f\n",
                r1, r2, added, viaRelay.first / viaFloor.first, viaFloor.first / direct.first,
                viaFloor.second - direct.second);
    return 0;
}
