#pragma once
// The alerts of the main window's servers: the rules of AlertRules fed from
// the status refreshes and the game relays' traffic, the watches kept in
// their file, and the balloons handed to the notification area. Everything
// here runs on the window's thread; what it needs of the platform comes
// through Platform, so that it builds and is tested natively.

#include "app/alerts/AlertRules.h"
#include "app/alerts/WatchFile.h"
#include "app/serverlist/ServerList.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velkora {

class ServerAlerts {
public:
    // A full server whose free-slot watch is on is refreshed this often,
    // between the schedule's own refreshes.
    static constexpr std::chrono::nanoseconds kWaitingPeriod = std::chrono::seconds(10);

    struct Platform {
        // The steady clock when empty.
        AlertRules::Clock Clock;
        // Whether a full-screen game or presentation runs; never when empty.
        std::function<bool()> FullScreen;
        // The datagrams a record's game relay has received from the game and
        // from the server so far; nothing when it has no relay.
        std::function<std::optional<std::pair<std::uint64_t, std::uint64_t>>(const ItemInfo&)>
            Traffic;
        // Shows a balloon in the notification area.
        std::function<void(const Balloon&)> ShowBalloon;
        // Refreshes these records at once, beside the schedule's own
        // refreshes, and runs `done` on the window's thread when it ended.
        std::function<void(std::vector<ItemInfo*>, std::function<void()> done)> RefreshSome;
        // WriteLog when empty.
        std::function<void(const std::string&)> Log;
    };

    // Reads the watches from `watchFile`.
    ServerAlerts(std::shared_ptr<ServerList> list, std::string watchFile, Platform platform);

    // The server's address, which its watches are kept by.
    static std::string KeyOf(const ServerRecord& record);

    bool IsOn(const ItemInfo& item, AlertKind kind) const;
    // The player turned a watch on or off; the file is written at once.
    void Set(const ItemInfo& item, AlertKind kind, bool on);

    // A refresh of the schedule ended.
    void OnRefresh(bool reachedNetwork, bool countRestarted);
    // About once a second: the full-screen state, the game relays' traffic,
    // and the refreshes of full servers that are waited on.
    void Tick();

    // The row the last balloon's click selects.
    std::optional<std::size_t> BalloonRow() const { return mBalloonRow; }

    AlertRules& Rules() { return mRules; }

private:
    RefreshSeen seen(const std::vector<std::size_t>& rows, bool extra);
    void show(const std::optional<Balloon>& balloon);
    void save();
    void flushNotes();
    void log(const std::string& line);
    std::chrono::nanoseconds now() const;
    std::optional<std::size_t> rowOf(const std::string& key) const;

    std::shared_ptr<ServerList> mList;
    std::string mWatchFile;
    Platform mPlatform;
    AlertRules mRules;
    // Each record's last answer, as the previous refresh left it: a refresh
    // that moved it got an answer.
    std::vector<std::optional<std::chrono::nanoseconds>> mLastAnswer;
    std::optional<std::chrono::nanoseconds> mLastJudged;
    bool mExtraUnderWay = false;
    std::optional<std::size_t> mBalloonRow;
    // Lets a `done` that comes after this object went do nothing.
    std::shared_ptr<ServerAlerts*> mSelf;
};

} // namespace velkora
