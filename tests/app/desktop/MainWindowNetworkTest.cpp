// The main window when the player's network changes: a record whose relays
// cannot send blinks as failing, and the system's word of a change (IP
// Helper's callbacks, called here through fakes in the binding table, as Wine
// may never call them) or of waking up refreshes the status at once.

#include "api/relay/RelayService.h"
#include "api/ui/Image.h"
#include "api/ui/Tessel.h"
#include "api/ui/TesselImage.h"
#include "api/ui/TesselListView.h"
#include "api/ui/TesselView.h"
#include "api/win/user32.h"
#include "app/desktop/Application.h"
#include "app/desktop/MainWindow.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/FakeIpHelper.h"

namespace velkora {
namespace {

using namespace std::chrono_literals;

// The window reads its clock through mNow, so the tests move time by assigning this value.
MainWindow::Clock::time_point gNow{};
MainWindow::Clock::time_point fakeNow() {
    return gNow;
}
// Wall time read through mWallNow. The failing record's blink is timed by this clock, not by the
// window's clock.
std::chrono::system_clock::time_point gWall{};
std::chrono::system_clock::time_point fakeWallNow() {
    return gWall;
}

using testsupport::FakeIpHelper;

class MainWindowNetworkTest : public ::testing::Test {
protected:
    // Set up once for the suite, so the state images renderRow picks and those state() loads come
    // from the same loaded assets.
    static void SetUpTestSuite() {
        tessel::InitTessel();
        CreateApplication("Velkora", "")->loadAllAssets();
    }

    // Builds the window over two records, one Smooth and one Average. Both refresh hooks only
    // count calls. mSendsFailing marks as unable to send the record whose name equals mFailing,
    // and it is read at each render.
    std::shared_ptr<MainWindow> build() {
        ServerRecord smooth;
        smooth.Name = "smooth";
        smooth.State = ServerState::Smooth;
        ServerRecord average = smooth;
        average.Name = "average";
        average.State = ServerState::Average;
        auto list = std::make_shared<ServerList>();
        list->Fill({smooth, average});
        auto window = CreateMainWindow(CreateApplication("Velkora", ""));
        window->mServerList = list;
        window->mNow = &fakeNow;
        window->mWallNow = &fakeWallNow;
        // mStartRefresh and mRefreshNow bump one counter, so a refresh by either path is seen.
        window->mStartRefresh = [this] {
            ++mRefreshes;
        };
        window->mRefreshNow = [this] {
            ++mRefreshes;
        };
        window->mSendsFailing = [this](const ItemInfo& item) {
            return item.Snapshot().Name == mFailing;
        };
        window->build();
        return window;
    }

    // Renders the row now, so its dot follows the current wall time and mFailing. It then returns
    // the image of the row's element with ID 0.
    static auto dot(MainWindow& window, int row) {
        auto element = window.mListView->mRenderItems[row];
        window.renderRow(element, window.mListView->GetItem(row));
        return std::dynamic_pointer_cast<tessel::UIImage>(element->FindUIElementByID(0))->mImage;
    }
    // In these tests state 1 is Smooth, state 2 is Average, and state 0 is the failing blink's
    // other frame.
    static auto state(int n) {
        return tessel::LoadImageFromAsset("image_state" + std::to_string(n) + ".png");
    }

    int mRefreshes = 0;
    std::string mFailing;
    FakeIpHelper mIpHelper;
};

TEST_F(MainWindowNetworkTest, ARecordWhoseRelaysCannotSendBlinksUntilADatagramComesBack) {
    gWall = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'000));
    auto window = build();
    EXPECT_EQ(dot(*window, 0), state(1));
    mFailing = "smooth";
    // While mFailing names the record, its dot alternates every 500 ms of wall time. It shows 0 at
    // this instant, then its own state 1 after 500 ms, then 0 again after 1000 ms.
    EXPECT_EQ(dot(*window, 0), state(0));
    gWall += 500ms;
    EXPECT_EQ(dot(*window, 0), state(1));
    gWall += 500ms;
    EXPECT_EQ(dot(*window, 0), state(0));
    EXPECT_EQ(dot(*window, 1), state(2)) << "the other record is untouched";
    mFailing.clear(); // a datagram came back
    EXPECT_EQ(dot(*window, 0), state(1));
}

TEST_F(MainWindowNetworkTest, TheSystemsWordOfAChangeRefreshesAtOnceAndRestartsTheSchedule) {
    gNow = MainWindow::Clock::time_point(1000h);
    auto window = build();
    // watchNetwork registers two notifications with the fake IP Helper. The fake keeps the address
    // callback and its context so the test can call them.
    window->watchNetwork();
    ASSERT_EQ(window->mNetworkWatch->Registered(), 2);
    ASSERT_NE(FakeIpHelper::Given().AddressCallback, nullptr);

    // The count is read before the change, so exactly one increment is expected from it.
    const auto changes = tessel::NetworkChangeCount();
    gNow += 5s;
    FakeIpHelper::ReportAddress(MibAddInstance);
    EXPECT_EQ(mRefreshes, 0) << "handed to the window's thread, not run on the system's";
    window->mView->frame(); // the window's loop runs what was posted before each frame
    EXPECT_EQ(mRefreshes, 1);
    EXPECT_EQ(tessel::NetworkChangeCount(), changes + 1) << "the relays check their sockets";

    // The hover schedule starts over at the change: 30 s from it, not from the build.
    tessel::UIEvent hover;
    hover.Event = tessel::EventHoverBegin;
    gNow += 30s;
    window->onRowHover(&hover);
    EXPECT_EQ(mRefreshes, 1);
    // At 30 s after the change the hover refreshed nothing, and at 31 s it does. The interval is
    // strictly longer than 30 s and is counted from the change.
    gNow += 1s;
    window->onRowHover(&hover);
    EXPECT_EQ(mRefreshes, 2);

    // The context given at registration is kept so the callback can be called after the watch is
    // reset, as a late notification from the system would be.
    void* const context = FakeIpHelper::Given().AddressContext;
    window->mNetworkWatch.reset();
    FakeIpHelper::ReportAddressTo(context, MibAddInstance);
    window->mView->frame();
    EXPECT_EQ(mRefreshes, 2) << "nothing after the watch ended";
}

TEST_F(MainWindowNetworkTest, WakingFromSleepRefreshesAtOnceAndOtherPowerNewsDoesNot) {
    auto window = build();
    window->watchNetwork();
    // The power-broadcast listener that watchNetwork added is called directly with each event, and
    // it returns 1 for every one.
    const auto& listeners = window->mView->mMsgListenMap;
    const auto power = listeners.find(tessel::WmPowerBroadcast);
    ASSERT_NE(power, listeners.end());
    struct Case {
        tessel::WPARAM Event;
        int Refreshes; // in all, after it
    };
    const auto changes = tessel::NetworkChangeCount();
    // The counts are running totals. Suspend and a power status change refresh nothing, and each
    // kind of resume refreshes once, so the totals go 0, 1, 1, 2.
    for (const Case& c : {Case{PBT_APMSUSPEND, 0}, Case{PBT_APMRESUMESUSPEND, 1},
                          Case{PBT_APMPOWERSTATUSCHANGE, 1}, Case{PBT_APMRESUMEAUTOMATIC, 2}}) {
        EXPECT_EQ(power->second(tessel::WmPowerBroadcast, 0, c.Event), 1);
        EXPECT_EQ(mRefreshes, c.Refreshes) << "event " << c.Event;
    }
    // Each resume also counts as one network change, two in all.
    EXPECT_EQ(tessel::NetworkChangeCount(), changes + 2);
}

} // namespace
} // namespace velkora
