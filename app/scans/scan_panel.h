// The scan panel: one scan in the scan window, 120 pixels high (kKVQScanViewPanelHeight). It
// shows the scan's icon, name and scope, when it last ran (or that a fatal error stopped its last
// run, and why) or how far it has got, the threats and issues it found, when it runs next, and a
// button that starts or stops it.
//
// KVQScanView is the panel's root widget: it paints the background for its selection state and
// hands clicks to whoever holds it (the scan list). KVQScanViewController builds the panel's
// controls in it, watches the scan (every observable key of the kit, and "KVQScanUpdated" for
// the scope, exclusions and schedule, which the kit does not announce) and redraws the texts.
//
// Starting goes through the destructive check (QDMScanDestructiveAlert); stopping a system scan
// through the model, which asks the stop right first. An idle system scan is never started here.
// Local notification: "KVQScanExecutionStateChanged" (object: the controller) whenever the
// scan's execution state changes.
//
// Numbers are formatted by the locale ("#,##0": 1,234 in US English), dates with the locale's
// medium date and short time, in the local time zone of the moment shown.
//
// Threads: the GUI thread only.
#pragma once

#include "app/scans/scan_destructive_alert.h"
#include "app/scans/scan_manager.h"
#include "platform/runloop/thread_affinity.h"

#include <QDateTime>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QWidget>
#include <functional>

namespace tavrel::app {

inline constexpr int kKVQScanViewPanelHeight = 120;
inline constexpr std::string_view kKVQScanExecutionStateChangedNotification =
    "KVQScanExecutionStateChanged";

class KVQScanView : public QWidget {
  public:
    explicit KVQScanView(QWidget* parent = nullptr);

    void setSelected(bool selected);
    void toggleSelected() { setSelected(!selected_); }
    bool isSelected() const { return selected_; }
    void setPanelEnabled(bool enabled);
    bool panelEnabled() const { return enabled_; }
    void setOpaque(bool opaque);
    bool isOpaque() const { return opaque_; }
    // Whether the list holding the panel has the keyboard focus (a selected panel is drawn in the
    // stronger colour then).
    std::function<bool()> listHasFocus;

    // Set by the holder: a click (mouse up inside), a double click, a right click.
    std::function<void(KVQScanView*, Qt::KeyboardModifiers)> clicked;
    std::function<void(KVQScanView*)> doubleClicked;
    std::function<void(KVQScanView*, QPoint)> rightClicked;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

  private:
    bool selected_ = false;
    bool enabled_ = true;
    bool opaque_ = false;
};

class KVQScanViewController {
  public:
    KVQScanViewController(ScanPtr scan, KVQScanManager& manager, QDMScanDestructiveAlert& alert);
    ~KVQScanViewController();
    KVQScanViewController(const KVQScanViewController&) = delete;
    KVQScanViewController& operator=(const KVQScanViewController&) = delete;

    // Builds the panel (a KVQScanView with no parent yet; the holder parents it).
    void loadView();
    KVQScanView* scanView() const { return view_; }
    // Stops watching; the holder deletes the view.
    void unloadView();
    const ScanPtr& scanObject() const { return scan_; }

    void setEnabled(bool enabled);
    bool enabled() const { return enabled_; }
    bool enableActionButton() const;

    // Start or stop, as the button, Return in the list and the window's full-scan action do.
    void scanAction();
    // The settings of the panel's scan; the window sets it.
    std::function<void(KVQScanViewController&)> showSettings;

    void refreshScanIcon();
    void refreshName();
    void refreshScopeLabel();
    void refreshThreatsField();
    void refreshProgressSummary();
    void refreshNextScheduledScan();
    void refreshAll();

    QString lastScannedDisplayText() const;
    QString nextScanScheduleText() const;
    static QString commonRootOfPaths(const std::vector<std::string>& paths);
    // The clock the next-run texts read (tests fix it).
    std::function<QDateTime()> now = [] { return QDateTime::currentDateTime(); };

    // The controls, for the window and tests.
    QLabel* iconView() const { return icon_; }
    QLabel* nameField() const { return name_; }
    QLabel* scopeField() const { return scope_; }
    QLabel* lastScannedField() const { return lastScanned_; }
    QLabel* threatsField() const { return threats_; }
    QLabel* issuesField() const { return issues_; }
    QLabel* filesRemainingField() const { return filesRemaining_; }
    QLabel* fileNameField() const { return fileName_; }
    QLabel* nextScheduledField() const { return nextScheduled_; }
    QProgressBar* progressBar() const { return progress_; }
    QPushButton* actionButton() const { return action_; }
    QPushButton* settingsButton() const { return settings_; }

  private:
    void startObservingScan();
    void stopObservingScan();
    void scanChanged(std::string_view key);
    void updateActionButtonEnabled();
    bool isSystemScan() const;

    ScanPtr scan_;
    KVQScanManager& manager_;
    QDMScanDestructiveAlert& alert_;
    bool enabled_ = true;
    KVQScanView* view_ = nullptr;
    QLabel* icon_ = nullptr;
    QLabel* name_ = nullptr;
    QLabel* scope_ = nullptr;
    QLabel* lastScanned_ = nullptr;
    QLabel* threats_ = nullptr;
    QLabel* issues_ = nullptr;
    QLabel* filesRemaining_ = nullptr;
    QLabel* fileName_ = nullptr;
    QLabel* nextScheduled_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QPushButton* action_ = nullptr;
    QPushButton* settings_ = nullptr;
    notify::ObserverRegistration observing_;
    notify::LocalNotificationCenter::Registration updates_;
    ThreadAffinity affinity_;
};

} // namespace tavrel::app
