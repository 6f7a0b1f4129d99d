/*
 * Base element behaviour: walking the tree for input, update and render, linking parents, position
 * maths, cloning, and dispatching callbacks. Positions are stored relative to the parent and made
 * global by summing up the weak parent chain. AddUIElement reads this element through
 * weak_from_this, so the element must already be owned by a std::shared_ptr for its children to
 * get a parent. Callbacks are held as shared pointers to const callables, so copies made by the
 * copy helpers call the same callable objects.
 */
#include "api/ui/TesselElement.h"

#include <algorithm>

namespace tessel {

std::shared_ptr<UIElement> CreateUIElement() {
    return std::make_shared<UIElement>();
}

// The copy is owned by a shared_ptr before copyChildsTo runs, which AddUIElement's weak_from_this
// needs. Only then do the cloned children get the copy as their parent.
std::shared_ptr<IUIElement> UIElement::Clone() {
    auto copy = std::make_shared<UIElement>();
    copyFieldsTo(*copy);
    copyCallbacksTo(*copy);
    copyChildsTo(*copy);
    return copy;
}

// The parent link, children, callbacks and mDirtyFlag are not copied.
void UIElement::copyFieldsTo(UIElement& copy) const {
    copy.mElementID = mElementID;
    copy.mVisible = mVisible;
    copy.mEnabled = mEnabled;
    copy.mSize = mSize;
    copy.mPosition = mPosition;
}

void UIElement::copyCallbacksTo(UIElement& copy) const {
    if (!mEventCallback) {
        return;
    }
    // The copy's map is made only when there is at least one code to copy. Entries are appended to
    // any lists the copy already has, not replaced.
    for (const auto& [code, callbacks] : *mEventCallback) {
        if (!copy.mEventCallback) {
            copy.mEventCallback = std::make_unique<CallbackMap>();
        }
        // operator[] makes an empty list for a code the copy does not have yet.
        auto& list = (*copy.mEventCallback)[code];
        list.insert(list.end(), callbacks.begin(), callbacks.end());
    }
}

void UIElement::copyChildsTo(UIElement& copy) const {
    for (const auto& child : mChilds) {
        // Each child clones through its own override, so a subclass keeps its type and its own
        // copying rules.
        copy.AddUIElement(child->Clone());
    }
}

// A disabled element stops the event for its whole subtree.
bool UIElement::EventHandler(UIEvent* ev) {
    if (!mEnabled) {
        return true;
    }
    // Children hit-test for themselves, so each one sees every event; an
    // invisible child still gets it. Iterating by index: a handler may add
    // children to this element.
    for (std::size_t i = 0; i < mChilds.size(); ++i) {
        // Held by value, so the child stays alive through its own handler even if that handler
        // takes it out of the list.
        const auto child = mChilds[i];
        child->EventHandler(ev);
    }
    return true;
}

// Not recursive: grandchildren are never searched. Null when no direct child matches.
std::shared_ptr<IUIElement> UIElement::FindUIElementByID(std::int32_t id) {
    for (const auto& child : mChilds) {
        if (child->GetUIElementID() == id) {
            return child;
        }
    }
    return nullptr;
}

// Recursive sum up the parent chain. Example: root at (5,5), child at (10,20), grandchild at (3,4)
// gives (18,29). An element whose parent has expired reports its own position.
POINT UIElement::GetGlobalPosition() {
    const auto parent = mParentUI.lock();
    if (!parent) {
        return mPosition;
    }
    const POINT base = parent->GetGlobalPosition();
    return {base.X + mPosition.X, base.Y + mPosition.Y};
}

std::shared_ptr<IUIElement> UIElement::GetParent() {
    return mParentUI.lock();
}

POINT UIElement::GetPosition() {
    return mPosition;
}

// Walks backwards because later children are drawn on top, so the topmost hit wins.
std::shared_ptr<IUIElement> UIElement::GetPtInUIElement(const POINT* pt) {
    for (auto it = mChilds.rbegin(); it != mChilds.rend(); ++it) {
        const auto& child = *it;
        if (!child->IsVisible() || !child->IsEnabled()) {
            continue;
        }
        if (child->IsPtInRect(pt)) {
            return child;
        }
    }
    return nullptr;
}

std::int32_t UIElement::GetUIElementID() {
    return mElementID;
}

bool UIElement::IsEnabled() {
    return mEnabled;
}

bool UIElement::IsPtInRect(const POINT* pt) {
    // 64-bit sums: an element placed near the int32 limit must not wrap.
    const POINT g = GetGlobalPosition();
    // Example: global (10,10) and size (20,5) accept x from 10 to 30 inclusive, so a point at
    // (30,12) is inside and (31,12) is not.
    const std::int64_t x = pt->X;
    const std::int64_t y = pt->Y;
    return x >= g.X && x <= std::int64_t{g.X} + mSize.CX && y >= g.Y &&
           y <= std::int64_t{g.Y} + mSize.CY;
}

bool UIElement::IsVisible() {
    return mVisible;
}

// An invisible element hides its whole subtree.
void UIElement::Render(Graphics* g) {
    if (!mVisible) {
        return;
    }
    renderChilds(g);
}

void UIElement::renderChilds(Graphics* g) {
    // Index loop over copied pointers for the same reason as in EventHandler.
    for (std::size_t i = 0; i < mChilds.size(); ++i) {
        const auto child = mChilds[i];
        child->Render(g);
    }
}

void UIElement::SetEnabled(bool enabled) {
    mEnabled = enabled;
}

// Example: a parent at global (100,50) and a call with (120,60) store (20,10). Without a parent,
// (x,y) is stored as given.
void UIElement::SetGlobalPosition(std::int32_t x, std::int32_t y) {
    const auto parent = mParentUI.lock();
    const POINT base = parent ? parent->GetGlobalPosition() : POINT{0, 0};
    mPosition = {x - base.X, y - base.Y};
}

void UIElement::SetParent(const std::shared_ptr<IUIElement>& parent) {
    mParentUI = parent;
}

void UIElement::SetPosition(std::int32_t x, std::int32_t y) {
    mPosition = {x, y};
}

void UIElement::SetUIElementID(std::int32_t id) {
    mElementID = id;
}

void UIElement::SetVisible(bool visible) {
    mVisible = visible;
}

void UIElement::Update() {
    // Unlike Render, Update also skips disabled subtrees.
    if (!mVisible || !mEnabled) {
        return;
    }
    for (std::size_t i = 0; i < mChilds.size(); ++i) {
        const auto child = mChilds[i];
        child->Update();
    }
}

void UIElement::SetSize(std::int32_t cx, std::int32_t cy) {
    mSize = {cx, cy};
}

SIZE UIElement::GetSize() {
    return mSize;
}

void UIElement::AddUIElement(const std::shared_ptr<IUIElement>& child) {
    if (!child) {
        return;
    }
    // If this element is not owned by a shared_ptr, the lock yields null and the child gets no
    // parent.
    child->SetParent(weak_from_this().lock());
    mChilds.push_back(child);
}

bool UIElement::RemoveUIElement(const std::shared_ptr<IUIElement>& child) {
    // std::erase removes every equal pointer and returns how many it removed.
    const auto removed = std::erase(mChilds, child);
    if (removed == 0) {
        return false;
    }
    // The link is cleared only if it points here, so a child already re-added elsewhere keeps its
    // new parent.
    if (child->GetParent().get() == this) {
        child->SetParent(nullptr);
    }
    return true;
}

// Each callable is wrapped in a shared_ptr to const so that clones can share it.
void UIElement::AddUIEventListen(std::int32_t code, UIEventCallbackFun fun) {
    if (!mEventCallback) {
        mEventCallback = std::make_unique<CallbackMap>();
    }
    (*mEventCallback)[code].push_back(std::make_shared<const UIEventCallbackFun>(std::move(fun)));
}

void UIElement::DistributedUIEvent(UIEvent* ev) {
    if (!mEventCallback) {
        return;
    }
    ev->Source = weak_from_this().lock();
    const auto found = mEventCallback->find(ev->Event);
    if (found == mEventCallback->end()) {
        return;
    }
    // A copy of the list: a callback may register further callbacks.
    const CallbackList callbacks = found->second;
    // An empty std::function in the list is skipped.
    for (const auto& callback : callbacks) {
        if (*callback) {
            (*callback)(ev);
        }
    }
}

} // namespace tessel
