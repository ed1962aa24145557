// KVQScanSettingsWindowController: the scan settings pop-over of one scan. It holds the scan's
// name field with its check, the tabs "ScanItems" (KVQScopeController), "ExcludedItems"
// (KVQConfigurationController) and "Schedule" (QDMScheduleController), the status line that
// says what still keeps the scan from running, and Done.
//
// The scan is edited in place; closing saves it through the scan model's updateScan (never a
// system scan), which also brings the scheduler in step. A name that is taken or empty disables
// Done; when the pop-over is closed another way the scan keeps the name it had when the pop-over
// opened, and the other edits are saved.
//
// Tabs are left only when their controller agrees (an invalid exclusion edit can keep its tab);
// a refused change is reverted at once.
//
// Threads: the GUI thread only.
#pragma once

#include "app/scans/scan_manager.h"
#include "app/scansettings/configuration_controller.h"
#include "app/scansettings/edited_scan.h"
#include "app/scansettings/scan_settings_window.h"
#include "app/scansettings/schedule_controller.h"
#include "app/scansettings/scope_controller.h"
#include "platform/runloop/thread_affinity.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTabWidget>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavrel::app {

inline constexpr const char* kScanItemsTabIdentifier = "ScanItems";
inline constexpr const char* kExcludedItemsTabIdentifier = "ExcludedItems";
inline constexpr const char* kScheduleTabIdentifier = "Schedule";

class KVQScanSettingsWindowController {
  public:
    struct Options {
        // The administrator test; asked of the system when not given.
        std::optional<bool> isAdminUser;
        KVQConfigurationController::Panels configurationPanels;
        KVQScopeController::ChooseItems chooseScanItems;
    };

    // Makes the pop-over for `scan` beside `scanViewFrame` (screen coordinates), shows it above
    // `parentWindow` and makes it the active window.
    static std::unique_ptr<KVQScanSettingsWindowController>
    settingsWindowForScan(ScanPtr scan, const std::vector<std::string>& scanNames,
                          QWidget* parentWindow, const QRect& scanViewFrame,
                          KVQScanManager& manager, Options options = {});

    KVQScanSettingsWindowController(ScanPtr scan, const std::vector<std::string>& scanNames,
                                    QWidget* parentWindow, KVQScanManager& manager,
                                    Options options = {});
    ~KVQScanSettingsWindowController();
    KVQScanSettingsWindowController(const KVQScanSettingsWindowController&) = delete;
    KVQScanSettingsWindowController& operator=(const KVQScanSettingsWindowController&) = delete;

    KVQScanSettingsWindow* window() const { return window_.get(); }
    const ScanPtr& targetScan() const { return edited_.scan(); }
    QLineEdit* nameTextField() const { return name_; }
    QLabel* invalidNameIcon() const { return invalidNameIcon_; }
    QTabWidget* tabView() const { return tabs_; }
    QLabel* invalidSettingIcon() const { return invalidSettingIcon_; }
    QLabel* invalidSettingTextField() const { return invalidSettingText_; }
    QPushButton* doneButton() const { return done_; }
    QWidget* allLocalVolumesScopeView() const { return allLocalVolumes_; }
    QWidget* editableScopeView() const { return editableScope_; }
    QWidget* inactiveScheduleView() const { return inactiveSchedule_; }
    QWidget* activeScheduleView() const { return activeSchedule_; }
    QWidget* scheduleEditorView() const { return scheduleEditor_; }
    // The view a tab shows now.
    QWidget* viewOfTab(const QString& identifier) const;
    QString selectedTabIdentifier() const;
    // Selects a tab as a click does (the tab being left may refuse).
    void selectTabWithIdentifier(const QString& identifier);

    KVQScopeController& scopeController() { return *scope_; }
    KVQConfigurationController& configurationController() { return *configuration_; }
    QDMScheduleController& scheduleController() { return *schedule_; }
    const std::vector<std::string>& scanNames() const { return scanNames_; }

    void closeWindow();
    bool isScanNameInUse(const std::string& name) const;
    // The name's problem, when it has one.
    std::optional<QString> nameProblem() const;
    void updateSettingsStatus();
    void setTabViewDelegate(SettingsTab* controller, const QString& identifier);
    bool areAllEditsValid() const;
    bool shouldContinueEditing();
    void stopValidEdits();
    void discardInvalidChanges();
    void positionWindowRelativeToViewFrame(const QRect& frame);

    bool windowShouldClose();
    void windowWillClose();
    // Told once the pop-over has closed and the scan was handed on (the scan window drops the
    // controller then, later on the event loop).
    std::function<void()> closed;

  private:
    void windowDidLoad();
    void buildWindow();
    QWidget* makeMessageView(const QString& message, const QIcon& icon);
    int tabIndexOf(const QString& identifier) const;
    void nameChanged();
    void tabChanged(int index);

    KVQScanManager& manager_;
    Options options_;
    EditedScan edited_;
    // The name when the pop-over opened: what the scan keeps when it closes with a bad one.
    std::string openingName_;
    std::vector<std::string> scanNames_;
    std::unique_ptr<KVQScanSettingsWindow> window_;
    QLineEdit* name_ = nullptr;
    QLabel* invalidNameIcon_ = nullptr;
    QTabWidget* tabs_ = nullptr;
    std::map<QString, QStackedWidget*> tabStacks_;
    QLabel* invalidSettingIcon_ = nullptr;
    QLabel* invalidSettingText_ = nullptr;
    QPushButton* done_ = nullptr;
    QWidget* allLocalVolumes_ = nullptr;
    QWidget* editableScope_ = nullptr;
    QWidget* inactiveSchedule_ = nullptr;
    QWidget* activeSchedule_ = nullptr;
    QWidget* scheduleEditor_ = nullptr;
    QWidget* configurationView_ = nullptr;
    std::unique_ptr<KVQScopeController> scope_;
    std::unique_ptr<KVQConfigurationController> configuration_;
    std::unique_ptr<QDMScheduleController> schedule_;
    std::map<QString, SettingsTab*> tabDelegates_;
    int selectedTab_ = 0;
    bool revertingTab_ = false;
    bool closed_ = false;
    ThreadAffinity affinity_;
};

// The pop-over as the scan window opens it: the controller belongs to itself and is deleted on
// the event loop's next turn once the pop-over has closed. Answers the pop-over's window.
QWidget* openScanSettingsPopover(ScanPtr scan, const std::vector<std::string>& scanNames,
                                 QWidget* parentWindow, const QRect& scanViewFrame,
                                 KVQScanManager& manager);

} // namespace tavrel::app
