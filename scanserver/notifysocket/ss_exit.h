// How the scan server's procedural modules end the process when a resource they cannot do
// without is missing: the text (and, when given, the error number's text) on standard error and
// the system log, then exit with the status.
// Threads: any.
#pragma once

#include <string_view>

namespace tavrel {

[[noreturn]] void ss_exit(int status, std::string_view text);
// "text: strerror(errorNumber)", exit status errorNumber.
[[noreturn]] void ss_exit_errno(int errorNumber, std::string_view text);

// The status of start-up failures of the scan server's sockets, ports, threads and watchers.
inline constexpr int kStartFailureStatus = 22;

} // namespace tavrel
