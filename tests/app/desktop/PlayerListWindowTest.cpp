// The player list window under Wine: what it shows after each kind of
// fetch, the times counting on a fake clock, and a window opened beside a
// host whose fetches (a fake) begin when it opens and end when Esc closes it.

#include "api/win/user32Procs.h"

#include "api/ui/Tessel.h"
#include "api/ui/TesselLabel.h"
#include "api/ui/TesselListView.h"
#include "api/ui/TesselView.h"
#include "app/desktop/Application.h"
#include "app/desktop/PlayerListWindow.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace velkora {
namespace {

using namespace std::chrono_literals;

PlayerListWindow::Clock::time_point gNow{};
PlayerListWindow::Clock::time_point fakeNow() {
    return gNow;
}

ItemInfo serverRecord(std::string name) {
    ServerRecord r;
    r.Name = std::move(name);
    r.ReferralServer = "127.0.0.1";
    r.SteamPortRemote = 27015;
    return ItemInfo(r);
}

PlayerFetch listed(std::vector<A2SPlayerEntry> players, int bots) {
    PlayerFetch f;
    f.Outcome = PlayerFetchOutcome::Listed;
    f.Players = std::move(players);
    f.Info = A2SInfoCounts{static_cast<int>(f.Players.size()) + bots, 20, bots};
    return f;
}

class PlayerListWindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        tessel::InitTessel();
        CreateApplication("Velkora", "")->loadAllAssets();
    }
    void SetUp() override { gNow = PlayerListWindow::Clock::time_point(1000h); }

    // Each row's three texts, as the list draws them now.
    static std::vector<std::vector<std::string>> rows(PlayerListWindow& window) {
        std::vector<std::vector<std::string>> out;
        const auto& list = *window.mListView;
        for (std::int32_t i = 0; i < list.GetItemCount(); ++i) {
            const auto row = list.mRenderItems[static_cast<std::size_t>(i)];
            window.renderRow(row, list.GetItem(i));
            std::vector<std::string> texts;
            for (std::int32_t id : {1, 2, 3}) {
                texts.push_back(
                    std::dynamic_pointer_cast<tessel::UILabel>(row->FindUIElementByID(id))
                        ->GetText());
            }
            out.push_back(texts);
        }
        return out;
    }
};

TEST_F(PlayerListWindowTest, ShowsPlayersConnectingBotsAndWhyThereIsNoList) {
    ItemInfo record = serverRecord(std::string("服务器\0一", 13));
    PlayerListWindow window(record);
    window.mNow = &fakeNow;
    window.build();
    EXPECT_EQ(window.mTitle, "服务器\xEF\xBF\xBD一")
        << "a NUL from the server is shown, not obeyed";
    EXPECT_EQ(window.mTitleLabel->GetText(), window.mTitle);
    EXPECT_EQ(window.mView->mTitle, tessel::Text(window.mTitle)) << "the window's own title";
    EXPECT_EQ(window.mAddress, "127.0.0.1:27015");
    EXPECT_EQ(window.mHeading->GetText(), "正在获取玩家列表…");
    EXPECT_EQ(window.mListView->GetItemCount(), 0);

    window.onFetch(listed({{"Alice", 12, 3725}, {"", 0, 2}, {"玩家三", -1, 59.9}}, 2));
    EXPECT_EQ(window.mHeading->GetText(), "在线玩家 3 名（另有 2 个机器人）");
    EXPECT_EQ(window.mNotice->GetText(), "");
    EXPECT_EQ(rows(window), (std::vector<std::vector<std::string>>{{"Alice", "12", "1:02:05"},
                                                                   {"玩家三", "-1", "0:59"},
                                                                   {"1 名玩家正在连接", "", ""}}));

    // Ten seconds on, the times have counted; a fetch that says less for
    // Alice keeps hers.
    gNow += 10s;
    EXPECT_EQ(rows(window)[0][2], "1:02:15");
    window.onFetch(listed({{"Alice", 13, 3700}, {"玩家三", 0, 100}}, 0));
    EXPECT_EQ(rows(window), (std::vector<std::vector<std::string>>{{"Alice", "13", "1:02:15"},
                                                                   {"玩家三", "0", "1:40"}}));
    EXPECT_EQ(window.mHeading->GetText(), "在线玩家 2 名");

    const struct {
        PlayerFetchOutcome Outcome;
        const char* Notice;
    } failures[] = {
        {PlayerFetchOutcome::Hidden, "该服务器不公开玩家列表"},
        {PlayerFetchOutcome::NoAnswer, "服务器未应答"},
        {PlayerFetchOutcome::NoNetwork, "网络不可用"},
    };
    for (const auto& f : failures) {
        PlayerFetch fetch;
        fetch.Outcome = f.Outcome;
        window.onFetch(fetch);
        EXPECT_EQ(window.mNotice->GetText(), f.Notice);
        EXPECT_EQ(window.mListView->GetItemCount(), 0);
    }
    window.onFetch(listed({}, 0));
    EXPECT_EQ(window.mNotice->GetText(), "服务器上没有玩家");
}

// Rows are kept as the list changes: the list stays where it was scrolled,
// within its new length.
TEST_F(PlayerListWindowTest, ARefreshKeepsTheScrollWithinTheList) {
    ItemInfo record = serverRecord("many");
    PlayerListWindow window(record);
    window.build();
    std::vector<A2SPlayerEntry> many;
    for (int i = 0; i < 30; ++i) {
        many.push_back({"p" + std::to_string(i), i, 1});
    }
    window.onFetch(listed(many, 0));
    window.mListView->mScroll = 200;
    many.resize(25);
    window.onFetch(listed(many, 0));
    EXPECT_EQ(window.mListView->GetItemCount(), 25);
    EXPECT_EQ(window.mListView->mScroll, 200);
    many.resize(8);
    window.onFetch(listed(many, 0));
    EXPECT_EQ(window.mListView->mScroll, 8 * 23 - 150);
}

// Opened beside a host: its first fetch begins at once and reaches the
// window on its thread; Esc closes it, the host lets it go and no fetch
// begins after that.
TEST_F(PlayerListWindowTest, OpensBesideItsHostFetchesAndEscClosesIt) {
    auto host = tessel::CreateUIView();
    host->SetWindowNames({"PlayerListTestHost", "host " + std::to_string(::GetCurrentProcessId())});
    host->SetSize(100, 50);
    ASSERT_TRUE(host->initWindow());
    ItemInfo record = serverRecord("opened");
    PlayerListWindow window(record);
    std::mutex guard;
    std::condition_variable fetched;
    int fetches = 0;
    window.mWatchSettings.Fetcher = [&](const std::atomic<bool>&) {
        std::lock_guard lock(guard);
        ++fetches;
        fetched.notify_all();
        return listed({{"Ann", 1, 5}}, 0);
    };
    int closed = 0;
    window.SetOnClosed([&] { ++closed; });
    ASSERT_TRUE(window.Open(*host));
    EXPECT_TRUE(window.IsOpen());
    ASSERT_EQ(host->mCompanions.size(), 1u);
    {
        std::unique_lock lock(guard);
        // Only a hang reaches this bound.
        ASSERT_TRUE(fetched.wait_for(lock, 30s, [&] { return fetches >= 1; }));
    }
    // The result is posted: it arrives with the window's next frame.
    for (int i = 0; i < 1000 && window.mListView->GetItemCount() == 0; ++i) {
        host->companionFrames();
        std::this_thread::yield();
    }
    EXPECT_EQ(window.mListView->GetItemCount(), 1);

    tessel::UIView::onWindowProc(window.mView->GetHWND(), WM_KEYDOWN, VK_ESCAPE, 0);
    MSG msg{};
    while (::PeekMessageW(&msg, window.mView->GetHWND(), 0, 0, PM_REMOVE)) {
        ::DispatchMessageW(&msg);
    }
    EXPECT_FALSE(window.IsOpen());
    host->companionFrames();
    EXPECT_EQ(closed, 1);
    EXPECT_TRUE(host->mCompanions.empty());
    EXPECT_EQ(window.mWatch, nullptr) << "its fetches ended with it";
}

} // namespace
} // namespace velkora
