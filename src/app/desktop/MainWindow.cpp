// The main window. Sections:
//   process-wide state  - the server list shared for the whole run
//   building            - readServerList, build, Run
//   rows                - renderRow and the players text
//   handlers            - click / double click, the row's menu, hover refresh,
//                         close, minimise
//   notification icon   - its summary of the records, show and exit

#include "app/desktop/MainWindow.h"

#include <thread>
#include <vector>

#include "api/Thread.h"
#include "api/ui/TesselButton.h"
#include "api/ui/TesselImage.h"
#include "api/ui/TesselLabel.h"
#include "api/win/kernel32.h"
#include "api/win/user32.h"
#include "app/common/InstallPaths.h"
#include "app/common/LabelText.h"
#include "app/common/Log.h"
#include "app/common/Utility.h"
#include "app/desktop/PlayerListWindow.h"
#include "app/desktop/WindowChrome.h"
#include "app/status/RoundTrip.h"
#include "app/status/ServerStatus.h"

namespace velkora {

// ---- process-wide state ----

std::shared_ptr<ServerList> ProcessServerList() {
    // Status tasks and relays may still use records while the process ends;
    // the list is never destroyed.
    static auto* list = new std::shared_ptr<ServerList>(std::make_shared<ServerList>());
    return *list;
}

namespace {

// Ids of the row template's children.
constexpr std::int32_t kDotID = 0;
constexpr std::int32_t kNameID = 1;
constexpr std::int32_t kMapID = 2;
constexpr std::int32_t kPlayersID = 3;
constexpr std::int32_t kRoundTripID = 4;
constexpr std::int32_t kRowButtonID = 10;

constexpr std::uint32_t kAlignLeft = tessel::TextAlignVCenter;
constexpr std::uint32_t kAlignCentre = tessel::TextAlignCenter | tessel::TextAlignVCenter;

// The background is shared with the update window, which has no list: the
// list's headings, the status legend and the hint are this window's own, in
// one element that never takes the pointer, so a press on them still drags
// the window.
struct ListChrome {
    std::shared_ptr<tessel::UIElement> Chrome;
    std::shared_ptr<tessel::UIElement> Legend;
    std::shared_ptr<tessel::UIElement> NoNetwork;
};

ListChrome createListChrome() {
    auto chrome = tessel::CreateUIElement();
    chrome->SetVisible(true);
    chrome->SetEnabled(false);
    const auto text = [](const std::shared_ptr<tessel::UIElement>& parent, const char* words,
                         std::int32_t x, std::int32_t y, std::int32_t width, std::uint32_t align) {
        return AddLabel(*parent, words, x, y, width, 16, align);
    };
    // Over the rows' name, map, round-trip and players labels (the list
    // sits at x 20).
    text(chrome, "服务器", 35, 131, 120, kAlignLeft);
    text(chrome, "地图", 295, 131, 60, kAlignCentre);
    text(chrome, "延迟", 355, 131, 62, kAlignCentre);
    text(chrome, "人数", 417, 131, 70, kAlignCentre);
    auto legend = tessel::CreateUIElement();
    legend->SetVisible(true);
    legend->SetEnabled(false);
    struct LegendEntry {
        const char* Image;
        const char* Words;
        std::int32_t X;
    };
    for (const LegendEntry& entry : {LegendEntry{"image_state0.png", "维护", 291},
                                     LegendEntry{"image_state1.png", "流畅", 346},
                                     LegendEntry{"image_state2.png", "一般", 401},
                                     LegendEntry{"image_state3.png", "较差", 456}}) {
        auto dot = tessel::CreateUIImage(entry.Image);
        dot->SetPosition(entry.X, 108);
        legend->AddUIElement(dot);
        text(legend, entry.Words, entry.X + 11, 104, 40, kAlignLeft);
    }
    chrome->AddUIElement(legend);
    // The legend explains the dots; without a network no dot says anything.
    auto noNetwork = text(chrome, "网络不可用", 291, 104, 205, kAlignCentre);
    noNetwork->SetVisible(false);
    text(chrome, "双击服务器查看加入方式", 6, 305, 510, kAlignCentre);
    return {chrome, legend, noNetwork};
}

// An element that draws nothing and takes no input, and runs `work` at
// every update of the window: also while it is minimised, once a second.
class UpdateHook final : public tessel::UIElement {
public:
    explicit UpdateHook(std::function<void()> work) : mWork(std::move(work)) {
        SetVisible(false);
        SetEnabled(false);
    }
    void Update() override { mWork(); }

private:
    std::function<void()> mWork;
};

template <class T>
std::shared_ptr<T> childAs(const std::shared_ptr<tessel::IUIElement>& row, std::int32_t id) {
    return std::dynamic_pointer_cast<T>(row->FindUIElementByID(id));
}

std::int32_t messageBox(const std::shared_ptr<tessel::UIView>& view, const std::string& text,
                        const char* caption, std::uint32_t flags) {
    const tessel::HWND owner = view ? view->GetHWND() : nullptr;
    // An error's text may quote a host from the list file, NUL and all.
    const tessel::UTF16Text shown = tessel::Text(WithoutNul(text));
    if (caption == nullptr) {
        return tessel::MessageBox(owner, shown.c_str(), nullptr, flags);
    }
    return tessel::MessageBox(owner, shown.c_str(), tessel::Text(caption).c_str(), flags);
}

} // namespace

// ---- building ----

MainWindow::MainWindow(std::shared_ptr<Application> application)
    : mApplication(std::move(application)), mServerList(ProcessServerList()) {
    // A hover never adds queries to the schedule's.
    mStartRefresh = [this] {
        if (mSchedule) {
            mSchedule->RefreshIfDue();
        }
    };
    // A burst of network reports makes one refresh.
    mRefreshNow = [this] {
        if (mSchedule) {
            mSchedule->RefreshAfterQuiet();
        }
    };
    mChooseFromMenu = [this](const std::vector<tessel::MenuItem>& items, tessel::POINT at) {
        return tessel::ChooseFromMenuAt(mView->GetHWND(), items, at);
    };
}

MainWindow::~MainWindow() = default;

std::shared_ptr<MainWindow> CreateMainWindow(std::shared_ptr<Application> application) {
    return std::make_shared<MainWindow>(std::move(application));
}

tessel::Error MainWindow::readServerList() {
    const auto path = FindServerListFile(mApplication->Name, mApplication->LaunchPath);
    if (!path) {
        return {}; // no file: no servers
    }
    tessel::Error err = ReadTribal(*path, *mServerList);
    if (IsFatalServerListError(err)) {
        return err;
    }
    return {}; // a file that cannot be read leaves the list empty
}

void MainWindow::build() {
    // Every callback below lives in the tree that mView holds, and mView lives
    // no longer than this window: `this` cannot dangle there.
    const WindowChrome chrome = CreateWindowChrome(*mApplication);
    mView = chrome.View;
    chrome.Close->AddUIEventListen(tessel::EventClick,
                                   [this](tessel::UIEvent* ev) { onClose(ev); });
    chrome.Minimize->AddUIEventListen(tessel::EventClick,
                                      [this](tessel::UIEvent* ev) { onMinimize(ev); });

    auto row = tessel::CreateUIElement();
    row->SetVisible(true);
    row->SetEnabled(true);
    auto rowButton = tessel::CreateUIButton("button_listitem.png");
    rowButton->SetUIElementID(kRowButtonID);
    rowButton->SetPosition(0, 0);
    rowButton->AddUIEventListen(tessel::EventClick,
                                [this](tessel::UIEvent* ev) { onRowClick(ev); });
    rowButton->AddUIEventListen(tessel::EventHoverBegin,
                                [this](tessel::UIEvent* ev) { onRowHover(ev); });
    row->AddUIElement(rowButton);
    auto dot = tessel::CreateUIImage("image_state0.png");
    dot->SetUIElementID(kDotID);
    dot->SetPosition(4, 7);
    row->AddUIElement(dot);
    AddRowColumns(*row, {{kNameID, 15, 260, kAlignLeft},
                         {kMapID, 275, 60, kAlignCentre},
                         {kRoundTripID, 335, 62, kAlignCentre},
                         {kPlayersID, 397, 70, kAlignCentre}});
    mNowTime = mNow();

    mListView = tessel::CreateUIListView(row);
    mListView->SetSize(488, 150);
    mListView->SetPosition(20, 150);
    mListView->OnUpdateRenderItem([this](const std::shared_ptr<tessel::IUIElement>& r,
                                         const std::any& item) { renderRow(r, item); });
    mListView->SetSelectImage("listitem_selected.png");
    mListView->AddUIEventListen(tessel::EventContextMenu,
                                [this](tessel::UIEvent* ev) { onRowMenu(ev); });
    mListView->AddUIEventListen(tessel::EventItemActivate,
                                [this](tessel::UIEvent*) { openRow(mListView->GetSelectIndex()); });
    // Records never move, so a row can point at its record for the whole run.
    mServerList->ForEach([this](ItemInfo& item) { mListView->AddItem(&item); });
    mView->AddUIElement(mListView);
    // The list is the window's one use for keys.
    mView->SetFocus(mListView);
    const ListChrome listChrome = createListChrome();
    mLegend = listChrome.Legend;
    mNoNetworkNotice = listChrome.NoNetwork;
    mView->AddUIElement(listChrome.Chrome);

    TrayIcon::Actions actions;
    actions.ShowWindow = [this] {
        showWindow();
    };
    actions.Exit = [this] {
        confirmClose();
    };
    actions.BalloonClick = [this] {
        onBalloonClick();
    };
    actions.ShowError = [this](const std::string& why) {
        messageBox(mView, FormatPrintf("无法更改开机启动设置：\n%s", why.c_str()), nullptr,
                   tessel::MbOk | tessel::MbIconError);
    };
    mTray = std::make_unique<TrayIcon>(
        mView,
        StartWithWindows(mApplication->Name,
                         InstalledExecutable(mApplication->RootDirectory, mApplication->Name)),
        std::move(actions));
    mView->AddUIElement(std::make_shared<UpdateHook>([this] { updateTray(); }));
    FinishWindowChrome(chrome);
}

tessel::Error MainWindow::Run() {
    if (tessel::Error err = readServerList()) {
        ShowError(err);
        return err;
    }
    build();
    // A test or a benchmark may shorten the schedule and the limit.
    if (const std::string times = tessel::GetEnvironmentText(kStatusTimesVariable);
        !times.empty()) {
        if (const auto parsed = ParseStatusTimes(times)) {
            mStatusTimes = *parsed;
            WriteLog("status: %s: refresh every %lld ms (%s), not answering after %lld ms",
                     kStatusTimesVariable, static_cast<long long>(parsed->Period.count()),
                     parsed->Refreshes == 0
                         ? "always"
                         : FormatPrintf("for %llu refreshes, then the player's schedule",
                                        static_cast<unsigned long long>(parsed->Refreshes))
                               .c_str(),
                     static_cast<long long>(parsed->AnswerLimit.count()));
        } else {
            WriteLog("status: %s: \"%s\" is not REFRESH_MS,LIMIT_MS[,COUNT]; ignored",
                     kStatusTimesVariable, WithoutNul(times).c_str());
        }
    }
    StatusSchedule::Settings settings;
    settings.Period = mStatusTimes.Period;
    if (mStatusTimes.Refreshes > 0) {
        settings.FirstPeriod = mStatusTimes.Period;
        settings.FirstRefreshes = mStatusTimes.Refreshes;
        settings.Period = kRefreshPeriod;
    }
    settings.Status.AnswerLimit = mStatusTimes.AnswerLimit;
    // A sleep shows as the difference of the two interrupt times, also when
    // no word of the wake comes.
    if (tessel::InterruptTime() && tessel::UnbiasedInterruptTime()) {
        settings.SleepingClock = [] {
            return tessel::InterruptTime().value_or(std::chrono::nanoseconds{});
        };
        settings.AwakeClock = [] {
            return tessel::UnbiasedInterruptTime().value_or(std::chrono::nanoseconds{});
        };
        WriteLog("status: a sleep is told by the interrupt times");
    } else {
        WriteLog("status: no interrupt times here; a sleep shows by the system's word of the "
                 "wake or by a gap in the schedule");
    }
    settings.OnRefresh = [this](const RefreshReport& report) {
        onRefresh(report);
    };
    mSchedule = StatusSchedule::Start(mServerList, settings);
    startAlerts();
    // The tunnels' registry keeps the relays open until the process ends.
    TunnelOptions tunnels;
    tunnels.AnswerLimit = mStatusTimes.AnswerLimit;
    createTunnels(*mServerList, nullptr, tunnels);
    watchNetwork();
    mView->DoModel();
    // Their fetches end with them.
    mPlayerLists.clear();
    mNetworkWatch.reset();
    mSchedule->Stop();
    // Gone with the window: an icon left behind stays until the pointer
    // finds its window gone.
    mTray->Remove();
    return {};
}

void MainWindow::RefreshNow() {
    mNowTime = mNow();
    mRefreshNow();
}

void MainWindow::onRefresh(const RefreshReport& report) {
    if (report.ReachedNetwork) {
        mNoNetwork = false;
    } else if (report.NotSent > 0) {
        mNoNetwork = true;
    }
    alertsRefreshed(report);
}

// ---- rows ----

std::string FormatPlayers(std::int32_t current, std::int32_t max) {
    return FormatPrintf("%3d / %-3d", current, max);
}

std::string FormatRoundTrip(const ServerRecord& record) {
    if (record.NotAnswering) {
        return "无响应";
    }
    return record.RoundTripMs ? FormatPrintf("%d ms", *record.RoundTripMs) : std::string();
}

void MainWindow::renderRow(const std::shared_ptr<tessel::IUIElement>& row, const std::any& item) {
    auto* info = std::any_cast<ItemInfo*>(&item);
    if (info == nullptr || *info == nullptr) {
        return;
    }
    // One whole copy: a status task may be writing the record right now.
    const ServerRecord record = (*info)->Snapshot();
    ServerState state = record.State;
    // A record whose relays cannot reach its server from here (the network
    // changed) blinks like one whose relays failed to open, until a datagram
    // comes back.
    if (record.LANFail || (mSendsFailing && mSendsFailing(**info))) {
        const auto halfSeconds =
            std::chrono::duration_cast<std::chrono::milliseconds>(mWallNow().time_since_epoch())
                .count() /
            500;
        state = halfSeconds % 2 == 0 ? ServerState::Maintenance : ServerState::Smooth;
    } else if (record.NotAnswering) {
        state = ServerState::Maintenance;
    } else if (!KnownServerState(state)) {
        // The dot's image is looked up by name; a value from the list file
        // outside the four states must not name some other file.
        state = ServerState::Maintenance;
    }
    if (auto dot = childAs<tessel::UIImage>(row, kDotID)) {
        dot->SetImage(FormatPrintf("image_state%d.png", static_cast<int>(state)));
    }
    if (auto name = childAs<tessel::UILabel>(row, kNameID)) {
        name->SetText(record.Name);
    }
    if (auto map = childAs<tessel::UILabel>(row, kMapID)) {
        map->SetText(record.Map);
    }
    if (auto roundTrip = childAs<tessel::UILabel>(row, kRoundTripID)) {
        roundTrip->SetText(FormatRoundTrip(record));
    }
    if (auto players = childAs<tessel::UILabel>(row, kPlayersID)) {
        // A server not answering says how long ago it last did, if it ever
        // did while this window ran; its old player count would mislead.
        std::optional<std::int64_t> minutes;
        if (record.NotAnswering) {
            minutes = MinutesSinceAnswer(
                (*info)->History(),
                std::chrono::duration_cast<std::chrono::nanoseconds>(mNow().time_since_epoch()));
        }
        players->SetText(minutes ? FormatPrintf("%lld分钟前", static_cast<long long>(*minutes))
                                 : FormatPlayers(record.CurNum, record.MaxNum));
    }
}

// ---- handlers ----

void MainWindow::onRowClick(tessel::UIEvent* ev) {
    if (ev == nullptr || !ev->Source) {
        return;
    }
    const auto rowElement = ev->Source->GetParent();
    if (!rowElement) {
        return;
    }
    const std::int32_t index = rowElement->GetUIElementID();
    const Clock::time_point now = mNow();
    if (index != mCurrentIndex || now - mDblclickTime > DoubleClickTime) {
        mCurrentIndex = index;
        mDblclickTime = now;
        return;
    }
    mCurrentIndex = -1; // a third click starts over
    openRow(index);
}

void MainWindow::openRow(std::int32_t index) {
    const std::any item = mListView ? mListView->GetItem(index) : std::any();
    auto* info = std::any_cast<ItemInfo*>(&item);
    if (info == nullptr || *info == nullptr) {
        return;
    }
    ItemInfo& record = **info;
    if (!record.Snapshot().LANFail) {
        messageBox(mView, "请在游戏非官服列表处下拉选择局域网，从局域网进入游戏！",
                   "局域网隧道已经建立", tessel::MbOk | tessel::MbIconInformation);
        return;
    }
    if (messageBox(mView, "无法与该地图建立局域网隧道！是否要重新尝试创建？", "无法建立局域网隧道",
                   tessel::MbYesNo | tessel::MbIconInformation) != tessel::IdYes) {
        return;
    }
    if (tessel::Error err = createTunnel(record)) {
        messageBox(mView,
                   FormatPrintf("无法建立局域网隧道，请检查本地端口是否被占用！\r\n\r\n%s",
                                err.Message().c_str()),
                   nullptr, tessel::MbOk | tessel::MbIconError);
        return;
    }
}

void MainWindow::onRowMenu(tessel::UIEvent* ev) {
    if (ev == nullptr || !mListView) {
        return;
    }
    const std::any item = mListView->GetItem(mListView->GetSelectIndex());
    auto* info = std::any_cast<ItemInfo*>(&item);
    if (info == nullptr || *info == nullptr) {
        return;
    }
    ItemInfo& record = **info;
    const auto isOn = [this, &record](int kind) {
        return mRowAlertHooks.IsOn && mRowAlertHooks.IsOn(record, kind);
    };
    const bool freeSlot = isOn(0);
    const bool backOnline = isOn(1);
    WriteLog("rows: the menu of row %d opened (%s), free-slot alert %s, back-online alert %s",
             static_cast<int>(mListView->GetSelectIndex()),
             ev->Mouse.Type == tessel::MouseTypeRight ? "right button" : "key",
             freeSlot ? "on" : "off", backOnline ? "on" : "off");
    const std::vector<tessel::MenuItem> items = {
        {kMenuPlayerList, "玩家列表", false},
        {kMenuFreeSlotAlert, "有空位时提醒", freeSlot},
        {kMenuBackOnlineAlert, "恢复在线时提醒", backOnline},
    };
    // The pointer's own pixel for a click; for a key, the row's lower left
    // corner, from layout units to the window's pixels to the screen's.
    tessel::POINT at{};
    if (ev->Mouse.Type != tessel::MouseTypeRight || !tessel::GetCursorPos(&at)) {
        const float scale = mView->GetScale();
        at = {tessel::ScaleLength(scale, ev->Mouse.Pos.X),
              tessel::ScaleLength(scale, ev->Mouse.Pos.Y)};
        tessel::ClientToScreen(mView->GetHWND(), &at);
    }
    switch (mChooseFromMenu(items, at)) {
    case kMenuPlayerList:
        openPlayerList(record);
        return;
    case kMenuFreeSlotAlert:
        if (mRowAlertHooks.Set) {
            mRowAlertHooks.Set(record, 0, !freeSlot);
        }
        return;
    case kMenuBackOnlineAlert:
        if (mRowAlertHooks.Set) {
            mRowAlertHooks.Set(record, 1, !backOnline);
        }
        return;
    default:
        return;
    }
}

void MainWindow::SetRowAlertHooks(RowAlertHooks hooks) {
    mRowAlertHooks = std::move(hooks);
}

void MainWindow::SelectRow(std::size_t index) {
    if (!mView) {
        return;
    }
    showWindow();
    if (!mListView || index >= static_cast<std::size_t>(mListView->GetItemCount())) {
        return;
    }
    const auto row = static_cast<std::int32_t>(index);
    mListView->SetSelectItem(row);
    mListView->EnsureVisible(row);
    mView->SetFocus(mListView);
}

void MainWindow::openPlayerList(ItemInfo& record) {
    const ItemInfo* key = &record;
    if (const auto found = mPlayerLists.find(key); found != mPlayerLists.end()) {
        if (found->second->IsOpen()) {
            found->second->BringToFront();
            return;
        }
        mPlayerLists.erase(found);
    }
    auto window = std::make_shared<PlayerListWindow>(record);
    // Let go on the window's thread once it has closed, after its own end.
    window->SetOnClosed([this, key] {
        mView->Post([this, key] {
            if (const auto found = mPlayerLists.find(key);
                found != mPlayerLists.end() && !found->second->IsOpen()) {
                mPlayerLists.erase(found);
            }
        });
    });
    if (!window->Open(*mView)) {
        return;
    }
    mPlayerLists.emplace(key, std::move(window));
}

void MainWindow::onRowHover(tessel::UIEvent*) {
    const Clock::time_point now = mNow();
    if (now - mNowTime <= HoverRefreshTime) {
        return;
    }
    mNowTime = now;
    mStartRefresh();
}

void MainWindow::onClose(tessel::UIEvent* ev) {
    if (ev != nullptr && ev->Source) {
        ev->Source->SetEnabled(true);
    }
    confirmClose();
}

void MainWindow::confirmClose() {
    if (messageBox(mView, "关闭程序将会断开局域网与服务器的连接，是否继续？", "提示",
                   tessel::MbOkCancel | tessel::MbIconQuestion) == tessel::IdOk) {
        tessel::PostMessage(mView->GetHWND(), tessel::WmClose, 0, 0);
    }
}

void MainWindow::onMinimize(tessel::UIEvent* ev) {
    if (ev != nullptr && ev->Source) {
        ev->Source->SetEnabled(true);
    }
    tessel::ShowWindow(mView->GetHWND(), tessel::SwMinimize);
}

void MainWindow::watchNetwork() {
    mView->AddMessageListen(
        tessel::WmPowerBroadcast, [this](std::uint32_t, tessel::LPARAM, tessel::WPARAM event) {
            if (event == tessel::PbtApmResumeSuspend || event == tessel::PbtApmResumeAutomatic) {
                if (mSchedule) {
                    mSchedule->NoteWake();
                }
                onNetworkChange();
            }
            return tessel::LRESULT{1};
        });
    // The view outlives the watch (Run ends the watch first), and work posted
    // to it runs only inside its loop, while this window runs.
    const std::weak_ptr<tessel::UIView> view = mView;
    mNetworkWatch = tessel::WatchNetworkChanges([this, view] {
        if (auto v = view.lock()) {
            v->Post([this] { onNetworkChange(); });
        }
    });
    WriteLog(mNetworkWatch->Registered() == 2
                 ? std::string("network changes: watched")
                 : "network changes: the system reports " +
                       std::to_string(mNetworkWatch->Registered()) +
                       " of 2 kinds; a failed send still finds a change");
}

void MainWindow::onNetworkChange() {
    tessel::NoteNetworkChange();
    RefreshNow();
}

// ---- notification icon ----

void MainWindow::showWindow() {
    tessel::ShowWindow(mView->GetHWND(), tessel::SwShowNormal);
    tessel::SetForegroundWindow(mView->GetHWND());
}

void MainWindow::updateTray() {
    const bool noNetwork = mNoNetwork.load();
    if (mLegend && mNoNetworkNotice && mNoNetworkNotice->IsVisible() != noNetwork) {
        mLegend->SetVisible(!noNetwork);
        mNoNetworkNotice->SetVisible(noNetwork);
    }
    const Clock::time_point now = mNow();
    if (mTrayShownTime != Clock::time_point{} && now - mTrayShownTime < TrayRefreshTime) {
        return;
    }
    mTrayShownTime = now;
    std::vector<ServerRecord> records;
    records.reserve(mServerList->size());
    mServerList->ForEach([&records](const ItemInfo& item) { records.push_back(item.Snapshot()); });
    TraySummary summary = SummariseServers(records);
    if (noNetwork) {
        summary.State = TrayState::NoNetwork;
    }
    mTray->Show(summary);
    if (mAlerts) {
        mAlerts->Tick();
    }
}

} // namespace velkora
