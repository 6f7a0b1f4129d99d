#pragma once
// What the update window and the main window share: a borderless window the
// size of its background, named so that another start finds it, with the
// close and minimise buttons in the top right corner, the light over the
// title drawn above everything else, and the answer to another start's
// request to show the window. With the player list, they share how a line of
// text and a list row's text columns are made.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

#include "app/desktop/Application.h"

namespace tessel {
class UIView;
class UIButton;
class UIImage;
class UIElement;
class UILabel;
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

// A label at (x, y) of `parent`, `align` as the toolkit's text alignment.
std::shared_ptr<tessel::UILabel> AddLabel(tessel::UIElement& parent, const std::string& text,
                                          std::int32_t x, std::int32_t y, std::int32_t width,
                                          std::int32_t height, std::uint32_t align);

// A list row's text column: an empty label that the row's renderer finds by
// its id and fills.
struct RowColumn {
    std::int32_t ID, X, Width;
    std::uint32_t Align;
};
void AddRowColumns(tessel::UIElement& row, std::initializer_list<RowColumn> columns);

} // namespace velkora
