#pragma once
// The element tree. Every thing a toolkit window shows is a UIElement: it has
// an id, a visible and an enabled flag, a size, a position relative to its
// parent, children drawn in insertion order, and callbacks for the
// notifications it raises. The window host owns the root, runs Update and
// Render on it every frame and hands mouse input down through EventHandler.
//
// Ownership: elements are held by std::shared_ptr (make them with the Create…
// functions); a parent holds its children, a child's link up is a weak_ptr.
// Callbacks are owned by the element they are registered on: see
// UIEventCallbackFun for how a callback refers to its element without a cycle.
//
// The tree has no lock: every operation runs on the window's thread. Other
// threads hand work over with UIView::Post.

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "api/ui/TesselEvent.h"
#include "api/win/win.h"

namespace tessel {

class Graphics;

// The element interface through which the tree is walked.
class IUIElement : public std::enable_shared_from_this<IUIElement> {
public:
    virtual ~IUIElement() = default;

    virtual std::shared_ptr<IUIElement> Clone() = 0;
    // Input only; the result is always true and nobody reads it.
    virtual bool EventHandler(UIEvent* ev) = 0;
    // Direct children only, first match in child order.
    virtual std::shared_ptr<IUIElement> FindUIElementByID(std::int32_t id) = 0;
    virtual POINT GetGlobalPosition() = 0;
    virtual std::shared_ptr<IUIElement> GetParent() = 0;
    virtual POINT GetPosition() = 0;
    // The last visible and enabled direct child containing the point.
    virtual std::shared_ptr<IUIElement> GetPtInUIElement(const POINT* pt) = 0;
    virtual std::int32_t GetUIElementID() = 0;
    virtual bool IsEnabled() = 0;
    // All four edges inclusive; ignores the flags.
    virtual bool IsPtInRect(const POINT* pt) = 0;
    virtual bool IsVisible() = 0;
    virtual void Render(Graphics* g) = 0;
    virtual void SetEnabled(bool enabled) = 0;
    virtual void SetGlobalPosition(std::int32_t x, std::int32_t y) = 0;
    virtual void SetParent(const std::shared_ptr<IUIElement>& parent) = 0;
    virtual void SetPosition(std::int32_t x, std::int32_t y) = 0;
    virtual void SetUIElementID(std::int32_t id) = 0;
    virtual void SetVisible(bool visible) = 0;
    virtual void Update() = 0;
};

// What GetUIType reports, for code that walks a tree without knowing it.
enum class UIType : std::uint8_t { Element, View, Button, Image, Label, Progress, ListView };

class UIElement : public IUIElement {
public:
    using CallbackList = std::vector<std::shared_ptr<const UIEventCallbackFun>>;
    using CallbackMap = std::map<std::int32_t, CallbackList>;

    std::int32_t mElementID = 0;
    bool mVisible = true;
    bool mEnabled = false;
    SIZE mSize{};
    POINT mPosition{};
    std::uint16_t mDirtyFlag = 0;
    std::weak_ptr<IUIElement> mParentUI;
    std::vector<std::shared_ptr<IUIElement>> mChilds;
    // Absent until the first registration.
    std::unique_ptr<CallbackMap> mEventCallback;

    // IUIElement
    std::shared_ptr<IUIElement> Clone() override;
    bool EventHandler(UIEvent* ev) override;
    std::shared_ptr<IUIElement> FindUIElementByID(std::int32_t id) override;
    POINT GetGlobalPosition() override;
    std::shared_ptr<IUIElement> GetParent() override;
    POINT GetPosition() override;
    std::shared_ptr<IUIElement> GetPtInUIElement(const POINT* pt) override;
    std::int32_t GetUIElementID() override;
    bool IsEnabled() override;
    bool IsPtInRect(const POINT* pt) override;
    bool IsVisible() override;
    void Render(Graphics* g) override;
    void SetEnabled(bool enabled) override;
    // Places the element so that its global position becomes (x, y).
    void SetGlobalPosition(std::int32_t x, std::int32_t y) override;
    // Touches neither element's child list.
    void SetParent(const std::shared_ptr<IUIElement>& parent) override;
    void SetPosition(std::int32_t x, std::int32_t y) override;
    void SetUIElementID(std::int32_t id) override;
    void SetVisible(bool visible) override;
    // Invisible or disabled subtrees are skipped.
    void Update() override;

    virtual void SetSize(std::int32_t cx, std::int32_t cy);
    virtual SIZE GetSize();
    virtual UIType GetUIType() { return UIType::Element; }
    // Whether a press on it gives it the keyboard (see UIView::SetFocus).
    virtual bool AcceptsFocus() { return false; }

    // Sets the child's parent to this element, then appends it. No check for
    // duplicates or for an earlier parent.
    void AddUIElement(const std::shared_ptr<IUIElement>& child);
    // Takes the child (every occurrence) out of the child list and clears its
    // parent link if it pointed here. Returns whether it was a child.
    bool RemoveUIElement(const std::shared_ptr<IUIElement>& child);
    // The same callable registered twice is called twice.
    void AddUIEventListen(std::int32_t code, UIEventCallbackFun fun);
    // Sets ev->Source to this element and calls the callbacks of ev->Event in
    // registration order. Without any registration nothing happens (Source
    // stays as it was).
    void DistributedUIEvent(UIEvent* ev);

protected:
    // Copies id, flags, size and position.
    void copyFieldsTo(UIElement& copy) const;
    // Registers this element's callbacks, the same callables, on the copy.
    void copyCallbacksTo(UIElement& copy) const;
    // Clones every child with its own Clone and attaches it to the copy.
    void copyChildsTo(UIElement& copy) const;
    // Base Render and Update: the children in order.
    void renderChilds(Graphics* g);
};

// Visible and disabled, everything else zero or empty. Enable it to make it
// pass input to its children.
std::shared_ptr<UIElement> CreateUIElement();

} // namespace tessel
