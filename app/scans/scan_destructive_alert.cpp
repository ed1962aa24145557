/*
 * Decides whether a scan starts directly or after a sheet has been answered. The start method
 * works out the case, finds or makes the pending entry for the scan and window, and opens the
 * sheet; the sheet's handler then starts the scan or not and drops the entry. The shared pending
 * list is what keeps a repeated start from opening a second sheet.
 */
#include "app/scans/scan_destructive_alert.h"

#include "desktop/qt/display_texts.h"
#include "desktop/qt/scan_names.h"

#include <algorithm>

namespace tavrel::app {
namespace {

using display::text;

} // namespace

// Here the default button means authenticating and the alternate one means current privileges; the
// handler in startScanCheckingDestructive() relies on that assignment.
AlertSpec QDMScanDestructiveAlert::administratorAlert(const ScanPtr& scan, bool defaultScan) const {
    AlertSpec alert;
    alert.title = display::scanName(*scan);
    alert.defaultButton = text("Authenticate and Scan All");
    alert.alternateButton = text("Scan With Current Privileges");
    alert.otherButton = text("Cancel");
    alert.informativeText =
        defaultScan ? text("This scan is configured to deal with threats automatically. To scan "
                           "all files on this computer, you must authenticate as an administrator.")
                    : text("This scan is configured to deal with threats automatically. To scan "
                           "all files that you do not have access to, you must authenticate as "
                           "an administrator.");
    return alert;
}

// Sets no alternate button: starting with current privileges is the default answer here.
AlertSpec QDMScanDestructiveAlert::logInAlert(const ScanPtr& scan) const {
    AlertSpec alert;
    alert.title = display::scanName(*scan);
    alert.defaultButton = text("Scan With Current Privileges");
    alert.otherButton = text("Cancel");
    alert.informativeText =
        text("To scan all files on this computer, you must log in with an administrator "
             "account.");
    return alert;
}

std::shared_ptr<QDMScanDestructiveAlert::QDMWindowScanAlert>
QDMScanDestructiveAlert::windowScanAlert(const ScanPtr& scan, QWidget* window) {
    // The search goes by scan alone, so that an entry belonging to another window is found as well
    // and its sheet can be ended.
    const auto found = std::find_if(pending_.begin(), pending_.end(),
                                    [&](const auto& entry) { return entry->scan == scan; });
    if (found != pending_.end() && (*found)->window == window) {
        return *found;
    }
    if (found != pending_.end() && (*found)->alertOpen) {
        // The other window's sheet ends; its handler sees an answer that starts nothing.
        DialogService::shared().endSheet((*found)->window);
    }
    auto entry = std::make_shared<QDMWindowScanAlert>(QDMWindowScanAlert{scan, window, false});
    pending_.push_back(entry);
    return entry;
}

void QDMScanDestructiveAlert::windowScanAlertComplete(
    const std::shared_ptr<QDMWindowScanAlert>& entry) {
    // Compares pointers, so just this entry goes, even if another one for the same scan has been
    // added since.
    std::erase(pending_, entry);
}

void QDMScanDestructiveAlert::startScanCheckingDestructive(const ScanPtr& scan, QWidget* window) {
    affinity_.check();
    const bool asRoot = manager_.canRunAsRoot(scan);
    const bool destructive = scan->isDestructive();
    const bool defaultScan = scan->name() == scankit::QDMScan::defaultScanName();
    // Two cases remain after this: root is possible and the scan is destructive, or root is not
    // possible and it is the default scan.
    if ((asRoot && !destructive) || (!asRoot && !defaultScan)) {
        manager_.startScan(scan);
        return;
    }
    const auto entry = windowScanAlert(scan, window);
    if (entry->alertOpen) {
        return;
    }
    // Set before the sheet opens, so that a further start in the same window returns at the check
    // above.
    entry->alertOpen = true;
    const AlertSpec alert = asRoot ? administratorAlert(scan, defaultScan) : logInAlert(scan);
    // The handler holds the entry by shared pointer, so the scan stays reachable after the entry
    // has left the list. It also uses this object, which must still exist when the answer comes.
    DialogService::shared().beginSheet(window, alert, [this, entry, asRoot](AlertAnswer answer) {
        if (answer.button == AlertReturn::Default) {
            manager_.startScan(entry->scan);
        } else if (asRoot && answer.button == AlertReturn::Alternate) {
            manager_.startScanWithCurrentPrivileges(entry->scan);
        }
        windowScanAlertComplete(entry);
    });
}

} // namespace tavrel::app
