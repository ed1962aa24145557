// KVQScopeController: the "ScanItems" tab of the scan settings pop-over, the list of files and
// folders a scan covers, each of which can be switched off. Items come from an open panel or
// from drops (a drop only of paths the scope holds already is refused); rows move by dragging,
// a switched-off item staying off at its new place, and go when dragged out of the table and
// dropped where nothing takes them.
//
// Threads: the GUI thread only.
#pragma once

#include "app/scansettings/edited_scan.h"
#include "app/scansettings/settings_models.h"
#include "app/scansettings/settings_tab.h"
#include "desktop/qt/controls.h"
#include "platform/runloop/thread_affinity.h"

#include <QPushButton>
#include <QWidget>
#include <functional>
#include <memory>

namespace tavrel::app {

class KVQScopeController : public SettingsTab {
  public:
    // The open panel for files and folders (several); tests replace it.
    using ChooseItems = std::function<std::vector<std::string>(QWidget*)>;

    KVQScopeController(EditedScan& scan, QWidget* view, ChooseItems chooseItems = {});
    ~KVQScopeController() override;

    QWidget* view() const { return view_; }
    ScanItemsModel& scanItems() { return *items_; }
    QDMPoofableTableView* scanItemsTable() const { return table_; }
    QPushButton* addItemButton() const { return add_; }
    QPushButton* removeItemButton() const { return remove_; }

    void addScanItem();
    void removeScanItem();
    bool isScopeValid() const { return items_->isScopeValid(); }
    bool isScanItemsTableViewEnabled() const { return items_->isEnabled(); }
    void stopEdits() {}
    void discardChanges() {}

  private:
    void refreshControls();

    EditedScan& scan_;
    QWidget* view_;
    ChooseItems chooseItems_;
    std::unique_ptr<ScanItemsModel> items_;
    QDMPoofableTableView* table_ = nullptr;
    QPushButton* add_ = nullptr;
    QPushButton* remove_ = nullptr;
    ThreadAffinity affinity_;
};

} // namespace tavrel::app
