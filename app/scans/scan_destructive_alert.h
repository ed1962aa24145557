// QDMScanDestructiveAlert: before a scan starts, whether the user must first be asked about
// administrator privileges, and how the scan then starts.
//
// - may scan as root, not destructive: starts at once;
// - may not scan as root, not the default scan: starts at once (as the user);
// - may scan as root and destructive: the administrator sheet ("Authenticate and Scan All"
//   starts as root after the destructive right, "Scan With Current Privileges" as the user);
// - may not scan as root, the default scan: the log-in sheet ("Scan With Current Privileges").
//
// Pending entries are kept per (scan, window): a second start of the same scan in the same window
// while its sheet is open does nothing; a start in another window ends the first window's sheet,
// which then starts nothing.
//
// Threads: the GUI thread only (the pending list needs no lock there).
#pragma once

#include "app/scans/scan_manager.h"
#include "desktop/qt/dialog_service.h"
#include "platform/runloop/thread_affinity.h"

#include <QPointer>
#include <QWidget>
#include <memory>
#include <vector>

namespace tavrel::app {

class QDMScanDestructiveAlert {
  public:
    explicit QDMScanDestructiveAlert(KVQScanManager& manager) : manager_(manager) {}

    void startScanCheckingDestructive(const ScanPtr& scan, QWidget* window);

    struct QDMWindowScanAlert {
        ScanPtr scan;
        QPointer<QWidget> window;
        bool alertOpen = false;
    };
    const std::vector<std::shared_ptr<QDMWindowScanAlert>>& windowScans() const { return pending_; }

  private:
    std::shared_ptr<QDMWindowScanAlert> windowScanAlert(const ScanPtr& scan, QWidget* window);
    void windowScanAlertComplete(const std::shared_ptr<QDMWindowScanAlert>& entry);
    AlertSpec administratorAlert(const ScanPtr& scan, bool defaultScan) const;
    AlertSpec logInAlert(const ScanPtr& scan) const;

    KVQScanManager& manager_;
    std::vector<std::shared_ptr<QDMWindowScanAlert>> pending_;
    ThreadAffinity affinity_;
};

} // namespace tavrel::app
