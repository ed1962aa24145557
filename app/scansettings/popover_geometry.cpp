/*
 * Computes where a pop-over stands beside a panel and the path that draws it. Placement settles
 * the vertical position and arrow offset first, then picks a side; the resulting direction and
 * offset are what the outline needs to draw a matching arrow. Both work from kArrowHeight, so the
 * inset and the arrow stay the same size.
 */
#include "app/scansettings/popover_geometry.h"

#include <algorithm>

namespace tavrel::app {

int clampArrowOffset(int offset, int height) {
    // A window lower than two arrows has no straight side; its tip stays at the first legal
    // place.
    const int highest = std::max(kArrowHeight, height - kArrowHeight);
    // For height 100 the range is 24 to 76, so 90 becomes 76; for height 30 it is 24 alone. The
    // max above also keeps the bounds in the order std::clamp requires.
    return std::clamp(offset, kArrowHeight, highest);
}

PopoverPlacement placePopover(const QRect& view, QSize popover, const QRect& screen) {
    const int width = popover.width();
    const int height = popover.height();
    const int viewCentre = view.y() + view.height() / 2;
    int y = viewCentre - height / 2;
    int arrowOffset = height / 2;
    const int screenTop = screen.y();
    const int screenBottom = screen.y() + screen.height();
    // A pop-over 400 high centred on 150 starts at -50; on a screen starting at 0 it moves down 50
    // and its arrow offset drops from 200 to 150, still at the centre.
    if (y < screenTop) {
        const int shift = screenTop - y;
        y += shift;
        arrowOffset -= shift;
    } else if (y + height > screenBottom) {
        const int shift = y + height - screenBottom;
        y -= shift;
        arrowOffset += shift;
    }
    PopoverPlacement placement;
    placement.arrowOffset = clampArrowOffset(arrowOffset, height);
    const int screenRight = screen.x() + screen.width();
    const int rightSide = view.x() + view.width() - kArrowHeight;
    // Only the body has to fit, so the empty inset on the far side may hang over the screen's
    // edge.
    if (screenRight > rightSide + width - kArrowHeight) {
        placement.topLeft = QPoint(rightSide, y);
        placement.direction = ArrowDirection::Left;
        return placement;
    }
    const int leftSide = view.x() - width + kArrowHeight;
    if (leftSide + kArrowHeight >= screen.x()) {
        placement.topLeft = QPoint(leftSide, y);
        placement.direction = ArrowDirection::Right;
        return placement;
    }
    placement.topLeft = QPoint(screenRight - width + kArrowHeight, y);
    placement.direction = ArrowDirection::Left;
    return placement;
}

QPainterPath popoverOutline(const QRect& bounds, ArrowDirection direction, bool drawsArrow,
                            int arrowOffset) {
    const qreal left = bounds.left();
    const qreal top = bounds.top();
    const qreal right = bounds.left() + bounds.width();
    const qreal bottom = bounds.top() + bounds.height();
    const qreal tip = top + arrowOffset;
    const qreal half = kArrowHeight / 2.0;
    QPainterPath path;
    path.moveTo(left + kArrowHeight, bottom);
    if (drawsArrow && direction == ArrowDirection::Left) {
        path.lineTo(left + kArrowHeight, tip + half);
        path.lineTo(left, tip);
        path.lineTo(left + kArrowHeight, tip - half);
    }
    path.lineTo(left + kArrowHeight, top);
    path.lineTo(right - kArrowHeight, top);
    if (drawsArrow && direction == ArrowDirection::Right) {
        path.lineTo(right - kArrowHeight, tip - half);
        path.lineTo(right, tip);
        path.lineTo(right - kArrowHeight, tip + half);
    }
    path.lineTo(right - kArrowHeight, bottom);
    path.closeSubpath();
    return path;
}

} // namespace tavrel::app
