// Where the pop-over stands beside a scan panel, on a simulated 1920 by 1080 screen, and its
// outline.
#include "app/scansettings/popover_geometry.h"

#include <gtest/gtest.h>

namespace tavrel::app {
namespace {

// Checks the pop-over's geometry as plain calculations on rectangles, with no window shown.
// placePopover turns a panel, a pop-over size and a screen into a top left corner, an arrow side
// and an arrow offset; clampArrowOffset limits that offset; popoverOutline draws the shape, which
// is probed with single points. The expected numbers follow from the two sizes given here.
const QRect kScreen(0, 0, 1920, 1080);
const QSize kPopover(560, 470);

TEST(PopoverPlacementTest, BesideThePanelOnScreenWithTheArrowAtItsCentre) {
    struct Case {
        const char* what;
        QRect panel;
        PopoverPlacement expected;
    };
    // The pop-over overlaps the panel by 24: on the right x is 200 + 600 - 24 = 776, on the left
    // 1400 + 24 - 560 = 864. Its middle is aimed at the panel's: 460 - 235 = 225. When y is held
    // between 0 and 1080 - 470 = 610, the arrow takes up the difference, as in 1030 - 610 = 420.
    const Case cases[] = {
        {"mid-screen: right side, arrow on the left edge at half height",
         {200, 400, 600, 120},
         {{776, 225}, ArrowDirection::Left, 235}},
        {"near the right edge: left side, arrow on the right edge",
         {1400, 400, 500, 120},
         {{864, 225}, ArrowDirection::Right, 235}},
        {"near the top: pushed down onto the screen, the arrow moves up with the panel",
         {200, 10, 600, 120},
         {{776, 0}, ArrowDirection::Left, 70}},
        {"at the very top: the arrow stops 24 from the pop-over's top",
         {200, -50, 600, 60},
         {{776, 0}, ArrowDirection::Left, 24}},
        {"near the bottom: pushed up onto the screen, the arrow moves down",
         {200, 1000, 600, 60},
         {{776, 610}, ArrowDirection::Left, 420}},
        {"at the very bottom: the arrow stops 24 from the pop-over's bottom",
         {200, 1070, 600, 20},
         {{776, 610}, ArrowDirection::Left, 446}},
        {"no room on either side: against the right edge",
         {100, 400, 1800, 120},
         {{1384, 225}, ArrowDirection::Left, 235}},
    };
    for (const Case& test : cases) {
        EXPECT_EQ(placePopover(test.panel, kPopover, kScreen), test.expected) << test.what;
        const PopoverPlacement placed = placePopover(test.panel, kPopover, kScreen);
        EXPECT_GE(placed.topLeft.y(), kScreen.top()) << test.what;
        // QRect::bottom() is top + height - 1, here 1079, hence the added 1.
        EXPECT_LE(placed.topLeft.y() + kPopover.height(), kScreen.bottom() + 1) << test.what;
    }
}

TEST(PopoverPlacementTest, TheArrowOffsetStaysAnArrowAwayFromBothEnds) {
    // For a height of 470 the range is 24 to 470 - 24 = 446, both ends included.
    const std::pair<int, int> cases[] = {{-5, 24},   {0, 24},    {24, 24},    {100, 100},
                                         {446, 446}, {447, 446}, {10000, 446}};
    for (const auto& [offset, expected] : cases) {
        EXPECT_EQ(clampArrowOffset(offset, 470), expected) << offset;
    }
}

TEST(PopoverPlacementTest, TheOutlineInsetsTheBodyAndPointsTheArrowOutward) {
    const QRect bounds(0, 0, 300, 200);
    const QPainterPath left = popoverOutline(bounds, ArrowDirection::Left, true, 80);
    EXPECT_TRUE(left.contains(QPointF(2, 80))) << "the tip reaches the left edge";
    EXPECT_FALSE(left.contains(QPointF(2, 150))) << "beside the arrow the inset stays empty";
    EXPECT_FALSE(left.contains(QPointF(290, 80))) << "no arrow on the right";
    const QPainterPath right = popoverOutline(bounds, ArrowDirection::Right, true, 80);
    EXPECT_TRUE(right.contains(QPointF(297, 80)));
    EXPECT_FALSE(right.contains(QPointF(5, 80)));
    const QPainterPath none = popoverOutline(bounds, ArrowDirection::Left, false, 80);
    // The same point lies inside the outline when the arrow is drawn, so this shows that the flag
    // removes the arrow whatever the direction and offset say.
    EXPECT_FALSE(none.contains(QPointF(2, 80))) << "an arrow that is not drawn";
    EXPECT_TRUE(none.contains(QPointF(150, 100)));
}

} // namespace
} // namespace tavrel::app
