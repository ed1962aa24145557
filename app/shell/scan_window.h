// The scan window: the default scan ("Scan This Mac") at the top, and below it the list of all
// other scans with the buttons that add, remove and act on them, shown and hidden by a
// disclosure button. The controller keeps the list in step with the scan model, confirms and
// performs removals, opens the scan settings pop-over for one scan (the pop-over is plugged in by
// whoever provides it), shows logs, shows whether the quarantine holds threats, animates the
// disclosure, and keeps the window's frame, list size and disclosure state in the application's
// defaults. A wall-clock timer at local midnight, and every clock or time-zone change, refresh the
// panels' next-run texts.
//
// Geometry is Qt's: y grows downwards, so a window that keeps its top edge keeps its y. Frames
// are stored as "{{x, y}, {w, h}}" and sizes as "{w, h}"; a stored text that does not parse, or a
// frame that lies on no screen, is ignored and the window centered.
//
// Defaults (QSettings): "QDMDisplayScanList", "KVQScanWindowFrame",
// "KVQScanWindowScrollViewSize", "removeScanAlertSuppressed".
//
// Threads: the GUI thread.
#pragma once

#include "app/scans/scan_list_view.h"
#include "platform/runloop/thread_affinity.h"
#include "platform/runloop/wall_clock_timer.h"

#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QPushButton>
#include <QRect>
#include <QScrollArea>
#include <QToolButton>
#include <QVariantAnimation>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavrel::app {

class QDMQuarantineManagerController;
class KVQScanWindowController;

inline constexpr const char* kKVQScanWindowFrameKey = "KVQScanWindowFrame";
inline constexpr const char* kKVQScanWindowScrollViewSizeKey = "KVQScanWindowScrollViewSize";
inline constexpr const char* kRemoveScanAlertSuppressedKey = "removeScanAlertSuppressed";

// The text forms of rectangles and sizes, and their strict parsers (nullopt for anything else).
QString stringFromRect(const QRect& rect);
QString stringFromSize(const QSize& size);
std::optional<QRect> rectFromString(const QString& text);
std::optional<QSize> sizeFromString(const QString& text);

// The window of the scan window controller. It may become the key window only while allowed.
class KVQScanWindow : public QWidget {
  public:
    explicit KVQScanWindow(KVQScanWindowController& controller);
    void setCanBecomeKeyWindow(bool can) { canBecomeKeyWindow_ = can; }
    bool canBecomeKeyWindow() const { return canBecomeKeyWindow_; }

  protected:
    void resizeEvent(QResizeEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool event(QEvent* event) override;

  private:
    KVQScanWindowController& controller_;
    bool canBecomeKeyWindow_ = true;
};

// What the window reaches outside the scan model; tests set their own.
struct ScanWindowEnvironment {
    // The Quarantine Manager (its button's image and the button's action).
    QDMQuarantineManagerController* quarantineManager = nullptr;
    std::function<void()> showQuarantineManagerWindow;
    std::function<void(const QUrl&)> openUrl; // QDesktopServices::openUrl when empty
    std::shared_ptr<WallClock> clock;         // the machine's when empty
    // The settings pop-over for a panel's scan, given the model's sorted names, the scan window
    // and the panel's rectangle on the screen; the window watches it close. None: no pop-over.
    std::function<QWidget*(KVQScanViewController&, const std::vector<std::string>&, QWidget*,
                           QRect)>
        makeSettingsWindow;
    // Watches the time zone file; tests set false when they drive changes themselves.
    bool watchTimeZone = true;
};

class KVQScanWindowController {
  public:
    KVQScanWindowController(KVQScanManager& manager, ScanWindowEnvironment environment);
    ~KVQScanWindowController();
    KVQScanWindowController(const KVQScanWindowController&) = delete;
    KVQScanWindowController& operator=(const KVQScanWindowController&) = delete;

    // Builds the window and runs the window load (restore, disclosure state, observers, timer).
    void windowDidLoad();
    KVQScanWindow* window() const { return window_.get(); }
    void showWindow();

    void startOrCancelFullScan();
    bool settingsWindowVisible() const { return settingsWindowVisible_; }
    void refreshScanViewPanels();

    // Actions.
    void discloseListView();
    void addItem();
    void removeItems();
    void itemActions();
    void showScanSettings();
    void showScanLog();
    void duplicateScan();
    void showQuarantineManagerWindow();
    // Menu validation by action name ("showScanSettings:", "showScanLog:", "duplicateScan:",
    // "addItem:", "delete:").
    bool validateMenuItem(std::string_view action) const;

    bool windowShouldZoom() const;
    bool windowShouldClose() const;
    void windowDidResize();
    void windowDidMove();

    void showSettingsWindowForScanView(KVQScanViewController& panel);
    void setSettingsWindowVisible(bool visible);
    void handleSettingsWindowClosed();
    void updateRemoveButtonState();
    void updateQuarantineManagerButtonState();
    // The count beside the application's name while the quarantine lists threats.
    void setBadgeCount(std::size_t count);

    static QString scanNamesStringWithList(const std::vector<std::pair<QString, QString>>& list);

    // The running disclosure pair, for tests.
    QVariantAnimation* firstAnimation() const { return animation1_; }
    QVariantAnimation* secondAnimation() const { return animation2_; }
    bool listShown() const;
    QSize windowMinSizeConcealed() const { return minSizeConcealed_; }
    QSize windowMinSizeDisclosed() const { return minSizeDisclosed_; }
    QSize windowOffset() const { return offset_; }
    QRect disclosedScrollViewFrame() const { return disclosedScrollFrame_; }
    std::optional<WallClock::TimePoint> midnightFireDate() const;
    // Whether the Shift key is held (tests hold it without a keyboard).
    std::function<bool()> shiftHeld;

    KVQScanSingleView* scanLocalDrivesView() const { return single_; }
    KVQScanListView* scanListView() const { return list_; }
    QScrollArea* scrollView() const { return scroll_; }
    QToolButton* disclosureButton() const { return disclosure_; }
    QPushButton* addButton() const { return add_; }
    QPushButton* removeButton() const { return remove_; }
    QPushButton* actionsButton() const { return actions_; }
    QMenu* actionsMenu() const { return actionsMenu_; }
    QPushButton* quarantineManagerButton() const { return qmButton_; }
    // "Waiting for the scan scheduler...", shown while a scheduler call goes unanswered.
    QLabel* schedulerWaitingLabel() const { return schedulerWaiting_; }
    // The application's menus (the delegate fills it).
    QMenuBar* menuBar() const { return menuBar_; }
    const std::vector<notify::LocalNotification>& queuedNotifications() const { return queue_; }
    // Lays the window's parts out for its size.
    void layoutContents();

  private:
    void buildWindow();
    void restoreWindowState(const QVariant& displayList, const QVariant& frameText,
                            const QVariant& sizeText, bool* restored);
    void centerWindow();
    void saveWindowState(bool all);
    void finishRunningPair();
    void animationDidEnd(QVariantAnimation* animation);
    void finishDisclosure(bool shown);
    void progressMark(double progress);
    void removeScans(const std::vector<std::pair<QString, QString>>& system,
                     const std::vector<std::pair<QString, QString>>& user);
    ScanPtr chosenScan() const;
    void observe();
    void handleScanListNotification(const notify::LocalNotification& notification);
    void processQueuedNotifications();
    // The default scan's own view shows `scan` (none: no panel), its settings button wired.
    void showDefaultScan(const ScanPtr& scan);
    void scanAdded(const notify::LocalNotification& notification);
    void scanRemoved(const notify::LocalNotification& notification);
    void scanUpdated(const notify::LocalNotification& notification);
    void systemScansAdded(const notify::LocalNotification& notification);
    void systemScansRemoved(const notify::LocalNotification& notification);
    void resetMidnightTimer();
    void handleSystemTimeDidChange();
    bool belongsToWindow(const void* panel) const;

    KVQScanManager& manager_;
    ScanWindowEnvironment environment_;
    QDMScanDestructiveAlert alert_;
    std::unique_ptr<KVQScanWindow> window_;
    KVQScanSingleView* single_ = nullptr;
    QToolButton* disclosure_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    KVQScanListView* list_ = nullptr;
    QPushButton* add_ = nullptr;
    QPushButton* remove_ = nullptr;
    QPushButton* actions_ = nullptr;
    QMenu* actionsMenu_ = nullptr;
    QPushButton* qmButton_ = nullptr;
    QLabel* schedulerWaiting_ = nullptr;
    QMenuBar* menuBar_ = nullptr;
    QVariantAnimation* animation1_ = nullptr;
    QVariantAnimation* animation2_ = nullptr;
    bool showingPair_ = false;
    double lastMark_ = 0.0;
    QSize minSizeConcealed_;
    QSize minSizeDisclosed_;
    QSize maxSize_;
    QSize offset_;
    QRect disclosedScrollFrame_;
    bool settingsWindowVisible_ = false;
    bool userAddedScan_ = false;
    std::string userAddedScanIdentifier_;
    QPointer<QWidget> settingsWindow_;
    std::unique_ptr<QObject> settingsCloseFilter_;
    std::vector<notify::LocalNotification> queue_;
    std::vector<notify::LocalNotificationCenter::Registration> registrations_;
    std::unique_ptr<WallClockTimer> midnightTimer_;
    std::unique_ptr<ClockChangeSource> clockChanges_;
    std::unique_ptr<TimeZoneWatch> timeZoneWatch_;
    std::size_t badgeCount_ = 0;
    bool loaded_ = false;
    ThreadAffinity affinity_;
};

} // namespace tavrel::app
