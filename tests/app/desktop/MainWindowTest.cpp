// The main window's handlers under Wine, on a built element tree with no
// platform window: message boxes answered by a fake, the clocks faked.

#include "api/win/user32Procs.h"

#include "api/ui/Image.h"
#include "api/ui/Tessel.h"
#include "api/ui/TesselButton.h"
#include "api/ui/TesselImage.h"
#include "api/ui/TesselLabel.h"
#include "app/desktop/Application.h"
#include "app/desktop/MainWindow.h"

#include <asio.hpp>
#include <gtest/gtest.h>

#include "support/TakenPort.h"

#include <chrono>
#include <string>
#include <vector>

#include "support/ProcSwap.h"

namespace velkora {
namespace {

using namespace std::chrono_literals;

struct Box {
    std::wstring Text;
    std::wstring Caption;
    UINT Flags;
};
std::vector<Box> gBoxes;
int gAnswer = IDOK;

int WINAPI fakeMessageBox(HWND, LPCWSTR text, LPCWSTR caption, UINT flags) {
    gBoxes.push_back({text, caption ? caption : L"(none)", flags});
    return gAnswer;
}

MainWindow::Clock::time_point gNow{};
MainWindow::Clock::time_point fakeNow() {
    return gNow;
}
std::chrono::system_clock::time_point gWall{};
std::chrono::system_clock::time_point fakeWallNow() {
    return gWall;
}

using testsupport::TakenPort;

std::uint16_t freePort() {
    return testsupport::FreePort();
}

ServerRecord record(std::int8_t state, std::string name, std::string map, std::int32_t cur,
                    std::int32_t max, bool lanFail = false) {
    ServerRecord r;
    r.State = state;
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

    static void click(MainWindow& window, int row) {
        tessel::UIEvent ev;
        ev.Event = tessel::EventClick;
        ev.Source = window.mListView->mRenderItems[row]->FindUIElementByID(10);
        window.onRowClick(&ev);
    }

    std::vector<ServerRecord> mRecords;
    int mRefreshes = 0;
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
    const std::vector<Case> cases = {
        {"same row 200 ms apart", {{0, 0ms}, {0, 200ms}}, 1},
        {"same row 300 ms apart", {{0, 0ms}, {0, 300ms}}, 1},
        {"same row 301 ms apart", {{0, 0ms}, {0, 301ms}}, 0},
        {"different rows", {{0, 0ms}, {1, 100ms}}, 0},
        {"three quick clicks", {{0, 0ms}, {0, 100ms}, {0, 100ms}}, 1},
        {"four quick clicks", {{0, 0ms}, {0, 100ms}, {0, 100ms}, {0, 100ms}}, 2},
        {"slow then quick", {{1, 0ms}, {1, 2s}, {1, 250ms}}, 1},
    };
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
    click(*window, 0);
    gNow += 100ms;
    click(*window, 0);
    ASSERT_EQ(gBoxes.size(), 1u);
    EXPECT_EQ(gBoxes[0].Text, L"请在游戏非官服列表处下拉选择局域网，从局域网进入游戏！");
    EXPECT_EQ(gBoxes[0].Caption, L"局域网隧道已经建立");
    EXPECT_EQ(gBoxes[0].Flags, static_cast<UINT>(MB_OK | MB_ICONINFORMATION));
}

TEST_F(MainWindowTest, RetryWithThePortTakenThenFreed) {
    TakenPort taken;
    ServerRecord retry = record(0, "retry", "", 0, 0, true);
    retry.GamePortLocal = taken.Port();
    retry.SteamPortLocal = freePort();
    retry.GamePortRemote = 27015;
    retry.SteamPortRemote = 27016;
    retry.ReferralServer = "127.0.0.1";
    mRecords = {retry};
    auto window = build();
    auto doubleClick = [&] {
        gNow += 1s;
        click(*window, 0);
        gNow += 50ms;
        click(*window, 0);
    };

    gAnswer = IDNO;
    doubleClick();
    ASSERT_EQ(gBoxes.size(), 1u) << "No: nothing is tried";
    EXPECT_EQ(gBoxes[0].Text, L"无法与该地图建立局域网隧道！是否要重新尝试创建？");
    EXPECT_EQ(gBoxes[0].Caption, L"无法建立局域网隧道");
    EXPECT_EQ(gBoxes[0].Flags, static_cast<UINT>(MB_YESNO | MB_ICONINFORMATION));

    gAnswer = IDYES;
    gBoxes.clear();
    doubleClick();
    ASSERT_EQ(gBoxes.size(), 2u);
    const std::wstring prefix = L"无法建立局域网隧道，请检查本地端口是否被占用！\r\n\r\n";
    EXPECT_EQ(gBoxes[1].Text.substr(0, prefix.size()), prefix);
    EXPECT_GT(gBoxes[1].Text.size(), prefix.size()) << "the error's text follows";
    EXPECT_EQ(gBoxes[1].Caption, L"(none)");
    EXPECT_EQ(gBoxes[1].Flags, static_cast<UINT>(MB_OK | MB_ICONERROR));
    EXPECT_TRUE((*window->mServerList)[0].Snapshot().LANFail);

    taken.Release();
    gBoxes.clear();
    doubleClick();
    ASSERT_EQ(gBoxes.size(), 1u) << "only the question: the retry worked";
    EXPECT_FALSE((*window->mServerList)[0].Snapshot().LANFail);
    // The relay now holds the port, and keeps holding it after the handler.
    asio::io_context io;
    asio::ip::udp::socket probe(io, asio::ip::udp::v4());
    asio::error_code ec;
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
    const auto built = gNow;
    for (const Step& s : {Step{20s, 0, 0}, Step{30s, 1, 0}, Step{31s, 2, 1}, Step{45s, 0, 1},
                          Step{61s, 1, 1}, Step{62s, 2, 2}}) {
        gNow = built + s.After;
        ev.Source = window->mListView->mRenderItems[s.Row]->FindUIElementByID(10);
        window->onRowHover(&ev);
        EXPECT_EQ(mRefreshes, s.Refreshes) << "at " << s.After.count() << " s";
    }
}

TEST_F(MainWindowTest, RowTextsAndDots) {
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
    for (std::size_t i = 0; i < rows.size(); ++i) {
        window->renderRow(rows[i], window->mListView->GetItem(static_cast<std::int32_t>(i)));
    }
    EXPECT_EQ(text(0, 1), "fast");
    EXPECT_EQ(text(0, 2), "TheIsland");
    EXPECT_EQ(text(0, 3), "  5 / 70 ");
    EXPECT_EQ(text(1, 3), "120 / 7  ");
    EXPECT_EQ(text(3, 3), " -1 / 1000");
    EXPECT_EQ(dot(0), state(1));
    EXPECT_EQ(dot(1), state(2));
    EXPECT_EQ(dot(3), state(0)) << "a state outside 0-3 names no other file";

    // The failed row blinks between cyan and green every half second.
    gWall = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'000));
    window->renderRow(rows[2], window->mListView->GetItem(2));
    EXPECT_EQ(dot(2), state(0));
    gWall += 500ms;
    window->renderRow(rows[2], window->mListView->GetItem(2));
    EXPECT_EQ(dot(2), state(1));
    gWall += 499ms;
    window->renderRow(rows[2], window->mListView->GetItem(2));
    EXPECT_EQ(dot(2), state(1));

    // A record changed by a status task shows at the next frame.
    (*window->mServerList)[0].Update([](ServerRecord& r) {
        r.CurNum = 6;
        r.Name = "renamed";
    });
    window->renderRow(rows[0], window->mListView->GetItem(0));
    EXPECT_EQ(text(0, 1), "renamed");
    EXPECT_EQ(text(0, 3), "  6 / 70 ");
}

TEST_F(MainWindowTest, CloseAsksFirstAndAnEmptyListStillBuilds) {
    mRecords.clear();
    auto window = build();
    EXPECT_EQ(window->mListView->GetItemCount(), 0);
    auto closeButton = std::dynamic_pointer_cast<tessel::UIButton>(window->mView->mChilds[1]);
    ASSERT_TRUE(closeButton);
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

TEST_F(MainWindowTest, LayoutOfTheWindowAndTheRowTemplate) {
    auto window = build();
    const auto& childs = window->mView->mChilds;
    ASSERT_EQ(childs.size(), 6u);
    struct Expect {
        std::int32_t X, Y, W, H;
    };
    const Expect expected[] = {{0, 0, 522, 330},    {485, 5, 32, 20}, {453, 5, 32, 20},
                               {20, 150, 488, 150}, {0, 0, 0, 0},     {6, 6, 512, 320}};
    for (std::size_t i = 0; i < childs.size(); ++i) {
        auto e = std::dynamic_pointer_cast<tessel::UIElement>(childs[i]);
        SCOPED_TRACE(i);
        EXPECT_EQ(e->GetPosition().X, expected[i].X);
        EXPECT_EQ(e->GetPosition().Y, expected[i].Y);
        EXPECT_EQ(e->GetSize().CX, expected[i].W);
        EXPECT_EQ(e->GetSize().CY, expected[i].H);
    }
    EXPECT_EQ(window->mView->mWndSize.CX, 522);
    EXPECT_EQ(window->mView->mWndSize.CY, 330);
    EXPECT_EQ(childs[3], window->mListView);

    // The list's chrome is the window's own (the background is shared with
    // the update window): headings over the row labels, the legend with the
    // four dots, the hint below; none of it takes the pointer.
    auto chrome = std::dynamic_pointer_cast<tessel::UIElement>(childs[4]);
    ASSERT_TRUE(chrome);
    EXPECT_FALSE(chrome->IsEnabled());
    std::vector<std::string> texts;
    std::vector<std::shared_ptr<tessel::Image>> dots;
    for (const auto& child : chrome->mChilds) {
        if (auto label = std::dynamic_pointer_cast<tessel::UILabel>(child)) {
            texts.push_back(label->GetText());
        } else if (auto dot = std::dynamic_pointer_cast<tessel::UIImage>(child)) {
            dots.push_back(dot->mImage);
        }
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"服务器", "地图", "人数", "维护", "流畅", "一般",
                                               "较差", "双击服务器查看加入方式"}));
    ASSERT_EQ(dots.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(dots[static_cast<std::size_t>(i)],
                  tessel::LoadImageFromAsset("image_state" + std::to_string(i) + ".png"));
        EXPECT_NE(dots[static_cast<std::size_t>(i)], nullptr);
    }
    tessel::POINT onHeading{40, 138};
    EXPECT_EQ(window->mView->GetPtInUIElement(&onHeading), nullptr) << "a press there drags";

    auto row = std::dynamic_pointer_cast<tessel::UIElement>(window->mListView->mItemTemplate);
    ASSERT_EQ(row->mChilds.size(), 5u);
    const std::int32_t ids[] = {10, 0, 1, 2, 3};
    const Expect inRow[] = {
        {0, 0, 481, 22}, {4, 7, 7, 7}, {15, 5, 330, 22}, {345, 5, 60, 22}, {405, 5, 60, 22}};
    for (std::size_t i = 0; i < row->mChilds.size(); ++i) {
        auto e = std::dynamic_pointer_cast<tessel::UIElement>(row->mChilds[i]);
        SCOPED_TRACE(i);
        EXPECT_EQ(e->GetUIElementID(), ids[i]);
        EXPECT_EQ(e->GetPosition().X, inRow[i].X);
        EXPECT_EQ(e->GetPosition().Y, inRow[i].Y);
        EXPECT_EQ(e->GetSize().CX, inRow[i].W);
        EXPECT_EQ(e->GetSize().CY, inRow[i].H);
    }
    EXPECT_EQ(std::dynamic_pointer_cast<tessel::UILabel>(row->mChilds[2])->mAlign, 4u);
    EXPECT_EQ(std::dynamic_pointer_cast<tessel::UILabel>(row->mChilds[3])->mAlign, 5u);
}

} // namespace
} // namespace velkora
