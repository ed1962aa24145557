// Which log files the desktop programs hand to the desktop's handler for their type. That
// handler runs launchers and scripts, so only a regular file that nobody may execute is handed
// over, whatever path a scan or the settings named.
//
// Threads: any.
#pragma once

#include <string>

namespace tavrel::app {

bool isOpenableLogFile(const std::string& path);

} // namespace tavrel::app
