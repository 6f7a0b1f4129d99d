#pragma once
// The alerts a player turns on per server: "有空位时提醒" (a full server has a
// free slot again) and "恢复在线时提醒" (a server shown as "无响应" answers
// again). The rules live apart from the window and the notification area,
// on a clock the caller gives, so that an evening of refreshes can be
// replayed as a table of cases.
//
// Never noise:
//   - a state is judged only on refreshes that reached the network;
//   - the first such refresh after start, a wake or the network's return
//     sets the baseline and tells nothing;
//   - a change from the baseline tells once it has held for two further
//     refreshes (a server that flaps never does);
//   - a server tells at most once per kCoolDown;
//   - while a full-screen game or presentation runs, alerts are held, and
//     one summary comes when it ends, of what is still true then;
//   - a server the player is on tells nothing, and once the player has
//     played on it for kJoinedAfter both its watches end by themselves.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velkora {

enum class AlertKind : int { FreeSlot = 0, BackOnline = 1 };

// The menu's names of the two watches.
const char* AlertKindText(AlertKind kind) noexcept;

// One server as a refresh left it.
struct ServerSeen {
    std::string Key;  // the server's address: what watches are kept by
    std::string Name; // as its row shows it
    // This refresh got the server's answer (its counts are fresh).
    bool Answered = false;
    // Its row shows "无响应".
    bool NotAnswering = false;
    // The players column's count and limit.
    std::int32_t Players = 0;
    std::int32_t MaxPlayers = 0;
};

struct RefreshSeen {
    bool ReachedNetwork = true;
    // The refresh followed a wake, a network outage or a gap in the schedule.
    bool CountRestarted = false;
    // An extra refresh of the full watched servers between the schedule's
    // own: only its answers are judged ("无响应" is judged over the whole
    // answer limit, by the schedule's refreshes).
    bool Extra = false;
    std::vector<ServerSeen> Servers;
};

struct Balloon {
    std::string Text;
    // The servers it tells of; a click selects the first one's row.
    std::vector<std::string> Keys;
    friend bool operator==(const Balloon&, const Balloon&) = default;
};

class AlertRules {
public:
    using Clock = std::function<std::chrono::nanoseconds()>;

    static constexpr int kHoldRefreshes = 2;
    static constexpr std::chrono::nanoseconds kCoolDown = std::chrono::minutes(5);
    // Game traffic both ways for this long: the player has joined.
    static constexpr std::chrono::nanoseconds kJoinedAfter = std::chrono::seconds(10);
    // A direction that carried nothing for longer than this has stopped (the
    // caller looks at the traffic about once a second; a game sends many
    // datagrams a second while it plays).
    static constexpr std::chrono::nanoseconds kTrafficGap = std::chrono::seconds(3);

    explicit AlertRules(Clock clock);

    void SetWatch(const std::string& key, AlertKind kind, bool on);
    bool IsWatched(const std::string& key, AlertKind kind) const;
    // Every watch that is on, by key.
    std::vector<std::pair<std::string, AlertKind>> Watches() const;

    // A refresh ended; `fullScreen` says whether a full-screen game or
    // presentation runs now. The balloon to show, if any.
    std::optional<Balloon> OnRefresh(const RefreshSeen& refresh, bool fullScreen);
    // The full-screen state between refreshes: its end brings the summary.
    std::optional<Balloon> OnFullScreen(bool fullScreen);
    // The datagrams the server's game relay has received so far from the
    // game and from the server. True when this shows that the player has
    // just joined and a watch of the server was turned off by it.
    bool OnTraffic(const std::string& key, std::uint64_t fromGame, std::uint64_t fromServer);
    // Whether game traffic flows both ways through the server's relay now.
    bool OnServer(const std::string& key) const;

    // Servers whose free-slot watch waits on a full server that answers (or
    // on a free slot not yet held long enough), and that the player is not
    // on: they are worth refreshing more often.
    std::vector<std::string> WaitingForSlot() const;

    // What happened since the last call, one line each, for the log.
    std::vector<std::string> TakeNotes();

private:
    struct Judged {
        std::optional<bool> Known; // the settled state
        std::optional<bool> Seen;  // the latest refresh's
        int Held = 0;              // refreshes the change from Known has held
    };
    struct Server {
        std::string Name;
        std::int32_t Players = 0;
        std::int32_t MaxPlayers = 0;
        bool Answered = false;
        Judged Kinds[2];
        bool Watch[2] = {false, false};
        bool HeldBack[2] = {false, false};
        std::optional<std::chrono::nanoseconds> LastAlert;
        std::optional<std::uint64_t> FromGame, FromServer;
        std::optional<std::chrono::nanoseconds> GameAt, ServerAt, BothSince, LastLook;
        bool Joined = false;
    };
    // Whether game traffic flowed both ways lately, as of `now`.
    static bool playing(const Server& s, std::chrono::nanoseconds now);
    using Due = std::pair<std::string, AlertKind>;

    std::optional<Balloon> deliver(std::vector<Due> due, bool fullScreen);
    std::optional<Balloon> balloonOf(const std::vector<Due>& items);
    void note(const Server& s, const std::string& key, const std::string& what);

    Clock mClock;
    std::map<std::string, Server> mServers;
    std::vector<Due> mHeldBack; // in the order they fell due
    bool mBaselineNext = true;
    bool mFullScreen = false;
    std::vector<std::string> mNotes;
};

} // namespace velkora
