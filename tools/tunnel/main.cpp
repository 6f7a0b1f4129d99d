// velkora-tunnel: the desktop program's network job without its window. It
// reads a server list file, opens every server's game and query relays with
// the reply cache, refreshes the servers' status at start and then every
// 30 seconds, and prints a table after each refresh (the round trip in
// milliseconds, or "no reply" for a server that stopped answering). Ctrl-C
// ends it.
//
// For a machine that serves every player of a household, and for end-to-end
// tests (with --any-local-port, local ports of 0 in the file bind free ports,
// shown as the ports actually bound).

#include "app/common/ConsoleText.h"
#include "app/serverlist/ServerList.h"
#include "app/status/ServerStatus.h"
#include "app/tunnels/Tunnels.h"

#include <asio.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#if defined(__linux__)
#include <sys/resource.h>
#endif

#include "ToolMain.h"

namespace {

using namespace velkora;

void usage(std::ostream& out) {
    out << "usage: velkora-tunnel [OPTIONS] FILE.crt\n"
           "  --refresh SECONDS       time between status refreshes (30)\n"
           "  --cache-window SECONDS  how long a cached query reply stays fresh ("
        << std::chrono::duration_cast<std::chrono::seconds>(kCacheWindow).count()
        << ")\n"
           "  --answer-limit SECONDS  how long a server may go without answering before\n"
           "                          the table and the reply cache count it as gone ("
        << std::chrono::duration_cast<std::chrono::seconds>(kAnswerLimit).count()
        << ")\n"
           "  --any-source            answer every source address, not only loopback and\n"
           "                          local networks (for serving others on purpose)\n"
           "  --any-local-port        a local port of 0 in the file binds any free port\n";
}

std::optional<long> readSeconds(const char* text) {
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || v < 0 || v > 86400) {
        return std::nullopt;
    }
    return v;
}

// Every relay takes a descriptor, and sessions take more; the usual soft limit
// of 1024 is far below what a long list needs.
void raiseDescriptorLimit() {
#if defined(__linux__)
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
#endif
}

struct Row {
    std::optional<Tunnel> Opened;
};

void printTable(const ServerList& list, const std::vector<Row>& rows) {
    char line[256];
    std::snprintf(line, sizeof line, "\n%2s  %-13s %-8s %-9s %5s  %5s  %-7s  %s\n", "#", "state",
                  "ping", "players", "game", "query", "tunnels", "name / map");
    std::string out = line;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const ServerRecord r = list[i].Snapshot();
        const auto& opened = rows[i].Opened;
        const unsigned game = opened ? opened->Game->GetListenAddress().Port : r.GamePortLocal;
        const unsigned query = opened ? opened->Query->GetListenAddress().Port : r.SteamPortLocal;
        const std::string state =
            std::to_string(static_cast<int>(r.State)) + " " + ServerStateName(r.State);
        const std::string ping = r.NotAnswering  ? std::string("no reply")
                                 : r.RoundTripMs ? std::to_string(*r.RoundTripMs) + " ms"
                                                 : std::string("-");
        std::snprintf(line, sizeof line, "%2zu  %-13s %-8s %3d / %-3d %5u  %5u  %-7s  ", i + 1,
                      state.c_str(), ping.c_str(), r.CurNum, r.MaxNum, game, query,
                      r.LANFail ? "FAILED" : "ok");
        out += line;
        out += PrintableText(r.Name) + " / " + PrintableText(r.Map) + "\n";
    }
    std::cout << out << std::flush;
}

} // namespace

int ToolMain(const std::vector<std::string>& args) {
#ifdef _WIN32
    // Names and maps are UTF-8 (the maps' display names are Chinese).
    SetConsoleOutputCP(CP_UTF8);
#endif
    raiseDescriptorLimit();
    long refreshSeconds = 30;
    long cacheWindowSeconds =
        static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(kCacheWindow).count());
    long answerLimitSeconds =
        static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(kAnswerLimit).count());
    TunnelOptions options;
    std::string file;
    const std::size_t argc = args.size();
    for (std::size_t i = 1; i < argc; ++i) {
        const std::string& arg = args[i];
        if (arg == "-h" || arg == "--help") {
            usage(std::cout);
            return 0;
        }
        if ((arg == "--refresh" || arg == "--cache-window" || arg == "--answer-limit") &&
            i + 1 < argc) {
            const auto v = readSeconds(args[++i].c_str());
            if (!v || (arg != "--cache-window" && *v == 0)) {
                std::cerr << "velkora-tunnel: " << arg << " wants a number of seconds\n";
                return 2;
            }
            (arg == "--refresh"        ? refreshSeconds
             : arg == "--cache-window" ? cacheWindowSeconds
                                       : answerLimitSeconds) = *v;
        } else if (arg == "--any-source") {
            options.AnySource = true;
        } else if (arg == "--any-local-port") {
            options.AnyLocalPort = true;
        } else if (file.empty() && !arg.empty() && arg[0] != '-') {
            file = arg;
        } else {
            usage(std::cerr);
            return 2;
        }
    }
    if (file.empty()) {
        usage(std::cerr);
        return 2;
    }

    ServerList list;
    if (const tessel::Error err = ReadTribal(file, list)) {
        std::cerr << "velkora-tunnel: " << PrintableText(err.Message()) << "\n";
        return 1;
    }
    if (list.empty()) {
        std::cerr << "velkora-tunnel: " << PrintableText(file) << " names no servers\n";
        return 1;
    }

    // Relays first, as the desktop program opens them; a failure is printed
    // by createTunnel and shown in the table.
    options.CacheWindow = std::chrono::seconds(cacheWindowSeconds);
    options.AnswerLimit = std::chrono::seconds(answerLimitSeconds);
    createTunnels(list, nullptr, options);
    std::vector<Row> rows(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        rows[i].Opened = FindTunnel(list[i]);
        if (!rows[i].Opened) {
            continue;
        }
        const Tunnel& tunnel = *rows[i].Opened;
        const ServerRecord r = list[i].Snapshot();
        const std::string host = PrintableText(r.ReferralServer);
        std::cout << "server " << i + 1 << ": game port " << tunnel.Game->GetListenAddress().Port
                  << " -> " << host << ":" << r.GamePortRemote << ", query port "
                  << tunnel.Query->GetListenAddress().Port << " -> " << host << ":"
                  << r.SteamPortRemote << std::endl;
    }

    std::atomic<bool> stopping{false};
    std::mutex guard;
    std::condition_variable wake;
    std::thread refresher([&] {
        StatusOptions status;
        status.Cancel = &stopping;
        status.AnswerLimit = options.AnswerLimit;
        while (!stopping) {
            RefreshServerInfo(list, status);
            if (stopping) {
                break;
            }
            printTable(list, rows);
            std::unique_lock lock(guard);
            wake.wait_for(lock, std::chrono::seconds(refreshSeconds),
                          [&] { return stopping.load(); });
        }
    });

    asio::io_context io;
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([](const asio::error_code&, int) {});
    io.run();

    {
        std::lock_guard lock(guard);
        stopping = true;
    }
    wake.notify_all();
    refresher.join();
    for (Tunnel& tunnel : TakeTunnels()) {
        tunnel.CloseAll();
    }
    std::cout << "velkora-tunnel: stopped" << std::endl;
    return 0;
}
