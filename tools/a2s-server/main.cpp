// velkora-a2s-server: a Steam query server to point Velkora's tunnels at, for
// tests and demonstrations. Prints "listening on HOST:PORT" once it is ready;
// with --log, one line per request; ends on Ctrl-C or SIGTERM.

#include "A2SServer.h"

#include <asio.hpp>

#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ToolMain.h"

using velkora::testing::A2SServer;
using velkora::testing::A2SServerConfig;

namespace {

// Printed to stdout for --help and to stderr after an unknown option.
void usage(std::ostream& out) {
    out << "usage: velkora-a2s-server [options]\n"
           "  --host ADDR          address to listen on (127.0.0.1)\n"
           "  --port N             port to listen on (0: any free port)\n"
           "  --name TEXT          server name\n"
           "  --map TEXT           map code\n"
           "  --players N          players (0-255)\n"
           "  --max-players N      player limit (0-255)\n"
           "  --keywords TEXT      keywords, e.g. ,NUMOPENPUBCONN:12,\n"
           "  --delay-ms N         wait before every answer\n"
           "  --jitter-ms N        and a random time up to N ms more\n"
           "  --info-challenge     answer A2S_INFO only with the challenge\n"
           "  --rule NAME=VALUE    a rule (repeatable; replaces the defaults)\n"
           "  --player NAME        a player (repeatable; replaces the defaults;\n"
           "                       an empty NAME is a player still connecting)\n"
           "  --player-stats S,T   the last --player's score S and seconds on the server T\n"
           "  --connecting N       N more players without a name\n"
           "  --bots N             bots, as A2S_INFO reports them (0-255)\n"
           "  --hide-players HOW   answer A2S_PLAYER not at all (silent) or with an\n"
           "                       empty list (empty)\n"
           "  --player-challenge-always  answer every A2S_PLAYER with a new challenge\n"
           "  --split-players N    send A2S_PLAYER replies longer than N bytes in parts\n"
           "  --log                print each request on its own line\n";
}

// Accepts only a whole decimal number from 0 to max. An empty string, trailing text such as 12ms
// and negative values return false, and an out-of-range strtol result exceeds max and is rejected
// too.
bool readNumber(std::string_view text, long max, long& out) {
    char* end = nullptr;
    const std::string s(text);
    const long v = std::strtol(s.c_str(), &end, 10);
    if (s.empty() || *end != '\0' || v < 0 || v > max) {
        return false;
    }
    out = v;
    return true;
}

} // namespace

// Reads the options left to right into one config, starts the server, prints the listening line,
// waits for a signal, then stops the server and prints the counts. args[0] is the program name and
// is skipped. Bad usage returns or exits with 2, and a failed start returns 1.
int ToolMain(const std::vector<std::string>& args) {
    const int argc = static_cast<int>(args.size());
    auto argv = [&](int i) {
        return args[static_cast<std::size_t>(i)].c_str();
    };
    A2SServerConfig config;
    bool log = false;
    bool rulesGiven = false;
    bool playersGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv(i);
        // Takes the next argument as this option's value and moves i past it, so the loop does not
        // read it as an option; a missing value ends the process with status 2.
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) {
                std::cerr << "velkora-a2s-server: " << arg << " needs a value\n";
                std::exit(2);
            }
            return argv(++i);
        };
        // A value that readNumber rejects ends the process with status 2, and the message names
        // the allowed range.
        auto number = [&](long max) {
            long v = 0;
            const char* text = value();
            if (!readNumber(text, max, v)) {
                std::cerr << "velkora-a2s-server: " << arg << ": \"" << text
                          << "\" is not a number from 0 to " << max << "\n";
                std::exit(2);
            }
            return v;
        };
        if (arg == "--host") {
            config.Host = value();
        } else if (arg == "--port") {
            config.Port = static_cast<std::uint16_t>(number(65535));
        } else if (arg == "--name") {
            config.Name = value();
        } else if (arg == "--map") {
            config.Map = value();
        } else if (arg == "--players") {
            config.Players = static_cast<std::uint8_t>(number(255));
        } else if (arg == "--max-players") {
            config.MaxPlayers = static_cast<std::uint8_t>(number(255));
        } else if (arg == "--keywords") {
            config.Keywords = value();
        } else if (arg == "--delay-ms") {
            config.Delay = std::chrono::milliseconds(number(60000));
        } else if (arg == "--jitter-ms") {
            config.Jitter = std::chrono::milliseconds(number(60000));
        } else if (arg == "--info-challenge") {
            config.InfoChallenge = true;
        } else if (arg == "--rule") {
            // The first --rule drops the default rules, and later ones append. The split is at the
            // first '=', so a=b=c gives name a and value b=c.
            const std::string rule = value();
            const auto eq = rule.find('=');
            if (eq == std::string::npos) {
                std::cerr << "velkora-a2s-server: --rule wants NAME=VALUE\n";
                return 2;
            }
            if (!rulesGiven) {
                config.Rules.clear();
                rulesGiven = true;
            }
            config.Rules.emplace_back(rule.substr(0, eq), rule.substr(eq + 1));
        } else if (arg == "--player") {
            // --player and --connecting share playersGiven, so together they build one list in
            // command-line order, and only the first of them clears the defaults.
            if (!playersGiven) {
                config.PlayerList.clear();
                playersGiven = true;
            }
            config.PlayerList.push_back({value(), 0, 0});
        } else if (arg == "--player-stats") {
            // Applies to the last list entry, which is the last default player if no --player or
            // --connecting came before. For example, 12,61.5 sets score 12 and 61.5 seconds.
            const std::string stats = value();
            const auto comma = stats.find(',');
            long score = 0;
            char* end = nullptr;
            const float seconds =
                comma == std::string::npos ? 0 : std::strtof(stats.c_str() + comma + 1, &end);
            // Rejected unless the list has an entry, a comma is present, the score reads as 0 to
            // 2147483647, and strtof used every character after the comma.
            if (config.PlayerList.empty() || comma == std::string::npos ||
                !readNumber(stats.substr(0, comma), 2147483647L, score) || end == nullptr ||
                *end != '\0') {
                std::cerr << "velkora-a2s-server: --player-stats wants SCORE,SECONDS after a "
                             "--player\n";
                return 2;
            }
            config.PlayerList.back().Score = static_cast<std::int32_t>(score);
            config.PlayerList.back().Duration = seconds;
        } else if (arg == "--connecting") {
            if (!playersGiven) {
                config.PlayerList.clear();
                playersGiven = true;
            }
            const long n = number(255);
            for (long k = 0; k < n; ++k) {
                config.PlayerList.push_back({"", 0, 0});
            }
        } else if (arg == "--bots") {
            config.Bots = static_cast<std::uint8_t>(number(255));
        } else if (arg == "--hide-players") {
            const std::string how = value();
            if (how == "silent") {
                config.PlayerListAnswer = A2SServerConfig::PlayerAnswer::Silent;
            } else if (how == "empty") {
                config.PlayerListAnswer = A2SServerConfig::PlayerAnswer::Empty;
            } else {
                std::cerr << "velkora-a2s-server: --hide-players wants silent or empty\n";
                return 2;
            }
        } else if (arg == "--player-challenge-always") {
            config.PlayerChallengeEveryTime = true;
        } else if (arg == "--split-players") {
            config.SplitPlayerReplyAt = static_cast<std::size_t>(number(65000));
        } else if (arg == "--log") {
            log = true;
        } else if (arg == "-h" || arg == "--help") {
            usage(std::cout);
            return 0;
        } else {
            std::cerr << "velkora-a2s-server: unknown option " << arg << "\n";
            usage(std::cerr);
            return 2;
        }
    }

    // OnRequest prints from the server thread while this thread prints its own lines, so outGuard
    // keeps lines whole. It is declared before started and therefore outlives the server.
    std::mutex outGuard;
    if (log) {
        config.OnRequest = [&outGuard](const std::string& kind) {
            std::lock_guard lock(outGuard);
            std::cout << "request " << kind << std::endl;
        };
    }
    // Copied before config is moved into Start, for the listening line.
    const std::string host = config.Host;
    auto started = A2SServer::Start(std::move(config));
    if (started.Err) {
        std::cerr << "velkora-a2s-server: " << started.Err.Message() << "\n";
        return 1;
    }
    {
        std::lock_guard lock(outGuard);
        // The bound port is printed, so --port 0 shows the port the system chose.
        std::cout << "listening on " << host << ":" << started.Value->Port() << std::endl;
    }

    // The signal wait is the only work on io, so run returns after the first SIGINT or SIGTERM;
    // the error code and the signal number are not needed.
    asio::io_context io;
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([](const asio::error_code&, int) {});
    io.run();

    // Stopping first means no request is counted after the counts are read; InfoChallenged is not
    // printed.
    started.Value->Stop();
    const auto c = started.Value->Counts();
    std::lock_guard lock(outGuard);
    std::cout << "requests " << c.Total << " info " << c.Info << " player " << c.Player << " rules "
              << c.Rules << " other " << c.Other << std::endl;
    return 0;
}
