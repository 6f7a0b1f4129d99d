#pragma once
// The server list window, the program's one lasting window: a row per server
// with its status dot, name, map and players; the servers' tunnels are opened
// when it starts; a double click tells the player how to join through the
// game's LAN list, or offers to retry a server whose tunnels failed.

#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "api/Error.h"
#include "api/ui/TesselListView.h"
#include "api/ui/TesselView.h"
#include "api/win/NotifyArea.h"
#include "api/win/iphlpapi.h"
#include "app/alerts/ServerAlerts.h"
#include "app/desktop/Application.h"
#include "app/desktop/TrayIcon.h"
#include "app/serverlist/ServerList.h"
#include "app/status/StatusSchedule.h"
#include "app/tunnels/Tunnels.h"

namespace velkora {

class PlayerListWindow;

// What the row's menu asks of the alerts: whether an alert of `kind` is on
// for a server, and to turn it on or off. kind 0: "有空位时提醒", 1:
// "恢复在线时提醒". Called on the window's thread.
struct RowAlertHooks {
    std::function<bool(const ItemInfo&, int kind)> IsOn;
    std::function<void(const ItemInfo&, int kind, bool on)> Set;
};

// The row menu's items, by their ids.
inline constexpr std::uint32_t kMenuPlayerList = 1;
inline constexpr std::uint32_t kMenuFreeSlotAlert = 2;
inline constexpr std::uint32_t kMenuBackOnlineAlert = 3;

class MainWindow {
public:
    using Clock = std::chrono::steady_clock;

    // Two clicks on one row at most this far apart make a double click.
    static constexpr auto DoubleClickTime = std::chrono::milliseconds(300);
    // Entering a row refreshes the servers' status at most this often.
    static constexpr auto HoverRefreshTime = std::chrono::seconds(30);

    std::shared_ptr<Application> mApplication;
    std::int32_t mCurrentIndex = 0;
    Clock::time_point mDblclickTime{};
    std::shared_ptr<tessel::UIListView> mListView;

    // The window; made by build().
    std::shared_ptr<tessel::UIView> mView;
    // The records the rows show; the process-wide list unless a test gives one.
    std::shared_ptr<ServerList> mServerList;
    // Last refresh started by hovering (or the build), shared by every row.
    Clock::time_point mNowTime{};
    // The clocks the handlers read: the monotonic one for clicks and hovering,
    // the calendar one for the failure blink. Tests put fakes here.
    Clock::time_point (*mNow)() = &Clock::now;
    std::chrono::system_clock::time_point (*mWallNow)() = &std::chrono::system_clock::now;
    // Asks for a status refresh beside the window's thread (on hover).
    std::function<void()> mStartRefresh;
    // Whether a record's relays are failing to send to its server; tests
    // put a fake here.
    std::function<bool(const ItemInfo&)> mSendsFailing = &TunnelSendsFailing;
    // Word from the system that the network changed, while the window runs.
    std::unique_ptr<tessel::NetworkChangeWatch> mNetworkWatch;
    // The notification-area icon; made by build().
    std::unique_ptr<TrayIcon> mTray;
    // The per-server alerts and their balloons; made by startAlerts().
    std::unique_ptr<ServerAlerts> mAlerts;
    // The icon follows the records at most this often: they change at the
    // pace of the status refresh, and a minimised window updates once a
    // second anyway.
    static constexpr auto TrayRefreshTime = std::chrono::seconds(1);
    Clock::time_point mTrayShownTime{};
    // The steady status refresh while the window runs; made by Run.
    std::shared_ptr<StatusSchedule> mSchedule;
    // Its period and answer limit, and the tunnels' answer limit.
    StatusTimes mStatusTimes{std::chrono::duration_cast<std::chrono::milliseconds>(kRefreshPeriod),
                             std::chrono::duration_cast<std::chrono::milliseconds>(kAnswerLimit)};
    // Refreshes once the network's reports are quiet and restarts the
    // schedule; tests put a fake here.
    std::function<void()> mRefreshNow;
    // The last refresh could send no query at all: the PC has no network.
    // Set by the schedule's thread, read by the window's.
    std::atomic<bool> mNoNetwork{false};
    // The status legend and what stands in its place without a network.
    std::shared_ptr<tessel::IUIElement> mLegend;
    std::shared_ptr<tessel::IUIElement> mNoNetworkNotice;
    // The alerts behind the row menu's two check items; empty until set.
    RowAlertHooks mRowAlertHooks;
    // Shows the row's menu with its top-left corner at a screen point and
    // returns the chosen item's id, 0 for none; tests put a fake here.
    std::function<std::uint32_t(const std::vector<tessel::MenuItem>&, tessel::POINT)>
        mChooseFromMenu;
    // The open player lists, at most one per server.
    std::map<const ItemInfo*, std::shared_ptr<PlayerListWindow>> mPlayerLists;

    explicit MainWindow(std::shared_ptr<Application> application);
    ~MainWindow();

    // Reads the server list, builds the window, opens the tunnels and runs
    // the window until it closes. An error only when the server list file
    // cannot be used (it has been shown by then; no window was opened).
    tessel::Error Run();

    // Refreshes every server's status once the network's reports have been
    // quiet (they come in bursts) and counts the schedule's next period from
    // then; a hover within HoverRefreshTime of it asks nothing more. On the
    // window's thread.
    void RefreshNow();
    // What a refresh found: "网络不可用" instead of the legend, and a grey
    // icon, while no query could leave this PC. On the schedule's thread.
    void onRefresh(const RefreshReport& report);
    // The alerts, fed by the schedule's refreshes, the game relays' traffic
    // and the full-screen state (MainWindowAlerts.cpp).
    void startAlerts();
    void alertsRefreshed(const RefreshReport& report);
    void onBalloonClick();

    // Gives the row menu's alert items their state and their effect.
    void SetRowAlertHooks(RowAlertHooks hooks);
    // Shows the window in front with row `index` selected and scrolled into
    // view (a row that does not exist selects nothing). On the window's thread.
    void SelectRow(std::size_t index);

    // ---- The steps of Run and the handlers, open to tests ----

    // Finds and reads the server list file into mServerList.
    tessel::Error readServerList();
    // Makes the window's element tree (no platform window yet).
    void build();

    void onRowClick(tessel::UIEvent* ev);
    // What a double click (or Enter on the selected row) does: tells how to
    // join, or offers to retry a server whose tunnels failed.
    void openRow(std::int32_t index);
    // The row's menu (right button or the menu key on the selected row).
    void onRowMenu(tessel::UIEvent* ev);
    // Opens the server's player list, or brings its open one to the front.
    void openPlayerList(ItemInfo& record);
    void onRowHover(tessel::UIEvent* ev);
    void onClose(tessel::UIEvent* ev);
    void onMinimize(tessel::UIEvent* ev);
    // Listens for the machine waking up, and for the system's word (on a
    // system thread, handed over) that an address or interface changed.
    void watchNetwork();
    // The network may have changed under the relays: sockets whose local
    // address is gone are made again at their next datagram, and the status
    // is refreshed at once.
    void onNetworkChange();
    // Asks whether to close (ending every tunnel), and closes on yes: the
    // close button and the icon's "退出".
    void confirmClose();
    // Shows the window normally and in front: the icon's click and "显示窗口".
    void showWindow();
    // Gives the icon the records' summary, at most every TrayRefreshTime,
    // and shows the legend or "网络不可用".
    void updateTray();
    void renderRow(const std::shared_ptr<tessel::IUIElement>& row, const std::any& item);
};

std::shared_ptr<MainWindow> CreateMainWindow(std::shared_ptr<Application> application);

// The process-wide server list that tunnels, status tasks and rows share.
std::shared_ptr<ServerList> ProcessServerList();

// The players column of a row: the count right-aligned and the limit
// left-aligned, three columns each.
std::string FormatPlayers(std::int32_t current, std::int32_t max);

// The round-trip column: "%d ms", "无响应" for a server not answering, empty
// before the first answer.
std::string FormatRoundTrip(const ServerRecord& record);

// The environment variable that shortens the status schedule and the answer
// limit for end-to-end tests and benchmarks: "REFRESH_MS,LIMIT_MS".
inline constexpr const char* kStatusTimesVariable = "VELKORA_STATUS_TIMES";

} // namespace velkora
