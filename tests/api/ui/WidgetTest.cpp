// Widgets: the button's state table and skin frames, picture, label and
// progress drawing, constructors and copies.

#include "api/ui/TesselButton.h"

#include "api/ui/TesselImage.h"
#include "api/ui/TesselLabel.h"
#include "api/ui/TesselProgress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "CanvasTestSupport.h"
#include "UITestSupport.h"

namespace tessel {
namespace {

using namespace testing_support;

// These four colours are distinct, so a blit taken from the wrong band of a skin picture is
// visible in the drawn pixels.
const testpng::Rgba kRed{255, 0, 0, 255};
const testpng::Rgba kGreen{0, 255, 0, 255};
const testpng::Rgba kBlue{0, 0, 255, 255};
const testpng::Rgba kGrey{128, 128, 128, 255};

// Step is one synthetic mouse event fed to the button: an event code, whether its point falls
// inside the button, and which mouse button is involved.
struct Step {
    std::int32_t Event;
    bool Inside;
    // Most rows leave Type at the left button; only the right- and middle-button rows set it.
    std::int8_t Type = MouseTypeLeft;
};

// The button lies at (10, 10) with size 20 x 20, inside a parent at the origin.
struct ButtonCase {
    // Name is printed beside each failed expectation, so the failing row can be identified in the
    // loop's output.
    const char* Name;
    std::vector<Step> Steps;
    // Notifications lists, in order, every event code the listeners receive. Raw input codes are
    // listened for too, so a row that expected none of them fails if the button re-emits its
    // input.
    std::vector<std::int32_t> Notifications;
    std::int8_t FinalState;
    // When Enabled is false, the button is disabled before its first step.
    bool Enabled = true;
};

TEST(UIButton, StateTable) {
    // The skin is 20 wide with four 20-row bands. The button takes a quarter of the picture's
    // height, as the constructor test shows, so it is 20 x 20.
    PreloadBands("button-20", 20, 20, {kRed, kGreen, kBlue, kGrey});
    // The short aliases keep each step row to one line.
    const std::int32_t M = EventMouseMove, D = EventMouseDown, U = EventMouseUp,
                       L = EventMouseLeave, W = EventMouseWheel;
    // Some rows pin down asymmetries. A mouse-leave from hover gives no hover end, yet the state
    // still ends normal. Leaving while pressed and coming back gives a second hover begin and no
    // click. A right press outside followed by a release inside gives nothing.
    const ButtonCase cases[] = {
        {"move onto normal: one hover begin",
         {{M, true}, {M, true}, {M, true}},
         {EventHoverBegin},
         ButtonStateHover},
        {"press and release inside clicks", {{D, true}, {U, true}}, {EventClick}, ButtonStateHover},
        {"the right button makes a right click, never a click",
         {{D, true, MouseTypeRight}, {U, true, MouseTypeRight}},
         {EventRightClick},
         ButtonStateHover},
        {"right press outside, release inside: nothing",
         {{D, false, MouseTypeRight}, {U, true, MouseTypeRight}},
         {},
         ButtonStateHover},
        {"middle button clicks too",
         {{D, true, MouseTypeMiddle}, {U, true, MouseTypeMiddle}},
         {EventClick},
         ButtonStateHover},
        {"press, out, back in, release: no click",
         {{D, true}, {M, false}, {M, true}, {U, true}},
         {EventHoverBegin},
         ButtonStateHover},
        {"press, leave, back in, release: no click",
         {{M, true}, {D, true}, {L, false}, {M, true}, {U, true}},
         {EventHoverBegin, EventHoverBegin},
         ButtonStateHover},
        {"release inside without a press", {{U, true}}, {}, ButtonStateHover},
        {"leave while hover: no hover end",
         {{M, true}, {L, false}},
         {EventHoverBegin},
         ButtonStateNormal},
        {"move off while hover",
         {{M, true}, {M, false}},
         {EventHoverBegin, EventHoverEnd},
         ButtonStateNormal},
        {"moves inside keep pressed", {{D, true}, {M, true}}, {}, ButtonStatePressed},
        {"press outside changes nothing",
         {{M, true}, {D, false}},
         {EventHoverBegin},
         ButtonStateHover},
        {"release outside after a press inside", {{D, true}, {U, false}}, {}, ButtonStateNormal},
        {"other codes change nothing", {{D, true}, {W, true}, {21, true}}, {}, ButtonStatePressed},
        {"disabled ignores everything",
         {{M, true}, {D, true}, {U, true}, {L, false}},
         {},
         ButtonStateDisabled,
         false},
    };
    // Each row builds a fresh parent and button, so state from one row never carries into the
    // next.
    for (const auto& c : cases) {
        auto parent = CreateUIElement();
        auto button = CreateUIButton("button-20");
        // In absolute terms the button covers 10 to 30. The rows count (30, 30), which is 10 + 20
        // on both axes, as inside, so the hit test includes the far edges. (31, 15) lies one pixel
        // past the right edge.
        button->SetPosition(10, 10);
        parent->AddUIElement(button);
        if (!c.Enabled) {
            button->SetEnabled(false);
        }
        std::vector<std::int32_t> seen;
        // The raw input codes are registered alongside the four notifications, so the rows that
        // expect nothing also prove no raw code reaches a listener.
        for (std::int32_t code : {EventClick, EventRightClick, EventHoverBegin, EventHoverEnd,
                                  EventMouseMove, EventMouseDown, EventMouseUp, EventMouseLeave}) {
            // Each listener captures button by reference. The lambdas only run inside this
            // iteration, while button is still alive.
            button->AddUIEventListen(code, [&seen, &button](UIEvent* ev) {
                EXPECT_EQ(ev->Source, button);
                // Notifications carry a zeroed position and type rather than the input's, so the
                // listener sees (0, 0) and type 0 even after an input at (30, 30) with the right
                // button.
                EXPECT_EQ(ev->Mouse.Pos, (POINT{0, 0}));
                EXPECT_EQ(ev->Mouse.Type, 0);
                seen.push_back(ev->Event);
            });
        }
        for (const Step& s : c.Steps) {
            UIEvent ev;
            ev.Event = s.Event;
            ev.Mouse.Pos = s.Inside ? POINT{30, 30} : POINT{31, 15};
            ev.Mouse.Type = s.Type;
            // The handler reports the event as handled in every case: outside points, disabled
            // buttons, the wheel and the unknown code 21.
            EXPECT_TRUE(button->EventHandler(&ev));
        }
        EXPECT_EQ(seen, c.Notifications) << c.Name;
        EXPECT_EQ(button->mButtonState, c.FinalState) << c.Name;
    }
}

// Hover: the state is stored after the callbacks. Click: before them.
TEST(UIButton, HoverStateOverridesCallbacksClickStateDoesNot) {
    auto button = CreateUIButton("no-skin");
    // The picture does not exist, which gives a 0 x 0 button, so a size is set by hand to make (5,
    // 5) fall inside.
    button->SetSize(10, 10);
    std::int8_t seenOnHover = -1;
    std::int8_t seenOnClick = -1;
    // The listener sees Normal and writes Pressed, but the handler then stores Hover over it. The
    // expectation on the line after the move shows that.
    button->AddUIEventListen(EventHoverBegin, [&](UIEvent*) {
        seenOnHover = button->mButtonState;
        button->mButtonState = ButtonStatePressed;
    });
    // Here the handler has already stored Hover before the callbacks run. The Normal written by
    // this listener is therefore the final state.
    button->AddUIEventListen(EventClick, [&](UIEvent*) {
        seenOnClick = button->mButtonState;
        button->mButtonState = ButtonStateNormal;
    });
    UIEvent ev;
    ev.Mouse.Pos = {5, 5};
    ev.Event = EventMouseMove;
    button->EventHandler(&ev);
    EXPECT_EQ(seenOnHover, ButtonStateNormal);
    EXPECT_EQ(button->mButtonState, ButtonStateHover);

    ev.Event = EventMouseDown;
    button->EventHandler(&ev);
    ev.Event = EventMouseUp;
    button->EventHandler(&ev);
    EXPECT_EQ(seenOnClick, ButtonStateHover);
    EXPECT_EQ(button->mButtonState, ButtonStateNormal);
}

TEST(UIButton, ButtonDoesNotPassInputToItsChildren) {
    auto button = CreateUIButton("no-skin");
    // The probe records whatever input reaches it. It sits inside the button's area, so a
    // forwarded event would have been recorded.
    auto child = MakeProbe(0, 0, 5, 5);
    button->AddUIElement(child);
    UIEvent ev;
    ev.Event = EventMouseDown;
    button->EventHandler(&ev);
    EXPECT_TRUE(child->Events.empty());
}

TEST(UIButton, EnablingReturnsToNormal) {
    auto button = CreateUIButton("no-skin");
    // The state is forced to Pressed, so the test shows that disabling replaces any state with
    // Disabled.
    button->mButtonState = ButtonStatePressed;
    button->SetEnabled(false);
    EXPECT_FALSE(button->IsEnabled());
    EXPECT_EQ(button->mButtonState, ButtonStateDisabled);
    button->SetEnabled(true);
    EXPECT_TRUE(button->IsEnabled());
    EXPECT_EQ(button->mButtonState, ButtonStateNormal);
    // SetEnabled(true) resets the state to Normal even when the button is already enabled, here
    // discarding Hover.
    button->mButtonState = ButtonStateHover;
    button->SetEnabled(true);
    EXPECT_EQ(button->mButtonState, ButtonStateNormal);
}

TEST(Widgets, ConstructorsTakeTheirSizeFromThePicture) {
    PreloadBands("skin-32x83", 32, 83, {kRed});
    PreloadBands("picture-7x9", 7, 9, {kRed});
    auto button = CreateUIButton("skin-32x83");
    EXPECT_EQ(button->GetSize().CX, 32);
    // 83 / 4 gives 20 by integer division, which is the height of one frame of a four-frame skin.
    EXPECT_EQ(button->GetSize().CY, 20) << "a quarter of the skin, truncated";
    EXPECT_TRUE(button->IsEnabled());
    EXPECT_EQ(button->mButtonState, ButtonStateNormal);

    auto image = CreateUIImage("picture-7x9");
    EXPECT_EQ(image->GetSize().CX, 7);
    EXPECT_EQ(image->GetSize().CY, 9);
    // Images, progress bars and labels start disabled, while a button starts enabled.
    EXPECT_FALSE(image->IsEnabled());

    auto progress = CreateUIProgress("skin-32x83");
    EXPECT_EQ(progress->GetSize().CX, 32);
    EXPECT_EQ(progress->GetSize().CY, 83);
    EXPECT_FALSE(progress->IsEnabled());
    EXPECT_EQ(progress->GetProgress(), 0.0f);

    // A label has no picture: what its size and alignment are for is drawn
    // in WidgetDrawing.ANewLabelCentresAShortTextInItsBox.
    EXPECT_FALSE(CreateUILabel("text")->IsEnabled());

    // A picture that cannot be found leaves the widget at 0 x 0 instead of failing construction.
    auto missing = CreateUIButton("no-such-picture.png");
    EXPECT_EQ(missing->GetSize().CX, 0);
    EXPECT_EQ(missing->GetSize().CY, 0);
}

// The clamp is checked at both bounds, just past them, and on non-finite input: NaN is stored as 0
// and infinity as 1.
TEST(UIProgress, SetProgressKeepsTheFractionWithin0And1) {
    const struct {
        float In, Stored;
    } cases[] = {{1.7f, 1.0f},
                 {-0.2f, 0.0f},
                 {0.5f, 0.5f},
                 {1.0f, 1.0f},
                 {0.0f, 0.0f},
                 {std::numeric_limits<float>::quiet_NaN(), 0.0f},
                 {std::numeric_limits<float>::infinity(), 1.0f}};
    auto progress = CreateUIProgress("no-skin");
    for (const auto& c : cases) {
        progress->SetProgress(c.In);
        // An exact float comparison holds here because every stored value is exactly
        // representable.
        EXPECT_EQ(progress->GetProgress(), c.Stored) << c.In;
    }
}

// Clone copies a widget's own fields and position but leaves out event listeners and children.
TEST(Widgets, CopiesKeepTheirOwnFields) {
    PreloadBands("picture-7x9", 7, 9, {kRed});
    auto image = CreateUIImage("picture-7x9");
    image->EnableScalGrid(true, {1, 2, 3, 4});
    image->AddUIEventListen(EventClick, [](UIEvent*) {});
    image->AddUIElement(CreateUIElement());
    const auto imageCopy = std::dynamic_pointer_cast<UIImage>(image->Clone());
    ASSERT_NE(imageCopy, nullptr);
    // The copy's picture compares equal to the original's.
    EXPECT_EQ(imageCopy->mImage, image->mImage);
    EXPECT_TRUE(imageCopy->mEnableScalGrid);
    EXPECT_EQ(imageCopy->mScalGrid.Right, 3);
    // A listener was added before cloning, so a null callback in the copy shows that listeners are
    // not copied.
    EXPECT_EQ(imageCopy->mEventCallback, nullptr);
    EXPECT_TRUE(imageCopy->mChilds.empty());

    auto label = CreateUILabel("old");
    label->SetText("players 3 / 10");
    label->SetAlign(TextAlignVCenter);
    label->SetPosition(4, 5);
    label->AddUIElement(CreateUIElement());
    const auto labelCopy = std::dynamic_pointer_cast<UILabel>(label->Clone());
    ASSERT_NE(labelCopy, nullptr);
    EXPECT_EQ(labelCopy->GetText(), "players 3 / 10");
    EXPECT_EQ(labelCopy->mAlign, TextAlignVCenter);
    EXPECT_EQ(labelCopy->GetPosition(), (POINT{4, 5}));
    EXPECT_TRUE(labelCopy->mChilds.empty());
}

class WidgetDrawing : public CanvasTest {};

// Each widget draws exactly one source rectangle of its picture; a wrong
// frame, half or width shows up in the recorded blits.
TEST_F(WidgetDrawing, SourceRectanglesFollowStateFractionAndSize) {
    // The skin is four 20-row bands, 80 rows in all. Pressed selects the band starting at row 40,
    // the third one.
    PreloadBands("skin-32x80", 32, 20, {kRed, kGreen, kBlue, kGrey});
    PreloadBands("track-400x80", 400, 40, {kRed, kGreen});
    PreloadBands("picture-50x50", 50, 50, {kRed});
    auto root = CreateUIElement();
    // The blit's destination is (3 + 5, 4 + 6) = (8, 10), so positions add up from parent to
    // child.
    root->SetPosition(3, 4);

    auto button = CreateUIButton("skin-32x80");
    button->SetPosition(5, 6);
    button->mButtonState = ButtonStatePressed;
    root->AddUIElement(button);
    {
        BlendRecorder blends;
        root->Render(mGraphics.get());
        ASSERT_EQ(blends.Blends().size(), 1u);
        const Blend& b = blends.Blends()[0];
        EXPECT_EQ(b.Src, button->mSkinImage->mHDC);
        EXPECT_EQ((std::array{b.X, b.Y, b.W, b.H}), (std::array{8, 10, 32, 20}));
        // Only one 32 x 20 frame is copied, never the whole 32 x 80 skin.
        EXPECT_EQ((std::array{b.SX, b.SY, b.SW, b.SH}), (std::array{0, 40, 32, 20}));
    }

    auto progress = CreateUIProgress("track-400x80");
    progress->SetPosition(1, 2);
    // A fraction of 0.5 gives a fill of 400 × 0.5 = 200 wide, cut from the second band at row 40.
    // The track is the full first band, drawn first so the fill lands on top.
    progress->SetProgress(0.5f);
    {
        BlendRecorder blends;
        progress->Render(mGraphics.get());
        ASSERT_EQ(blends.Blends().size(), 2u);
        const Blend& track = blends.Blends()[0];
        const Blend& fill = blends.Blends()[1];
        EXPECT_EQ((std::array{track.X, track.Y, track.W, track.H}), (std::array{1, 2, 400, 40}));
        EXPECT_EQ((std::array{track.SX, track.SY, track.SW, track.SH}),
                  (std::array{0, 0, 400, 40}));
        EXPECT_EQ((std::array{fill.X, fill.Y, fill.W, fill.H}), (std::array{1, 2, 200, 40}));
        EXPECT_EQ((std::array{fill.SX, fill.SY, fill.SW, fill.SH}), (std::array{0, 40, 200, 40}));
    }

    // A larger picture keeps the old size: only its top-left part shows, over
    // the image's own child.
    PreloadBands("picture-7x9", 7, 9, {kRed});
    auto image = CreateUIImage("picture-7x9");
    auto inner = CreateUIImage("picture-7x9");
    image->AddUIElement(inner);
    // SetImage changes the picture but not the element's size, which stays 7 x 9.
    image->SetImage("picture-50x50");
    {
        BlendRecorder blends;
        image->Render(mGraphics.get());
        ASSERT_EQ(blends.Blends().size(), 2u);
        EXPECT_EQ(blends.Blends()[0].Src, inner->mImage->mHDC) << "children first";
        const Blend& b = blends.Blends()[1];
        EXPECT_EQ(b.Src, image->mImage->mHDC);
        EXPECT_EQ((std::array{b.W, b.H, b.SX, b.SY, b.SW, b.SH}), (std::array{7, 9, 0, 0, 7, 9}));
    }

    // Hiding the button leaves the root's render with no blits at all, since the root draws no
    // picture of its own.
    button->SetVisible(false);
    {
        BlendRecorder blends;
        root->Render(mGraphics.get());
        EXPECT_TRUE(blends.Blends().empty()) << "an invisible button draws nothing";
    }
}

// A progress bar copies as the plain element it is built on, and that is
// meant, not a gap beside ElementTest's "copies keep their types": a type
// keeps its type in a copy only by copying itself, and a bar has no copy of
// its own because nothing copies one. Copies are made for list rows, which
// hold buttons, images and labels; the only bar is the update window's, made
// once. A copy that drew would be a second bar that nothing moves.
TEST_F(WidgetDrawing, AProgressBarCopiesAsAPlainElementThatDrawsNothing) {
    PreloadBands("track-400x80", 400, 40, {kRed, kGreen});
    auto progress = CreateUIProgress("track-400x80");
    // An ID and a position are set so the copy can be checked for the base fields it does carry
    // over.
    progress->SetUIElementID(6);
    progress->SetPosition(1, 2);
    progress->SetProgress(0.5f);
    const auto copy = progress->Clone();
    // The copy is not a UIProgress, so none of the bar's drawing survives.
    EXPECT_EQ(std::dynamic_pointer_cast<UIProgress>(copy), nullptr);
    ASSERT_NE(std::dynamic_pointer_cast<UIElement>(copy), nullptr);
    EXPECT_EQ(copy->GetUIElementID(), 6) << "the base fields are copied all the same";
    EXPECT_EQ(copy->GetPosition(), (POINT{1, 2}));
    BlendRecorder blends;
    copy->Render(mGraphics.get());
    EXPECT_TRUE(blends.Blends().empty());
    // The original still draws track then fill into the same recorder, which now holds exactly
    // those two blits.
    progress->Render(mGraphics.get());
    EXPECT_EQ(blends.Blends().size(), 2u) << "while the bar itself draws track and fill";
}

// What a new label's size and alignment are for: a short text set on a label
// nobody sized or aligned lands centred across its box, not clipped.
TEST_F(WidgetDrawing, ANewLabelCentresAShortTextInItsBox) {
    auto label = CreateUILabel("MM");
    // The box is whatever size the constructor chose, since the test never sets a size or
    // alignment.
    const SIZE box = label->GetSize();
    // The window is the box plus 20 on each axis, so the label at (10, 10) has a 10-pixel margin
    // all round. The graphics are then recreated so the new canvas size takes effect.
    mHost.mWndSize = {box.CX + 20, box.CY + 20};
    mGraphics = CreateGraphics(mHost);
    label->SetPosition(10, 10);
    mGraphics->Begin();
    label->Render(mGraphics.get());
    // InkOf bounds the pixels the text changed, and the checks that follow keep that bound inside
    // the label's box.
    const InkBox ink = InkOf(Canvas(), mGraphics->mCanvasSize.CX);
    ASSERT_TRUE(ink.Found) << "the text left no mark";
    EXPECT_GE(ink.Left, 10);
    EXPECT_LE(ink.Right, 10 + box.CX - 1);
    EXPECT_GE(ink.Top, 10);
    EXPECT_LE(ink.Bottom, 10 + box.CY - 1);
    const int leftGap = ink.Left - 10;
    const int rightGap = 10 + box.CX - 1 - ink.Right;
    // A 2-pixel tolerance allows for glyph rounding when the text is centred.
    EXPECT_LE(std::abs(leftGap - rightGap), 2)
        << "centred across: " << leftGap << " | " << rightGap;
    // With two characters, each margin must exceed a quarter of the box width. A left-aligned text
    // would leave almost no left gap and fail this check.
    EXPECT_GT(leftGap, box.CX / 4) << "a short text, so a wide margin on both sides";
    // Down, one line fits the box's height. The flags ask for DT_VCENTER
    // without DT_SINGLELINE, which the platform ignores: the line sits at the
    // top, as it always has.
    EXPECT_LT(ink.Top - 10, box.CY / 2);
}

TEST_F(WidgetDrawing, LabelDrawsItsTextOnlyWhenThereIsOne) {
    auto label = CreateUILabel("");
    label->SetSize(W, H);
    mGraphics->Begin();
    label->Render(mGraphics.get());
    auto pixels = Canvas();
    // With empty text, rendering leaves every canvas pixel at zero, so nothing at all is drawn.
    EXPECT_TRUE(std::all_of(pixels.begin(), pixels.end(), [](Pixel p) { return p == 0; }));

    label->SetText("MMMM");
    // The same label is rendered again after text is set, so the only change between the two
    // checks is the text.
    label->Render(mGraphics.get());
    pixels = Canvas();
    EXPECT_TRUE(std::any_of(pixels.begin(), pixels.end(), [](Pixel p) { return p != 0; }))
        << "the text left no mark";
}

} // namespace
} // namespace tessel
