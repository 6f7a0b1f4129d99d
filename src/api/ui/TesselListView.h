#pragma once
// UIListView: a vertical, scrollable list. One copy of a row template per
// item; every frame the row callback fills each row from its item, the rows
// are stacked 23 pixels apart, scrolled by a wheel-driven momentum that decays
// with time, and cut to the list view's rectangle.
//
// Rows are not children: they have no parent, and a row's position is set in
// window coordinates, so a list view belongs directly in a window's root.
// After a frame, row i has id i: a click callback finds its row through
// ev->Source's parent and passes the row's id to GetItem.
//
// Selection: a press on a row selects it, and so do the keys while the list
// has the keyboard (arrows, Home, End, Page Up and Down; Esc clears it). The
// selected row is drawn over mSelectImage, at the row's top-left corner and
// the picture's own size, under the row's own widgets. Enter on it raises
// EventItemActivate, the right button or the menu key EventContextMenu, on
// the list view's own callbacks.

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/ui/Image.h"
#include "api/ui/TesselElement.h"

namespace tessel {

// Called on the window thread inside Render, for every row, every frame. The
// item is empty when the row has none. It may change anything in the row but
// its id and position.
using UIUpdateRenderFun =
    std::function<void(const std::shared_ptr<IUIElement>& row, const std::any& item)>;

class UIListView : public UIElement {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::int32_t RowPitch = 23;
    // Momentum per wheel notch, and its decay per second.
    static constexpr float WheelForce = 3.0f;
    static constexpr float ForceDecay = 6.0f;

    // Optional background, in the button-skin layout.
    std::shared_ptr<Image> mSkinImage;
    // Optional: what the selected row is drawn over.
    std::shared_ptr<Image> mSelectImage;
    std::int8_t mButtonState = 0;
    std::shared_ptr<IUIElement> mItemTemplate;
    std::vector<std::any> mItemDatas;
    std::vector<std::shared_ptr<IUIElement>> mRenderItems;
    // The selected row, -1 for none.
    std::int32_t mSelectItem = -1;
    SIZE mItemMargin{};
    // How far the rows are moved up, 0 to the largest offset.
    std::int32_t mScroll = 0;
    // When the list was last drawn.
    Clock::time_point mTime{};
    // Pixels per frame; positive moves the rows up (towards later items).
    float mScrollForce = 0.0f;
    UIUpdateRenderFun mUpdateRenderFunc;
    // The clock that Render reads; tests put a fake one here.
    Clock::time_point (*mNow)() = &Clock::now;

    // Disabled: nothing. The wheel: momentum, going no further. Keys: the
    // selection (see above). Anything else: every row, in order (not the
    // children); a press on a row selects it first, and a right-button
    // release on a row asks for its menu after the rows have had it.
    bool EventHandler(UIEvent* ev) override;
    // Clip, skin, scroll step, rows (the selected one over the selection
    // picture), children, clip cleared.
    void Render(Graphics* g) override;
    UIType GetUIType() override { return UIType::ListView; }
    bool AcceptsFocus() override { return true; }

    // Appends the item and a copy of the template; the copy's widgets share
    // the template's callbacks.
    void AddItem(std::any item);
    // Empty when i is out of range.
    std::any GetItem(std::int32_t i) const;
    std::int32_t GetItemCount() const;
    void OnUpdateRenderItem(UIUpdateRenderFun fun);
    void SetItemMargin(std::int32_t cx, std::int32_t cy);
    // Any value; one outside the items selects nothing.
    void SetSelectItem(std::int32_t i);
    // Scrolls the least that shows row i whole, and stops the momentum.
    void EnsureVisible(std::int32_t i);
    // The row under a point in window coordinates, or -1: inside the list's
    // rectangle (right and bottom edges excluded) and on an item.
    std::int32_t RowAt(POINT pt);
    // Where row i's top lies in window coordinates now.
    std::int32_t RowTop(std::int32_t i) const;
    // The selection picture, from the image cache (see LoadImageFromAsset).
    void SetSelectImage(const std::string& name);
    std::int32_t GetSelectIndex() const;
    // The selected item, empty when nothing valid is selected.
    std::any GetSelectItemData() const;
    // Removes item and row together; the selection is kept pointing at the
    // same item, or cleared (-1) when that item goes.
    void RemoveAt(std::int32_t i);
    void RemoveAll();
    // Adds to the momentum.
    void Scroll(std::int32_t delta);

    // One scroll step of a frame dt seconds long, for a view of height h.
    void AdvanceScroll(float dt);
    // The largest offset: rows below the view's height.
    std::int32_t MaxScroll() const;

private:
    // A key while the list has the keyboard.
    void onKey(UIEvent* ev);
    // Selects row i (kept within the items) and shows it.
    void selectShown(std::int32_t i);
    // Raises `code` on the list's callbacks with the menu's place.
    void notify(std::int32_t code, POINT at, std::int8_t type);
};

// Visible, enabled, 100 x 25, nothing selected.
std::shared_ptr<UIListView> CreateUIListView(const std::shared_ptr<IUIElement>& itemTemplate);

} // namespace tessel
