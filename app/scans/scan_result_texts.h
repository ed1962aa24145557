// What a scan's result says of its threats, in the scan panel and in the window of a file manager
// item scan alike.
//
// Threads: the GUI thread.
#pragma once

#include "desktop/qt/display_texts.h"
#include "outside/scankit/scan.h"

#include <QString>

namespace tavrel::app::display {

// A scan that could not read the items it was given and read no file found nothing because it
// looked at nothing: "No threats found" would pass that for a clean result, so its result is the
// issues line alone.
inline bool scanReadNothing(const scankit::QDMScan& scan) {
    return scan.threats() == 0 && scan.filesScanned() == 0 && scan.errors() >= 1;
}

inline QString threatsFoundText(std::uint64_t threats) {
    return threats >= 2   ? format("%@ threats found", number(threats))
           : threats == 1 ? text("One threat found")
                          : text("No threats found");
}

} // namespace tavrel::app::display
