#include "api/ui/TesselButton.h"

#include "api/ui/Graphics.h"

namespace tessel {

std::shared_ptr<UIButton> CreateUIButton(const std::string& skinName) {
    auto button = std::make_shared<UIButton>();
    button->mEnabled = true;
    button->mSkinImage = LoadImageFromAsset(skinName);
    if (button->mSkinImage) {
        button->mSize = {button->mSkinImage->GetWidth(), button->mSkinImage->GetHeight() / 4};
    }
    return button;
}

// One row per (event, where, state). Moves and releases inside bring the
// pointer's look; the click needs the press to have begun inside and the
// pointer never to have left since (leaving resets to Normal).
//
//   event  where    state     notify          new state
//   move   inside   Pressed   -               Pressed
//   move   inside   Normal    HoverBegin (1st) Hover
//   move   inside   Hover     -               Hover
//   move   outside  Hover     HoverEnd (1st)  Normal
//   move   outside  other     -               Normal
//   down   inside   any       -               Pressed
//   down   outside  any       -               unchanged
//   up     inside   Pressed   Click (after)   Hover
//   up     inside   other     -               Hover
//   up     outside  any       -               Normal
//   leave  -        any       - (no HoverEnd) Normal
ButtonTransition NextButtonState(std::int8_t state, std::int32_t event, bool inside) {
    switch (event) {
    case EventMouseMove:
        if (inside) {
            if (state == ButtonStatePressed) {
                return {ButtonStatePressed, 0, false};
            }
            if (state == ButtonStateNormal) {
                return {ButtonStateHover, EventHoverBegin, true};
            }
            return {ButtonStateHover, 0, false};
        }
        if (state == ButtonStateHover) {
            return {ButtonStateNormal, EventHoverEnd, true};
        }
        return {ButtonStateNormal, 0, false};
    case EventMouseDown:
        return {inside ? ButtonStatePressed : state, 0, false};
    case EventMouseUp:
        if (!inside) {
            return {ButtonStateNormal, 0, false};
        }
        if (state == ButtonStatePressed) {
            return {ButtonStateHover, EventClick, false};
        }
        return {ButtonStateHover, 0, false};
    case EventMouseLeave:
        return {ButtonStateNormal, 0, false};
    default:
        return {state, 0, false};
    }
}

bool UIButton::EventHandler(UIEvent* ev) {
    if (!mEnabled) {
        return true;
    }
    const ButtonTransition next =
        NextButtonState(mButtonState, ev->Event, IsPtInRect(&ev->Mouse.Pos));
    if (next.Notify == 0) {
        mButtonState = next.State;
        return true;
    }
    // Hover: the state is stored after the callbacks, overriding what they
    // set. Click: stored before, so a callback's change stands.
    if (!next.NotifyFirst) {
        mButtonState = next.State;
    }
    UIEvent notification;
    notification.Event = next.Notify == EventClick && ev->Mouse.Type == MouseTypeRight
                             ? EventRightClick
                             : next.Notify;
    DistributedUIEvent(&notification);
    if (next.NotifyFirst) {
        mButtonState = next.State;
    }
    return true;
}

void UIButton::Render(Graphics* g) {
    if (!mVisible) {
        return;
    }
    if (mSkinImage) {
        const POINT at = GetGlobalPosition();
        g->DrawImageEx(mSkinImage, at.X, at.Y, mSize.CX, mSize.CY, 0, mSize.CY * mButtonState,
                       mSkinImage->GetWidth(), mSize.CY);
    }
    renderChilds(g);
}

std::shared_ptr<IUIElement> UIButton::Clone() {
    auto copy = std::make_shared<UIButton>();
    copyFieldsTo(*copy);
    copyCallbacksTo(*copy);
    copy->mSkinImage = mSkinImage;
    copy->mButtonState = mButtonState;
    return copy;
}

void UIButton::SetEnabled(bool enabled) {
    mEnabled = enabled;
    mButtonState = enabled ? ButtonStateNormal : ButtonStateDisabled;
}

} // namespace tessel
