// How the scan server's procedural modules give up their start when a resource they cannot do
// without is missing: the text (and, when given, the error number's text) on standard error and
// the system log, then a StartFailure carrying the exit status. The daemon's main catches it
// around the start of its modules and ends through its own path (what started is stopped, the
// sockets it made and the pid file are removed), not with exit() from inside a module.
// Threads: the main thread, while the modules start.
#pragma once

#include "platform/posix/start_failure.h"

#include <stdexcept>
#include <string>
#include <string_view>

namespace tavrel {

class StartFailure : public std::runtime_error {
  public:
    StartFailure(int status, const std::string& text) : std::runtime_error(text), status_(status) {}
    // The process's exit status.
    int status() const noexcept { return status_; }

  private:
    int status_;
};

[[noreturn]] void ss_exit(int status, std::string_view text);
// "text: strerror(errorNumber)", exit status errorNumber.
[[noreturn]] void ss_exit_errno(int errorNumber, std::string_view text);

} // namespace tavrel
