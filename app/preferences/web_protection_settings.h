// The Web Protection pane: web filtering and web content scanning switched on and off, and the
// approved sites ("WebProtectionFilteringEnabled", "WebProtectionScanningEnabled",
// "WebProtectionApprovedSites" of the common settings service).
//
// A refused edit (an invalid text or another row's) shows its sheet and opens the editor again;
// until a valid text, a removal, restoring the defaults or a lost lock ends it, the window may
// not leave the pane nor the pane its tab.
//
// Not for: the rules of the list itself (approved_sites.h).
// Threads: the GUI thread.
#pragma once

#include "app/preferences/approved_sites.h"
#include "app/preferences/preference_settings.h"
#include "desktop/qt/controls.h"

#include <QPushButton>
#include <QTabWidget>

namespace tavrel::app {

class ZTKWebProtectionSettings final : public KVQPreferenceSettings {
  public:
    ZTKWebProtectionSettings();
    ~ZTKWebProtectionSettings() override;

    QString name() const override;
    bool validateData() override;
    void setAuthorization(bool authorized) override;
    void setInitialValues() override;
    void restoreDefaults() override;
    void globalSettingModified(const std::string& key) override;

    void setFilteringState();
    void setScanningState();
    void addAllowedSite();
    void removeAllowedSite();
    void saveAllowedSites();

    ApprovedSitesModel& sites() { return sites_; }
    QTabWidget* tabs() const { return tabs_; }
    QCheckBox* filteringCheckbox() const { return filtering_; }
    QCheckBox* scanningCheckbox() const { return scanning_; }
    QDMPoofableTableView* table() const { return table_; }
    QPushButton* addButton() const { return add_; }
    QPushButton* removeButton() const { return remove_; }
    bool isCurrentEntryValid() const { return isCurrentEntryValid_; }

  private:
    QWidget* makeSwitchesTab();
    QWidget* makeSitesTab();
    void editRow(int row);
    // Ends the open edit without checking it (removal, restore, lost lock).
    void closeEditor();
    QWidget* openEditor() const;
    void showRefusal(int row, const QString& text, ApprovedSitesModel::EditVerdict verdict);
    void selectionChanged();
    void updateRemoveButton();

    ApprovedSitesModel sites_;
    QTabWidget* tabs_ = nullptr;
    QCheckBox* filtering_ = nullptr;
    QCheckBox* scanning_ = nullptr;
    QLabel* filteringLabel_ = nullptr;
    QLabel* scanningLabel_ = nullptr;
    QDMPoofableTableView* table_ = nullptr;
    QPushButton* add_ = nullptr;
    QPushButton* remove_ = nullptr;
    bool authorized_ = false;
    bool isCurrentEntryValid_ = true;
    int lastTab_ = 0;
    QString currentEntry_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace tavrel::app
