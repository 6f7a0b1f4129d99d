#pragma once
// UIEvent: the record that input travels in down the element tree, and that a
// widget's notifications (click, hover) carry to the callbacks registered on it.

#include <cstdint>
#include <functional>
#include <memory>

#include "api/win/win.h"

namespace tessel {

class IUIElement;

// Input, made by the window host from the window's mouse messages and handed
// down the tree. Never given to registered callbacks.
inline constexpr std::int32_t EventMouseMove = 17;
inline constexpr std::int32_t EventMouseDown = 18;
inline constexpr std::int32_t EventMouseUp = 19;
inline constexpr std::int32_t EventMouseWheel = 20;
inline constexpr std::int32_t EventMouseLeave = 22;

// Notifications, raised by a widget about itself and given only to the
// callbacks registered on it, with Source set to the widget.
inline constexpr std::int32_t EventClick = 8192;
inline constexpr std::int32_t EventHoverBegin = 8193;
inline constexpr std::int32_t EventHoverEnd = 8194;

// Mouse.Type: the button of a press or release; for the wheel 1 when turned
// away from the user (or a partial notch), 2 towards.
inline constexpr std::int8_t MouseTypeLeft = 1;
inline constexpr std::int8_t MouseTypeRight = 2;
inline constexpr std::int8_t MouseTypeMiddle = 3;

struct UIMouseEvent {
    // Client coordinates of the window, read from the cursor when the message
    // was handled (not from the message).
    POINT Pos{};
    std::int8_t Type = 0;
    // Whole notches, truncated toward zero.
    std::int16_t Wheel = 0;
};

// No keyboard events are produced; the record keeps the place.
struct UIKeyboardEvent {};

struct UIEvent {
    std::int32_t Event = 0;
    // The element that raised a notification; empty for input.
    std::shared_ptr<IUIElement> Source;
    // Never filled.
    std::shared_ptr<IUIElement> Target;
    UIMouseEvent Mouse;
    UIKeyboardEvent Keyboard;

    // Codes 17 to 46 are the mouse range; the unsigned difference makes one
    // comparison of it and puts every negative code outside.
    bool IsMouseEvent() const { return static_cast<std::uint32_t>(Event) - 17u < 30u; }
    // The 30 codes after the mouse range are kept for the keyboard; none is sent.
    bool IsKeyboardEvent() const { return static_cast<std::uint32_t>(Event) - 47u < 30u; }
};

// Registered once, shared by every copy of the element it is registered on
// (see UIElement::Clone): state captured by the callable is one state.
// A callback that needs its own element should use ev->Source, or capture a
// std::weak_ptr: a captured std::shared_ptr of the element (or of anything
// that owns it) keeps the element alive forever.
using UIEventCallbackFun = std::function<void(UIEvent*)>;

} // namespace tessel
