// The player list window. Sections:
//   building   the chrome, the headings, the list and its row template
//   fetches    the watch's results handed to the window's thread
//   rows       a player's name, score and time, or the connecting line

#include "app/desktop/PlayerListWindow.h"

#include <algorithm>

#include "api/ui/TesselButton.h"
#include "api/ui/TesselImage.h"
#include "api/ui/TesselLabel.h"
#include "api/ui/TesselListView.h"
#include "api/ui/TesselView.h"
#include "api/win/user32.h"
#include "app/common/LabelText.h"
#include "app/common/Log.h"
#include "app/common/Utility.h"
#include "app/desktop/WindowChrome.h"

namespace velkora {

namespace {

constexpr std::int32_t kRowSkinID = 10;
constexpr std::int32_t kNameID = 1;
constexpr std::int32_t kScoreID = 2;
constexpr std::int32_t kTimeID = 3;

constexpr std::uint32_t kAlignLeft = tessel::TextAlignVCenter;
constexpr std::uint32_t kAlignCentre = tessel::TextAlignCenter | tessel::TextAlignVCenter;

} // namespace

// ---- building ----

PlayerListWindow::PlayerListWindow(const ItemInfo& record) {
    const ServerRecord r = record.Snapshot();
    // Outside text on its way to the screen and to the platform's title.
    mTitle = WithoutNul(r.Name.empty() ? r.ReferralServer : r.Name);
    mAddress = r.ReferralServer + ":" + std::to_string(r.SteamPortRemote);
}

PlayerListWindow::~PlayerListWindow() {
    // No fetch may hand a result to a window that is gone.
    mWatch.reset();
}

void PlayerListWindow::build() {
    mView = tessel::CreateUIView();
    mView->SetWindowNames({kPlayerListClassName, mTitle});
    auto background = tessel::CreateUIImage("wind.png");
    const tessel::SIZE size = background->GetSize();
    mView->SetSize(size.CX, size.CY);
    mView->AddUIElement(background);

    mCloseButton = tessel::CreateUIButton("button_close.png");
    mCloseButton->SetPosition(485, 5);
    mCloseButton->AddUIEventListen(tessel::EventClick, [this](tessel::UIEvent* ev) {
        if (ev != nullptr && ev->Source) {
            ev->Source->SetEnabled(true);
        }
        close();
    });
    mView->AddUIElement(mCloseButton);
    mView->SetKeyListen([this](tessel::UIEvent* ev) {
        if (ev->Keyboard.Key == tessel::KeyEscape && !ev->Keyboard.Control && !ev->Keyboard.Alt) {
            ev->Keyboard.Used = true;
            close();
        }
    });

    // The headings and texts take no input: a press on them drags the window.
    auto texts = tessel::CreateUIElement();
    texts->SetVisible(true);
    texts->SetEnabled(false);
    // Over the legend's place in the main window: whose players these are.
    mTitleLabel = AddLabel(*texts, mTitle, 20, 100, 482, 22, kAlignLeft);
    AddLabel(*texts, "玩家", 35, 131, 200, 16, kAlignLeft);
    AddLabel(*texts, "分数", 335, 131, 70, 16, kAlignCentre);
    AddLabel(*texts, "在线时长", 417, 131, 70, 16, kAlignCentre);
    mHeading = AddLabel(*texts, PlayerListHeading(mState), 6, 305, 510, 16, kAlignCentre);
    // Why there is no list, in the middle of the list's well.
    mNotice = AddLabel(*texts, "", 20, 215, 488, 22, kAlignCentre);

    auto row = tessel::CreateUIElement();
    row->SetVisible(true);
    row->SetEnabled(true);
    // The main list's row picture, hovered under the pointer; a click does nothing.
    auto skin = tessel::CreateUIButton("button_listitem.png");
    skin->SetUIElementID(kRowSkinID);
    row->AddUIElement(skin);
    AddRowColumns(*row, {{kNameID, 15, 300, kAlignLeft},
                         {kScoreID, 315, 70, kAlignCentre},
                         {kTimeID, 397, 70, kAlignCentre}});
    mListView = tessel::CreateUIListView(row);
    mListView->SetSize(488, 150);
    mListView->SetPosition(20, 150);
    mListView->OnUpdateRenderItem([this](const std::shared_ptr<tessel::IUIElement>& r,
                                         const std::any& item) { renderRow(r, item); });
    mView->AddUIElement(mListView);
    mView->AddUIElement(texts);
    auto effect = tessel::CreateUIImage("wind_effect.png");
    effect->SetPosition(6, 6);
    mView->AddUIElement(effect);
    mView->mOnClosed = [this] {
        // Nothing fetches for a window that is gone.
        mWatch.reset();
        WriteLog("players: the list of " + mAddress + " closed");
        if (mOnClosed) {
            mOnClosed();
        }
    };
}

bool PlayerListWindow::Open(tessel::UIView& host) {
    if (!mView) {
        build();
    }
    if (!mView->Open()) {
        return false;
    }
    host.AddCompanion(mView);
    // Down and to the right of the window it came from, which it would
    // otherwise cover exactly.
    if (host.GetHWND() != nullptr) {
        const std::int32_t offset = tessel::ScaleLength(host.GetScale(), 40);
        mView->SetPosition(host.mWndRect.Left + offset, host.mWndRect.Top + offset);
    }
    WriteLog("players: the list of " + mAddress + " opened");
    // The view outlives the watch (the window ends the watch first), and
    // work posted to it runs only while its window is open.
    const std::weak_ptr<tessel::UIView> view = mView;
    mWatch = PlayerListWatch::Start(mAddress, mWatchSettings, [this, view](const PlayerFetch& f) {
        if (auto v = view.lock()) {
            v->Post([this, f] { onFetch(f); });
        }
    });
    return true;
}

bool PlayerListWindow::IsOpen() const {
    return mView && mView->IsOpen();
}

void PlayerListWindow::BringToFront() {
    if (!IsOpen()) {
        return;
    }
    tessel::ShowWindow(mView->GetHWND(), tessel::SwShowNormal);
    tessel::SetForegroundWindow(mView->GetHWND());
}

void PlayerListWindow::close() {
    if (IsOpen()) {
        tessel::PostMessage(mView->GetHWND(), tessel::WmClose, 0, 0);
    }
}

// ---- fetches ----

void PlayerListWindow::onFetch(const PlayerFetch& fetch) {
    ApplyPlayerFetch(mState, fetch, mNow());
    refill();
}

void PlayerListWindow::refill() {
    mHeading->SetText(PlayerListHeading(mState));
    const bool listed = mState.What == PlayerListState::Shown::Players;
    const std::int32_t rows = static_cast<std::int32_t>(mState.Players.size()) +
                              (listed && mState.Connecting > 0 ? 1 : 0);
    // With a list, the notice is the connecting line's, which is a row of its
    // own; without one, it says why.
    mNotice->SetText(listed && rows > 0 ? std::string() : PlayerListNotice(mState));
    // Rows are kept, not made anew, so that the list stays where the player
    // scrolled it.
    while (mListView->GetItemCount() > rows) {
        mListView->RemoveAt(mListView->GetItemCount() - 1);
    }
    while (mListView->GetItemCount() < rows) {
        mListView->AddItem(mListView->GetItemCount());
    }
    mListView->mScroll = std::min(mListView->mScroll, mListView->MaxScroll());
}

// ---- rows ----

void PlayerListWindow::renderRow(const std::shared_ptr<tessel::IUIElement>& row,
                                 const std::any& item) {
    const auto* index = std::any_cast<std::int32_t>(&item);
    if (index == nullptr || *index < 0) {
        return;
    }
    const auto at = static_cast<std::size_t>(*index);
    const auto label = [&row](std::int32_t id) {
        return std::dynamic_pointer_cast<tessel::UILabel>(row->FindUIElementByID(id));
    };
    auto name = label(kNameID);
    auto score = label(kScoreID);
    auto time = label(kTimeID);
    if (!name || !score || !time) {
        return;
    }
    if (at < mState.Players.size()) {
        const ShownPlayer& player = mState.Players[at];
        name->SetText(player.Name);
        score->SetText(std::to_string(player.Score));
        time->SetText(FormatPlayerTime(player.SecondsAt(mNow())));
        return;
    }
    name->SetText(PlayerListNotice(mState));
    score->SetText("");
    time->SetText("");
}

} // namespace velkora
