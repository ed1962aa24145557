// The name a person reads for a scan, wherever it is shown: the desktop programs' lists and
// windows as Kinbolt's listing. The default scan keeps the name it is stored and addressed by
// ("Scan This Mac": scripts, the scheduler, the scan server and Kinbolt's operand); on this
// platform it is shown as "Scan This Computer". Other scans show their stored name.
//
// Threads: free functions, any thread.
#pragma once

#include "outside/scankit/scan.h"

#include <string>
#include <string_view>

namespace tavrel::scanclient {

inline constexpr std::string_view kShownDefaultScanName = "Scan This Computer";

inline bool isDefaultScanIdentifier(const std::string& identifier) {
    return identifier == scankit::QDMScan::defaultScanIdentifier();
}

// The shown name of the scan `identifier` stored under `name`.
inline std::string shownScanName(const std::string& identifier, const std::string& name) {
    return isDefaultScanIdentifier(identifier) ? std::string(kShownDefaultScanName) : name;
}

} // namespace tavrel::scanclient
