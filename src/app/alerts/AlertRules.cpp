/*
 * Keeps, per server key, the watches, the judged state of each alert kind and the relay traffic
 * times, and turns each refresh into at most one balloon. OnRefresh observes each server's
 * conditions and settles a change only once it has held for kHoldRefreshes refreshes that are not
 * a baseline. A change that settles to true on a watched kind goes to deliver. deliver drops
 * alerts for a server being played or still in cool-down, holds them while a full-screen program
 * runs, and adds the held ones still true when that ends. OnTraffic stamps the traffic times that
 * playing reads; the log lines gather in mNotes until TakeNotes drains them.
 */
#include "app/alerts/AlertRules.h"

#include "app/common/Utility.h"

#include <algorithm>

namespace velkora {

namespace {

// The enum's values 0 and 1 index the two-element arrays Watch, HeldBack and Kinds of each Server.
constexpr int index(AlertKind kind) {
    return static_cast<int>(kind);
}

// The order kinds are judged and listed in: for one key, FreeSlot always comes before BackOnline.
constexpr AlertKind kKinds[] = {AlertKind::FreeSlot, AlertKind::BackOnline};

// What a refresh says of one watch's condition: a free slot, or being
// online; nothing when this refresh cannot tell.
std::optional<bool> observe(AlertKind kind, const ServerSeen& seen, bool extra) {
    if (kind == AlertKind::FreeSlot) {
        // Counts from an earlier answer say nothing about now.
        if (!seen.Answered) {
            return std::nullopt;
        }
        // A limit of zero always reads as full: 0 < 0 is false, as are 32 < 32 and 40 < 32, while
        // 31 < 32 is free.
        return seen.Players < seen.MaxPlayers;
    }
    // For BackOnline any fresh answer means online, even on an extra refresh.
    if (seen.Answered) {
        return true;
    }
    // Unanswered but not yet "无响应": within the answer limit, undecided.
    // An extra refresh is too short a span to call a server silent.
    if (seen.NotAnswering && !extra) {
        // Only a scheduled refresh that sees "无响应" settles toward offline.
        return false;
    }
    return std::nullopt;
}

} // namespace

const char* AlertKindText(AlertKind kind) noexcept {
    return kind == AlertKind::FreeSlot ? "有空位时提醒" : "恢复在线时提醒";
}

AlertRules::AlertRules(Clock clock) : mClock(std::move(clock)) {}

void AlertRules::SetWatch(const std::string& key, AlertKind kind, bool on) {
    // operator[] adds an entry for an unknown key, so even turning a watch off creates the server.
    Server& s = mServers[key];
    s.Watch[index(kind)] = on;
    if (!on) {
        // deliver reads this flag when full screen ends to drop a held alert whose watch went off;
        // turning the watch back on does not restore it.
        s.HeldBack[index(kind)] = false;
    }
}

bool AlertRules::IsWatched(const std::string& key, AlertKind kind) const {
    const auto it = mServers.find(key);
    // find rather than operator[], so a const query never adds a server.
    return it != mServers.end() && it->second.Watch[index(kind)];
}

std::vector<std::pair<std::string, AlertKind>> AlertRules::Watches() const {
    std::vector<std::pair<std::string, AlertKind>> all;
    // std::map walks keys in order, so the list comes out sorted by key.
    for (const auto& [key, s] : mServers) {
        for (AlertKind kind : kKinds) {
            if (s.Watch[index(kind)]) {
                all.emplace_back(key, kind);
            }
        }
    }
    return all;
}

bool AlertRules::playing(const Server& s, std::chrono::nanoseconds now) {
    // Both directions must have changed within kTrafficGap of now. Example: GameAt 10 s, ServerAt
    // 8 s, now 12 s gives 2 s and 4 s; 4 s > 3 s, so not playing.
    return s.GameAt && s.ServerAt && now - *s.GameAt <= kTrafficGap &&
           now - *s.ServerAt <= kTrafficGap;
}

bool AlertRules::OnServer(const std::string& key) const {
    const auto it = mServers.find(key);
    return it != mServers.end() && playing(it->second, mClock());
}

std::vector<std::string> AlertRules::WaitingForSlot() const {
    const std::chrono::nanoseconds now = mClock();
    std::vector<std::string> keys;
    for (const auto& [key, s] : mServers) {
        const Judged& j = s.Kinds[index(AlertKind::FreeSlot)];
        // Full, or free but not yet for long enough to tell.
        const bool waiting = j.Seen == false || j.Known == false;
        // Answered is the state the last refresh that updated this server left, so a server silent
        // then is not waited on.
        if (s.Watch[index(AlertKind::FreeSlot)] && s.Answered && waiting && !playing(s, now)) {
            keys.push_back(key);
        }
    }
    return keys;
}

std::vector<std::string> AlertRules::TakeNotes() {
    // Leaves mNotes empty, so each line is handed out once.
    return std::exchange(mNotes, {});
}

void AlertRules::note(const Server& s, const std::string& key, const std::string& what) {
    mNotes.push_back(
        FormatPrintf("alerts: %s (%s): %s", s.Name.c_str(), key.c_str(), what.c_str()));
}

std::optional<Balloon> AlertRules::OnRefresh(const RefreshSeen& refresh, bool fullScreen) {
    // The full-screen state still moves here, so a summary held back can still come.
    if (!refresh.ReachedNetwork) {
        // Nothing is judged; the network's return starts afresh.
        mBaselineNext = true;
        return OnFullScreen(fullScreen);
    }
    // Only a scheduled refresh can set the baseline; an extra one before it judges nothing.
    if (refresh.Extra && mBaselineNext) {
        return OnFullScreen(fullScreen);
    }
    // An extra refresh never counts as, or clears, the baseline.
    const bool baseline = !refresh.Extra && (mBaselineNext || refresh.CountRestarted);
    if (!refresh.Extra) {
        mBaselineNext = false;
    }
    std::vector<Due> due;
    for (const ServerSeen& seen : refresh.Servers) {
        Server& s = mServers[seen.Key];
        // Nothing of this server changes, not even Name or Answered.
        if (refresh.Extra && !seen.Answered) {
            continue;
        }
        s.Name = seen.Name;
        s.Answered = seen.Answered;
        // Counts are kept only from an answer, so a balloon shows the last answered counts.
        if (seen.Answered) {
            s.Players = seen.Players;
            s.MaxPlayers = seen.MaxPlayers;
        }
        for (AlertKind kind : kKinds) {
            const std::optional<bool> now = observe(kind, seen, refresh.Extra);
            if (!now) {
                continue;
            }
            Judged& j = s.Kinds[index(kind)];
            // The latest observation is kept even on a baseline refresh, for WaitingForSlot and
            // the full-screen summary.
            j.Seen = now;
            if (!j.Known) {
                // The first observation settles at once and tells nothing: a server first seen
                // with a free slot never alerts for it.
                j.Known = now;
                j.Held = 0;
                continue;
            }
            // The baseline refresh counts toward nothing, but leaves the
            // settled state alone: a server silent before a sleep that
            // answers after it is news once its answers hold.
            if (baseline || *now == *j.Known) {
                j.Held = 0;
                continue;
            }
            // Example: Known false, then true, true: Held goes to 1 (wait), then 2, which settles
            // true. A false in between, or a baseline refresh, sets Held back to 0.
            if (++j.Held < kHoldRefreshes) {
                continue;
            }
            j.Known = now;
            j.Held = 0;
            // Only a change to true tells; filling up or going silent settles quietly.
            if (*now && s.Watch[index(kind)]) {
                due.emplace_back(seen.Key, kind);
            }
        }
    }
    return deliver(std::move(due), fullScreen);
}

std::optional<Balloon> AlertRules::OnFullScreen(bool fullScreen) {
    return deliver({}, fullScreen);
}

std::optional<Balloon> AlertRules::deliver(std::vector<Due> due, bool fullScreen) {
    // One clock reading for the whole delivery, so every server shown gets the same LastAlert.
    const std::chrono::nanoseconds now = mClock();
    std::vector<Due> shown;
    for (const Due& d : due) {
        Server& s = mServers[d.first];
        // Dropped rather than held; Known is already settled, so it does not fall due again until
        // the state changes back and forth.
        if (playing(s, now)) {
            note(s, d.first,
                 std::string(AlertKindText(d.second)) + ": not shown, the player is on it");
            continue;
        }
        // The cool-down is per server, across kinds: a free-slot alert at 0 min blocks a
        // back-online one at 4 min.
        if (s.LastAlert && now - *s.LastAlert < kCoolDown) {
            note(s, d.first,
                 std::string(AlertKindText(d.second)) + ": not shown, one alert per 5 minutes");
            continue;
        }
        if (fullScreen) {
            // The flag keeps one mHeldBack entry per key and kind, even if it falls due again
            // while full screen lasts.
            if (!s.HeldBack[index(d.second)]) {
                s.HeldBack[index(d.second)] = true;
                mHeldBack.push_back(d);
            }
            note(s, d.first,
                 std::string(AlertKindText(d.second)) + ": held while a full-screen program runs");
            continue;
        }
        shown.push_back(d);
    }
    // Compares with the previous call's state; OnRefresh and OnFullScreen both come here, so
    // whichever sees the end first brings the summary.
    const bool ended = mFullScreen && !fullScreen;
    mFullScreen = fullScreen;
    if (ended) {
        // What is still true now joins what fell due with it.
        for (const Due& d : std::exchange(mHeldBack, {})) {
            Server& s = mServers[d.first];
            const Judged& j = s.Kinds[index(d.second)];
            if (!s.HeldBack[index(d.second)]) {
                continue; // the watch was turned off meanwhile
            }
            s.HeldBack[index(d.second)] = false;
            // Known and Seen must both be true; != true also rejects an empty optional.
            if (!s.Watch[index(d.second)] || playing(s, now) || j.Known != true || j.Seen != true) {
                note(s, d.first,
                     std::string(AlertKindText(d.second)) + ": held, no longer true; dropped");
                continue;
            }
            // The same key and kind may have fallen due in this very call.
            if (std::find(shown.begin(), shown.end(), d) == shown.end()) {
                shown.push_back(d);
            }
        }
    }
    if (shown.empty()) {
        return std::nullopt;
    }
    // The cool-down starts for every server shown, held ones included.
    for (const Due& d : shown) {
        Server& s = mServers[d.first];
        s.LastAlert = now;
        note(s, d.first, std::string(AlertKindText(d.second)) + ": shown");
    }
    return balloonOf(shown);
}

std::optional<Balloon> AlertRules::balloonOf(const std::vector<Due>& items) {
    Balloon b;
    for (const Due& d : items) {
        // Keys keep the order of first appearance, and a server due for both kinds appears once.
        if (std::find(b.Keys.begin(), b.Keys.end(), d.first) == b.Keys.end()) {
            b.Keys.push_back(d.first);
        }
    }
    // One item gets its own text with the server's name and counts.
    if (items.size() == 1) {
        const Server& s = mServers[items[0].first];
        b.Text =
            items[0].second == AlertKind::FreeSlot
                ? FormatPrintf("%s 有空位了（%d / %d）", s.Name.c_str(), s.Players, s.MaxPlayers)
                : FormatPrintf("%s 恢复在线", s.Name.c_str());
        return b;
    }
    const auto count = [&](AlertKind kind) {
        return static_cast<int>(std::count_if(items.begin(), items.end(),
                                              [&](const Due& d) { return d.second == kind; }));
    };
    const int free = count(AlertKind::FreeSlot);
    const int online = count(AlertKind::BackOnline);
    // Counts are of items: two free slots and one back online make two lines, the free-slot one
    // first.
    if (free > 0) {
        b.Text = FormatPrintf("%d 个服务器有空位了", free);
    }
    if (online > 0) {
        b.Text += (b.Text.empty() ? "" : "\n") + FormatPrintf("%d 个服务器恢复在线", online);
    }
    return b;
}

bool AlertRules::OnTraffic(const std::string& key, std::uint64_t fromGame,
                           std::uint64_t fromServer) {
    const std::chrono::nanoseconds now = mClock();
    Server& s = mServers[key];
    // Looks further apart than the gap may hide a pause in the traffic: the
    // time played counts again from here.
    if (s.LastLook && now - *s.LastLook > kTrafficGap) {
        s.BothSince.reset();
    }
    s.LastLook = now;
    // The first look only learns the counts: what came before says nothing
    // about when.
    if (s.FromGame && fromGame != *s.FromGame) {
        s.GameAt = now;
    }
    if (s.FromServer && fromServer != *s.FromServer) {
        s.ServerAt = now;
    }
    s.FromGame = fromGame;
    s.FromServer = fromServer;
    // Clearing Joined lets a later session turn the watches off again.
    if (!playing(s, now)) {
        s.BothSince.reset();
        s.Joined = false;
        return false;
    }
    if (!s.BothSince) {
        s.BothSince = now;
    }
    // Example: BothSince at 100 s joins at 110 s; Joined keeps it from repeating.
    if (s.Joined || now - *s.BothSince < kJoinedAfter) {
        return false;
    }
    s.Joined = true;
    for (AlertKind kind : kKinds) {
        // Held alerts for this server go even when no watch is on.
        s.HeldBack[index(kind)] = false;
    }
    // Index 0 is FreeSlot, 1 BackOnline; true is returned only when a watch changed, so the caller
    // saves.
    if (!s.Watch[0] && !s.Watch[1]) {
        return false;
    }
    s.Watch[0] = false;
    s.Watch[1] = false;
    note(s, key,
         "the player joined (game traffic both ways for 10 s): 有空位时提醒 and 恢复在线时提醒 "
         "turned off");
    return true;
}

} // namespace velkora
