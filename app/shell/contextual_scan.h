// Finder-item scans: one-off scans of files and folders the user hands to the application (by
// its arguments, a second launch, the file manager's "open with" or action, or D-Bus), each in a
// small window of its own, neither listed nor saved.
//
// makeFinderItemScan builds the scan: the kit's transient right-click scan as a ClientScan, with
// a copy of the default scan's configuration without its exclusions and the given paths as its
// scope. QDMContextualScanController owns the scan's window: title, progress, threats, the
// Quarantine Manager button, log and stop; closing a running scan asks whether to stop it.
//
// QDMServicesProvider is the file manager's side: file names, or one URL that must be a file URL.
//
// Threads: the GUI thread.
#pragma once

#include "app/scans/scan_manager.h"
#include "desktop/common/log_file.h"
#include "desktop/qt/transformers.h"
#include "platform/runloop/thread_affinity.h"

#include <QLabel>
#include <QPoint>
#include <QProgressBar>
#include <QPushButton>
#include <QUrl>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tavrel::app {

class ScanObject;
class QDMQuarantineManagerController;

// The Finder-item scan of `paths` (in order), its configuration copied from `defaultScan`'s (the
// kit's default when none) with no exclusions.
ScanPtr makeFinderItemScan(const std::vector<std::string>& paths, const ScanPtr& defaultScan);

// The window's title line for a scope's paths: the first path's last component in double
// quotation marks, and "1 more item" or "%d more items" after it; empty without paths.
QString contextualScanTitle(const std::vector<std::string>& paths);

// What the window asks of the desktop; tests record it.
struct ContextualScanDesktop {
    std::function<void(const QUrl&)> openUrl; // QDesktopServices::openUrl when empty
};

class QDMContextualScanController {
  public:
    QDMContextualScanController(QDMQuarantineManagerController& quarantineManager,
                                ContextualScanDesktop desktop = {});
    ~QDMContextualScanController();
    QDMContextualScanController(const QDMContextualScanController&) = delete;
    QDMContextualScanController& operator=(const QDMContextualScanController&) = delete;

    void setScan(ScanPtr scan);
    const ScanPtr& scan() const { return scan_; }

    void bindViewToModel();
    // Starts the scan as root when the user may; the window comes up only when it started.
    bool startContextualScan();
    // Places the window's top-left at the cascade point and answers the next one.
    QPoint cascadeContextualScanWindowToPoint(QPoint point);
    // False keeps the window open.
    bool windowShouldClose();

    void cancelScan();
    void openQuarantineManager();
    void showLog();

    void refreshThreatsField();
    void refreshProgressSummary();
    QString lastScannedDisplayText() const;
    void updateQuarantineManagerButtonState();

    bool cancelled() const { return cancelled_; }
    QWidget* window() const { return window_.get(); }
    QLabel* scanNameField() const { return scanName_; }
    QLabel* threatsField() const { return threatsFound_; }
    QLabel* issuesField() const { return issuesFound_; }
    QLabel* itemsRemainingField() const { return itemsRemaining_; }
    QLabel* largeFilenameField() const { return largeFilename_; }
    QLabel* lastScannedField() const { return lastScanned_; }
    QProgressBar* progressBar() const { return progressBar_; }
    QPushButton* quarantineManagerButton() const { return qmButton_; }
    QLabel* quarantineManagerImage() const { return qmImage_; }
    QPushButton* stopButton() const { return stopButton_; }
    QPushButton* logButton() const { return logButton_; }

  private:
    void buildWindow();
    void startObservingScan();
    void stopObservingScan();

    QDMQuarantineManagerController& quarantineManager_;
    ContextualScanDesktop desktop_;
    ScanPtr scan_;
    bool cancelled_ = false;
    bool observing_ = false;
    ValueTransformer itemsRemainingTransformer_;
    QDMProgressIndicatorController progressController_;
    std::unique_ptr<QWidget> window_;
    std::unique_ptr<QObject> closeFilter_;
    std::unique_ptr<ScanObject> scanObject_;
    QLabel* icon_ = nullptr;
    QLabel* scanName_ = nullptr;
    QLabel* threatsFound_ = nullptr;
    QLabel* issuesFound_ = nullptr;
    QLabel* largeFilename_ = nullptr;
    QLabel* itemsRemaining_ = nullptr;
    QLabel* lastScanned_ = nullptr;
    QProgressBar* progressBar_ = nullptr;
    QPushButton* qmButton_ = nullptr;
    QLabel* qmImage_ = nullptr;
    QPushButton* stopButton_ = nullptr;
    QPushButton* logButton_ = nullptr;
    ThreadAffinity affinity_;
};

// The file manager's and D-Bus's way in; each call ends in `openFiles`.
class QDMServicesProvider {
  public:
    explicit QDMServicesProvider(std::function<void(const std::vector<std::string>&)> openFiles)
        : openFiles_(std::move(openFiles)) {}

    // Pasteboard stand-in: file names when given, else one URL.
    void scanFilesUserData(const std::vector<std::string>& fileNames, const QUrl& url);
    void scanFiles(const std::vector<std::string>& paths);
    // A file URL is scanned by its path; any other URL gets badUrlError.
    void scanUrl(const QUrl& url);
    void badUrlError();

  private:
    std::function<void(const std::vector<std::string>&)> openFiles_;
    ThreadAffinity affinity_;
};

} // namespace tavrel::app
