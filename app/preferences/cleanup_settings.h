// The clean-up view inside the on-access pane: what happens to a file in which on-access
// scanning found a threat (EnableDisinfect, NonDisinfectAction) and where moved files go
// (NonDisinfectFolder).
//
// The threat action pop-up holds tags 0 to 3 (no further action, clean up, move, delete); the
// clean-up action pop-up, shown only for "clean up", holds what happens when cleaning fails
// (tags 0, 2, 3). The move folder controls sit where the clean-up action would be, or below it.
//
// Threads: the GUI thread.
#pragma once

#include "app/preferences/preference_settings.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace tavrel::app {

class KVQCleanupSettings final : public KVQPreferenceSettings {
  public:
    KVQCleanupSettings();
    ~KVQCleanupSettings() override { *alive_ = false; }

    QString name() const override;
    void setAuthorization(bool authorized) override;
    // Reads the stored pair and folder again (the preferences window reopened): the rows are
    // shown or hidden for what was read.
    void setInitialValues() override;
    void restoreDefaults() override;
    void globalSettingModified(const std::string& key) override;

    // "N" 0 (also any other letter), "C" 1, "M" 2, "D" 3, and back ("N" for any other tag).
    static int threatActionStringToValue(const std::string& letter);
    static std::string threatActionValueToString(int tag);

    void adjustPanels();
    void initialActionChanged();
    void cleanupActionChanged();
    void chooseThreatFolder();

    QComboBox* threatActionPopup() const { return threatActionPopup_; }
    QComboBox* cleanupActionPopup() const { return cleanupActionPopup_; }
    QWidget* cleanupActionView() const { return cleanupActionView_; }
    QWidget* moveOptionsView() const { return moveOptionsView_; }
    QLineEdit* moveOptionsField() const { return moveOptionsField_; }
    QPushButton* moveOptionsButton() const { return moveOptionsButton_; }
    // The selected tag of a pop-up (-1 when none).
    static int selectedTag(const QComboBox* popup);

  private:
    void showActions();
    void showFolder();
    static void selectTag(QComboBox* popup, int tag);

    QLabel* threatActionLabel_ = nullptr;
    QComboBox* threatActionPopup_ = nullptr;
    QWidget* cleanupActionView_ = nullptr;
    QLabel* cleanupActionLabel_ = nullptr;
    QComboBox* cleanupActionPopup_ = nullptr;
    QWidget* moveOptionsView_ = nullptr;
    QLabel* moveOptionsLabel_ = nullptr;
    QLineEdit* moveOptionsField_ = nullptr;
    QPushButton* moveOptionsButton_ = nullptr;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace tavrel::app
