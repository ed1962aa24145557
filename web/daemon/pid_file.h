// The daemon's pid file, held for the life of the process (platform/posix/pid_file.h), with the
// daemon's own lines when it cannot be had.
// Threads: main, at start and at exit.
#pragma once

#include "platform/posix/pid_file.h"

#include <string>

namespace tavrel::web {

inline constexpr const char* kWebdPidFile = "/var/run/com.tavrel.hkb.webd.pid";

// getPidFile: takes `path` into `pidFile`; false after logging why ("Failed to open lockfile
// ..." or, while another instance holds it, "flock failed on ...").
bool getPidFile(const std::string& path, PidFile& pidFile);

} // namespace tavrel::web
