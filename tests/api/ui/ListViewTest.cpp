// The list view: rows made from the template, the row callback, the row
// pitch, wheel momentum on a fake clock, and input to the rows.

#include "api/ui/TesselListView.h"

#include "api/ui/TesselButton.h"
#include "api/ui/TesselImage.h"

#include <gtest/gtest.h>

#include <any>
#include <chrono>
#include <climits>

#include "CanvasTestSupport.h"
#include "UITestSupport.h"

namespace tessel {
namespace {

using namespace testing_support;
using Clock = UIListView::Clock;
using namespace std::chrono_literals;

Clock::time_point gNow{};
Clock::time_point fakeNow() {
    return gNow;
}

class ListViewTest : public CanvasTest {
protected:
    // N rows in a list 150 pixels high, its clock faked, drawn once so that
    // the next frame's dt is what the test says.
    std::shared_ptr<UIListView> MakeList(int items, std::shared_ptr<IUIElement> row = nullptr) {
        if (!row) {
            row = CreateUIElement();
        }
        auto list = CreateUIListView(row);
        list->SetSize(100, 150);
        list->mNow = &fakeNow;
        for (int i = 0; i < items; ++i) {
            list->AddItem(i * 10);
        }
        gNow = Clock::time_point{} + 1000h;
        list->Render(mGraphics.get());
        return list;
    }
    // One frame `dt` after the last one.
    void Frame(UIListView& list, Clock::duration dt) {
        gNow += dt;
        list.Render(mGraphics.get());
    }
};

TEST_F(ListViewTest, CreatedEnabledWithTheTemplateAndNothingSelected) {
    auto row = CreateUIElement();
    auto list = CreateUIListView(row);
    EXPECT_TRUE(list->IsVisible());
    EXPECT_TRUE(list->IsEnabled());
    EXPECT_EQ(list->mItemTemplate, row);
    EXPECT_EQ(list->GetSelectIndex(), -1);
    EXPECT_EQ(list->GetSize().CX, 100);
    EXPECT_EQ(list->GetSize().CY, 25);
}

// Frames of 1/8 s: each takes 0.75 from the force (6 per second), exactly.
struct ScrollCase {
    const char* Name;
    int Items;
    std::vector<std::pair<std::int32_t, int>> NotchesThenFrames; // Scroll(delta), then frames
    std::int32_t Scroll;
    float Force;
};

TEST_F(ListViewTest, ScrollSteps) {
    const ScrollCase cases[] = {
        {"one notch down: 2, then 1, then spent", 10, {{3, 1}}, 2, 2.25f},
        {"one notch down, two frames", 10, {{3, 2}}, 3, 1.5f},
        {"one notch down, three frames", 10, {{3, 3}}, 3, 0.0f},
        {"notches back up", 10, {{9, 1}, {-12, 1}}, 5, -3.0f},
        {"far down clamps at 23 x 10 - 150", 10, {{300, 1}}, 80, 0.0f},
        {"far down then further", 10, {{300, 1}, {3, 1}}, 80, 0.0f},
        {"short list does not scroll", 3, {{30, 1}}, 0, 0.0f},
        {"up at the top", 10, {{-3, 1}}, 0, 0.0f},
        {"dead zone neither moves nor decays", 10, {{3, 1}, {-3, 4}}, 2, -0.75f},
        {"a notch out of the dead zone", 10, {{3, 1}, {-3, 4}, {3, 1}}, 3, 1.5f},
    };
    for (const auto& c : cases) {
        auto list = MakeList(c.Items);
        for (const auto& [delta, frames] : c.NotchesThenFrames) {
            list->Scroll(delta);
            for (int f = 0; f < frames; ++f) {
                Frame(*list, 125ms);
            }
        }
        EXPECT_EQ(list->mScroll, c.Scroll) << c.Name;
        EXPECT_FLOAT_EQ(list->mScrollForce, c.Force) << c.Name;
    }
}

// A pause of hours (hidden window, or the first frame measured from the zero
// instant) or an absurd force must neither overflow nor leave a force.
TEST_F(ListViewTest, LongPausesAndHugeForcesEndInRangeWithNoForce) {
    const struct {
        const char* Name;
        std::int32_t Before; // force built up and run one frame first
        std::int32_t Then;   // added just before the long frame
        Clock::duration Pause;
    } cases[] = {
        {"moving down, then hours", 30, 0, 5h},
        {"moving up, then hours", 60, -60, 5h},
        {"huge force down", 0, INT32_MAX, 125ms},
        {"huge force up", 60, INT32_MIN, 125ms},
        {"huge force, then hours", 0, INT32_MAX, 24h * 365},
    };
    for (const auto& c : cases) {
        auto list = MakeList(10);
        list->Scroll(c.Before);
        Frame(*list, 125ms);
        const std::int32_t before = list->mScroll;
        list->Scroll(c.Then);
        list->Scroll(c.Then);
        Frame(*list, c.Pause);
        EXPECT_GE(list->mScroll, 0) << c.Name;
        EXPECT_LE(list->mScroll, 80) << c.Name;
        EXPECT_EQ(list->mScrollForce, 0.0f) << c.Name;
        if (c.Then == 0) {
            // The decay slows the rows down but never turns them round.
            EXPECT_EQ(list->mScroll, before) << c.Name;
        }
    }
    // The first frame of a fresh list measures from the zero instant.
    auto fresh = CreateUIListView(CreateUIElement());
    fresh->SetSize(100, 150);
    for (int i = 0; i < 10; ++i) {
        fresh->AddItem(i);
    }
    fresh->Scroll(9);
    gNow = Clock::time_point{} + 24h * 3650;
    fresh->mNow = &fakeNow;
    fresh->Render(mGraphics.get());
    EXPECT_EQ(fresh->mScroll, 0);
    EXPECT_EQ(fresh->mScrollForce, 0.0f);
}

TEST_F(ListViewTest, RowsAreCalledBackNumberedAndStackedAt23Pixels) {
    auto root = CreateUIElement();
    auto row = MakeProbe(0, 0, 100, 40);
    auto list = MakeList(10, row);
    root->AddUIElement(list);
    list->SetPosition(20, 30);
    std::vector<std::pair<IUIElement*, int>> calls;
    list->OnUpdateRenderItem([&](const std::shared_ptr<IUIElement>& r, const std::any& item) {
        calls.emplace_back(r.get(), std::any_cast<int>(item));
    });
    list->Scroll(300);
    Frame(*list, 125ms);
    ASSERT_EQ(list->mScroll, 80);
    ASSERT_EQ(calls.size(), 10u);
    for (int i = 0; i < 10; ++i) {
        const auto& r = list->mRenderItems[static_cast<std::size_t>(i)];
        EXPECT_NE(r, row) << "rows are copies of the template";
        EXPECT_EQ(calls[static_cast<std::size_t>(i)].first, r.get());
        EXPECT_EQ(calls[static_cast<std::size_t>(i)].second, i * 10);
        EXPECT_EQ(r->GetUIElementID(), i);
        // Taller rows than the pitch overlap: the pitch is fixed.
        EXPECT_EQ(r->GetPosition(), (POINT{20, 30 + 23 * i - 80})) << "row " << i;
        EXPECT_EQ(r->GetParent(), nullptr);
    }
    EXPECT_TRUE(list->mChilds.empty());
}

TEST_F(ListViewTest, WithoutARowCallbackNoRowIsDrawnButChildrenAre) {
    auto row = MakeProbe(0, 0, 100, 20);
    auto list = MakeList(3, row);
    list->SetPosition(20, 30);
    auto child = MakeProbe(0, 0, 10, 10);
    list->AddUIElement(child);
    Frame(*list, 125ms);
    for (const auto& r : list->mRenderItems) {
        EXPECT_EQ(r->GetPosition(), (POINT{0, 0})) << "a row was placed";
    }
    EXPECT_EQ(child->Renders, 1);
}

TEST_F(ListViewTest, GetItemOutOfRangeIsEmpty) {
    auto list = MakeList(3);
    EXPECT_FALSE(list->GetItem(-1).has_value());
    EXPECT_FALSE(list->GetItem(3).has_value());
    EXPECT_FALSE(list->GetItem(INT32_MIN).has_value());
    EXPECT_EQ(std::any_cast<int>(list->GetItem(2)), 20);
    EXPECT_EQ(list->mItemDatas.size(), list->mRenderItems.size());
}

// The wheel only pushes the momentum; every other input reaches every row, so
// a button in a row the pointer left ends its hover.
TEST_F(ListViewTest, WheelStaysInTheListOtherInputReachesEveryRow) {
    auto row = CreateUIElement();
    row->SetEnabled(true);
    auto button = CreateUIButton("no-skin");
    button->SetSize(20, 20);
    button->SetUIElementID(1);
    row->AddUIElement(button);
    std::vector<std::pair<std::int32_t, std::int32_t>> hovers; // (event, row id)
    button->AddUIEventListen(EventHoverBegin, [&](UIEvent* ev) {
        hovers.emplace_back(ev->Event, ev->Source->GetParent()->GetUIElementID());
    });
    button->AddUIEventListen(EventHoverEnd, [&](UIEvent* ev) {
        hovers.emplace_back(ev->Event, ev->Source->GetParent()->GetUIElementID());
    });
    auto list = MakeList(4, row);
    list->OnUpdateRenderItem([](const std::shared_ptr<IUIElement>&, const std::any&) {});
    Frame(*list, 125ms);

    UIEvent ev;
    ev.Event = EventMouseMove;
    ev.Mouse.Pos = {5, 23 * 2 + 5};
    list->EventHandler(&ev);
    ev.Mouse.Pos = {5, 23 * 3 + 5};
    list->EventHandler(&ev);
    EXPECT_EQ(hovers, (std::vector<std::pair<std::int32_t, std::int32_t>>{
                          {EventHoverBegin, 2}, {EventHoverEnd, 2}, {EventHoverBegin, 3}}));

    UIEvent wheel;
    wheel.Event = EventMouseWheel;
    wheel.Mouse.Wheel = 1;
    wheel.Mouse.Pos = {5, 23 * 2 + 5};
    list->EventHandler(&wheel);
    EXPECT_EQ(list->mScrollForce, -3.0f) << "away from the user pulls the rows down";
    EXPECT_EQ(hovers.size(), 3u);

    list->SetEnabled(false);
    list->EventHandler(&wheel);
    ev.Mouse.Pos = {5, 5};
    list->EventHandler(&ev);
    EXPECT_EQ(list->mScrollForce, -3.0f);
    EXPECT_EQ(hovers.size(), 3u);
}

TEST_F(ListViewTest, RemovalKeepsItemsRowsAndSelectionInStep) {
    auto list = MakeList(4);
    list->SetSelectItem(2);
    list->RemoveAt(0);
    EXPECT_EQ(list->GetSelectIndex(), 1);
    EXPECT_EQ(std::any_cast<int>(list->GetSelectItemData()), 20);
    list->RemoveAt(1);
    EXPECT_EQ(list->GetSelectIndex(), -1);
    EXPECT_FALSE(list->GetSelectItemData().has_value());
    list->RemoveAt(7);
    EXPECT_EQ(list->mItemDatas.size(), 2u);
    EXPECT_EQ(list->mRenderItems.size(), 2u);
    list->RemoveAll();
    EXPECT_EQ(list->GetItemCount(), 0);
    EXPECT_TRUE(list->mRenderItems.empty());
}

// Notifications raised on the list view itself, with where they belong.
struct Raised {
    std::int32_t Event;
    std::int32_t Selected; // the selection when it was raised
    POINT At;
    std::int8_t Type;
};

std::vector<Raised>* listen(UIListView& list) {
    auto* raised = new std::vector<Raised>();
    for (std::int32_t code : {EventContextMenu, EventItemActivate}) {
        list.AddUIEventListen(code, [raised, &list](UIEvent* ev) {
            EXPECT_EQ(ev->Source.get(), &list);
            raised->push_back({ev->Event, list.GetSelectIndex(), ev->Mouse.Pos, ev->Mouse.Type});
        });
    }
    return raised;
}

UIEvent mouse(std::int32_t code, POINT at, std::int8_t type = MouseTypeLeft) {
    UIEvent ev;
    ev.Event = code;
    ev.Mouse.Pos = at;
    ev.Mouse.Type = type;
    return ev;
}

// A press on a row selects it, with either button; a right release on a row
// asks for that row's menu at the pointer; nothing outside the rows does.
// The list sits at (20, 40), 100 x 150, 10 rows, scrolled by 30.
TEST_F(ListViewTest, APressSelectsTheRowUnderThePointerAndARightReleaseAsksForItsMenu) {
    auto list = MakeList(10);
    list->SetPosition(20, 40);
    list->mScroll = 30;
    std::unique_ptr<std::vector<Raised>> raised(listen(*list));
    const struct {
        const char* Name;
        std::int32_t Event;
        POINT At;
        std::int8_t Type;
        std::int32_t Selected;
        bool Menu;
    } steps[] = {
        {"left press on the first whole row",
         EventMouseDown,
         {30, 40 + 10},
         MouseTypeLeft,
         1,
         false},
        {"right press on row 3's last line, at the right edge",
         EventMouseDown,
         {119, 40 + 61},
         MouseTypeRight,
         3,
         false},
        {"right release on row 3: its menu", EventMouseUp, {60, 40 + 50}, MouseTypeRight, 3, true},
        {"right release on row 5 selects it and asks for its menu",
         EventMouseUp,
         {60, 40 + 5 * 23 - 30 + 2},
         MouseTypeRight,
         5,
         true},
        {"left release: no menu", EventMouseUp, {60, 40 + 80}, MouseTypeLeft, 5, false},
        {"press on the right edge: outside", EventMouseDown, {120, 50}, MouseTypeLeft, 5, false},
        {"press above the list", EventMouseDown, {30, 39}, MouseTypeLeft, 5, false},
        {"right release below the list", EventMouseUp, {30, 190}, MouseTypeRight, 5, false},
        {"a move selects nothing", EventMouseMove, {30, 50}, 0, 5, false},
    };
    for (const auto& step : steps) {
        raised->clear();
        UIEvent ev = mouse(step.Event, step.At, step.Type);
        list->EventHandler(&ev);
        EXPECT_EQ(list->GetSelectIndex(), step.Selected) << step.Name;
        if (step.Menu) {
            ASSERT_EQ(raised->size(), 1u) << step.Name;
            EXPECT_EQ((*raised)[0].Event, EventContextMenu);
            EXPECT_EQ((*raised)[0].Selected, step.Selected);
            EXPECT_EQ((*raised)[0].At, step.At) << "at the pointer";
            EXPECT_EQ((*raised)[0].Type, MouseTypeRight);
        } else {
            EXPECT_TRUE(raised->empty()) << step.Name;
        }
    }

    // A short list: below its last row is empty well, no row.
    auto shortList = MakeList(2);
    UIEvent below = mouse(EventMouseDown, {10, 2 * 23 + 3});
    shortList->EventHandler(&below);
    EXPECT_EQ(shortList->GetSelectIndex(), -1);
}

struct KeyCase {
    const char* Name;
    std::int32_t Items;
    std::int32_t SelectedBefore;
    std::int32_t ScrollBefore;
    std::uint32_t Key;
    bool Shift;
    std::int32_t SelectedAfter;
    std::int32_t ScrollAfter;
    std::int32_t Raised; // 0: none
    bool Used;
};

// The keys the list acts on while it has the keyboard. The list is 150
// high: six rows fit whole (a page), and 20 rows scroll up to 310.
TEST_F(ListViewTest, KeysMoveTheSelectionIntoViewAndRaiseActivateAndMenu) {
    const KeyCase cases[] = {
        {"down with nothing selected: the first row", 20, -1, 0, KeyDown, false, 0, 0, 0, true},
        {"up with nothing selected: the first row", 20, -1, 40, KeyUp, false, 0, 0, 0, true},
        {"end with nothing selected: the last row", 20, -1, 0, KeyEnd, false, 19, 310, 0, true},
        {"down", 20, 3, 0, KeyDown, false, 4, 0, 0, true},
        {"down past the view scrolls by the least", 20, 5, 0, KeyDown, false, 6, 11, 0, true},
        {"down at the last row stays", 20, 19, 310, KeyDown, false, 19, 310, 0, true},
        {"up at the first row stays", 20, 0, 0, KeyUp, false, 0, 0, 0, true},
        {"up above the view scrolls to it", 20, 10, 230, KeyUp, false, 9, 207, 0, true},
        {"page down: six rows", 20, 2, 0, KeyPageDown, false, 8, 57, 0, true},
        {"page up near the top: the first row", 20, 4, 0, KeyPageUp, false, 0, 0, 0, true},
        {"home", 20, 12, 200, KeyHome, false, 0, 0, 0, true},
        {"a selection out of view is brought in", 20, 2, 200, KeyDown, false, 3, 69, 0, true},
        {"arrows in an empty list", 0, -1, 0, KeyDown, false, -1, 0, 0, false},
        {"enter on the selection", 20, 4, 0, KeyReturn, false, 4, 0, EventItemActivate, true},
        {"enter with nothing selected", 20, -1, 0, KeyReturn, false, -1, 0, 0, false},
        {"the menu key on the selection", 20, 7, 0, KeyApps, false, 7, 34, EventContextMenu, true},
        {"shift+F10 on the selection", 20, 2, 0, KeyF10, true, 2, 0, EventContextMenu, true},
        {"F10 alone", 20, 2, 0, KeyF10, false, 2, 0, 0, false},
        {"the menu key with nothing selected", 20, -1, 0, KeyApps, false, -1, 0, 0, false},
        {"esc clears the selection", 20, 4, 0, KeyEscape, false, -1, 0, 0, true},
        {"esc with nothing selected is left to others", 20, -1, 0, KeyEscape, false, -1, 0, 0,
         false},
        {"other keys are left to others", 20, 4, 0, 'A', false, 4, 0, 0, false},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.Name);
        auto list = MakeList(c.Items);
        list->SetPosition(20, 40);
        list->SetSelectItem(c.SelectedBefore);
        list->mScroll = c.ScrollBefore;
        list->mScrollForce = 5.0f;
        std::unique_ptr<std::vector<Raised>> raised(listen(*list));
        UIEvent ev;
        ev.Event = EventKeyDown;
        ev.Keyboard.Key = c.Key;
        ev.Keyboard.Shift = c.Shift;
        list->EventHandler(&ev);
        EXPECT_EQ(list->GetSelectIndex(), c.SelectedAfter);
        EXPECT_EQ(ev.Keyboard.Used, c.Used);
        if (c.Used && c.Key != KeyEscape) {
            EXPECT_EQ(list->mScroll, c.ScrollAfter);
            EXPECT_EQ(list->mScrollForce, 0.0f) << "a key's scroll is not undone by momentum";
        }
        if (c.Raised == 0) {
            EXPECT_TRUE(raised->empty());
            continue;
        }
        ASSERT_EQ(raised->size(), 1u);
        EXPECT_EQ((*raised)[0].Event, c.Raised);
        EXPECT_EQ((*raised)[0].Selected, c.SelectedAfter);
        // The row's lower left corner, where a menu opened by a key belongs.
        EXPECT_EQ((*raised)[0].At, (POINT{20, 40 + 23 * (c.SelectedAfter + 1) - c.ScrollAfter}));
        EXPECT_EQ((*raised)[0].Type, 0);
    }
}

TEST_F(ListViewTest, ControlOrAltWithAKeyIsLeftToOthers) {
    auto list = MakeList(5);
    list->SetSelectItem(2);
    for (const bool control : {true, false}) {
        UIEvent ev;
        ev.Event = EventKeyDown;
        ev.Keyboard.Key = KeyDown;
        ev.Keyboard.Control = control;
        ev.Keyboard.Alt = !control;
        list->EventHandler(&ev);
        EXPECT_FALSE(ev.Keyboard.Used);
        EXPECT_EQ(list->GetSelectIndex(), 2);
    }
}

// The selected row is drawn over the selection picture, under its own
// widgets, at its place and the picture's size: at 150 % its pixels are the
// row skin's pixels, edge for edge, wherever the scroll puts it.
TEST_F(ListViewTest, TheSelectedRowIsDrawnOverTheSelectionPictureAlikeAtEveryScale) {
    PreloadBands("row-skin", 90, 22, {{10, 10, 10, 255}});
    PreloadBands("row-selected", 90, 22, {{0, 90, 90, 255}});
    for (const float scale : {1.0f, 1.25f, 1.5f, 2.0f}) {
        SCOPED_TRACE(scale);
        auto row = CreateUIElement();
        row->SetEnabled(true);
        row->AddUIElement(CreateUIImage("row-skin"));
        auto list = MakeList(6, row);
        list->SetPosition(20, 33);
        list->SetSelectImage("row-selected");
        list->OnUpdateRenderItem([](const std::shared_ptr<IUIElement>&, const std::any&) {});
        list->SetSelectItem(3);
        list->mScroll = 7;
        // A canvas that holds the whole list at this scale.
        CanvasHost host;
        host.mWndSize = {ScaleLength(scale, 200), ScaleLength(scale, 200)};
        auto g = CreateGraphics(host);
        g->SetScale(scale);
        BlendRecorder recorder;
        list->Render(g.get());
        const auto& blends = recorder.Blends();
        // Six row skins and the selection, in drawing order.
        ASSERT_EQ(blends.size(), 7u);
        const Blend& selection = blends[3];
        const Blend& skin = blends[4];
        EXPECT_NE(selection.Src, skin.Src) << "the selection first, then row 3's own skin";
        EXPECT_EQ(selection.X, skin.X);
        EXPECT_EQ(selection.Y, skin.Y);
        EXPECT_EQ(selection.W, skin.W);
        EXPECT_EQ(selection.H, skin.H);
        EXPECT_EQ(selection.Y, ScaleLength(scale, 33 + 3 * 23 - 7));
        EXPECT_EQ(selection.Y + selection.H, ScaleLength(scale, 33 + 3 * 23 - 7 + 22));
    }
    // Nothing selected, or a selection past the items: no selection drawn.
    for (const std::int32_t selected : {-1, 6}) {
        auto list = MakeList(6, nullptr);
        list->SetSelectImage("row-selected");
        list->OnUpdateRenderItem([](const std::shared_ptr<IUIElement>&, const std::any&) {});
        list->SetSelectItem(selected);
        BlendRecorder recorder;
        list->Render(mGraphics.get());
        EXPECT_TRUE(recorder.Blends().empty()) << selected;
    }
}

} // namespace
} // namespace tessel
