/*
 * Feeds AlertRules from the server list: each record becomes a ServerSeen keyed by address and
 * port, relay traffic counts and the full-screen state are passed on, and balloons and log lines
 * go out through Platform. mLastAnswer, one entry per row, tells a refresh that brought a new
 * answer from one that did not. Tick also starts at most one extra refresh of servers waiting on a
 * slot; its completion reaches this object through a weak copy of mSelf, so it does nothing once
 * the object is gone. After each event the rules' notes are written to the log.
 */
#include "app/alerts/ServerAlerts.h"

#include "app/common/Log.h"
#include "app/common/Utility.h"

#include <algorithm>

namespace velkora {

// mRules' clock captures this, and mSelf holds this pointer for the extra refresh's callback.
ServerAlerts::ServerAlerts(std::shared_ptr<ServerList> list, std::string watchFile,
                           Platform platform)
    : mList(std::move(list)), mWatchFile(std::move(watchFile)), mPlatform(std::move(platform)),
      mRules([this] { return now(); }), mSelf(std::make_shared<ServerAlerts*>(this)) {
    mLastAnswer.resize(mList->size());
    // A missing file gives no watches and no note; a damaged one gives a note.
    const WatchFileRead read = ReadWatchFile(mWatchFile);
    if (!read.Note.empty()) {
        log("alerts: " + read.Note);
    }
    for (const auto& [key, kind] : read.Watches) {
        // Set through the rules directly, so reading neither logs each watch nor rewrites the
        // file.
        mRules.SetWatch(key, kind, true);
    }
    if (!read.Watches.empty()) {
        log(FormatPrintf("alerts: %zu watches read from %s", read.Watches.size(),
                         mWatchFile.c_str()));
    }
}

std::string ServerAlerts::KeyOf(const ServerRecord& record) {
    // Example: referral server a.b with remote game port 7777 gives "a.b:7777".
    return record.ReferralServer + ":" + std::to_string(record.GamePortRemote);
}

std::chrono::nanoseconds ServerAlerts::now() const {
    // The steady clock only moves forward, so the time differences the rules take are never
    // negative.
    return mPlatform.Clock ? mPlatform.Clock()
                           : std::chrono::steady_clock::now().time_since_epoch();
}

void ServerAlerts::log(const std::string& line) {
    if (mPlatform.Log) {
        mPlatform.Log(line);
    } else {
        WriteLog(line);
    }
}

void ServerAlerts::flushNotes() {
    for (const std::string& line : mRules.TakeNotes()) {
        log(line);
    }
}

std::optional<std::size_t> ServerAlerts::rowOf(const std::string& key) const {
    for (std::size_t i = 0; i < mList->size(); ++i) {
        // The first row with a matching key wins when rows share an address and port.
        if (KeyOf((*mList)[i].Snapshot()) == key) {
            return i;
        }
    }
    return std::nullopt;
}

bool ServerAlerts::IsOn(const ItemInfo& item, AlertKind kind) const {
    return mRules.IsWatched(KeyOf(item.Snapshot()), kind);
}

void ServerAlerts::Set(const ItemInfo& item, AlertKind kind, bool on) {
    const ServerRecord r = item.Snapshot();
    const std::string key = KeyOf(r);
    // An unchanged state returns before logging or writing the file.
    if (mRules.IsWatched(key, kind) == on) {
        return;
    }
    mRules.SetWatch(key, kind, on);
    log(FormatPrintf("alerts: %s (%s): %s turned %s", r.Name.c_str(), key.c_str(),
                     AlertKindText(kind), on ? "on" : "off"));
    // A failed save is only logged; the watch stays set in memory.
    save();
}

void ServerAlerts::save() {
    if (tessel::Error err = WriteWatchFile(mWatchFile, mRules.Watches())) {
        log("alerts: the watches cannot be kept in " + mWatchFile + ": " + err.Message());
    }
}

RefreshSeen ServerAlerts::seen(const std::vector<std::size_t>& rows, bool extra) {
    RefreshSeen refresh;
    refresh.Extra = extra;
    for (const std::size_t i : rows) {
        const ItemInfo& item = (*mList)[i];
        const ServerRecord r = item.Snapshot();
        const std::optional<std::chrono::nanoseconds> last = item.History().LastAnswer;
        ServerSeen s;
        s.Key = KeyOf(r);
        s.Name = r.Name;
        // Example: previous 50 s, now 50 s gives not answered; now 62 s gives answered. Counts are
        // copied either way; the rules use them only when answered.
        s.Answered = last && last != mLastAnswer[i];
        s.NotAnswering = r.NotAnswering;
        s.Players = r.CurNum;
        s.MaxPlayers = r.MaxNum;
        // Updated on extra refreshes too, so the next scheduled one does not judge the same answer
        // again.
        mLastAnswer[i] = last;
        refresh.Servers.push_back(std::move(s));
    }
    return refresh;
}

void ServerAlerts::OnRefresh(bool reachedNetwork, bool countRestarted) {
    std::vector<std::size_t> rows(mList->size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        rows[i] = i;
    }
    RefreshSeen refresh = seen(rows, false);
    refresh.ReachedNetwork = reachedNetwork;
    refresh.CountRestarted = countRestarted;
    // Marks when a refresh was last judged; Tick waits kWaitingPeriod after it before an extra
    // refresh.
    mLastJudged = now();
    // An empty FullScreen means not full screen.
    const bool fullScreen = mPlatform.FullScreen && mPlatform.FullScreen();
    show(mRules.OnRefresh(refresh, fullScreen));
    flushNotes();
}

void ServerAlerts::show(const std::optional<Balloon>& balloon) {
    if (!balloon) {
        return;
    }
    // Empty when the server is no longer in the list.
    mBalloonRow = balloon->Keys.empty() ? std::nullopt : rowOf(balloon->Keys.front());
    if (mPlatform.ShowBalloon) {
        mPlatform.ShowBalloon(*balloon);
    }
}

void ServerAlerts::Tick() {
    // Taken before traffic, so watches that OnTraffic turns off still count for this tick.
    const auto watches = mRules.Watches();
    // The traffic of every watched server, and of one the player is on
    // (a watch turned on again while the player plays must stay quiet).
    bool saveNeeded = false;
    if (mPlatform.Traffic) {
        for (std::size_t i = 0; i < mList->size(); ++i) {
            const ItemInfo& item = (*mList)[i];
            const std::string key = KeyOf(item.Snapshot());
            const bool watched = std::any_of(
                watches.begin(), watches.end(),
                [&](const std::pair<std::string, AlertKind>& w) { return w.first == key; });
            // A server the player is on keeps being looked at, so a watch turned on again during
            // play stays quiet.
            if (!watched && !mRules.OnServer(key)) {
                continue;
            }
            if (const auto counts = mPlatform.Traffic(item)) {
                saveNeeded |= mRules.OnTraffic(key, counts->first, counts->second);
            }
        }
    }
    if (saveNeeded) {
        save();
    }
    if (!watches.empty() || saveNeeded) {
        const bool fullScreen = mPlatform.FullScreen && mPlatform.FullScreen();
        show(mRules.OnFullScreen(fullScreen));
    }
    const std::vector<std::string> waiting = mRules.WaitingForSlot();
    // One extra refresh at a time, and only kWaitingPeriod after the last judged one: judged 5 s
    // ago means wait.
    if (!waiting.empty() && !mExtraUnderWay && mPlatform.RefreshSome &&
        (!mLastJudged || now() - *mLastJudged >= kWaitingPeriod)) {
        std::vector<std::size_t> rows;
        std::vector<ItemInfo*> items;
        for (const std::string& key : waiting) {
            // Keys with no row are skipped, keeping rows and items parallel.
            if (const auto row = rowOf(key)) {
                rows.push_back(*row);
                items.push_back(&(*mList)[*row]);
            }
        }
        if (!items.empty()) {
            mExtraUnderWay = true;
            // When this object is destroyed its mSelf goes with it and lock fails.
            std::weak_ptr<ServerAlerts*> self = mSelf;
            mPlatform.RefreshSome(std::move(items), [self, rows] {
                const auto alive = self.lock();
                if (!alive) {
                    return;
                }
                ServerAlerts& me = **alive;
                // Cleared first, so the next Tick may start another extra refresh.
                me.mExtraUnderWay = false;
                me.mLastJudged = me.now();
                const bool fullScreen = me.mPlatform.FullScreen && me.mPlatform.FullScreen();
                // Judges the rows captured when the refresh started, as an extra refresh.
                me.show(me.mRules.OnRefresh(me.seen(rows, true), fullScreen));
                me.flushNotes();
            });
        }
    }
    flushNotes();
}

} // namespace velkora
