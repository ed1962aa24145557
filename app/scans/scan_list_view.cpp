/*
 * Shows scans as a column of panels and turns mouse, keyboard and wheel input into selection
 * changes, scrolling and scan actions. Input goes to the selection rules, and their outcome comes
 * back through applySelection(), which updates the panels and notifies observers. Panels and
 * selection share index numbers, so a change to the panel list must be followed by a new count and
 * a layout. A second, smaller widget at the end frames a single scan with the same kind of panel
 * controller.
 */
#include "app/scans/scan_list_view.h"

#include "app/scans/sorted_scan_model.h"
#include "clients/scanserver/scan_server_constants.h"
#include "desktop/qt/object_thread.h"

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QScrollBar>
#include <algorithm>

namespace tavrel::app {
namespace {

SelectionModifier modifierOf(Qt::KeyboardModifiers modifiers) {
    if (modifiers & Qt::ControlModifier) {
        return SelectionModifier::Command;
    }
    if (modifiers & Qt::ShiftModifier) {
        return SelectionModifier::Shift;
    }
    return SelectionModifier::None;
}

} // namespace

KVQScanListView::KVQScanListView(KVQScanManager& manager, QDMScanDestructiveAlert& alert,
                                 QScrollArea* scrollArea)
    : manager_(manager), alert_(alert), scrollArea_(scrollArea) {
    setFocusPolicy(Qt::StrongFocus);
    if (scrollArea_ != nullptr) {
        // QScrollArea takes ownership of the widget set here and deletes it together with itself.
        scrollArea_->setWidget(this);
        // The scroll area keeps the list as wide as its view and at least as high; the list's
        // minimum height is what its panels need.
        scrollArea_->setWidgetResizable(true);
        scrollArea_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    }
}

// Unloading happens while controllers and views both still exist. Afterwards the controllers go
// with the panel vector, and the views are deleted by QWidget as children of the list.
KVQScanListView::~KVQScanListView() {
    for (auto& panel : panels_) {
        panel->unloadView();
    }
}

// Builds a panel that is wired up but not yet in the list: the caller stores the controller,
// updates the selection's count and lays the list out.
std::unique_ptr<KVQScanViewController> KVQScanListView::createPanelForScan(const ScanPtr& scan) {
    auto controller = std::make_unique<KVQScanViewController>(scan, manager_, alert_);
    controller->loadView();
    KVQScanView* view = controller->scanView();
    // Kept hidden until it has its parent and width, so it cannot appear as a window of its own or
    // at a wrong size.
    view->hide();
    view->setParent(this);
    view->resize(width(), view->height());
    view->listHasFocus = [this] { return hasFocus(); };
    view->clicked = [this](KVQScanView* clicked, Qt::KeyboardModifiers modifiers) {
        mouseClickedOnPanel(clicked, modifiers);
    };
    view->rightClicked = [this](KVQScanView* clicked, QPoint at) {
        // The point arrives in the panel's coordinates; mapped to the list and divided by the
        // panel height, it gives the row.
        rightClickAtRow(
            static_cast<std::size_t>(clicked->mapTo(this, at).y() / kKVQScanViewPanelHeight),
            clicked->mapToGlobal(at));
    };
    // The plain pointer stays valid when the unique_ptr is moved into the panel vector, as the
    // controller itself does not move. The callback is looked up at the time of the click, so it
    // may be set later or not at all.
    view->doubleClicked = [raw = controller.get()](KVQScanView*) {
        if (raw->showSettings) {
            raw->showSettings(*raw);
        }
    };
    // setListEnabled() reaches only panels that exist when it is called, so a new one takes over
    // the current state here.
    controller->setEnabled(enabled_);
    view->show();
    return controller;
}

void KVQScanListView::addPanelForScan(const ScanPtr& scan) {
    checkObjectThread(*this);
    panels_.push_back(createPanelForScan(scan));
    // The new panel stands last at this point, so selected indexes are still right; layoutView()
    // then sorts it into place and carries the selection along.
    selection_.setCount(panels_.size());
    layoutView();
}

void KVQScanListView::addPanelsForScans(const std::vector<ScanPtr>& scans) {
    checkObjectThread(*this);
    for (const auto& scan : scans) {
        // The default scan gets no panel here. Count and layout follow once, after the whole
        // batch.
        if (scan->name() != scankit::QDMScan::defaultScanName()) {
            panels_.push_back(createPanelForScan(scan));
        }
    }
    selection_.setCount(panels_.size());
    layoutView();
}

void KVQScanListView::removePanelForScanWithIdentifier(const std::string& identifier) {
    checkObjectThread(*this);
    if (const auto index = indexOfPanelWithScanIdentifier(identifier)) {
        removePanelAtIndex(*index);
    }
}

void KVQScanListView::removeSelectedItems() {
    checkObjectThread(*this);
    removePanelsAtIndexes(selection_.selected());
}

void KVQScanListView::removePanelAtIndex(std::size_t index) {
    checkObjectThread(*this);
    if (index >= panels_.size()) {
        return;
    }
    const ScanPtr scan = panels_[index]->scanObject();
    // The removal is reported only if the scan has a connection and is not running.
    if (auto connection = scan->connection(); connection && !scan->isRunning()) {
        connection->sendMessage(pl::Dictionary{
            {pl::key(scanclient::kScanMessageTypeKey), scanclient::kScanMessageRemoved},
            {pl::key(scanclient::kScanIdentifierKey), scan->identifier()},
            {pl::key(scanclient::kScanNameKey), scan->name()}});
    }
    const bool wasSelected = selection_.selected().contains(index);
    // Indexes above the removed panel move down by one: with 1, 3 and 5 selected, removing 3
    // leaves 1 and 4.
    std::set<std::size_t> kept;
    for (const std::size_t selected : selection_.selected()) {
        if (selected != index) {
            kept.insert(selected > index ? selected - 1 : selected);
        }
    }
    // The view is reached through its controller, so it must be unloaded and deleted before the
    // controller is erased.
    panels_[index]->unloadView();
    delete panels_[index]->scanView();
    panels_.erase(panels_.begin() + static_cast<std::ptrdiff_t>(index));
    // The new count comes first, as selectIndex() ignores indexes at or past it. Clearing then
    // removes the old numbering before the shifted indexes go in.
    selection_.setCount(panels_.size());
    selection_.deselectAll();
    for (const std::size_t selected : kept) {
        selection_.selectIndex(selected);
    }
    layoutView();
    // Observers hear of the removal only if the removed panel was selected; otherwise the same
    // scans remain selected and just their indexes have changed.
    if (wasSelected) {
        applySelection({true, std::nullopt});
    } else {
        applySelection({false, std::nullopt});
    }
}

void KVQScanListView::removePanelsAtIndexes(const std::set<std::size_t>& indexes) {
    checkObjectThread(*this);
    // Goes from the highest index down, so that erasing a panel does not shift those still to be
    // removed. The set may be the selection's own, passed in by removeSelectedItems(), so the
    // selection must not change before this loop is done.
    for (auto index = indexes.rbegin(); index != indexes.rend(); ++index) {
        if (*index < panels_.size()) {
            panels_[*index]->unloadView();
            delete panels_[*index]->scanView();
            panels_.erase(panels_.begin() + static_cast<std::ptrdiff_t>(*index));
        }
    }
    selection_.setCount(panels_.size());
    selection_.deselectAll();
    layoutView();
    // Nothing is selected after a batch removal, and observers are told even if no index was in
    // range.
    applySelection({true, std::nullopt});
}

ScanPtr KVQScanListView::scanAtIndex(std::size_t index) const {
    checkObjectThread(*this);
    return index < panels_.size() ? panels_[index]->scanObject() : nullptr;
}

KVQScanViewController* KVQScanListView::panelAtIndex(std::size_t index) const {
    checkObjectThread(*this);
    return index < panels_.size() ? panels_[index].get() : nullptr;
}

std::optional<std::size_t>
KVQScanListView::indexOfPanelWithScanIdentifier(const std::string& identifier) const {
    for (std::size_t index = 0; index < panels_.size(); ++index) {
        if (panels_[index]->scanObject()->identifier() == identifier) {
            return index;
        }
    }
    return std::nullopt;
}

std::optional<std::size_t>
KVQScanListView::indexOfPanelWithScanView(const KVQScanView* view) const {
    for (std::size_t index = 0; index < panels_.size(); ++index) {
        if (panels_[index]->scanView() == view) {
            return index;
        }
    }
    return std::nullopt;
}

// Relies on the selection's count matching the panel vector, since the indexes are used unchecked.
// The set is ordered, so the scans come in list order.
std::vector<ScanPtr> KVQScanListView::selectedScans() const {
    checkObjectThread(*this);
    std::vector<ScanPtr> scans;
    for (const std::size_t index : selection_.selected()) {
        scans.push_back(panels_[index]->scanObject());
    }
    return scans;
}

// Brings the panels in line with the selection rules' state. The notification is posted last, so
// observers that query the list find the new selection already shown.
void KVQScanListView::applySelection(const SelectionOutcome& outcome) {
    for (std::size_t index = 0; index < panels_.size(); ++index) {
        panels_[index]->scanView()->setSelected(selection_.selected().contains(index));
    }
    if (outcome.scrollTo) {
        scrollItemToVisible(*outcome.scrollTo);
    }
    update();
    if (outcome.notify) {
        notify::LocalNotificationCenter::defaultCenter().post(
            std::string(kKVQScanListViewSelectionChangedNotification), this);
    }
}

void KVQScanListView::selectAllItems() {
    checkObjectThread(*this);
    applySelection(selection_.selectAll());
}

void KVQScanListView::deselectAllItems() {
    checkObjectThread(*this);
    applySelection(selection_.deselectAll());
}

void KVQScanListView::selectItemAtIndex(std::size_t index) {
    checkObjectThread(*this);
    applySelection(selection_.selectIndex(index));
}

void KVQScanListView::mouseClickedOnPanel(KVQScanView* view, Qt::KeyboardModifiers modifiers) {
    checkObjectThread(*this);
    if (const auto index = indexOfPanelWithScanView(view)) {
        applySelection(selection_.click(*index, modifierOf(modifiers)));
    }
}

// A row past the last panel is ignored, so empty space gets no menu. The row is selected before
// the menu opens, which lets the menu's commands act on the clicked scan.
void KVQScanListView::rightClickAtRow(std::size_t row, QPoint global) {
    if (row >= panels_.size()) {
        return;
    }
    applySelection(selection_.rightClick(row));
    if (contextMenu_ != nullptr) {
        contextMenu_->popup(global);
    }
}

// Sorts the panels and stacks their views from the top. Since sorting changes the indexes, the
// selection is remembered by controller and rebuilt afterwards: if "b" is selected at index 0 and
// "A" of the same group sorts before it, "b" is selected at index 1. Rebuilding also unsets the
// Shift anchor, whose index could now mean another panel.
void KVQScanListView::layoutView() {
    checkObjectThread(*this);
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::set<const KVQScanViewController*> selected;
    for (const std::size_t index : selection_.selected()) {
        selected.insert(panels_[index].get());
    }
    // The group rank decides first, then the name without regard to case. The stable sort keeps
    // panels that tie on both in their previous order, so they do not swap places at each layout.
    std::stable_sort(panels_.begin(), panels_.end(), [&](const auto& left, const auto& right) {
        const int leftRank = groupRank(left->scanObject()->group());
        const int rightRank = groupRank(right->scanObject()->group());
        if (leftRank != rightRank) {
            return leftRank < rightRank;
        }
        return collator.compare(QString::fromStdString(left->scanObject()->name()),
                                QString::fromStdString(right->scanObject()->name())) < 0;
    });
    selection_.setCount(panels_.size());
    selection_.deselectAll();
    int y = 0;
    for (std::size_t index = 0; index < panels_.size(); ++index) {
        if (selected.contains(panels_[index].get())) {
            selection_.selectIndex(index);
        }
        KVQScanView* view = panels_[index]->scanView();
        view->setGeometry(0, y, width(), view->height());
        y += view->height();
        ++layouts_;
    }
    adjustFrameSize();
}

// Multiplies the last panel's height by the number of panels, so it is right only as long as
// panels are equally high.
int KVQScanListView::requiredHeight() const {
    checkObjectThread(*this);
    return panels_.empty()
               ? 0
               : static_cast<int>(panels_.size()) * panels_.back()->scanView()->height();
}

void KVQScanListView::adjustFrameSize() {
    checkObjectThread(*this);
    // Under a scroll area the minimum height is enough, because the area resizes the list itself.
    // Standing alone, the list grows to fit its panels but does not shrink below its present
    // height.
    setMinimumHeight(requiredHeight());
    if (scrollArea_ == nullptr) {
        resize(width(), std::max(requiredHeight(), height()));
    }
}

void KVQScanListView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    for (auto& panel : panels_) {
        KVQScanView* view = panel->scanView();
        // Only the width follows the list; position and height stay as layoutView() set them.
        view->resize(width(), view->height());
    }
}

void KVQScanListView::scrollItemToVisible(std::size_t index) {
    checkObjectThread(*this);
    if (index >= panels_.size() || scrollArea_ == nullptr) {
        return;
    }
    // With margins of 0 the area scrolls just far enough to show the panel, and not at all if it
    // is already in view.
    scrollArea_->ensureWidgetVisible(panels_[index]->scanView(), 0, 0);
}

void KVQScanListView::setListEnabled(bool enabled) {
    checkObjectThread(*this);
    if (enabled == enabled_) {
        return;
    }
    enabled_ = enabled;
    setFocusPolicy(enabled ? Qt::StrongFocus : Qt::NoFocus);
    for (auto& panel : panels_) {
        panel->setEnabled(enabled);
    }
}

void KVQScanListView::paintEvent(QPaintEvent* event) {
    if (event->rect().isEmpty()) {
        return;
    }
    QPainter painter(this);
    const QColor colours[] = {palette().color(QPalette::Base),
                              palette().color(QPalette::AlternateBase)};
    // Stripes run down the full height, so they continue below the last panel. Only the parts that
    // meet the exposed area are filled.
    for (int top = 0, stripe = 0; top < height(); top += kKVQScanViewPanelHeight, ++stripe) {
        const QRect row(0, top, width(), kKVQScanViewPanelHeight);
        if (row.intersects(event->rect())) {
            painter.fillRect(row.intersected(event->rect()), colours[stripe % 2]);
        }
    }
}

void KVQScanListView::keyPressEvent(QKeyEvent* event) {
    // Keys that a focused child leaves unhandled also arrive here. Most shortcuts below therefore
    // require the list itself to have the focus, yet they return without the base class so that
    // the key goes no further.
    const bool focused = hasFocus();
    if (event->matches(QKeySequence::SelectAll)) {
        if (focused) {
            selectAllItems();
        }
        return;
    }
    switch (event->key()) {
    case Qt::Key_Up:
    case Qt::Key_Down:
        if (focused && !panels_.empty()) {
            applySelection(
                selection_.arrow(event->key() == Qt::Key_Up ? ArrowKey::Up : ArrowKey::Down,
                                 modifierOf(event->modifiers())));
        }
        return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        if (focused) {
            // Return needs one unambiguous target: with none or several selected it beeps instead
            // of starting anything.
            if (selection_.selected().size() == 1) {
                panels_[*selection_.selected().begin()]->scanAction();
            } else {
                QApplication::beep();
            }
        }
        return;
    case Qt::Key_Space:
        // Space presses the focused button if it lies inside the list; a button elsewhere in the
        // window is left alone.
        if (auto* button = qobject_cast<QAbstractButton*>(QApplication::focusWidget());
            button != nullptr && isAncestorOf(button)) {
            button->click();
        }
        return;
    default:
        QWidget::keyPressEvent(event);
    }
}

void KVQScanListView::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::RightButton) {
        rightClickAtRow(static_cast<std::size_t>(event->position().y() / kKVQScanViewPanelHeight),
                        event->globalPosition().toPoint());
        return;
    }
    // A disabled list does not take the focus on a click, in keeping with the NoFocus policy it
    // has then.
    if (enabled_) {
        setFocus(Qt::MouseFocusReason);
    }
}

void KVQScanListView::mouseReleaseEvent(QMouseEvent* event) {
    // A click in the empty space below the last panel clears the selection. With no panels the
    // required height is 0, so the whole area counts as empty.
    if (event->button() == Qt::LeftButton && event->position().y() >= requiredHeight()) {
        deselectAllItems();
    }
}

void KVQScanListView::wheelEvent(QWheelEvent* event) {
    // Accepted before any check, so a disabled list swallows the movement instead of handing it to
    // its parent.
    event->accept();
    if (!enabled_ || scrollArea_ == nullptr) {
        return;
    }
    // Only the vertical movement scrolls: the list is as wide as its view.
    QWheelEvent vertical(event->position(), event->globalPosition(),
                         QPoint(0, event->pixelDelta().y()), QPoint(0, event->angleDelta().y()),
                         event->buttons(), event->modifiers(), event->phase(), event->inverted());
    // Purely horizontal movement leaves both vertical deltas at 0 and is not passed on.
    if (vertical.angleDelta().y() != 0 || vertical.pixelDelta().y() != 0) {
        QApplication::sendEvent(scrollArea_->verticalScrollBar(), &vertical);
    }
}

void KVQScanListView::focusInEvent(QFocusEvent* event) {
    QWidget::focusInEvent(event);
    update();
    // Panels ask for the list's focus through listHasFocus and get no focus event of their own
    // when the list gains it, so they are repainted from here. Losing the focus does the same.
    for (auto& panel : panels_) {
        panel->scanView()->update();
    }
}

void KVQScanListView::focusOutEvent(QFocusEvent* event) {
    QWidget::focusOutEvent(event);
    update();
    for (auto& panel : panels_) {
        panel->scanView()->update();
    }
}

KVQScanSingleView::KVQScanSingleView(KVQScanManager& manager, QDMScanDestructiveAlert& alert,
                                     QWidget* parent)
    : QWidget(parent), manager_(manager), alert_(alert) {
    setFocusPolicy(Qt::StrongFocus);
    // The two extra pixels hold the frame, one above and one below the panel; the inset of 1 on
    // each side in setScan() and resizeEvent() matches them.
    setFixedHeight(kKVQScanViewPanelHeight + 2);
}

KVQScanSingleView::~KVQScanSingleView() {
    if (controller_) {
        controller_->unloadView();
    }
}

// Swaps the framed scan. The old panel goes in the order unload, delete view, release controller,
// because the view is reached through the controller. A null scan leaves the frame empty.
void KVQScanSingleView::setScan(const ScanPtr& scan) {
    checkObjectThread(*this);
    if (controller_) {
        controller_->unloadView();
        delete controller_->scanView();
        controller_.reset();
    }
    if (!scan) {
        update();
        return;
    }
    controller_ = std::make_unique<KVQScanViewController>(scan, manager_, alert_);
    controller_->loadView();
    KVQScanView* view = controller_->scanView();
    view->setParent(this);
    view->setOpaque(true);
    view->setGeometry(rect().adjusted(1, 1, -1, -1));
    view->show();
}

ScanPtr KVQScanSingleView::scanObject() const {
    checkObjectThread(*this);
    return controller_ ? controller_->scanObject() : nullptr;
}

void KVQScanSingleView::setSingleEnabled(bool enabled) {
    checkObjectThread(*this);
    setFocusPolicy(enabled ? Qt::StrongFocus : Qt::NoFocus);
    if (controller_) {
        controller_->setEnabled(enabled);
    }
    update();
}

void KVQScanSingleView::keyPressEvent(QKeyEvent* event) {
    // Return starts the scan action only if the frame itself has the focus. With the focus on a
    // child, or without a scan, the key goes to the base class.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && hasFocus() &&
        controller_) {
        controller_->scanAction();
        return;
    }
    if (event->key() == Qt::Key_Space) {
        if (auto* button = qobject_cast<QAbstractButton*>(QApplication::focusWidget());
            button != nullptr && isAncestorOf(button)) {
            button->click();
        }
        return;
    }
    QWidget::keyPressEvent(event);
}

void KVQScanSingleView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (controller_) {
        controller_->scanView()->setGeometry(rect().adjusted(1, 1, -1, -1));
    }
}

void KVQScanSingleView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(hasFocus() ? palette().color(QPalette::Highlight) : QColor(Qt::black));
    // A one pixel outline covers one pixel more than the rectangle's size, so the rectangle is
    // reduced: at a width of 100 it becomes 99 and the line falls on pixels 0 and 99, inside the
    // widget.
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
}

} // namespace tavrel::app
