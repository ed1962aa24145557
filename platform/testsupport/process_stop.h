// Stopping a process for certain: for tests that send signals while their peer is held still.
// kill(SIGSTOP) returns before every thread of the target has stopped, and a pending signal of
// a lower number (SIGHUP, SIGUSR1) is taken before a pending SIGSTOP, so a signal sent right
// after the stop may still be handled before it. Test code only.
#pragma once

#include <sys/types.h>

namespace tavrel::testing {

// Sends SIGSTOP and waits until every thread of `pid` shows the stopped state in /proc; false
// when that did not happen within the usual deadline.
bool stopProcessForCertain(pid_t pid);

} // namespace tavrel::testing
