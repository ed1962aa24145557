// Where the scan settings pop-over stands and what its outline is: pure functions of rectangles
// in Qt's screen coordinates (y grows downwards), so that placement is tested without a window.
//
// The pop-over stands beside the scan's panel, centred on it vertically, its arrow pointing at
// the panel's centre. The arrow is kArrowHeight wide and tall; the body is inset by that much on
// both sides so that the arrow fills the inset on the side it is drawn.
//
// Threads: any (values only).
#pragma once

#include <QPainterPath>
#include <QPoint>
#include <QRect>
#include <QSize>

namespace tavrel::app {

inline constexpr int kArrowHeight = 24;

// Which edge carries the arrow: the left edge pointing left (the pop-over is right of the
// panel), the right edge pointing right, or none.
enum class ArrowDirection { Left = -1, None = 0, Right = 1 };

struct PopoverPlacement {
    QPoint topLeft;
    ArrowDirection direction = ArrowDirection::Left;
    // The arrow tip's distance from the pop-over's top edge, clamped as clampArrowOffset does.
    int arrowOffset = 0;
    friend bool operator==(const PopoverPlacement&, const PopoverPlacement&) = default;
};

// The tip never comes nearer than kArrowHeight to the top or bottom edge, so the arrow's base
// stays on the straight part of the side.
int clampArrowOffset(int offset, int height);

// `view`: the panel's frame on the screen; `popover`: the pop-over's size; `screen`: the available
// area of the pop-over's screen (an empty rectangle when it has none). Tries the right side of
// the panel, then the left, then puts the pop-over against the screen's right edge; a pop-over
// that would stick out above or below the screen is pushed back and its arrow moved by as much,
// so that it still points at the panel.
PopoverPlacement placePopover(const QRect& view, QSize popover, const QRect& screen);

// The filled outline in a widget's `bounds`: the body inset kArrowHeight on both sides, with
// the arrow on the `direction` side when `drawsArrow`.
QPainterPath popoverOutline(const QRect& bounds, ArrowDirection direction, bool drawsArrow,
                            int arrowOffset);

} // namespace tavrel::app
