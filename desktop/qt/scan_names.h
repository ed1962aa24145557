// What a person reads for a scan's name. The default scan keeps the name it is stored and known
// by ("Scan This Mac": scripts, the scheduler and the scan server address it so); on this
// platform it is shown as "Scan This Computer".
//
// Threads: the GUI thread.
#pragma once

#include "desktop/qt/display_texts.h"
#include "outside/scankit/scan.h"

#include <QString>

namespace tavrel::app::display {

inline QString defaultScanName() {
    return text("Scan This Computer");
}

inline QString scanName(const scankit::QDMScan& scan) {
    return scan.identifier() == scankit::QDMScan::defaultScanIdentifier()
               ? defaultScanName()
               : QString::fromStdString(scan.name());
}

} // namespace tavrel::app::display
