// The bound the desktop programs' stall tests put on what a stopped daemon may add to the GUI
// thread's longest wait. Header only, test code.
#pragma once

#include <chrono>

namespace tavrel::app::testing {

// The fault such a test guards against is a call that waits out its whole time-out (10 s and
// more); a blocking call the design does not bound aborts on its own in a debug build, and a busy
// machine's disk and memory add a few hundred milliseconds of waiting to either state.
inline constexpr std::chrono::milliseconds kLongestWaitAStoppedDaemonMayAdd{2000};

} // namespace tavrel::app::testing
