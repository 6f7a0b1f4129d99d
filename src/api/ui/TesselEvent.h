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
// A key pressed while the window has the keyboard: made by the window host
// from the platform's key-down messages and given to the focused element.
inline constexpr std::int32_t EventKeyDown = 47;

// Notifications, raised by a widget about itself and given only to the
// callbacks registered on it, with Source set to the widget.
inline constexpr std::int32_t EventClick = 8192;
inline constexpr std::int32_t EventHoverBegin = 8193;
inline constexpr std::int32_t EventHoverEnd = 8194;
// A button released by the right mouse button after a press inside: not a
// click, so that a menu asked for on a row is never half a double click.
inline constexpr std::int32_t EventRightClick = 8195;
// A list view asks for its selected row's menu: a right-button release on a
// row, or the menu key on the selected one. Mouse.Pos is where the menu
// belongs, in the window's layout units (the pointer, or the row's lower
// left corner for a key); Mouse.Type is MouseTypeRight for the pointer, 0
// for a key.
inline constexpr std::int32_t EventContextMenu = 8196;
// A list view's selected row chosen with Enter.
inline constexpr std::int32_t EventItemActivate = 8197;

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

// The platform's virtual-key numbers of the keys the toolkit acts on
// (checked against the platform's own in TesselView.cpp).
inline constexpr std::uint32_t KeyReturn = 0x0D;
inline constexpr std::uint32_t KeyEscape = 0x1B;
inline constexpr std::uint32_t KeyPageUp = 0x21;
inline constexpr std::uint32_t KeyPageDown = 0x22;
inline constexpr std::uint32_t KeyEnd = 0x23;
inline constexpr std::uint32_t KeyHome = 0x24;
inline constexpr std::uint32_t KeyUp = 0x26;
inline constexpr std::uint32_t KeyDown = 0x28;
// The menu key beside the right Windows key.
inline constexpr std::uint32_t KeyApps = 0x5D;
inline constexpr std::uint32_t KeyF10 = 0x79;

struct UIKeyboardEvent {
    // Virtual-key number; 0 for mouse events and notifications.
    std::uint32_t Key = 0;
    bool Shift = false;
    bool Control = false;
    bool Alt = false;
    // Set by whoever acted on the key, so that nothing else does.
    bool Used = false;

    // The two ways a keyboard asks for a context menu: the menu key, and
    // Shift+F10 (for keyboards without one).
    bool IsContextMenuKey() const {
        return Key == KeyApps || (Key == KeyF10 && Shift && !Control && !Alt);
    }
};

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
    // The 30 codes after the mouse range are kept for the keyboard.
    bool IsKeyboardEvent() const { return static_cast<std::uint32_t>(Event) - 47u < 30u; }
};

// Registered once, shared by every copy of the element it is registered on
// (see UIElement::Clone): state captured by the callable is one state.
// A callback that needs its own element should use ev->Source, or capture a
// std::weak_ptr: a captured std::shared_ptr of the element (or of anything
// that owns it) keeps the element alive forever.
using UIEventCallbackFun = std::function<void(UIEvent*)>;

} // namespace tessel
