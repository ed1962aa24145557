// The on-access pane: the on-access daemon's state with the button that switches on-access
// scanning (AutoLaunch), scanning inside archives and on network volumes, the clean-up view, and
// the list of excluded items.
//
// The state comes from the daemon only (VigimonStatusPoller): "On" for 0, "Off" for 1 or for no
// answer, and 2 (stopping) keeps what is shown. The button stores the opposite of the stored
// AutoLaunch, whatever is shown.
//
// Exclusions are edited in place. An edit that is empty, or names an item another row already
// holds, keeps the editor open behind the "Invalid excluded item" alert ("OK" edits on, "Discard
// Changes" puts the text back); the check is made by the table's edit delegate, which reopens
// the editor with the typed text.
//
// Threads: the GUI thread.
#pragma once

#include "app/preferences/cleanup_settings.h"
#include "app/preferences/exclusion_list.h"
#include "app/preferences/preference_settings.h"
#include "app/preferences/vigimon_status_poller.h"
#include "desktop/qt/controls.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <memory>

namespace tavrel::app {

class KVQOnAccessSettings final : public KVQPreferenceSettings {
  public:
    enum class EditEnd { Accepted, ContinueEditing, Discarded };

    // `statusSocket`: the daemon's world socket, resolved.
    explicit KVQOnAccessSettings(RunLoop& loop,
                                 std::string statusSocket = VigimonStatusPoller::defaultPath());
    ~KVQOnAccessSettings() override;

    QString name() const override;
    bool validateData() override;
    void setAuthorization(bool authorized) override;
    void setInitialValues() override;
    void restoreDefaults() override;
    void globalSettingModified(const std::string& key) override;

    bool isActive() const { return isActive_; }
    void setActive(bool active);
    void updateStatusDisplay();
    // A status answer of the daemon (nothing: none).
    void processVigimonStatus(std::optional<std::uint32_t> state);

    // Actions.
    void scanAction();
    void scanArchives();
    void scanNetworkVolumes();
    void createExclusion();
    void chooseExclusion();
    void removeExclusion();
    void saveExclusionList();

    // Editing: the text typed into `row` is ending its edit (shouldEndEditing).
    EditEnd endEditing(int row, const QString& text);
    // An edit of `row` starts: its text is kept to be put back.
    void editingStarts(int row);
    bool shouldContinueEditing();
    void discardChanges(int row);
    const QString& editedExclusionPath() const { return editedExclusionPath_; }
    // Leaving the exclusions' tab (or the pane) while an edit is open.
    bool mayLeaveExclusions();
    // The editor open on the table, or null.
    QLineEdit* openEditor() const;

    ExclusionListModel& exclusions() { return exclusions_; }
    KVQCleanupSettings* cleanupSettings() const { return cleanup_.get(); }
    QLabel* statusLabel() const { return statusLabel_; }
    QPushButton* statusButton() const { return statusButton_; }
    QLabel* warningLabel() const { return warningLabel_; }
    QLabel* scanLabel() const { return scanLabel_; }
    QCheckBox* archivesCheckbox() const { return archivesCheckbox_; }
    QCheckBox* networkCheckbox() const { return networkCheckbox_; }
    QDMPoofableTableView* exclusionsTable() const { return table_; }
    QPushButton* createButton() const { return createButton_; }
    QPushButton* chooseButton() const { return chooseButton_; }
    QPushButton* removeButton() const { return removeButton_; }
    QTabWidget* tabs() const { return tabs_; }
    VigimonStatusPoller& poller() { return poller_; }

  private:
    void buildView();
    // The pane's own stored values (the clean-up view reads its own when it is made).
    void showStoredValues();
    void tableSelectionChanged();
    // The editor open on the table, if any, with its row.
    std::optional<std::pair<int, QString>> openEdit() const;

    QLabel* statusImage_ = nullptr;
    QLabel* statusLabel_ = nullptr;
    QPushButton* statusButton_ = nullptr;
    QLabel* warningLabel_ = nullptr;
    bool isActive_ = false;
    QLabel* scanLabel_ = nullptr;
    QTabWidget* tabs_ = nullptr;
    QCheckBox* archivesCheckbox_ = nullptr;
    QCheckBox* networkCheckbox_ = nullptr;
    QLabel* networkLabel_ = nullptr;
    std::unique_ptr<KVQCleanupSettings> cleanup_;
    QDMPoofableTableView* table_ = nullptr;
    QPushButton* createButton_ = nullptr;
    QPushButton* chooseButton_ = nullptr;
    QPushButton* removeButton_ = nullptr;
    ExclusionListModel exclusions_;
    QString editedExclusionPath_;
    unsigned addedTemplates_ = 0;
    bool authorized_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    VigimonStatusPoller poller_;
};

} // namespace tavrel::app
