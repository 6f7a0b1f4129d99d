// The alerts fed from a server list: watches kept by address in their file,
// a balloon whose click selects its row, the extra refreshes of a full
// server waited on, and the watch that the player's own game traffic ends.

#include "app/alerts/ServerAlerts.h"

#include "app/common/Utility.h"
#include "support/ScratchFolder.h"

#include <gtest/gtest.h>

namespace velkora {
namespace {

using namespace std::chrono_literals;

// Test records keep the query port one above the game port and start at 10 of 10 players, so a
// fresh server looks full.
ServerRecord record(const std::string& name, const std::string& host, std::uint16_t port) {
    ServerRecord r;
    r.Name = name;
    r.ReferralServer = host;
    r.GamePortRemote = port;
    r.SteamPortRemote = static_cast<std::uint16_t>(port + 1);
    r.MaxNum = 10;
    r.CurNum = 10;
    return r;
}

// The server answered a refresh at `at` with `players` of 10.
void answer(ItemInfo& item, std::chrono::nanoseconds at, std::int32_t players) {
    // UpdateStatus hands over the record and its status history together; LastAnswer marks when
    // this answer came.
    item.UpdateStatus([&](ServerRecord& r, StatusHistory& h) {
        r.CurNum = players;
        h.LastAnswer = at;
    });
}

// Stands in for the platform: the clock reads Now, balloons and log lines are collected, and each
// refresh request is recorded with its completion kept in Done, so the test decides when it
// finishes.
struct Fixture {
    testsupport::ScratchFolder Folder;
    // Every ServerAlerts a test makes uses this one file, so a second instance reads what the
    // first saved.
    std::string File = WatchFilePath(PathToUTF8(Folder.Path()), "Velkora");
    std::chrono::nanoseconds Now{};
    std::vector<Balloon> Shown;
    std::vector<std::vector<ItemInfo*>> Asked;
    std::function<void()> Done;
    std::vector<std::string> Log;
    std::map<const ItemInfo*, std::pair<std::uint64_t, std::uint64_t>> Traffic;

    std::unique_ptr<ServerAlerts> Make(std::shared_ptr<ServerList> list) {
        ServerAlerts::Platform p;
        p.Clock = [this] {
            return Now;
        };
        p.ShowBalloon = [this](const Balloon& b) {
            Shown.push_back(b);
        };
        p.RefreshSome = [this](std::vector<ItemInfo*> items, std::function<void()> done) {
            Asked.push_back(std::move(items));
            Done = std::move(done);
        };
        // Only items the test has put in Traffic report byte counts; the rest give nullopt.
        p.Traffic =
            [this](const ItemInfo& item) -> std::optional<std::pair<std::uint64_t, std::uint64_t>> {
            const auto it = Traffic.find(&item);
            if (it == Traffic.end()) {
                return std::nullopt;
            }
            return it->second;
        };
        p.Log = [this](const std::string& line) {
            Log.push_back(line);
        };
        return std::make_unique<ServerAlerts>(std::move(list), File, std::move(p));
    }
};

std::shared_ptr<ServerList> listOf(std::vector<ServerRecord> records) {
    auto list = std::make_shared<ServerList>();
    list->Fill(std::move(records));
    return list;
}

TEST(ServerAlerts, WatchesAreKeptByAddressWhenANewListMovesTheRows) {
    Fixture f;
    {
        auto list = listOf({record("a", "10.0.0.1", 7777), record("b", "10.0.0.2", 7777)});
        auto alerts = f.Make(list);
        alerts->Set((*list)[1], AlertKind::FreeSlot, true);
        alerts->Set((*list)[1], AlertKind::BackOnline, true);
        alerts->Set((*list)[1], AlertKind::BackOnline, false);
    }
    auto moved = listOf({record("c", "10.0.0.3", 7777), record("b renamed", "10.0.0.2", 7777),
                         record("a", "10.0.0.1", 7777), record("b's neighbour", "10.0.0.2", 7778)});
    auto alerts = f.Make(moved);
    EXPECT_TRUE(alerts->IsOn((*moved)[1], AlertKind::FreeSlot));
    EXPECT_FALSE(alerts->IsOn((*moved)[1], AlertKind::BackOnline));
    EXPECT_FALSE(alerts->IsOn((*moved)[2], AlertKind::FreeSlot));
    EXPECT_FALSE(alerts->IsOn((*moved)[3], AlertKind::FreeSlot));
}

TEST(ServerAlerts, AFullServerWaitedOnIsAskedAloneAndItsBalloonSelectsItsRow) {
    Fixture f;
    auto list = listOf({record("a", "10.0.0.1", 7777), record("b", "10.0.0.2", 7777)});
    auto alerts = f.Make(list);
    alerts->Set((*list)[1], AlertKind::FreeSlot, true);
    answer((*list)[0], 1s, 10);
    answer((*list)[1], 1s, 10);
    // f.Now is still 0 here, so the baseline refresh falls at 0 s and the first extra request is
    // expected at 10 s.
    alerts->OnRefresh(true, false); // the baseline: b full
    f.Now = 9s;
    alerts->Tick();
    EXPECT_TRUE(f.Asked.empty()) << "asked before its period";
    f.Now = 10s;
    alerts->Tick();
    ASSERT_EQ(f.Asked.size(), 1u);
    // Only b is asked: it is watched for a free slot and answered full, while a has no watch.
    EXPECT_EQ(f.Asked[0], std::vector<ItemInfo*>{&(*list)[1]});
    alerts->Tick();
    EXPECT_EQ(f.Asked.size(), 1u) << "asked again while the first was under way";
    answer((*list)[1], 11s, 9);
    // Done completes the outstanding request; one free answer alone shows nothing yet.
    f.Done();
    f.Now = 20s;
    alerts->Tick();
    ASSERT_EQ(f.Asked.size(), 2u);
    answer((*list)[1], 21s, 9);
    // The second free answer in a row confirms the change, so the balloon appears now and points
    // at b's row.
    f.Done();
    ASSERT_EQ(f.Shown.size(), 1u);
    EXPECT_EQ(f.Shown[0].Text, "b 有空位了（9 / 10）");
    EXPECT_EQ(alerts->BalloonRow(), std::optional<std::size_t>(1));
    // Free now: nothing more is asked between the schedule's refreshes.
    f.Now = 40s;
    alerts->Tick();
    EXPECT_EQ(f.Asked.size(), 2u);
}

TEST(ServerAlerts, ThePlayersGameTrafficEndsBothWatchesAndTheFileForgetsThem) {
    Fixture f;
    auto list = listOf({record("a", "10.0.0.1", 7777)});
    ItemInfo& a = (*list)[0];
    {
        auto alerts = f.Make(list);
        alerts->Set(a, AlertKind::FreeSlot, true);
        alerts->Set(a, AlertKind::BackOnline, true);
        answer(a, 1s, 10);
        alerts->OnRefresh(true, false);
        for (int at = 1; at <= 12; ++at) {
            f.Now = std::chrono::seconds(at);
            // Both directions grow every tick, by 100 and 90 bytes per second, and by the 12th
            // second this counts as the player joining.
            f.Traffic[&a] = {100u * at, 90u * at};
            alerts->Tick();
        }
        EXPECT_FALSE(alerts->IsOn(a, AlertKind::FreeSlot));
        EXPECT_FALSE(alerts->IsOn(a, AlertKind::BackOnline));
        // On the server: it is not refreshed more often for a watch now off.
        f.Asked.clear();
        f.Now = 30s;
        alerts->Tick();
        EXPECT_TRUE(f.Asked.empty());
    }
    // Read after the alerts are destroyed: the ended watches are gone from the file as well.
    EXPECT_TRUE(ReadWatchFile(f.File).Watches.empty());
    const bool said = std::any_of(f.Log.begin(), f.Log.end(), [](const std::string& l) {
        return l.find("a (10.0.0.1:7777): the player joined") != std::string::npos;
    });
    EXPECT_TRUE(said);
    EXPECT_TRUE(f.Shown.empty());
}

} // namespace
} // namespace velkora
