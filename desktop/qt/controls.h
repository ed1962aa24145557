// Small controls the desktop application's windows share:
// - QDMPoofableTableView, a table whose rows can be dragged out of it: a drag that nothing took
//   removes the dragged rows (through its data source) and plays a short fade where it ended;
// - ContinuousProgressDelegate, a text cell that also draws a small progress indicator 20
//   points in from the cell's right edge (the quarantine list's action column);
// - DisclosableView, a view that folds its contents away and shrinks its window by the same
//   height, and unfolds them again;
// - popUpContextMenu, a context menu at the mouse over a view;
// - AuthorizationView, the lock button of a view that edits protected settings, over an
//   AuthorizationLock (desktop/common/authorization_lock.h).
//
// Threads: the GUI thread only.
#pragma once

#include "desktop/common/authorization_lock.h"

#include <QPointer>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QWidget>
#include <functional>
#include <vector>

class QMenu;
class QAction;

namespace tavrel::app {

class QDMPoofableTableView : public QTableView {
  public:
    // Removes the rows of the drag that just ended (removeObjectsDraggedFromTableView).
    using RemoveDraggedRows = std::function<void()>;

    using QTableView::QTableView;
    void setRemoveObjectsDraggedFromTableView(RemoveDraggedRows remove) {
        removeDragged_ = std::move(remove);
    }

    // A drag of rows ended at `globalPosition` with `action`: nobody took it (IgnoreAction), so
    // the rows go and the poof plays there; any other action is left to the table.
    void draggedRowsEndedAt(QPoint globalPosition, Qt::DropAction action);

    // The poof last played; null once it has faded.
    QWidget* poof() const { return poof_; }

  protected:
    void startDrag(Qt::DropActions supportedActions) override;

  private:
    RemoveDraggedRows removeDragged_;
    QPointer<QWidget> poof_;
};

// A one-column table of `model` without headers or grid, whose rows are selected whole, dragged
// and dropped (a move inside it), and go through `removeDragged` when dropped where nothing takes
// them.
void setUpDraggableTable(QDMPoofableTableView& table, QAbstractItemModel& model,
                         QDMPoofableTableView::RemoveDraggedRows removeDragged);

class ContinuousProgressDelegate : public QStyledItemDelegate {
  public:
    // The item role that holds the progress, 0 to 100; an item without it shows no indicator.
    static constexpr int kProgressRole = Qt::UserRole + 40;
    static constexpr int kIndicatorInset = 20;
    static constexpr int kIndicatorSize = 16;

    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    // Where the indicator sits in a cell's rectangle.
    static QRect indicatorRect(const QRect& cell);
};

class DisclosableView : public QWidget {
  public:
    explicit DisclosableView(QWidget* parent = nullptr);

    bool isShown() const { return isShown_; }
    void setIsShown(bool shown);
    int hiddenHeight() const { return hiddenHeight_; }
    void setHiddenHeight(int height) { hiddenHeight_ = height; }
    // The view keeps a fixed height (its full height or the hidden one) from its first fold on.
    // The height when the view was made or last laid out while shown.
    int originalHeight() const { return originalHeight_; }
    void toggleDisclosure() { setIsShown(!isShown_); }
    // Each does nothing when the view is in that state already.
    void show();
    void hide();

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    void removeSubviews();
    void restoreSubviews();
    void changeWindowHeight(int windowHeight, int delta);

    bool isShown_ = true;
    int originalHeight_ = 0;
    int hiddenHeight_ = 0;
    std::vector<QPointer<QWidget>> hiddenSubviews_;
    bool hasHiddenSubviews_ = false;
};

// Pops a copy of `menu` up at `localPosition` in `view` (the mouse's place of a context-menu
// event) and answers the chosen action, null when none; the action has been triggered when this
// returns. The caller's menu is not changed.
QAction* popUpContextMenu(const QMenu& menu, QWidget* view, QPoint localPosition);

// A padlock and its hint; a click unlocks (asking the user off the GUI thread) or locks. The
// delegate hears what the lock reports, after the button shows it. A click refused because the
// user does not hold the right is told in an alert: otherwise nothing would answer it.
class AuthorizationView : public QPushButton {
  public:
    AuthorizationView(RunLoop& loop, std::shared_ptr<security::AuthorizationBackend> backend,
                      std::string right, AuthorizationLock::Delegate delegate,
                      QWidget* parent = nullptr);
    // Asks for the first status (reported once) and starts the re-checks.
    void updateStatus() { lock_.start(); }
    bool isAuthorized() const { return lock_.isAuthorized(); }
    bool hasReported() const { return lock_.hasReported(); }

  private:
    void showState(bool authorized);
    void tellRefusal();

    AuthorizationLock::Delegate delegate_;
    AuthorizationLock lock_;
};

} // namespace tavrel::app
