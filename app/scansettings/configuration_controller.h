// KVQConfigurationController: the "ExcludedItems" tab of the scan settings pop-over. It edits the
// scan's threat response (what to do with a threat, what to do when clean-up fails, where moved
// threats go) and its exclusions.
//
// The two responses are derived values with tags (tables in threat_response functions below),
// stored as the configuration's AutoDisinfect, InfectedFile and InfectedFileAction.
//
// Exclusions are edited under one protocol, shared with the on-access pane: an invalid edit
// keeps the editor open behind the alert "Invalid excluded item" with "OK" (go on editing) and
// "Discard Changes"; Escape discards; a discarded new exclusion goes. An edit is invalid when
// its text holds "?", equals another exclusion's path ignoring case and diacritics (compared as
// text, never as a pattern), or is no exclusion rule the kit accepts.
//
// Threads: the GUI thread only.
#pragma once

#include "app/scansettings/edited_scan.h"
#include "app/scansettings/settings_models.h"
#include "app/scansettings/settings_tab.h"
#include "desktop/qt/controls.h"
#include "platform/runloop/thread_affinity.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>

namespace tavrel::app {

// Initial threat response: 0 do nothing, 1 clean up, 2 move, 3 delete. None (after the
// internal-consistency failure) for a stored action other than move or delete.
std::optional<int> initialThreatResponse(const scankit::QDMScanConfiguration& configuration);
void setInitialThreatResponse(scankit::QDMScanConfiguration& configuration, int tag);
// Response when clean-up fails: 0 do nothing, 1 delete, 2 move.
std::optional<int> cleanupFailureResponse(const scankit::QDMScanConfiguration& configuration);
void setCleanupFailureResponse(scankit::QDMScanConfiguration& configuration, int tag);

class KVQConfigurationController : public SettingsTab {
  public:
    // Open panels, replaced by tests: one folder, or files and folders (several).
    struct Panels {
        std::function<std::optional<std::string>(QWidget*)> chooseFolder;
        std::function<std::vector<std::string>(QWidget*)> chooseFilesAndFolders;
    };

    KVQConfigurationController(EditedScan& scan, QWidget* view, Panels panels = {});
    ~KVQConfigurationController() override;

    QWidget* view() const { return view_; }
    ExclusionsModel& exclusions() { return *exclusions_; }
    QDMPoofableTableView* exclusionsTableView() const { return table_; }
    QPushButton* addExclusionButton() const { return add_; }
    QPushButton* removeExclusionButton() const { return remove_; }
    QPushButton* chooseExclusionButton() const { return choose_; }
    QComboBox* initialActionPopup() const { return initialAction_; }
    QComboBox* cleanupActionPopup() const { return cleanupAction_; }
    QWidget* moveOptionsView() const { return moveOptions_; }
    QWidget* cleanupOptionsView() const { return cleanupOptions_; }
    QLabel* infectedFolderField() const { return folder_; }
    QLabel* finderSettingsLabel() const { return finderSettings_; }
    // The open editor of an exclusion, null when none is open.
    QLineEdit* exclusionEditor() const { return editor_; }

    std::optional<int> initialThreatResponse() const;
    void setInitialThreatResponse(int tag);
    std::optional<int> cleanupFailureResponse() const;
    void setCleanupFailureResponse(int tag);
    bool isDisinfectingThreats() const;
    bool isMovingThreats() const;
    bool isExclusionsTableViewEnabled() const { return exclusions_->isEnabled(); }
    void adjustPanelsForCleanupSetting();

    void chooseFolder();
    void addExclusion();
    void chooseExclusion();
    void removeExclusion();
    // Opens the editor on a row, as a double click does.
    void editExclusionAtRow(int row);

    const std::string& editedExclusionPath() const { return editedExclusionPath_; }
    void setEditedExclusionPath(std::string path) { editedExclusionPath_ = std::move(path); }
    bool isEditingValid() const;
    // The alert: true for "OK" (go on editing).
    bool shouldContinueEditing();
    // On ending an edit: true when it may end (valid, or the invalid text discarded).
    bool shouldEndEditing();
    // Commits a valid open edit and clears the selection.
    void stopEdits();
    void discardChanges();

    bool tabViewShouldSelectTabViewItem() override;

    // The editor's hooks (the table's delegate calls them).
    void editorOpened(QLineEdit* editor, int row);
    void editorClosed();

  private:
    void build();
    void refreshControls();
    void commitEditor();

    EditedScan& scan_;
    QWidget* view_;
    Panels panels_;
    std::unique_ptr<ExclusionsModel> exclusions_;
    QDMPoofableTableView* table_ = nullptr;
    QPushButton* add_ = nullptr;
    QPushButton* remove_ = nullptr;
    QPushButton* choose_ = nullptr;
    QComboBox* initialAction_ = nullptr;
    QComboBox* cleanupAction_ = nullptr;
    QWidget* cleanupOptions_ = nullptr;
    QWidget* moveOptions_ = nullptr;
    QLabel* folder_ = nullptr;
    QPushButton* chooseFolder_ = nullptr;
    QLabel* finderSettings_ = nullptr;
    unsigned long addedTemplates_ = 0;
    std::string editedExclusionPath_;
    QPointer<QLineEdit> editor_;
    int editedRow_ = -1;
    bool refreshing_ = false;
    ThreadAffinity affinity_;
};

} // namespace tavrel::app
