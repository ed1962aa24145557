// How the update daemon's start fails: a module that cannot start throws GWStartFailure with a
// text naming the function and the failed call, and the program's main ends with it (the program
// name, a colon and the text on standard error, and the exit code). Library code never ends the
// process: a failure once the daemon runs fails the run it happens in.
// Threads: the main thread, while the daemon starts (no run loop is running yet).
#pragma once

#include "platform/posix/start_failure.h"

#include <string>
#include <string_view>

namespace tavrel::autoupdate {

struct GWStartFailure {
    int code = kStartFailureStatus;
    std::string text;
};

[[noreturn]] inline void gw_fail_start(int code, std::string_view text) {
    throw GWStartFailure{code, std::string(text)};
}

} // namespace tavrel::autoupdate
