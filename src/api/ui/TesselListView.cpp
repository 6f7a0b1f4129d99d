/*
 * A scrolling list of data items, each shown by a row element cloned from a template. mItemDatas
 * and mRenderItems grow and shrink together, index for index. The update callback fills each row
 * from its data, and Render places the rows RowPitch apart, shifted up by mScroll. Scroll only
 * adds to a force; each Render decays the force by the elapsed time and moves mScroll by its whole
 * part, kept within 0 to MaxScroll. The selection is an index, -1 for none, changed by presses,
 * keys and removals, and notifications go out through DistributedUIEvent.
 */
#include "api/ui/TesselListView.h"

#include <algorithm>
#include <cmath>

#include "api/ui/Graphics.h"

namespace tessel {

// Enabled so that it receives input. A null template makes AddItem use plain elements.
std::shared_ptr<UIListView> CreateUIListView(const std::shared_ptr<IUIElement>& itemTemplate) {
    auto list = std::make_shared<UIListView>();
    list->mEnabled = true;
    list->mItemTemplate = itemTemplate;
    list->mSize = {100, 25};
    return list;
}

bool UIListView::EventHandler(UIEvent* ev) {
    if (!mEnabled) {
        return true;
    }
    if (ev->Event == EventMouseWheel) {
        // Away from the user (positive) pulls the rows down, to earlier items.
        Scroll(-3 * ev->Mouse.Wheel);
        return true;
    }
    if (ev->Event == EventKeyDown) {
        onKey(ev);
        return true;
    }
    // The row under the pointer before the rows see the event: a handler
    // may scroll or remove rows.
    const std::int32_t under =
        ev->Event == EventMouseDown || ev->Event == EventMouseUp ? RowAt(ev->Mouse.Pos) : -1;
    // A press outside every row keeps the current selection.
    if (ev->Event == EventMouseDown && under >= 0) {
        mSelectItem = under;
    }
    for (std::size_t i = 0; i < mRenderItems.size(); ++i) {
        const auto row = mRenderItems[i];
        row->EventHandler(ev);
    }
    // The row is selected before the menu request, so the callback can read it with
    // GetSelectIndex.
    if (ev->Event == EventMouseUp && ev->Mouse.Type == MouseTypeRight && under >= 0) {
        mSelectItem = under;
        notify(EventContextMenu, ev->Mouse.Pos, MouseTypeRight);
    }
    return true;
}

void UIListView::onKey(UIEvent* ev) {
    const std::int32_t count = GetItemCount();
    // An index out of range counts as no selection.
    const bool selected = mSelectItem >= 0 && mSelectItem < count;
    // A page is the rows the view shows whole, at least one.
    const std::int32_t page = std::max<std::int32_t>(1, mSize.CY / RowPitch);
    UIKeyboardEvent& key = ev->Keyboard;
    if (key.IsContextMenuKey()) {
        if (selected) {
            key.Used = true;
            EnsureVisible(mSelectItem);
            // The point is the list's left edge at the bottom of the selected row, taken after the
            // row has been scrolled into view.
            notify(EventContextMenu, {mPosition.X, RowTop(mSelectItem) + RowPitch}, 0);
        }
        return;
    }
    // Control and Alt combinations are left alone, and Used stays false.
    if (key.Control || key.Alt) {
        return;
    }
    switch (key.Key) {
    case KeyUp:
    case KeyDown:
    case KeyPageUp:
    case KeyPageDown:
    case KeyHome:
    case KeyEnd: {
        // On an empty list the key is not marked used.
        if (count == 0) {
            return;
        }
        key.Used = true;
        if (!selected) {
            // The first move selects a row: the first, or the last for End.
            selectShown(key.Key == KeyEnd ? count - 1 : 0);
            return;
        }
        // Home and End step by the whole count, and selectShown's clamp turns them into the first
        // and last row. Example: count 10, selected 7, PageDown with page 4 gives 11, clamped to
        // 9.
        const std::int32_t step = key.Key == KeyUp         ? -1
                                  : key.Key == KeyDown     ? 1
                                  : key.Key == KeyPageUp   ? -page
                                  : key.Key == KeyPageDown ? page
                                  : key.Key == KeyHome     ? -count
                                                           : count;
        selectShown(mSelectItem + step);
        return;
    }
    case KeyReturn:
        if (selected) {
            key.Used = true;
            EnsureVisible(mSelectItem);
            notify(EventItemActivate, {mPosition.X, RowTop(mSelectItem) + RowPitch}, 0);
        }
        return;
    case KeyEscape:
        // Escape counts as used only when there was a selection to clear; even an out-of-range
        // index counts.
        if (mSelectItem != -1) {
            key.Used = true;
            mSelectItem = -1;
        }
        return;
    default:
        return;
    }
}

void UIListView::selectShown(std::int32_t i) {
    const std::int32_t count = GetItemCount();
    if (count == 0) {
        return;
    }
    // Keeps the index within 0 to count - 1.
    mSelectItem = std::clamp(i, 0, count - 1);
    EnsureVisible(mSelectItem);
}

// A fresh event: DistributedUIEvent fills Source, and Keyboard stays at its defaults.
void UIListView::notify(std::int32_t code, POINT at, std::int8_t type) {
    UIEvent notification;
    notification.Event = code;
    notification.Mouse.Pos = at;
    notification.Mouse.Type = type;
    DistributedUIEvent(&notification);
}

void UIListView::EnsureVisible(std::int32_t i) {
    if (i < 0 || i >= GetItemCount()) {
        return;
    }
    // Row i spans [top, top + RowPitch) in content units. A row above the view is brought to the
    // top edge, one below it to the bottom edge, and a row already shown leaves the scroll alone.
    // Example: pitch 20, height 50, scroll 0, row 5 has top 100; 120 > 50, so the scroll becomes
    // 70.
    const std::int64_t top = std::int64_t{RowPitch} * i;
    std::int64_t scroll = mScroll;
    if (top < scroll) {
        scroll = top;
    } else if (top + RowPitch > scroll + mSize.CY) {
        scroll = top + RowPitch - mSize.CY;
    }
    // Zeroing the force stops any glide, so the row stays in view.
    mScroll = static_cast<std::int32_t>(std::clamp<std::int64_t>(scroll, 0, MaxScroll()));
    mScrollForce = 0.0f;
}

std::int32_t UIListView::RowTop(std::int32_t i) const {
    // Same formula as Render's row placement, based on mPosition.Y.
    return mPosition.Y + RowPitch * i - mScroll;
}

std::int32_t UIListView::RowAt(POINT pt) {
    const POINT at = GetGlobalPosition();
    // 64-bit: a point or a list near the int32 limit must not wrap.
    const std::int64_t x = std::int64_t{pt.X} - at.X;
    const std::int64_t y = std::int64_t{pt.Y} - at.Y;
    // Half-open: the far edges fall outside, unlike IsPtInRect.
    if (x < 0 || x >= mSize.CX || y < 0 || y >= mSize.CY) {
        return -1;
    }
    // Example: scroll 30, pitch 20, y 15 gives (15 + 30) / 20 = row 2.
    const std::int64_t row = (y + mScroll) / RowPitch;
    // A point below the last row gives -1.
    return row < GetItemCount() ? static_cast<std::int32_t>(row) : -1;
}

void UIListView::SetSelectImage(const std::string& name) {
    mSelectImage = LoadImageFromAsset(name);
}

std::int32_t UIListView::MaxScroll() const {
    // Total height of the rows minus the view height, never negative, capped at INT32_MAX.
    // Example: 10 rows of pitch 20 in a height of 50 give 150.
    const std::int64_t rows =
        std::int64_t{RowPitch} * static_cast<std::int64_t>(mRenderItems.size());
    const std::int64_t largest = std::max<std::int64_t>(0, rows - mSize.CY);
    return static_cast<std::int32_t>(std::min<std::int64_t>(largest, INT32_MAX));
}

void UIListView::AdvanceScroll(float dt) {
    // A negative interval is treated as no time passing.
    dt = std::max(dt, 0.0f);
    const std::int64_t largest = MaxScroll();
    // A frame after a long pause (window hidden, or the very first frame)
    // brings a huge decay. Decay only slows the rows down: it stops at zero
    // instead of turning them round, and whatever is left is cut to the range
    // of offsets before it is converted, so nothing can overflow.
    const float decay = ForceDecay * dt;
    bool moved = false;
    if (mScrollForce >= 1.0f) {
        mScrollForce = std::max(mScrollForce - decay, 0.0f);
        moved = true;
    } else if (mScrollForce <= -1.0f) {
        mScrollForce = std::min(mScrollForce + decay, 0.0f);
        moved = true;
    }
    if (!moved) {
        // Between -1 and 1 the force neither moves nor decays.
        return;
    }
    // The whole part is cut to one beyond the range, so the conversion to int64 stays defined even
    // for a huge force; the range check below still clamps. Example: force 3.7 after decay and
    // scroll 10 give 13, and the force 3.7 carries into the next frame.
    const double whole = std::clamp(std::trunc(static_cast<double>(mScrollForce)),
                                    -double(largest) - 1.0, double(largest) + 1.0);
    const std::int64_t scroll = std::int64_t{mScroll} + static_cast<std::int64_t>(whole);
    mScroll = static_cast<std::int32_t>(std::clamp<std::int64_t>(scroll, INT32_MIN, INT32_MAX));
    // A force that has come down to 1 (or -1) or less is spent.
    if (mScrollForce >= -1.0f && mScrollForce <= 1.0f) {
        mScrollForce = 0.0f;
    }
    // Reaching either end stops the force.
    if (scroll < 0) {
        mScroll = 0;
        mScrollForce = 0.0f;
    } else if (scroll > largest) {
        mScroll = static_cast<std::int32_t>(largest);
        mScrollForce = 0.0f;
    }
}

void UIListView::Render(Graphics* g) {
    if (!mVisible) {
        return;
    }
    const POINT at = GetGlobalPosition();
    // Rows partly scrolled out are cut at the view's edges. The clip is cleared at the end.
    g->SetClipRect(at.X, at.Y, mSize.CX, mSize.CY);
    if (mSkinImage) {
        g->DrawImageEx(mSkinImage, at.X, at.Y, mSize.CX, mSize.CY, 0, mSize.CY * mButtonState,
                       mSkinImage->GetWidth(), mSize.CY);
    }

    const Clock::time_point now = mNow();
    // Seconds since the previous Render drive the decay.
    const float dt = std::chrono::duration<float>(now - mTime).count();
    mTime = now;
    AdvanceScroll(dt);

    // Without an update callback no row is positioned or drawn.
    if (mUpdateRenderFunc) {
        for (std::size_t i = 0; i < mRenderItems.size(); ++i) {
            const auto row = mRenderItems[i];
            const auto index = static_cast<std::int32_t>(i);
            mUpdateRenderFunc(row, GetItem(index));
            // Every frame the row's id becomes its index, overwriting any id it got from the
            // template.
            row->SetUIElementID(index);
            const std::int32_t top = mPosition.Y + RowPitch * index - mScroll;
            row->SetPosition(mPosition.X, top);
            // The selection picture is drawn before its row, so the row lies over it.
            if (index == mSelectItem && mSelectImage) {
                // At the row's place and the picture's own size, in layout
                // units: the canvas draws it from the variant made for the
                // scale, its edges where the row's are.
                const std::int32_t width = mSelectImage->GetWidth();
                const std::int32_t height = mSelectImage->GetHeight();
                g->DrawImageEx(mSelectImage, mPosition.X, top, width, height, 0, 0, width, height);
            }
            row->Render(g);
        }
    }
    // The list's own children come after the rows.
    renderChilds(g);
    g->ClearClipRect();
}

void UIListView::AddItem(std::any item) {
    mItemDatas.push_back(std::move(item));
    // One template clone per item keeps both vectors the same length. Rows are not added as
    // children and get no parent link, so a row's own position is its global one.
    mRenderItems.push_back(mItemTemplate ? mItemTemplate->Clone() : CreateUIElement());
}

std::any UIListView::GetItem(std::int32_t i) const {
    // Out of range gives an empty std::any.
    if (i < 0 || static_cast<std::size_t>(i) >= mItemDatas.size()) {
        return {};
    }
    return mItemDatas[static_cast<std::size_t>(i)];
}

std::int32_t UIListView::GetItemCount() const {
    return static_cast<std::int32_t>(mItemDatas.size());
}

void UIListView::OnUpdateRenderItem(UIUpdateRenderFun fun) {
    mUpdateRenderFunc = std::move(fun);
}

void UIListView::SetItemMargin(std::int32_t cx, std::int32_t cy) {
    mItemMargin = {cx, cy};
}

// No range check. An out-of-range index shows no highlight and counts as no selection for keys.
void UIListView::SetSelectItem(std::int32_t i) {
    mSelectItem = i;
}

std::int32_t UIListView::GetSelectIndex() const {
    return mSelectItem;
}

std::any UIListView::GetSelectItemData() const {
    return GetItem(mSelectItem);
}

void UIListView::RemoveAt(std::int32_t i) {
    if (i < 0 || static_cast<std::size_t>(i) >= mItemDatas.size()) {
        return;
    }
    // Both vectors are erased at the same index to keep them aligned, and the selection follows
    // its item. Example: selection 5, removing 2 leaves 4.
    mItemDatas.erase(mItemDatas.begin() + i);
    mRenderItems.erase(mRenderItems.begin() + i);
    if (mSelectItem == i) {
        mSelectItem = -1;
    } else if (mSelectItem > i) {
        --mSelectItem;
    }
}

// The scroll and the force are reset too, since MaxScroll drops to zero.
void UIListView::RemoveAll() {
    mItemDatas.clear();
    mRenderItems.clear();
    mSelectItem = -1;
    mScroll = 0;
    mScrollForce = 0.0f;
}

void UIListView::Scroll(std::int32_t delta) {
    // Accumulates, so several notches before a frame add up.
    mScrollForce += static_cast<float>(delta);
}

} // namespace tessel
