#pragma once
// Who is on one server, in a window of Velkora's own look beside the main
// window: the server's name as its title, each player's name, score and time
// on the server (counting up between fetches), the players still connecting
// in one line, the bots in the heading, and why there is no list when there
// is none. Fetched when it opens and every 10 s while it stays open, never
// after it closed. Esc and the close button close it.
//
// It runs in the main window's loop, on its thread (a companion view): it
// has no loop of its own, and closing it ends nothing else.

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "app/serverlist/ServerList.h"
#include "app/status/PlayerList.h"

namespace tessel {
class UIView;
class UIButton;
class UILabel;
class UIListView;
class IUIElement;
} // namespace tessel

namespace velkora {

// The player lists' window class, apart from the main window's: a server
// named like the program must not be what another start finds.
inline constexpr const char* kPlayerListClassName = "VelkoraPlayerListWindow";

class PlayerListWindow {
public:
    using Clock = std::chrono::steady_clock;

    explicit PlayerListWindow(const ItemInfo& record);
    ~PlayerListWindow();
    PlayerListWindow(const PlayerListWindow&) = delete;
    PlayerListWindow& operator=(const PlayerListWindow&) = delete;

    // Builds the window, opens it beside `host` (whose loop runs it) and
    // starts fetching; false when no window could be made.
    bool Open(tessel::UIView& host);
    bool IsOpen() const;
    void BringToFront();
    // Runs on the window's thread once the window has closed.
    void SetOnClosed(std::function<void()> closed) { mOnClosed = std::move(closed); }

    // ---- open to tests ----

    // The element tree, without a window.
    void build();
    // A fetch's result, on the window's thread.
    void onFetch(const PlayerFetch& fetch);
    // Asks the window to close (Esc, the close button).
    void close();
    void renderRow(const std::shared_ptr<tessel::IUIElement>& row, const std::any& item);

    std::string mTitle;
    std::string mAddress;
    std::shared_ptr<tessel::UIView> mView;
    std::shared_ptr<tessel::UIButton> mCloseButton;
    std::shared_ptr<tessel::UILabel> mTitleLabel;
    std::shared_ptr<tessel::UILabel> mHeading;
    std::shared_ptr<tessel::UILabel> mNotice;
    std::shared_ptr<tessel::UIListView> mListView;
    PlayerListState mState;
    // The clock the times count by; tests put a fake here.
    Clock::time_point (*mNow)() = &Clock::now;
    // How the fetches are made; tests shorten or fake them.
    PlayerListWatch::Settings mWatchSettings;
    std::unique_ptr<PlayerListWatch> mWatch;

private:
    // The rows again, one per player and one for those connecting.
    void refill();

    std::function<void()> mOnClosed;
};

} // namespace velkora
