// What a person reads for a scan's name, as Qt texts: the shown names of
// clients/scanserver/shown_scan_name.h, the default scan's through the text table.
//
// Threads: the GUI thread.
#pragma once

#include "clients/scanserver/shown_scan_name.h"
#include "desktop/qt/display_texts.h"
#include "outside/scankit/scan.h"

#include <QString>

namespace tavrel::app::display {

inline QString defaultScanName() {
    return text(scanclient::kShownDefaultScanName);
}

inline QString scanName(const scankit::QDMScan& scan) {
    return scanclient::isDefaultScanIdentifier(scan.identifier())
               ? defaultScanName()
               : QString::fromStdString(scan.name());
}

} // namespace tavrel::app::display
