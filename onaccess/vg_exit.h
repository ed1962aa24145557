// How the on-access daemon's procedural modules stop the process when something they cannot do
// without fails: the caller has written its debug entry naming the function and the failed call;
// this writes the stop message to the system log (Error) and to standard error and exits with
// the given status (an error number, or kStartFailureStatus).
// Not for: orderly stops (the signal relay ends the run loop instead).
// Threads: any thread.
#pragma once

#include "platform/posix/start_failure.h"

#include <string_view>

namespace tavrel::onaccess {

[[noreturn]] void vg_exit(int status, std::string_view message);

} // namespace tavrel::onaccess
