// The bound the desktop programs' stall tests put on what a stopped daemon may add to the GUI
// thread's longest wait. Header only, test code.
//
// What a stall test judges: a person's actions replayed under a stall watch (stall_watch.h), once
// with the daemon answering and once with it stopped; the longest time the GUI thread was kept
// from its loop while it neither ran nor waited for a processor (its longest wait, over all the
// actions) may grow by less than this. The watch marks the thread as serving, so in a debug build
// a blocking call the design does not bound aborts the probe and fails the test at once.
#pragma once

#include <chrono>

namespace tavrel::app::testing {

// The fault such a test guards against is a call that waits out its whole time-out (10 s and
// more); a busy machine's disk and memory add a few hundred milliseconds of waiting to either
// state.
inline constexpr std::chrono::milliseconds kLongestWaitAStoppedDaemonMayAdd{2000};

} // namespace tavrel::app::testing
