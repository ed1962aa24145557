// Showing a scan's log: its last log (a path or a file URL) goes to the desktop's handler for the
// file. That handler runs launchers and scripts, and the path comes from the scan server's
// "LogCreated" message, so only a regular file that nobody may execute is handed over; anything
// else, and a scan without a log, gets the missing-log alert. When the desktop has no program
// for it, an alert says so and names the log's path.
//
// Threads: the GUI thread.
#pragma once

#include "desktop/common/log_file.h"

#include <QUrl>
#include <functional>
#include <optional>
#include <string>

namespace tavrel::app {

// `openUrl` empty: the desktop's opener (xdg-open), whose failure is shown when it ends.
void openScanLog(const std::optional<std::string>& lastLog,
                 const std::function<void(const QUrl&)>& openUrl);

} // namespace tavrel::app
