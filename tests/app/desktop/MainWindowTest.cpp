// The main window's handlers under Wine, on a built element tree (with a
// hidden platform window where the pointer is used): message boxes answered
// by a fake, the clocks faked.

#include "api/win/user32Procs.h"

#include "api/ui/Image.h"
#include "api/ui/Tessel.h"
#include "api/ui/TesselButton.h"
#include "api/ui/TesselImage.h"
#include "api/ui/TesselLabel.h"
#include "api/ui/TesselListView.h"
#include "api/ui/TesselView.h"
#include "app/desktop/Application.h"
#include "app/desktop/MainWindow.h"
#include "app/desktop/WindowChrome.h"
#include "app/status/RoundTrip.h"

#include <asio.hpp>
#include <gtest/gtest.h>

#include "api/ui/CanvasTestSupport.h"
#include "support/TakenPort.h"

#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "support/ProcSwap.h"

namespace velkora {
namespace {

using namespace std::chrono_literals;

// One message box as the fake saw it: its text, its caption ((none) when null) and its flags.
struct Box {
    std::wstring Text;
    std::wstring Caption;
    UINT Flags;
};
std::vector<Box> gBoxes;
// The button every fake box returns. SetUp resets it to IDOK.
int gAnswer = IDOK;

int WINAPI fakeMessageBox(HWND, LPCWSTR text, LPCWSTR caption, UINT flags) {
    gBoxes.push_back({text, caption ? caption : L"(none)", flags});
    return gAnswer;
}

// SetUp starts this clock at 1000 h, so any interval counted from a zero time is long past.
MainWindow::Clock::time_point gNow{};
MainWindow::Clock::time_point fakeNow() {
    return gNow;
}
std::chrono::system_clock::time_point gWall{};
std::chrono::system_clock::time_point fakeWallNow() {
    return gWall;
}

using testsupport::TakenPort;

// State is cast without a check, so values outside the enum, such as 9, can be tested.
ServerRecord record(std::int8_t state, std::string name, std::string map, std::int32_t cur,
                    std::int32_t max, bool lanFail = false) {
    ServerRecord r;
    r.State = static_cast<ServerState>(state);
    r.Name = std::move(name);
    r.Map = std::move(map);
    r.CurNum = cur;
    r.MaxNum = max;
    r.LANFail = lanFail;
    return r;
}

class MainWindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        tessel::InitTessel();
        CreateApplication("Velkora", "")->loadAllAssets();
    }
    void SetUp() override {
        gBoxes.clear();
        gAnswer = IDOK;
        gNow = MainWindow::Clock::time_point(1000h);
        gWall = {};
        // fast has state 1 and is working. slow has state 2 and more players than slots. broken
        // has state 0 and LANFail set, so its double click offers a retry.
        mRecords = {
            record(1, "fast", "TheIsland", 5, 70),
            record(2, "slow", "Ragnarok", 120, 7),
            record(0, "broken", "", 0, 0, true),
        };
    }

    // Builds the window's tree over `records`, as Run does before the window opens.
    std::shared_ptr<MainWindow> build() {
        auto list = std::make_shared<ServerList>();
        list->Fill(mRecords);
        auto app = CreateApplication("Velkora", "");
        auto window = CreateMainWindow(app);
        window->mServerList = list;
        window->mNow = &fakeNow;
        window->mWallNow = &fakeWallNow;
        window->mStartRefresh = [this] {
            ++mRefreshes;
        };
        window->build();
        // A frame would number the rows; these tests draw none.
        for (std::size_t i = 0; i < window->mListView->mRenderItems.size(); ++i) {
            window->mListView->mRenderItems[i]->SetUIElementID(static_cast<std::int32_t>(i));
        }
        return window;
    }

    // The click's source is the row's element with ID 10. Time does not move here, so callers
    // advance gNow between clicks.
    static void click(MainWindow& window, int row) {
        tessel::UIEvent ev;
        ev.Event = tessel::EventClick;
        ev.Source = window.mListView->mRenderItems[row]->FindUIElementByID(10);
        window.onRowClick(&ev);
    }

    std::vector<ServerRecord> mRecords;
    int mRefreshes = 0;
    // Every message box in a test goes to fakeMessageBox while the fixture lives.
    ProcSwap<decltype(&::MessageBoxW)> mBox{tessel::user32::Procs().MessageBoxW, &fakeMessageBox};
};

TEST_F(MainWindowTest, DoubleClickTable) {
    struct Click {
        int Row;
        std::chrono::milliseconds After; // since the previous click
    };
    struct Case {
        const char* Name;
        std::vector<Click> Clicks;
        std::size_t Boxes;
    };
    // Two clicks on one row at most 300 ms apart make a double click and show a box, while 301 ms
    // or a different row does not. The click that completes a double click does not start another,
    // so three quick clicks give one box and four give two.
    const std::vector<Case> cases = {
        {"same row 200 ms apart", {{0, 0ms}, {0, 200ms}}, 1},
        {"same row 300 ms apart", {{0, 0ms}, {0, 300ms}}, 1},
        {"same row 301 ms apart", {{0, 0ms}, {0, 301ms}}, 0},
        {"different rows", {{0, 0ms}, {1, 100ms}}, 0},
        {"three quick clicks", {{0, 0ms}, {0, 100ms}, {0, 100ms}}, 1},
        {"four quick clicks", {{0, 0ms}, {0, 100ms}, {0, 100ms}, {0, 100ms}}, 2},
        {"slow then quick", {{1, 0ms}, {1, 2s}, {1, 250ms}}, 1},
    };
    // Each case gets a new window, so no click state carries over.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        gBoxes.clear();
        auto window = build();
        for (const Click& k : c.Clicks) {
            gNow += k.After;
            click(*window, k.Row);
        }
        EXPECT_EQ(gBoxes.size(), c.Boxes);
    }
}

TEST_F(MainWindowTest, TheFirstClickOnRowZeroRightAfterStartIsAFirstClick) {
    // mCurrentIndex starts at 0 with a zero time: only the time keeps a lone
    // click on row 0 from being taken for a double click.
    auto window = build();
    click(*window, 0);
    EXPECT_TRUE(gBoxes.empty());
}

TEST_F(MainWindowTest, DoubleClickOnAWorkingRowShowsTheLanHint) {
    auto window = build();
    // Row 0 is working (LANFail false), so its double click gives the information box, not the
    // retry question.
    click(*window, 0);
    gNow += 100ms;
    click(*window, 0);
    ASSERT_EQ(gBoxes.size(), 1u);
    EXPECT_EQ(gBoxes[0].Text, L"请在游戏非官服列表处下拉选择局域网，从局域网进入游戏！");
    EXPECT_EQ(gBoxes[0].Caption, L"局域网隧道已经建立");
    EXPECT_EQ(gBoxes[0].Flags, static_cast<UINT>(MB_OK | MB_ICONINFORMATION));
}

TEST_F(MainWindowTest, RetryWithThePortTakenThenFreed) {
    // This port becomes the record's local game port, so any attempt to bind it fails while it is
    // held.
    TakenPort taken;
    // Held by the test until the retry that must work, so that no one else
    // takes it while the failing attempts run.
    TakenPort steam;
    // With LANFail set, a double click asks whether to retry. The remote side is the local
    // address.
    ServerRecord retry = record(0, "retry", "", 0, 0, true);
    retry.GamePortLocal = taken.Port();
    retry.SteamPortLocal = steam.Port();
    retry.GamePortRemote = 27015;
    retry.SteamPortRemote = 27016;
    retry.ReferralServer = "127.0.0.1";
    mRecords = {retry};
    auto window = build();
    // The pairs are a second apart so each counts as a new double click, with the two clicks 50 ms
    // apart.
    auto doubleClick = [&] {
        gNow += 1s;
        click(*window, 0);
        gNow += 50ms;
        click(*window, 0);
    };

    // Answering No ends the handler with the question as its only box.
    gAnswer = IDNO;
    doubleClick();
    ASSERT_EQ(gBoxes.size(), 1u) << "No: nothing is tried";
    EXPECT_EQ(gBoxes[0].Text, L"无法与该地图建立局域网隧道！是否要重新尝试创建？");
    EXPECT_EQ(gBoxes[0].Caption, L"无法建立局域网隧道");
    EXPECT_EQ(gBoxes[0].Flags, static_cast<UINT>(MB_YESNO | MB_ICONINFORMATION));

    gAnswer = IDYES;
    gBoxes.clear();
    doubleClick();
    // With Yes and the ports still held, the question is followed by an error box. Its text starts
    // with the prefix and carries the error's text, and the row stays failed.
    ASSERT_EQ(gBoxes.size(), 2u);
    const std::wstring prefix = L"无法建立局域网隧道，请检查本地端口是否被占用！\r\n\r\n";
    EXPECT_EQ(gBoxes[1].Text.substr(0, prefix.size()), prefix);
    EXPECT_GT(gBoxes[1].Text.size(), prefix.size()) << "the error's text follows";
    EXPECT_EQ(gBoxes[1].Caption, L"(none)");
    EXPECT_EQ(gBoxes[1].Flags, static_cast<UINT>(MB_OK | MB_ICONERROR));
    EXPECT_TRUE((*window->mServerList)[0].Snapshot().LANFail);

    // With both ports freed, the next retry can bind them.
    taken.Release();
    steam.Release();
    gBoxes.clear();
    doubleClick();
    ASSERT_EQ(gBoxes.size(), 1u) << "only the question: the retry worked";
    EXPECT_FALSE((*window->mServerList)[0].Snapshot().LANFail);
    // The relay now holds the port, and keeps holding it after the handler.
    asio::io_context io;
    asio::ip::udp::socket probe(io, asio::ip::udp::v4());
    asio::error_code ec;
    // The bind fails, setting ec, only if something still holds the port: here, the relay that the
    // retry started.
    probe.bind({asio::ip::address_v4::any(), (*window->mServerList)[0].Snapshot().GamePortLocal},
               ec);
    EXPECT_TRUE(ec) << "the game port is held by the retried relay";

    // A working row now gives the LAN hint.
    gBoxes.clear();
    doubleClick();
    ASSERT_EQ(gBoxes.size(), 1u);
    EXPECT_EQ(gBoxes[0].Caption, L"局域网隧道已经建立");
}

TEST_F(MainWindowTest, HoverRefreshesAtMostEveryThirtySecondsForAllRows) {
    auto window = build();
    tessel::UIEvent ev;
    ev.Event = tessel::EventHoverBegin;
    struct Step {
        std::chrono::seconds After; // since the window was built
        int Row;
        int Refreshes;
    };
    // Each step's time is counted from the build, not from the previous step.
    const auto built = gNow;
    // Hovering any row refreshes every row, at most once per 30 s. Nothing happens at 20 s or 30
    // s, and one refresh comes at 31 s. There is none at 45 s or 61 s, which is only 30 s after
    // 31, and the second comes at 62 s.
    for (const Step& s : {Step{20s, 0, 0}, Step{30s, 1, 0}, Step{31s, 2, 1}, Step{45s, 0, 1},
                          Step{61s, 1, 1}, Step{62s, 2, 2}}) {
        gNow = built + s.After;
        ev.Source = window->mListView->mRenderItems[s.Row]->FindUIElementByID(10);
        window->onRowHover(&ev);
        EXPECT_EQ(mRefreshes, s.Refreshes) << "at " << s.After.count() << " s";
    }
}

TEST_F(MainWindowTest, RowTextsAndDots) {
    // A fourth record with state 9 and -1 players shows what the row does outside the usual
    // ranges.
    mRecords.push_back(record(9, "odd state", "", -1, 1000));
    auto window = build();
    auto& rows = window->mListView->mRenderItems;
    auto text = [&](int row, int id) {
        return std::dynamic_pointer_cast<tessel::UILabel>(rows[row]->FindUIElementByID(id))
            ->GetText();
    };
    auto dot = [&](int row) {
        return std::dynamic_pointer_cast<tessel::UIImage>(rows[row]->FindUIElementByID(0))->mImage;
    };
    auto state = [](int n) {
        return tessel::LoadImageFromAsset("image_state" + std::to_string(n) + ".png");
    };
    // Each row is rendered by hand, since no frame is drawn.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        window->renderRow(rows[i], window->mListView->GetItem(static_cast<std::int32_t>(i)));
    }
    EXPECT_EQ(text(0, 1), "fast");
    EXPECT_EQ(text(0, 2), "TheIsland");
    // Each count takes three characters around " / ": the left one right-aligned and the right one
    // left-aligned, so 5 and 70 give "  5 / 70 ".
    EXPECT_EQ(text(0, 3), "  5 / 70 ");
    EXPECT_EQ(text(1, 3), "120 / 7  ");
    // -1 fits in three characters, and 1000 is wider and is not cut.
    EXPECT_EQ(text(3, 3), " -1 / 1000");
    EXPECT_EQ(dot(0), state(1));
    EXPECT_EQ(dot(1), state(2));
    EXPECT_EQ(dot(3), state(0)) << "a state outside 0-3 names no other file";

    // The failed row blinks between cyan and green every half second.
    gWall = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'000));
    window->renderRow(rows[2], window->mListView->GetItem(2));
    // At this wall time, a multiple of 500 ms, the failed row shows state 0, and 500 ms later it
    // shows state 1.
    EXPECT_EQ(dot(2), state(0));
    gWall += 500ms;
    window->renderRow(rows[2], window->mListView->GetItem(2));
    EXPECT_EQ(dot(2), state(1));
    // 499 ms more is still within the same half second, so the dot does not change.
    gWall += 499ms;
    window->renderRow(rows[2], window->mListView->GetItem(2));
    EXPECT_EQ(dot(2), state(1));

    // A record changed by a status task shows at the next frame.
    (*window->mServerList)[0].Update([](ServerRecord& r) {
        r.CurNum = 6;
        r.Name = "renamed";
    });
    // Update changed the record in the list, and the row reads it at its next render without a
    // rebuild.
    window->renderRow(rows[0], window->mListView->GetItem(0));
    EXPECT_EQ(text(0, 1), "renamed");
    EXPECT_EQ(text(0, 3), "  6 / 70 ");
}

TEST_F(MainWindowTest, RoundTripColumnAndServersNotAnswering) {
    // Four records for the round-trip column (label 4). One answered three times, one answered
    // long ago and then stopped, one never answered, and one has not been asked yet.
    mRecords = {record(1, "steady", "TheIsland", 5, 70), record(2, "gone", "Ragnarok", 12, 40),
                record(0, "never answered", "", 0, 0), record(3, "new", "", 0, 0)};
    auto window = build();
    auto& list = *window->mServerList;
    // Converts the fake window clock to the nanoseconds the history notes take, so notes and
    // rendering share one clock.
    const auto at = [](MainWindow::Clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
    };
    // The time without answers that each unanswered note is given.
    constexpr auto kLimit = 90s;
    // Answers as the status refresh notes them, on the window's clock.
    list[0].UpdateStatus([&](ServerRecord& r, StatusHistory& h) {
        // The answers come 60 s ago, 30 s ago and now. The 900 ms one lies above the other two, so
        // it does not move their median.
        NoteAnswered(r, h, 42ms, at(gNow - 60s));
        NoteAnswered(r, h, 900ms, at(gNow - 30s));
        NoteAnswered(r, h, 44ms, at(gNow));
    });
    // Unanswered refreshes in a row, spanning the limit.
    list[1].UpdateStatus([&](ServerRecord& r, StatusHistory& h) {
        // The last answer came 185 s before now, followed by four unanswered refreshes. The
        // players column then shows the whole minutes since that answer: 3 minutes 5 s gives 3,
        // and 60 s later it gives 4.
        NoteAnswered(r, h, 30ms, at(gNow - 185s));
        for (auto ago : {90s, 60s, 30s, 0s}) {
            NoteUnanswered(r, h, at(gNow - ago), kLimit);
        }
    });
    // Unanswered refreshes with no answer ever: the round trip shows no response and the count
    // stays 0 / 0.
    list[2].UpdateStatus([&](ServerRecord& r, StatusHistory& h) {
        for (auto ago : {90s, 45s, 0s}) {
            NoteUnanswered(r, h, at(gNow - ago), kLimit);
        }
    });
    auto& rows = window->mListView->mRenderItems;
    auto text = [&](int row, int id) {
        return std::dynamic_pointer_cast<tessel::UILabel>(rows[row]->FindUIElementByID(id))
            ->GetText();
    };
    auto dot = [&](int row) {
        return std::dynamic_pointer_cast<tessel::UIImage>(rows[row]->FindUIElementByID(0))->mImage;
    };
    auto state = [](int n) {
        return tessel::LoadImageFromAsset("image_state" + std::to_string(n) + ".png");
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        window->renderRow(rows[i], window->mListView->GetItem(static_cast<std::int32_t>(i)));
    }
    struct Row {
        const char* RoundTrip;
        const char* Players;
        int Dot;
    };
    const Row expected[] = {
        {"44 ms", "  5 / 70 ", 1},  // the median of 42, 900 and 44; smooth from it
        {"无响应", "3分钟前", 0},   // last answered 3 min 5 s ago
        {"无响应", "  0 / 0  ", 0}, // never answered: no time to tell
        {"", "  0 / 0  ", 3},       // not asked yet: the file's state
    };
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(text(i, 4), expected[i].RoundTrip);
        EXPECT_EQ(text(i, 3), expected[i].Players);
        EXPECT_EQ(dot(i), state(expected[i].Dot));
    }
    // The minutes go on while the window shows the row.
    gNow += 60s;
    window->renderRow(rows[1], window->mListView->GetItem(1));
    EXPECT_EQ(text(1, 3), "4分钟前");
    // Answering again: live at once.
    list[1].UpdateStatus(
        [&](ServerRecord& r, StatusHistory& h) { NoteAnswered(r, h, 160ms, at(gNow)); });
    // One answer after the unanswered run restores the round trip, the player count and the
    // record's own state at once.
    window->renderRow(rows[1], window->mListView->GetItem(1));
    EXPECT_EQ(text(1, 4), "160 ms");
    EXPECT_EQ(text(1, 3), " 12 / 40 ");
    EXPECT_EQ(dot(1), state(2));
}

TEST_F(MainWindowTest, RefreshNowRefreshesThroughTheSchedule) {
    auto window = build();
    auto now = std::make_shared<std::atomic<std::int64_t>>(0);
    // The schedule runs on its own nanosecond clock, held in a shared atomic, with a refresh that
    // reports nothing. Only Check and that clock decide when a refresh runs.
    StatusSchedule::Settings settings;
    settings.Clock = [now] {
        return std::chrono::nanoseconds(now->load());
    };
    settings.Refresh = [](const StatusOptions&) {
        return RefreshTally{};
    };
    window->mSchedule = StatusSchedule::Start(window->mServerList, settings);
    // The first Check refreshes at once.
    window->mSchedule->Check();
    EXPECT_EQ(window->mSchedule->Refreshes(), 1u) << "the first refresh at once";
    // The network changed: one refresh once its reports have been quiet.
    window->RefreshNow();
    window->mSchedule->Check();
    EXPECT_EQ(window->mSchedule->Refreshes(), 1u) << "the reports may go on";
    *now += std::chrono::nanoseconds(kBurstQuiet).count();
    // Once kBurstQuiet has passed on the schedule's clock with no further request, the requested
    // refresh runs.
    window->mSchedule->Check();
    EXPECT_EQ(window->mSchedule->Refreshes(), 2u);
    window->mSchedule->Stop();
}

TEST_F(MainWindowTest, NoNetworkShowsInPlaceOfTheLegendUntilARefreshReachesIt) {
    auto window = build();
    const auto rowsBefore = [&] {
        std::vector<ServerRecord> records;
        window->mServerList->ForEach(
            [&](const ItemInfo& item) { records.push_back(item.Snapshot()); });
        return records;
    };
    const auto before = rowsBefore();
    ASSERT_TRUE(window->mLegend && window->mNoNetworkNotice);
    window->updateTray();
    EXPECT_TRUE(window->mLegend->IsVisible());
    EXPECT_FALSE(window->mNoNetworkNotice->IsVisible());
    struct Step {
        const char* What;
        RefreshReport Report;
        bool NoNetwork;
    };
    const Step steps[] = {
        {"nothing could be sent", {1, 0, 0, 3, false, false}, true},
        {"still nothing", {2, 0, 0, 3, false, true}, true},
        {"a refresh that tells nothing leaves it", {3, 0, 0, 0, false, true}, true},
        {"a query left this PC, unanswered", {4, 0, 1, 2, true, true}, false},
        {"gone again", {5, 0, 0, 3, false, false}, true},
        {"an answer", {6, 1, 0, 2, true, true}, false},
    };
    // Each step hands onRefresh a report, then moves the clock by TrayRefreshTime so that
    // updateTray acts on it. The notice and the legend are never shown together. A report that
    // tells nothing leaves the notice as it was, and one from which a query left or an answer came
    // hides it.
    for (const Step& step : steps) {
        SCOPED_TRACE(step.What);
        window->onRefresh(step.Report);
        gNow += MainWindow::TrayRefreshTime;
        window->updateTray();
        EXPECT_EQ(window->mNoNetworkNotice->IsVisible(), step.NoNetwork);
        EXPECT_EQ(window->mLegend->IsVisible(), !step.NoNetwork);
    }
    // Only the chrome changes, and the records compare equal before and after.
    EXPECT_EQ(rowsBefore(), before) << "no row changes for it";
}

TEST_F(MainWindowTest, CloseAsksFirstAndAnEmptyListStillBuilds) {
    // With no records the tree still builds. A close click asks first, and after Cancel the button
    // ends enabled and in its normal state.
    mRecords.clear();
    auto window = build();
    EXPECT_EQ(window->mListView->GetItemCount(), 0);
    auto closeButton = std::dynamic_pointer_cast<tessel::UIButton>(
        window->mView->FindUIElementByID(kCloseButtonID));
    ASSERT_TRUE(closeButton);
    // Disabled beforehand, so the checks show onClose enabling it again after Cancel.
    closeButton->SetEnabled(false);
    tessel::UIEvent ev;
    ev.Event = tessel::EventClick;
    ev.Source = closeButton;
    gAnswer = IDCANCEL;
    window->onClose(&ev);
    ASSERT_EQ(gBoxes.size(), 1u);
    EXPECT_EQ(gBoxes[0].Text, L"关闭程序将会断开局域网与服务器的连接，是否继续？");
    EXPECT_EQ(gBoxes[0].Caption, L"提示");
    EXPECT_EQ(gBoxes[0].Flags, static_cast<UINT>(MB_OKCANCEL | MB_ICONQUESTION));
    EXPECT_TRUE(closeButton->IsEnabled());
    EXPECT_EQ(closeButton->mButtonState, tessel::ButtonStateNormal);
}

::POINT gCursor{};
// Answers with gCursor, which clickAt sets in screen coordinates.
BOOL WINAPI fakeCursorPos(::POINT* pt) {
    *pt = gCursor;
    return TRUE;
}
std::vector<int> gShown;
// Records each ShowWindow command and changes no window.
BOOL WINAPI fakeShowWindow(HWND, int command) {
    gShown.push_back(command);
    return TRUE;
}

// The layout as the player meets it: a real (hidden) window, drawn once, and
// the pointer pressed and released at a point of the background picture.
class MainWindowPointer : public MainWindowTest {
protected:
    void open(MainWindow& window) {
        // initWindow creates the hidden window, and the single Render below lays out the rows
        // where the clicks will find them.
        ASSERT_TRUE(window.mView->initWindow());
        // A miss would start the platform's drag loop instead of failing.
        window.mView->EnableWindMove(false);
        window.mView->mGraphics = tessel::CreateGraphics(*window.mView);
        window.mView->Render(window.mView->mGraphics.get()); // places the rows
    }
    static void clickAt(MainWindow& window, std::int32_t x, std::int32_t y) {
        const auto& view = *window.mView;
        gCursor = {view.mWndRect.Left + x, view.mWndRect.Top + y};
        // Move, press and release go through the window procedure with 0 for the point, so the
        // position comes from gCursor through the fake GetCursorPos.
        for (const UINT message : {WM_MOUSEMOVE, WM_LBUTTONDOWN, WM_LBUTTONUP}) {
            tessel::UIView::onWindowProc(view.GetHWND(), message, 0, 0);
        }
    }
    ProcSwap<decltype(&::GetCursorPos)> mCursor{tessel::user32::Procs().GetCursorPos,
                                                &fakeCursorPos};
    ProcSwap<decltype(&::ShowWindow)> mShow{tessel::user32::Procs().ShowWindow, &fakeShowWindow};
};

TEST_F(MainWindowPointer, TheWindowTakesTheBackgroundsSizeAndTheTitleLightIsOnTop) {
    // The first child is the background, wind.png, and the window takes its size. The last child,
    // drawn last and so on top, is wind_effect.png.
    auto window = build();
    const auto& childs = window->mView->mChilds;
    ASSERT_FALSE(childs.empty());
    auto back = std::dynamic_pointer_cast<tessel::UIImage>(childs.front());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->mImage, tessel::LoadImageFromAsset("wind.png"));
    const tessel::SIZE background = back->GetSize();
    EXPECT_EQ(window->mView->mWndSize.CX, background.CX);
    EXPECT_EQ(window->mView->mWndSize.CY, background.CY);
    auto top = std::dynamic_pointer_cast<tessel::UIImage>(childs.back());
    ASSERT_TRUE(top);
    EXPECT_EQ(top->mImage, tessel::LoadImageFromAsset("wind_effect.png"));
}

TEST_F(MainWindowPointer, ADoubleClickOnARowAnswersForThatRowsServer) {
    auto window = build();
    open(*window);
    // Inside the list, in the middle of each row's height.
    const auto rowY = [&](int row) {
        return window->mListView->GetPosition().Y + tessel::UIListView::RowPitch * row + 11;
    };
    const std::int32_t x = window->mListView->GetPosition().X + 200;

    // The fake clock does not move between the two clicks, so they make a double click.
    clickAt(*window, x, rowY(1));
    clickAt(*window, x, rowY(1));
    ASSERT_EQ(gBoxes.size(), 1u) << "the second row's tunnels are open: the joining hint";
    EXPECT_EQ(gBoxes[0].Caption, L"局域网隧道已经建立");

    gBoxes.clear();
    gAnswer = IDNO;
    clickAt(*window, x, rowY(2));
    clickAt(*window, x, rowY(2));
    ASSERT_EQ(gBoxes.size(), 1u) << "the third row's tunnels failed: the offer to retry";
    EXPECT_EQ(gBoxes[0].Caption, L"无法建立局域网隧道");

    gBoxes.clear();
    clickAt(*window, x, rowY(0));
    clickAt(*window, x, rowY(1));
    EXPECT_TRUE(gBoxes.empty()) << "one click on each of two rows is no double click";
}

TEST_F(MainWindowPointer, TheTopRightButtonsCloseAfterAskingAndMinimise) {
    auto window = build();
    open(*window);
    gAnswer = IDCANCEL;
    // The buttons are hit at fixed offsets from the window's right edge, 14 px down.
    const std::int32_t width = window->mView->mWndSize.CX;
    clickAt(*window, width - 21, 14); // the close button's cross
    ASSERT_EQ(gBoxes.size(), 1u);
    EXPECT_EQ(gBoxes[0].Text, L"关闭程序将会断开局域网与服务器的连接，是否继续？");

    gShown.clear();
    clickAt(*window, width - 53, 14); // the minimise button's bar
    EXPECT_EQ(gShown, std::vector<int>{SW_MINIMIZE});
    EXPECT_EQ(gBoxes.size(), 1u) << "minimising asks nothing";
}

TEST_F(MainWindowTest, TheListChromeIsTheWindowsOwnAndTakesNoPointer) {
    auto window = build();
    // The list's chrome is the window's own (the background is shared with
    // the update window): headings over the row labels, the legend with the
    // four dots, the hint below; none of it takes the pointer.
    // Found by what it holds (the first heading), not by being disabled,
    // which is asserted below.
    std::shared_ptr<tessel::UIElement> chrome;
    // Searches the view's direct children for the one that holds a label with the first heading's
    // text.
    for (const auto& child : window->mView->mChilds) {
        auto e = std::dynamic_pointer_cast<tessel::UIElement>(child);
        if (!e) {
            continue;
        }
        for (const auto& inner : e->mChilds) {
            auto label = std::dynamic_pointer_cast<tessel::UILabel>(inner);
            if (label && label->GetText() == "服务器") {
                chrome = e;
            }
        }
    }
    ASSERT_TRUE(chrome);
    EXPECT_FALSE(chrome->IsEnabled());
    std::vector<std::string> texts;
    std::vector<std::shared_ptr<tessel::Image>> dots;
    // Collects, in order, the label texts and dot images of one element's direct children into the
    // shared vectors.
    const auto read = [&](const std::shared_ptr<tessel::UIElement>& element) {
        for (const auto& child : element->mChilds) {
            if (auto label = std::dynamic_pointer_cast<tessel::UILabel>(child)) {
                texts.push_back(label->GetText());
            } else if (auto dot = std::dynamic_pointer_cast<tessel::UIImage>(child)) {
                dots.push_back(dot->mImage);
            }
        }
    };
    read(chrome);
    // "网络不可用" takes the legend's place, hidden while there is a network.
    EXPECT_EQ(texts, (std::vector<std::string>{"服务器", "地图", "延迟", "人数", "网络不可用",
                                               "双击服务器查看加入方式"}));
    EXPECT_FALSE(window->mNoNetworkNotice->IsVisible());
    texts.clear();
    auto legend = std::dynamic_pointer_cast<tessel::UIElement>(window->mLegend);
    ASSERT_TRUE(legend);
    read(legend);
    // The legend's dots are the four state images, in state order 0 to 3.
    EXPECT_EQ(texts, (std::vector<std::string>{"维护", "流畅", "一般", "较差"}));
    ASSERT_EQ(dots.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(dots[static_cast<std::size_t>(i)],
                  tessel::LoadImageFromAsset("image_state" + std::to_string(i) + ".png"));
        EXPECT_NE(dots[static_cast<std::size_t>(i)], nullptr);
    }
    tessel::POINT onHeading{40, 138};
    EXPECT_EQ(window->mView->GetPtInUIElement(&onHeading), nullptr) << "a press there drags";
}

TEST_F(MainWindowTest, TheRowTemplateShowsNameLeftAlignedAndMapCentred) {
    // Where each column's text lands on a canvas: the name from its column's
    // left edge, so long names line up; the map and the players in the middle
    // of theirs.
    auto window = build();
    // A clone of the row template, not a shown row, so each label renders alone on a bare canvas.
    auto row =
        std::dynamic_pointer_cast<tessel::UIElement>(window->mListView->mItemTemplate->Clone());
    ASSERT_TRUE(row);
    tessel::CanvasHost host;
    host.mWndSize = {540, 40};
    auto graphics = tessel::CreateGraphics(host);
    struct Column {
        std::int32_t ID;
        bool Centred;
    };
    for (const Column c : {Column{1, false}, Column{2, true}, Column{3, true}, Column{4, true}}) {
        SCOPED_TRACE(c.ID);
        auto label = std::dynamic_pointer_cast<tessel::UILabel>(row->FindUIElementByID(c.ID));
        ASSERT_TRUE(label);
        // Two wide letters give ink narrower than each column, so the gaps on both sides can be
        // measured.
        label->SetText("MM");
        graphics->Begin();
        label->Render(graphics.get());
        // InkOf finds the leftmost and rightmost drawn pixel columns on the canvas.
        const auto ink = tessel::testing_support::InkOf(
            tessel::testing_support::ReadPixels(graphics->mCanvasBitmap, graphics->mCanvasSize.CX,
                                                graphics->mCanvasSize.CY),
            graphics->mCanvasSize.CX);
        ASSERT_TRUE(ink.Found);
        const tessel::POINT at = label->GetGlobalPosition();
        const int left = at.X;
        // Right is the column's last pixel, inclusive.
        const int right = at.X + label->GetSize().CX - 1;
        EXPECT_GE(ink.Left, left);
        EXPECT_LE(ink.Right, right);
        const int leftGap = ink.Left - left;
        const int rightGap = right - ink.Right;
        if (c.Centred) {
            // Centred text leaves equal gaps to within 2 px, which allows for rounding of an odd
            // leftover.
            EXPECT_LE(std::abs(leftGap - rightGap), 2) << leftGap << " | " << rightGap;
        } else {
            EXPECT_LE(leftGap, 3) << "the name starts at its column's edge";
        }
    }
}

// The row's menu: a right click on a row, or the menu key (or Shift+F10) on
// the selected row, through the window's own messages. The menu is a fake
// that records what it was shown and answers as told; the alerts are hooks
// over a table, as the alerts fill them.
class MainWindowRowMenu : public MainWindowPointer {
protected:
    // One menu as the fake saw it: its items and the screen point it opened at.
    struct Shown {
        std::vector<tessel::MenuItem> Items;
        tessel::POINT At;
    };

    // The menu hook records each showing and returns mChoice. The tests set it to 0 to open a menu
    // without choosing anything.
    std::shared_ptr<MainWindow> buildWithMenu() {
        auto window = build();
        window->mChooseFromMenu = [this](const std::vector<tessel::MenuItem>& items,
                                         tessel::POINT at) {
            mShown.push_back({items, at});
            return mChoice;
        };
        return window;
    }
    // The alerts live in mOn, keyed by record name and alert kind. Set records each call in mSets
    // and updates mOn, so IsOn answers with what was last set.
    void hook(MainWindow& window) {
        RowAlertHooks hooks;
        hooks.IsOn = [this](const ItemInfo& item, int kind) {
            return mOn.count({item.Snapshot().Name, kind}) != 0;
        };
        hooks.Set = [this](const ItemInfo& item, int kind, bool on) {
            mSets.push_back({item.Snapshot().Name, kind, on});
            if (on) {
                mOn.insert({item.Snapshot().Name, kind});
            } else {
                mOn.erase({item.Snapshot().Name, kind});
            }
        };
        window.SetRowAlertHooks(std::move(hooks));
    }
    static std::int32_t rowY(MainWindow& window, int row) {
        return window.mListView->GetPosition().Y + tessel::UIListView::RowPitch * row + 11;
    }
    static void rightClickAt(MainWindow& window, std::int32_t x, std::int32_t y) {
        const auto& view = *window.mView;
        gCursor = {view.mWndRect.Left + x, view.mWndRect.Top + y};
        for (const UINT message : {WM_MOUSEMOVE, WM_RBUTTONDOWN, WM_RBUTTONUP}) {
            tessel::UIView::onWindowProc(view.GetHWND(), message, 0, 0);
        }
    }
    // The key travels in wParam. WM_SYSKEYDOWN can be passed for system keys.
    static void key(MainWindow& window, WPARAM vk, UINT message = WM_KEYDOWN) {
        tessel::UIView::onWindowProc(window.mView->GetHWND(), message, vk, 0);
    }
    // at() throws if that menu was never shown.
    std::vector<std::string> texts(std::size_t menu) const {
        std::vector<std::string> out;
        for (const auto& item : mShown.at(menu).Items) {
            out.push_back(item.Text);
        }
        return out;
    }
    std::vector<bool> checks(std::size_t menu) const {
        std::vector<bool> out;
        for (const auto& item : mShown.at(menu).Items) {
            out.push_back(item.Checked);
        }
        return out;
    }

    struct Set {
        std::string Name;
        int Kind;
        bool On;
        bool operator==(const Set&) const = default;
    };
    std::vector<Shown> mShown;
    std::uint32_t mChoice = 0;
    std::set<std::pair<std::string, int>> mOn;
    std::vector<Set> mSets;
};

TEST_F(MainWindowRowMenu, ARightClickOpensTheRowsMenuWhoseChecksFollowTheAlerts) {
    // A right click selects the row and opens its menu at the pointer. It counts as no part of a
    // double click.
    auto window = buildWithMenu();
    hook(*window);
    open(*window);
    const std::int32_t x = window->mListView->GetPosition().X + 200;

    rightClickAt(*window, x, rowY(*window, 1));
    ASSERT_EQ(mShown.size(), 1u);
    EXPECT_EQ(texts(0), (std::vector<std::string>{"玩家列表", "有空位时提醒", "恢复在线时提醒"}));
    EXPECT_EQ(checks(0), (std::vector<bool>{false, false, false}));
    EXPECT_EQ(window->mListView->GetSelectIndex(), 1) << "the row clicked is the row selected";
    EXPECT_EQ(mShown[0].At.X, gCursor.x) << "a click's menu opens at the pointer";
    EXPECT_EQ(mShown[0].At.Y, gCursor.y);
    EXPECT_TRUE(gBoxes.empty()) << "a right click is no half of a double click";

    // Each alert item turns its alert on, and its check shows it, per row.
    const struct {
        std::uint32_t Choice;
        int Row;
        std::vector<bool> ChecksAfter; // on that row's next menu
        Set Expected;
    } steps[] = {
        {kMenuFreeSlotAlert, 1, {false, true, false}, {"slow", 0, true}},
        {kMenuBackOnlineAlert, 1, {false, true, true}, {"slow", 1, true}},
        {kMenuFreeSlotAlert, 1, {false, false, true}, {"slow", 0, false}},
        {kMenuBackOnlineAlert, 0, {false, false, true}, {"fast", 1, true}},
    };
    // Each step opens one menu with a choice, then a second with none to read the checks. A
    // free-slot choice sets kind 0 and a back-online choice kind 1, and choosing an alert that is
    // on turns it off.
    for (const auto& step : steps) {
        mChoice = step.Choice;
        mSets.clear();
        rightClickAt(*window, x, rowY(*window, step.Row));
        ASSERT_EQ(mSets.size(), 1u);
        EXPECT_EQ(mSets[0], step.Expected);
        mChoice = 0;
        rightClickAt(*window, x, rowY(*window, step.Row));
        EXPECT_EQ(checks(mShown.size() - 1), step.ChecksAfter) << step.Expected.Name;
    }
    EXPECT_TRUE(gBoxes.empty());
    mSets.clear();
    // Only three records exist, so this point is below every row. One menu from the first click
    // plus two per step make 9, and this click adds none.
    rightClickAt(*window, x, rowY(*window, 3) + 40);
    EXPECT_EQ(mShown.size(), 9u) << "below the last row there is no row to open a menu for";
}

TEST_F(MainWindowRowMenu, WithoutHooksTheAlertItemsAreUncheckedAndDoNothing) {
    // Without SetRowAlertHooks, the alert choices change nothing and every check stays off.
    auto window = buildWithMenu();
    open(*window);
    const std::int32_t x = window->mListView->GetPosition().X + 200;
    for (const std::uint32_t choice : {kMenuFreeSlotAlert, kMenuBackOnlineAlert}) {
        mChoice = choice;
        rightClickAt(*window, x, rowY(*window, 0));
    }
    ASSERT_EQ(mShown.size(), 2u);
    EXPECT_EQ(checks(1), (std::vector<bool>{false, false, false}));
    EXPECT_TRUE(gBoxes.empty());
}

TEST_F(MainWindowRowMenu, TheMenuKeyAndShiftF10OpenTheSelectedRowsMenuAtTheRow) {
    // The keys go through the window procedure. With no row selected, the menu key opens nothing.
    auto window = buildWithMenu();
    hook(*window);
    open(*window);
    key(*window, VK_APPS);
    EXPECT_TRUE(mShown.empty()) << "no row is selected yet";

    // Two downs select row 1, so the first down from no selection selects row 0.
    key(*window, VK_DOWN);
    key(*window, VK_DOWN);
    ASSERT_EQ(window->mListView->GetSelectIndex(), 1);
    key(*window, VK_APPS);
    ASSERT_EQ(mShown.size(), 1u);
    // The row's lower left corner on the screen: the window's origin plus
    // the list's left edge and the second row's bottom.
    const auto& view = *window->mView;
    EXPECT_EQ(mShown[0].At.X, view.mWndRect.Left + window->mListView->GetPosition().X);
    EXPECT_EQ(mShown[0].At.Y, view.mWndRect.Top + window->mListView->GetPosition().Y + 2 * 23);

    mChoice = kMenuBackOnlineAlert;
    {
        // Shift+F10 is a system key: Windows sends it as WM_SYSKEYDOWN.
        ProcSwap<decltype(&::GetKeyState)> shift{
            tessel::user32::Procs().GetKeyState, [](int vk) -> SHORT {
                return vk == VK_SHIFT ? SHORT(0x8000) : SHORT(0);
            }};
        // Only inside this block does GetKeyState report Shift as down, through the top bit of its
        // result.
        key(*window, VK_F10, WM_SYSKEYDOWN);
    }
    ASSERT_EQ(mShown.size(), 2u);
    EXPECT_EQ(mSets, (std::vector<Set>{{"slow", 1, true}}));
    key(*window, VK_F10, WM_SYSKEYDOWN);
    EXPECT_EQ(mShown.size(), 2u) << "F10 alone is no menu key";

    // Enter does what a double click does.
    key(*window, VK_RETURN);
    // The selected row 1 is working, so Enter gives the joining hint.
    ASSERT_EQ(gBoxes.size(), 1u);
    EXPECT_EQ(gBoxes[0].Caption, L"局域网隧道已经建立");
}

TEST_F(MainWindowRowMenu, SelectRowShowsTheWindowWithThatRowSelectedAndInView) {
    // Twelve more rows make 15, more than the 150 px list shows at a 23 px pitch.
    for (int i = 0; i < 12; ++i) {
        mRecords.push_back(record(1, "more " + std::to_string(i), "TheIsland", 1, 10));
    }
    auto window = buildWithMenu();
    open(*window);
    gShown.clear();
    // SelectRow shows the window normally, once.
    window->SelectRow(13);
    EXPECT_EQ(gShown, std::vector<int>{SW_SHOWNORMAL});
    EXPECT_EQ(window->mListView->GetSelectIndex(), 13);
    // Row 13 of 15 (pitch 23) in a list 150 high: scrolled so its bottom is the list's.
    EXPECT_EQ(window->mListView->mScroll, 14 * 23 - 150);
    window->SelectRow(15);
    EXPECT_EQ(window->mListView->GetSelectIndex(), 13) << "a row that is not there changes nothing";
}

} // namespace
} // namespace velkora
