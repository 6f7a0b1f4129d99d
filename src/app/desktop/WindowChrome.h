#pragma once
// What the update window and the main window share: a borderless window the
// size of its background, named so that another start finds it, with the
// close and minimise buttons in the top right corner, the light over the
// title drawn above everything else, and the answer to another start's
// request to show the window.

#include <cstdint>
#include <memory>

#include "app/desktop/Application.h"

namespace tessel {
class UIView;
class UIButton;
class UIImage;
} // namespace tessel

namespace velkora {

// The buttons' element ids among the view's children.
inline constexpr std::int32_t kCloseButtonID = 1001;
inline constexpr std::int32_t kMinimizeButtonID = 1002;

struct WindowChrome {
    std::shared_ptr<tessel::UIView> View;
    std::shared_ptr<tessel::UIImage> Background;
    std::shared_ptr<tessel::UIButton> Close;
    std::shared_ptr<tessel::UIButton> Minimize;
    std::shared_ptr<tessel::UIImage> TitleEffect;
};

// The view with its background and the two buttons (no handlers on them
// yet); the title light is made but added by FinishWindowChrome, after the
// window's own elements.
WindowChrome CreateWindowChrome(const Application& application);
void FinishWindowChrome(const WindowChrome& chrome);

} // namespace velkora
