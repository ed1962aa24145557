// What a scan's result says of its threats, in the scan panel and in the window of a file manager
// item scan alike.
//
// Threads: the GUI thread.
#pragma once

#include "clients/scanserver/client_scan.h"
#include "desktop/qt/display_texts.h"

#include <QString>

namespace tavrel::app::display {

// A scan that could not read the items it was given and read no file found nothing because it
// looked at nothing; one that a fatal error stopped (virus data that cannot be loaded) looked at
// nothing more. "No threats found" would pass either for a clean result, so its result is the
// issues line alone.
inline bool scanReadNothing(const scanclient::ClientScan& scan) {
    return scan.threats() == 0 &&
           ((scan.filesScanned() == 0 && scan.errors() >= 1) || !scan.stopReason().empty());
}

// The line in place of when the scan last ran, while its last run stands stopped by a fatal
// error; empty otherwise.
inline QString scanStoppedText(const scanclient::ClientScan& scan) {
    const std::string reason = scan.stopReason();
    return reason.empty() ? QString() : format("Scan stopped: %@", reason);
}

inline QString threatsFoundText(std::uint64_t threats) {
    return threats >= 2   ? format("%@ threats found", number(threats))
           : threats == 1 ? text("One threat found")
                          : text("No threats found");
}

} // namespace tavrel::app::display
