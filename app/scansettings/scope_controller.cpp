/*
 * Shows the items of a scan in a table and lets the user add and remove them. The changes
 * themselves are made by ScanItemsModel, which announces them on the scan; the listener added in
 * the constructor then enables or disables the controls. A change of the table's selection leads
 * to the same refresh, because the remove button depends on it.
 */
#include "app/scansettings/scope_controller.h"

#include "desktop/common/text_lookup.h"

#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QVBoxLayout>
#include <algorithm>

namespace tavrel::app {

KVQScopeController::KVQScopeController(EditedScan& scan, QWidget* view, ChooseItems chooseItems)
    : scan_(scan), view_(view), chooseItems_(std::move(chooseItems)),
      items_(std::make_unique<ScanItemsModel>(scan)) {
    if (!chooseItems_) {
        // A cancelled dialog returns an empty list, which addScanItem takes as nothing to do.
        chooseItems_ = [](QWidget* parent) {
            std::vector<std::string> paths;
            for (const QString& path :
                 QFileDialog::getOpenFileNames(parent, QString(), QStringLiteral("/"))) {
                paths.push_back(path.toStdString());
            }
            return paths;
        };
    }
    auto* layout = new QVBoxLayout(view_);
    layout->setContentsMargins(8, 8, 8, 8);
    layout->addWidget(
        new QLabel(QString::fromStdString(localizedString("Scan these items:")), view_));
    table_ = new QDMPoofableTableView(view_);
    setUpDraggableTable(*table_, *items_, [this] { items_->removeObjectsDraggedFromTableView(); });
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    layout->addWidget(table_, 1);
    auto* buttons = new QHBoxLayout;
    add_ = new QPushButton(QStringLiteral("+"), view_);
    remove_ = new QPushButton(QStringLiteral("\u2212"), view_);
    for (QPushButton* button : {add_, remove_}) {
        button->setFixedWidth(32);
        buttons->addWidget(button);
    }
    buttons->addStretch(1);
    layout->addLayout(buttons);
    QObject::connect(add_, &QPushButton::clicked, view_, [this] { addScanItem(); });
    QObject::connect(remove_, &QPushButton::clicked, view_, [this] { removeScanItem(); });
    // Needs the table's selection model, so it must follow setUpDraggableTable.
    QObject::connect(table_->selectionModel(), &QItemSelectionModel::selectionChanged, view_,
                     [this] { refreshControls(); });
    scan_.listen([this](ScanAspect aspect) {
        if (aspect == ScanAspect::Scope || aspect == ScanAspect::Running) {
            refreshControls();
        }
    });
    table_->clearSelection();
    refreshControls();
}

// The table belongs to view_ and may live on, while the drag callback and the model both lead into
// this object. Both are taken away before items_ is destroyed.
KVQScopeController::~KVQScopeController() {
    table_->setRemoveObjectsDraggedFromTableView({});
    table_->setModel(nullptr);
}

void KVQScopeController::refreshControls() {
    const bool enabled = isScanItemsTableViewEnabled();
    table_->setEnabled(enabled);
    add_->setEnabled(enabled);
    remove_->setEnabled(enabled && table_->selectionModel()->hasSelection());
}

void KVQScopeController::addScanItem() {
    affinity_.check();
    const std::vector<std::string> paths = chooseItems_(view_->window());
    if (!paths.empty()) {
        items_->appendPaths(paths);
    }
}

void KVQScopeController::removeScanItem() {
    affinity_.check();
    std::vector<int> rows;
    for (const QModelIndex& index : table_->selectionModel()->selectedRows()) {
        rows.push_back(index.row());
    }
    if (rows.empty()) {
        return;
    }
    // Must be read before the rows are moved into removeRowsAt.
    const int first = *std::min_element(rows.begin(), rows.end());
    items_->removeRowsAt(std::move(rows));
    // Selects the row that moved up into the gap, or the last one: removing rows 3 and 4 of five
    // leaves three rows and selects row 2. With no rows left the result is -1 and nothing is
    // selected.
    const int next = std::min(first, items_->rowCount() - 1);
    table_->clearSelection();
    if (next >= 0) {
        table_->selectRow(next);
    }
}

} // namespace tavrel::app
