// The list view: rows made from the template, the row callback, the row
// pitch, wheel momentum on a fake clock, and input to the rows.

#include "api/ui/TesselListView.h"

#include "api/ui/TesselButton.h"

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

} // namespace
} // namespace tessel
