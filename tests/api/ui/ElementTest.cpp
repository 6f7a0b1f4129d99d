// The element tree: hit test, child pick, input propagation, notifications,
// per-frame traversal, look-up by id, copies and ownership.

#include "api/ui/TesselElement.h"

#include "api/ui/TesselButton.h"
#include "api/ui/TesselLabel.h"

#include <gtest/gtest.h>

#include "UITestSupport.h"

namespace tessel {
namespace {

using namespace testing_support;

// IsMouseEvent must be true for every code from 17 through 46 and false elsewhere. The cases check
// both borders (16 and 47), negative codes down to INT32_MIN, and the three notification codes,
// which fall outside the range.
TEST(UIEvent, IsMouseEventIsTheRange17To46) {
    const struct {
        std::int32_t Code;
        bool Mouse;
    } cases[] = {{0, false},
                 {16, false},
                 {EventMouseMove, true},
                 {EventMouseLeave, true},
                 {21, true},
                 {46, true},
                 {47, false},
                 {-1, false},
                 {INT32_MIN, false},
                 {EventClick, false},
                 {EventHoverBegin, false},
                 {EventHoverEnd, false}};
    for (const auto& c : cases) {
        // Each case uses a new UIEvent, so only Event differs from the defaults.
        UIEvent ev;
        ev.Event = c.Code;
        EXPECT_EQ(ev.IsMouseEvent(), c.Mouse) << "code " << c.Code;
    }
}

// What a new element's flags are for: it is drawn, with its children, as
// soon as it is added (a window's decorations need no call), and it takes
// neither the pointer nor input until enabled (a decoration never swallows a
// click meant for what lies under it).
TEST(UIElement, ANewElementIsDrawnButTakesNoInputUntilEnabled) {
    auto root = CreateUIElement();
    // The root is enabled by hand because a new element starts disabled and would stop input and
    // updates at the root itself.
    root->SetEnabled(true);
    // under is added before fresh, so fresh is the later child and lies on top of it for picking.
    auto under = MakeProbe(0, 0, 20, 20);
    auto fresh = CreateUIElement();
    fresh->SetSize(20, 20);
    auto leaf = MakeProbe(0, 0, 20, 20);
    fresh->AddUIElement(leaf);
    root->AddUIElement(under);
    root->AddUIElement(fresh);
    // AddUIElement sets the child's parent link.
    EXPECT_EQ(fresh->GetParent(), root);
    EXPECT_EQ(fresh->mEventCallback, nullptr) << "no callbacks of its own";

    // The leaf's render count shows that the traversal reached it, although fresh was never made
    // visible.
    root->Render(nullptr);
    EXPECT_EQ(leaf->Renders, 1) << "drawn without being shown first";
    const POINT pt{5, 5};
    // fresh is still disabled, so the pick skips it and falls back to under, which also covers (5,
    // 5).
    EXPECT_EQ(root->GetPtInUIElement(&pt), under) << "the new element on top is passed over";
    UIEvent ev;
    ev.Event = EventMouseDown;
    // The event goes in at the root and goes down from there. The disabled fresh stops it before
    // the leaf.
    root->EventHandler(&ev);
    EXPECT_TRUE(leaf->Events.empty()) << "input stops at the new element";
    // Update also stops at a disabled element, unlike Render, which went through.
    root->Update();
    EXPECT_EQ(leaf->Updates, 0) << "nor does it run its children's frame updates";

    // Enabling is the only change needed, because fresh was visible from the start.
    fresh->SetEnabled(true);
    EXPECT_EQ(root->GetPtInUIElement(&pt), fresh);
    root->EventHandler(&ev);
    EXPECT_EQ(leaf->Events.size(), 1u);
}

// Edges are inclusive: a 32-wide element answers for 33 columns. The element
// sits at (10, 20) inside a parent at (100, 200).
TEST(UIElement, HitTestIsInclusiveOnAllEdgesInGlobalCoordinates) {
    // The global position is the parent's (100, 200) plus the local (10, 20), which gives (110,
    // 220). The inclusive right edge is 110 + 32 = 142 and the bottom edge is 220 + 16 = 236, so
    // 142 and 236 are inside and 143 and 237 are outside.
    auto parent = CreateUIElement();
    parent->SetPosition(100, 200);
    // The element is made disabled and invisible, yet IsPtInRect still answers for it, so the hit
    // test looks only at geometry.
    auto e = MakeProbe(10, 20, 32, 16, false, false);
    parent->AddUIElement(e);
    const struct {
        POINT Pt;
        bool Inside;
    } cases[] = {
        {{110, 220}, true},  {{142, 236}, true},  {{142, 220}, true},  {{110, 236}, true},
        {{126, 228}, true},  {{109, 228}, false}, {{143, 228}, false}, {{126, 219}, false},
        {{126, 237}, false}, {{10, 20}, false},
    };
    // The last case, (10, 20), is the local position alone. It misses, which shows that the test
    // works in global coordinates.
    for (const auto& c : cases) {
        EXPECT_EQ(e->IsPtInRect(&c.Pt), c.Inside) << c.Pt.X << "," << c.Pt.Y;
    }
    EXPECT_EQ(e->GetGlobalPosition(), (POINT{110, 220}));
}

// Two overlapping children: the later one wins unless it cannot be picked.
TEST(UIElement, ChildPickTakesTheLastVisibleEnabledChildUnderThePoint) {
    const struct {
        const char* Name;
        bool LaterVisible, LaterEnabled, EarlierEnabled;
        POINT Pt;
        int Expected; // 0 none, 1 earlier, 2 later
    } cases[] = {
        {"overlap, later wins", true, true, true, {15, 15}, 2},
        {"later invisible", false, true, true, {15, 15}, 1},
        {"later disabled", true, false, true, {15, 15}, 1},
        {"both unpickable", true, false, false, {15, 15}, 0},
        {"only earlier under point", true, true, true, {2, 2}, 1},
        {"nothing under point", true, true, true, {50, 50}, 0},
        {"right edge of later", true, true, true, {30, 30}, 2},
    };
    for (const auto& c : cases) {
        // Each case builds a new tree, so no children are left over from an earlier case.
        auto root = CreateUIElement();
        // earlier spans 0..20 and later spans 10..30, both inclusive. (15, 15) lies in both, (2,
        // 2) only in earlier, (30, 30) on later's far corner, and (50, 50) in neither.
        auto earlier = MakeProbe(0, 0, 20, 20, c.EarlierEnabled);
        auto later = MakeProbe(10, 10, 20, 20, c.LaterEnabled, c.LaterVisible);
        // A grandchild under the point is never picked: the pick does not descend.
        later->AddUIElement(MakeProbe(40, 40, 20, 20));
        root->AddUIElement(earlier);
        root->AddUIElement(later);
        const auto hit = root->GetPtInUIElement(&c.Pt);
        // earlier is converted explicitly so that both arms of the inner conditional have the same
        // type.
        const std::shared_ptr<IUIElement> expected =
            c.Expected == 0 ? nullptr
                            : (c.Expected == 1 ? std::shared_ptr<IUIElement>(earlier) : later);
        EXPECT_EQ(hit, expected) << c.Name;
    }
}

// A disabled element stops input; an invisible one still passes it on.
TEST(UIElement, InputReachesDescendantsThroughEnabledElementsOnly) {
    const struct {
        bool MidEnabled, MidVisible;
        std::size_t LeafEvents;
    } cases[] = {{true, true, 1}, {false, true, 0}, {true, false, 1}, {false, false, 0}};
    for (const auto& c : cases) {
        // The root is a probe too, and its return value stays true in all four cases, whether or
        // not the leaf got the event.
        auto root = MakeProbe(0, 0, 10, 10);
        auto mid = MakeProbe(0, 0, 10, 10, c.MidEnabled, c.MidVisible);
        // Far away from the event's position: children do their own hit tests.
        auto leaf = MakeProbe(500, 500, 1, 1);
        root->AddUIElement(mid);
        // The event has to pass through mid to reach the leaf. That makes mid's flags the only
        // thing that differs between cases.
        mid->AddUIElement(leaf);
        UIEvent ev;
        ev.Event = EventMouseDown;
        EXPECT_TRUE(root->EventHandler(&ev));
        EXPECT_EQ(leaf->Events.size(), c.LeafEvents)
            << "mid enabled " << c.MidEnabled << " visible " << c.MidVisible;
    }
}

// Update needs the subtree both enabled and visible, while Render needs it only visible. For
// example, a disabled but visible mid gives 0 updates and 1 render, and an enabled but invisible
// mid gives 0 of each.
TEST(UIElement, UpdateSkipsInvisibleOrDisabledSubtreesRenderOnlyInvisibleOnes) {
    const struct {
        bool MidEnabled, MidVisible;
        int LeafUpdates, LeafRenders;
    } cases[] = {
        {true, true, 1, 1}, {false, true, 0, 1}, {true, false, 0, 0}, {false, false, 0, 0}};
    for (const auto& c : cases) {
        auto root = CreateUIElement();
        // The root is enabled so that its own disabled default cannot hide what mid's flags do.
        root->SetEnabled(true);
        auto mid = MakeProbe(0, 0, 10, 10, c.MidEnabled, c.MidVisible);
        auto leaf = MakeProbe(0, 0, 10, 10);
        root->AddUIElement(mid);
        mid->AddUIElement(leaf);
        root->Update();
        // The leaf's counters record whether the traversal reached it, even though no Graphics
        // object is passed.
        root->Render(nullptr);
        EXPECT_EQ(leaf->Updates, c.LeafUpdates) << "mid enabled " << c.MidEnabled;
        EXPECT_EQ(leaf->Renders, c.LeafRenders) << "mid visible " << c.MidVisible;
    }
}

TEST(UIElement, FindByIdLooksAtDirectChildrenOnlyFirstMatchWins) {
    auto root = CreateUIElement();
    auto child = CreateUIElement();
    auto grandchild = CreateUIElement();
    grandchild->SetUIElementID(7);
    child->AddUIElement(grandchild);
    root->AddUIElement(child);
    // The search does not descend: ID 7 sits on a grandchild, so it is not found.
    EXPECT_EQ(root->FindUIElementByID(7), nullptr);

    auto first = CreateUIElement();
    auto second = CreateUIElement();
    first->SetUIElementID(3);
    second->SetUIElementID(3);
    root->AddUIElement(first);
    root->AddUIElement(second);
    // Two children share ID 3, and the one added first is returned.
    EXPECT_EQ(root->FindUIElementByID(3), first);
    // child never got an ID, so it keeps the default of 0. Looking up 0 therefore matches the
    // first child added without an ID.
    EXPECT_EQ(root->FindUIElementByID(0), child);
}

TEST(UIElement, NotificationsGoToRegisteredCallbacksInOrderWithSource) {
    auto e = CreateUIElement();
    UIEvent ev;
    ev.Event = EventClick;
    auto stranger = CreateUIElement();
    ev.Source = stranger;
    // No callbacks are registered for EventClick yet.
    e->DistributedUIEvent(&ev);
    EXPECT_EQ(ev.Source, stranger) << "no registration: Source stays";

    std::vector<std::string> calls;
    // a checks Source while it runs, which shows that Source is set to the element before the
    // callbacks are called.
    UIEventCallbackFun a = [&](UIEvent* got) {
        calls.push_back("a");
        EXPECT_EQ(got->Source, e);
    };
    e->AddUIEventListen(EventClick, a);
    e->AddUIEventListen(EventClick, [&](UIEvent*) { calls.push_back("b"); });
    // Registering the same callable twice is not deduplicated, so it runs twice, each time in its
    // place in the order.
    e->AddUIEventListen(EventClick, a);
    // This callback is kept under another code, so a click must not call it.
    e->AddUIEventListen(EventHoverBegin, [&](UIEvent*) { calls.push_back("hover"); });
    e->DistributedUIEvent(&ev);
    EXPECT_EQ(calls, (std::vector<std::string>{"a", "b", "a"}));
    EXPECT_EQ(ev.Source, e);

    calls.clear();
    // Only EventHoverBegin has a listener. Codes are matched exactly, so EventHoverEnd calls
    // nothing.
    ev.Event = EventHoverEnd;
    e->DistributedUIEvent(&ev);
    EXPECT_TRUE(calls.empty());
}

// Input never reaches callbacks, even ones registered for an input code.
TEST(UIElement, InputEventsNeverCallCallbacks) {
    auto root = CreateUIElement();
    // The root is enabled so that the event is not stopped before the root gets it.
    root->SetEnabled(true);
    int called = 0;
    // The listener is registered under the very input code that is then sent.
    root->AddUIEventListen(EventMouseDown, [&](UIEvent*) { ++called; });
    UIEvent ev;
    ev.Event = EventMouseDown;
    root->EventHandler(&ev);
    EXPECT_EQ(called, 0);
}

TEST(UIElement, CloneCopiesFieldsSharesCallbacksAndClonesChildrenWithTheirTypes) {
    PreloadBands("clone-skin", 8, 2,
                 {{1, 2, 3, 255}, {4, 5, 6, 255}, {7, 8, 9, 255}, {0, 0, 0, 255}});
    auto parent = CreateUIElement();
    auto box = CreateUIElement();
    parent->AddUIElement(box);
    // box is given values that all differ from a new element's defaults (an ID, invisible,
    // enabled, sized and placed), so each one shows whether the clone copied it.
    box->SetUIElementID(4);
    box->SetVisible(false);
    box->SetEnabled(true);
    box->SetSize(30, 40);
    box->SetPosition(5, 6);
    int clicks = 0;
    box->AddUIEventListen(EventClick, [&clicks](UIEvent*) { ++clicks; });

    auto button = CreateUIButton("clone-skin");
    button->SetUIElementID(1);
    // The state is set directly, and the copy must carry it over.
    button->mButtonState = ButtonStateHover;
    button->AddUIEventListen(EventClick, [&clicks](UIEvent*) { clicks += 10; });
    auto label = CreateUILabel("name");
    label->SetUIElementID(2);
    label->SetAlign(TextAlignVCenter);
    box->AddUIElement(button);
    box->AddUIElement(label);

    // Clone returns the interface type, so the result is cast to UIElement to reach its members.
    const auto copy = std::dynamic_pointer_cast<UIElement>(box->Clone());
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, box);
    // The copy is detached: it has no parent, although box has one.
    EXPECT_EQ(copy->GetParent(), nullptr);
    EXPECT_EQ(copy->GetUIElementID(), 4);
    EXPECT_FALSE(copy->IsVisible());
    EXPECT_TRUE(copy->IsEnabled());
    EXPECT_EQ(copy->GetSize().CX, 30);
    EXPECT_EQ(copy->GetSize().CY, 40);
    EXPECT_EQ(copy->GetPosition(), (POINT{5, 6}));
    EXPECT_EQ(copy->mDirtyFlag, 0);
    ASSERT_EQ(copy->mChilds.size(), 2u);

    // The children are found by ID among the copy's direct children. The casts succeeding shows
    // that each child was cloned as its own type.
    const auto copiedButton = std::dynamic_pointer_cast<UIButton>(copy->FindUIElementByID(1));
    const auto copiedLabel = std::dynamic_pointer_cast<UILabel>(copy->FindUIElementByID(2));
    ASSERT_NE(copiedButton, nullptr) << "the child copied itself as a button";
    ASSERT_NE(copiedLabel, nullptr) << "the child copied itself as a label";
    EXPECT_NE(copiedButton, button);
    // The copied children point to the copy as their parent, not to box.
    EXPECT_EQ(copiedButton->GetParent(), copy);
    EXPECT_EQ(copiedLabel->GetParent(), copy);
    // The skin image is the same object in both, not a second load.
    EXPECT_EQ(copiedButton->mSkinImage, button->mSkinImage);
    EXPECT_EQ(copiedButton->mButtonState, ButtonStateHover);
    EXPECT_EQ(copiedLabel->GetText(), "name");
    EXPECT_EQ(copiedLabel->mAlign, TextAlignVCenter);
    // The very same callables, not duplicates.
    EXPECT_EQ(copiedButton->mEventCallback->at(EventClick).at(0),
              button->mEventCallback->at(EventClick).at(0));
    // box's own callback is shared with its copy in the same way.
    EXPECT_EQ(copy->mEventCallback->at(EventClick).at(0),
              box->mEventCallback->at(EventClick).at(0));

    UIEvent ev;
    ev.Event = EventClick;
    copiedButton->DistributedUIEvent(&ev);
    copy->DistributedUIEvent(&ev);
    // The button's callback adds 10 and box's adds 1, so 11 shows that each copy ran the original
    // callable, which changed the same counter.
    EXPECT_EQ(clicks, 11);
    // The original keeps its own children and parent.
    EXPECT_EQ(box->GetParent(), parent);
    EXPECT_EQ(button->GetParent(), box);
}

TEST(UIElement, ParentLinkDoesNotKeepTheParentAlive) {
    auto child = CreateUIElement();
    // A weak_ptr watches the parent without keeping it alive.
    std::weak_ptr<UIElement> watch;
    {
        auto parent = CreateUIElement();
        parent->SetPosition(50, 60);
        child->SetPosition(1, 2);
        parent->AddUIElement(child);
        watch = parent;
        // 50 + 1 and 60 + 2.
        EXPECT_EQ(child->GetGlobalPosition(), (POINT{51, 62}));
    }
    // The child's link did not keep the parent alive, so it was destroyed at the end of the scope.
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(child->GetParent(), nullptr);
    // With no parent, the global position equals the local (1, 2).
    EXPECT_EQ(child->GetGlobalPosition(), (POINT{1, 2}));
}

// The way a callback reaches its own element without owning it: a whole
// tree whose callbacks use Source (or a weak reference) is freed with its root.
TEST(UIElement, CallbacksThatReachTheirElementThroughSourceLeaveNoCycle) {
    std::weak_ptr<UIButton> watchButton;
    std::weak_ptr<UIElement> watchRoot;
    int clicks = 0;
    {
        auto root = CreateUIElement();
        // The test needs only a button and does not depend on its skin loading.
        auto button = CreateUIButton("no-such-skin.png");
        std::weak_ptr<UIElement> weakRoot = root;
        // The lambda captures only the counter by reference and the root weakly. It gets its
        // button from ev->Source, so the callback owns nothing in the tree.
        button->AddUIEventListen(EventClick, [&clicks, weakRoot](UIEvent* ev) {
            auto self = std::dynamic_pointer_cast<UIButton>(ev->Source);
            // lock succeeds here because the root is still alive inside the block when the event
            // is sent.
            if (self && weakRoot.lock()) {
                self->SetEnabled(true);
                ++clicks;
            }
        });
        root->AddUIElement(button);
        watchButton = button;
        watchRoot = root;
        UIEvent ev;
        ev.Event = EventClick;
        button->DistributedUIEvent(&ev);
    }
    EXPECT_EQ(clicks, 1);
    // Both have expired: the root's child list was the button's only owner, and nothing in the
    // callback held either one.
    EXPECT_TRUE(watchRoot.expired());
    EXPECT_TRUE(watchButton.expired());
}

TEST(UIElement, SetGlobalPositionPlacesRelativeToTheParent) {
    auto parent = CreateUIElement();
    parent->SetPosition(30, 40);
    auto child = CreateUIElement();
    parent->AddUIElement(child);
    // SetGlobalPosition subtracts the parent's position: 35 - 30 = 5 and 100 - 40 = 60.
    child->SetGlobalPosition(35, 100);
    EXPECT_EQ(child->GetPosition(), (POINT{5, 60}));
    EXPECT_EQ(child->GetGlobalPosition(), (POINT{35, 100}));
}

TEST(UIElement, RemoveTakesTheChildOutAndClearsItsParent) {
    auto parent = CreateUIElement();
    auto child = CreateUIElement();
    parent->AddUIElement(child);
    // RemoveUIElement returns true only when the child was in the list.
    EXPECT_TRUE(parent->RemoveUIElement(child));
    EXPECT_TRUE(parent->mChilds.empty());
    EXPECT_EQ(child->GetParent(), nullptr);
    // A second removal finds nothing and returns false.
    EXPECT_FALSE(parent->RemoveUIElement(child));
}

} // namespace
} // namespace tessel
