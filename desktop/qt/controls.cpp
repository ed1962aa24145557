/*
 * Implements several independent controls: a table that drops rows dragged out of it, a cell
 * delegate that draws progress as a pie, a view that folds away and resizes its window to match, a
 * context menu helper and a padlock button. The folding view carries the most state: hide records
 * the visible children and shrinks the window, and show undoes exactly that, so the two must
 * alternate. The padlock button only displays what its AuthorizationLock reports; a click changes
 * nothing by itself.
 */
#include "desktop/qt/controls.h"

#include "desktop/common/internal_consistency.h"
#include "desktop/common/text_lookup.h"
#include "desktop/qt/dialog_service.h"
#include "desktop/qt/object_thread.h"

#include <QApplication>
#include <QDrag>
#include <QHeaderView>
#include <QIcon>
#include <QLayout>
#include <QMenu>
#include <QPainter>
#include <QPropertyAnimation>
#include <QResizeEvent>
#include <algorithm>

namespace tavrel::app {
namespace {

// The poof: a short fade of a small puff where the drag ended.
constexpr int kPoofSize = 32;
constexpr int kPoofMilliseconds = 250;

class Poof : public QWidget {
  public:
    // The mask and the painted circle use the same inset, so the window's shape ends where the
    // drawing does: 32 less 4 on each side gives a circle 24 across.
    Poof() : QWidget(nullptr, Qt::ToolTip | Qt::FramelessWindowHint) {
        setAttribute(Qt::WA_TranslucentBackground);
        setAttribute(Qt::WA_DeleteOnClose);
        setAttribute(Qt::WA_TransparentForMouseEvents);
        resize(kPoofSize, kPoofSize);
        // Without a compositor a translucent window shows black corners; the mask keeps the
        // round shape on any X server.
        setMask(QRegion(rect().adjusted(kInset, kInset, -kInset, -kInset), QRegion::Ellipse));
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(200, 200, 200, 200));
        painter.drawEllipse(rect().adjusted(kInset, kInset, -kInset, -kInset));
    }

  private:
    static constexpr int kInset = 4;
};

} // namespace

// The table does not take ownership of the model. Selecting whole rows matters for dragging,
// because startDrag builds its data from the selected indexes.
void setUpDraggableTable(QDMPoofableTableView& table, QAbstractItemModel& model,
                         QDMPoofableTableView::RemoveDraggedRows removeDragged) {
    table.setModel(&model);
    table.horizontalHeader()->hide();
    table.horizontalHeader()->setStretchLastSection(true);
    table.verticalHeader()->hide();
    table.setShowGrid(false);
    table.setSelectionBehavior(QAbstractItemView::SelectRows);
    table.setDragEnabled(true);
    table.setAcceptDrops(true);
    table.setDropIndicatorShown(true);
    table.setDragDropMode(QAbstractItemView::DragDrop);
    table.setDefaultDropAction(Qt::MoveAction);
    table.setRemoveObjectsDraggedFromTableView(std::move(removeDragged));
}

// Replaces Qt's own version, which removes the selected rows after a move. Here an accepted move
// removes nothing from the source; only a drag that ends with IgnoreAction reaches the removal
// callback.
void QDMPoofableTableView::startDrag(Qt::DropActions supportedActions) {
    const QModelIndexList indexes = selectedIndexes();
    if (indexes.isEmpty() || model() == nullptr) {
        return;
    }
    auto* drag = new QDrag(this);
    drag->setMimeData(model()->mimeData(indexes));
    // The drag ends wherever the mouse is; an image dropped where nothing takes it does not slide
    // back to the table (Qt never slides it back).
    const Qt::DropAction action = drag->exec(supportedActions, Qt::MoveAction);
    draggedRowsEndedAt(QCursor::pos(), action);
}

void QDMPoofableTableView::draggedRowsEndedAt(QPoint globalPosition, Qt::DropAction action) {
    checkObjectThread(*this);
    if (action != Qt::IgnoreAction) {
        return;
    }
    if (removeDragged_) {
        removeDragged_();
    }
    auto* poof = new Poof;
    poof->move(globalPosition - QPoint(kPoofSize / 2, kPoofSize / 2));
    poof->show();
    // The animation is a child of the puff, and closing the puff deletes it, so both go together
    // when the fade finishes.
    auto* fade = new QPropertyAnimation(poof, "windowOpacity", poof);
    fade->setDuration(kPoofMilliseconds);
    fade->setStartValue(1.0);
    fade->setEndValue(0.0);
    QObject::connect(fade, &QPropertyAnimation::finished, poof, &QWidget::close);
    fade->start();
    poof_ = poof;
}

QRect ContinuousProgressDelegate::indicatorRect(const QRect& cell) {
    return QRect(cell.x() + cell.width() - kIndicatorInset, cell.y(), kIndicatorSize,
                 std::min(kIndicatorSize, cell.height()));
}

void ContinuousProgressDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                       const QModelIndex& index) const {
    checkObjectThread(*this);
    QStyledItemDelegate::paint(painter, option, index);
    const QVariant progress = index.data(kProgressRole);
    if (!progress.isValid()) {
        return;
    }
    // A small determinate pie, clockwise from twelve o'clock: readable at 16 points, where a
    // bar is not.
    const QRect place = indicatorRect(option.rect);
    // Leaves one unit free on each side and centres the circle vertically. A place 16 wide and 12
    // high gives a side of 10, starting 1 from the left and 1 from the top.
    const int side = std::min(place.width(), place.height()) - 2;
    const QRect circle(place.x() + 1, place.y() + (place.height() - side) / 2, side, side);
    const int percent = std::clamp(progress.toInt(), 0, 100);
    const QColor colour = option.palette.color(QPalette::Highlight);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(QPen(colour, 1.5));
    painter->setBrush(Qt::NoBrush);
    painter->drawEllipse(circle);
    painter->setPen(Qt::NoPen);
    painter->setBrush(colour);
    // Qt counts angles in sixteenths of a degree, anticlockwise from three o'clock, hence the
    // start at 90 * 16 and the negative span. At 25 percent the span is -1440, a quarter turn;
    // multiplying before dividing keeps small percentages from becoming zero.
    painter->drawPie(circle.adjusted(2, 2, -2, -2), 90 * 16, -percent * 360 * 16 / 100);
    painter->restore();
}

DisclosableView::DisclosableView(QWidget* parent) : QWidget(parent) {
    originalHeight_ = height();
}

void DisclosableView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // A layout sizes the view after it was made: while shown, that size is its full height.
    if (isShown_) {
        originalHeight_ = event->size().height();
    }
}

// The show and hide called here are this class's own and only fold the view. QWidget's are not
// virtual, so a call through a QWidget pointer would show or hide the whole widget instead.
void DisclosableView::setIsShown(bool shown) {
    checkObjectThread(*this);
    if (shown) {
        show();
    } else {
        hide();
    }
}

void DisclosableView::hide() {
    checkObjectThread(*this);
    if (!isShown_) {
        return;
    }
    const int fullHeight = originalHeight_;
    // Read before anything changes, since the layout may resize the window on its own. With a full
    // height of 120, a hidden height of 20 and a window of 500, folding gives 400 and unfolding
    // gives 500 again.
    const int windowHeight = window()->height();
    isShown_ = false;
    removeSubviews();
    setFixedHeight(hiddenHeight_);
    changeWindowHeight(windowHeight, hiddenHeight_ - fullHeight);
    update();
}

void DisclosableView::show() {
    checkObjectThread(*this);
    if (isShown_) {
        return;
    }
    const int fullHeight = originalHeight_;
    const int windowHeight = window()->height();
    restoreSubviews();
    setMinimumHeight(0);
    setMaximumHeight(QWIDGETSIZE_MAX);
    setFixedHeight(fullHeight);
    changeWindowHeight(windowHeight, fullHeight - hiddenHeight_);
    isShown_ = true;
    update();
}

// Hidden children leave the focus chain too, so Tab skips them while the view is folded.
void DisclosableView::removeSubviews() {
    if (hasHiddenSubviews_) {
        raiseInternalInconsistency("-[DisclosableView removeSubviews]: should have no hidden "
                                   "subviews yet");
        return;
    }
    hiddenSubviews_.clear();
    for (QWidget* child : findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        // Asks whether the child would be visible if this view were, so folding also works before
        // the window is on screen. Children that were already hidden are not recorded, and
        // unfolding leaves them hidden.
        if (child->isVisibleTo(this)) {
            hiddenSubviews_.emplace_back(child);
            child->setVisible(false);
        }
    }
    // A separate flag is needed because the list may rightly be empty, when the view had no
    // visible children.
    hasHiddenSubviews_ = true;
}

void DisclosableView::restoreSubviews() {
    if (!hasHiddenSubviews_) {
        raiseInternalInconsistency("-[DisclosableView restoreSubviews]: hiddenSubviews array is "
                                   "nil");
        return;
    }
    for (const QPointer<QWidget>& child : hiddenSubviews_) {
        // A child destroyed while the view was folded reads as null here.
        if (child) {
            child->setVisible(true);
        }
    }
    hiddenSubviews_.clear();
    hasHiddenSubviews_ = false;
}

// The window's top edge stays and it changes by `delta` from `windowHeight`, its height before
// the view changed; a set maximum height moves with it. The view keeps the height it was given
// (the others in the window's layout keep theirs), so only the view grows or shrinks.
void DisclosableView::changeWindowHeight(int windowHeight, int delta) {
    QWidget* top = window();
    if (top == this) {
        return;
    }
    const int maximum = top->maximumHeight();
    if (maximum > 0 && maximum < QWIDGETSIZE_MAX) {
        // Moved before the resize, or the old maximum would stop the window from growing.
        top->setMaximumHeight(std::max(0, maximum + delta));
    }
    // Makes the layout work out its limits again with the view's new height; otherwise the old
    // minimum could keep the window from shrinking.
    if (QLayout* layout = top->layout()) {
        layout->activate();
    }
    top->resize(top->width(), std::max(0, windowHeight + delta));
}

// Works on a copy because exec needs a menu that is not const. The copy shares the actions without
// owning them, so the returned action is still good after the copy is gone; it is null when the
// menu is dismissed.
QAction* popUpContextMenu(const QMenu& menu, QWidget* view, QPoint localPosition) {
    QMenu copy(view);
    copy.addActions(menu.actions());
    return copy.exec(view->mapToGlobal(localPosition));
}

namespace {

// The padlock, drawn: a body and a shackle, open when unlocked.
QIcon padlock(bool open, const QPalette& palette) {
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor ink = palette.color(QPalette::ButtonText);
    painter.setPen(QPen(ink, 3));
    painter.setBrush(Qt::NoBrush);
    // The arc is the upper half of this box, so it ends at the box's middle, y 12. When closed,
    // both legs run on to 15, and the body, which starts at 14 and is painted last, covers their
    // ends.
    const QRectF shackle = open ? QRectF(15, 3, 13, 18) : QRectF(9, 3, 14, 18);
    painter.drawArc(shackle, 0, 180 * 16);
    painter.drawLine(QPointF(shackle.right(), shackle.center().y()), QPointF(shackle.right(), 15));
    if (!open) {
        painter.drawLine(QPointF(shackle.left(), shackle.center().y()),
                         QPointF(shackle.left(), 15));
    }
    painter.setPen(Qt::NoPen);
    painter.setBrush(ink);
    painter.drawRoundedRect(QRectF(6, 14, 20, 15), 3, 3);
    return QIcon(pixmap);
}

} // namespace

AuthorizationView::AuthorizationView(RunLoop& loop,
                                     std::shared_ptr<security::AuthorizationBackend> backend,
                                     std::string right, AuthorizationLock::Delegate delegate,
                                     QWidget* parent)
    : QPushButton(parent), delegate_(std::move(delegate)),
      lock_(loop, std::move(backend), std::move(right),
            {[this] {
                 // The button is redrawn before the delegate is told, so the delegate already
                 // finds the new icon and text. Locking follows the same order.
                 showState(true);
                 if (delegate_.didAuthorize) {
                     delegate_.didAuthorize();
                 }
             },
             [this] {
                 showState(false);
                 if (delegate_.didDeauthorize) {
                     delegate_.didDeauthorize();
                 }
             },
             [this] { tellRefusal(); }}) {
    setFlat(true);
    setIconSize(QSize(24, 24));
    showState(false);
    QObject::connect(this, &QPushButton::clicked, this, [this] { lock_.click(); });
}

void AuthorizationView::tellRefusal() {
    AlertSpec alert;
    alert.title = QString::fromStdString(localizedString("You are not an administrator"));
    alert.informativeText = QString::fromStdString(
        localizedString("Only an administrator of this computer can unlock these settings. Ask "
                        "an administrator to make the changes, or log in as one."));
    alert.defaultButton = QString::fromStdString(localizedString("OK"));
    DialogService::shared().runModal(alert);
    // Told only after the alert returns. The padlock needs no redraw, since a refusal unlocks
    // nothing.
    if (delegate_.wasRefused) {
        delegate_.wasRefused();
    }
}

// The text names what the next click will do, not the present state.
void AuthorizationView::showState(bool authorized) {
    setIcon(padlock(authorized, palette()));
    setText(QString::fromStdString(
        localizedString(authorized ? "Click the lock to prevent further changes."
                                   : "Click the lock to make changes.")));
}

} // namespace tavrel::app
