#pragma once
// UIButton: a skinned push button. Its skin is a vertical strip of four
// frames of equal height: normal, hover, pressed, disabled.

#include <memory>
#include <string>

#include "api/ui/Image.h"
#include "api/ui/TesselElement.h"

namespace tessel {

inline constexpr std::int8_t ButtonStateNormal = 0;
inline constexpr std::int8_t ButtonStateHover = 1;
inline constexpr std::int8_t ButtonStatePressed = 2;
// Shown while the button is disabled; SetEnabled(true) returns to Normal.
inline constexpr std::int8_t ButtonStateDisabled = 3;

class UIButton : public UIElement {
public:
    std::shared_ptr<Image> mSkinImage;
    std::int8_t mButtonState = ButtonStateNormal;

    // Any mouse button presses it; a release inside after a press inside is
    // a click, or a right click when the right button was released. It does
    // not pass input on to its children.
    bool EventHandler(UIEvent* ev) override;
    // Skin frame of the current state, then the children.
    void Render(Graphics* g) override;
    // Shares the callbacks; keeps the state; leaves the children behind.
    std::shared_ptr<IUIElement> Clone() override;
    void SetEnabled(bool enabled) override;
    UIType GetUIType() override { return UIType::Button; }
};

// Sized (skin width, skin height / 4); enabled; Normal.
std::shared_ptr<UIButton> CreateUIButton(const std::string& skinName);

// The state table on its own, for the handler and for tests. `inside` is the
// hit test of the event's position. Returns the new state and which
// notification to raise (0 for none); `notifyFirst` tells whether the
// notification goes out before the new state is stored (hover) or after (click).
struct ButtonTransition {
    std::int8_t State;
    std::int32_t Notify;
    bool NotifyFirst;
};
ButtonTransition NextButtonState(std::int8_t state, std::int32_t event, bool inside);

} // namespace tessel
