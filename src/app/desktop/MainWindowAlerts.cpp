// The main window's alerts: the watches a player turns on in a row's menu,
// fed by the status schedule and the game relays, shown as the notification
// area's balloons; a balloon's click brings the window back with its row.

#include "app/desktop/MainWindow.h"

#include "api/win/NotifyArea.h"
#include "app/alerts/WatchFile.h"
#include "app/common/Log.h"

namespace velkora {

void MainWindow::startAlerts() {
    ServerAlerts::Platform p;
    p.FullScreen = [] {
        return tessel::FullScreenProgramRuns();
    };
    p.Traffic = [](const ItemInfo& item) -> std::optional<std::pair<std::uint64_t, std::uint64_t>> {
        const std::optional<GameTraffic> t = GameRelayTraffic(item);
        if (!t) {
            return std::nullopt;
        }
        return std::make_pair(t->FromGame, t->FromServer);
    };
    p.ShowBalloon = [this](const Balloon& balloon) {
        if (!mTray->ShowBalloon(balloon.Text)) {
            WriteLog("alerts: the balloon cannot be shown: the icon is not there");
        }
    };
    // The view outlives the schedule (Run stops it first), and work posted
    // to it runs only inside its loop, while this window runs.
    const std::weak_ptr<tessel::UIView> view = mView;
    p.RefreshSome = [this, view](std::vector<ItemInfo*> items, std::function<void()> done) {
        mSchedule->RefreshSome(std::move(items), [view, done = std::move(done)] {
            if (auto v = view.lock()) {
                v->Post(done);
            }
        });
    };
    mAlerts = std::make_unique<ServerAlerts>(
        mServerList, WatchFilePath(mApplication->RootDirectory, mApplication->Name), std::move(p));
    // The menu's kinds are AlertKind's numbers.
    RowAlertHooks hooks;
    hooks.IsOn = [this](const ItemInfo& item, int kind) {
        return mAlerts->IsOn(item, static_cast<AlertKind>(kind));
    };
    hooks.Set = [this](const ItemInfo& item, int kind, bool on) {
        mAlerts->Set(item, static_cast<AlertKind>(kind), on);
    };
    SetRowAlertHooks(std::move(hooks));
}

void MainWindow::alertsRefreshed(const RefreshReport& report) {
    // On the schedule's thread: the alerts live on the window's.
    if (auto v = mView) {
        v->Post([this, reached = report.ReachedNetwork, restarted = report.CountRestarted] {
            if (mAlerts) {
                mAlerts->OnRefresh(reached, restarted);
            }
        });
    }
}

void MainWindow::onBalloonClick() {
    const std::optional<std::size_t> row = mAlerts ? mAlerts->BalloonRow() : std::nullopt;
    WriteLog(row ? "alerts: balloon clicked: row " + std::to_string(*row) + " selected"
                 : std::string("alerts: balloon clicked"));
    if (row) {
        SelectRow(*row);
    } else {
        showWindow();
    }
}

} // namespace velkora
