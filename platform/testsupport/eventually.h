// eventually: how tests wait for something to happen. It polls a condition until it holds or
// a deadline passes, so a test waits exactly as long as the system under test needs and never
// asserts after a fixed sleep. Between polls it sleeps briefly, or runs `between` (for example
// one turn of a run loop whose work the condition waits on). Test code only.
//
// The one wait that is not for a condition is the negative check: to show that something does
// NOT happen, a test gives it a bounded window to happen anyway, then asserts that it did not.
// Those windows go through the two helpers below, so that every fixed wait in a test says that
// it is one; a wait before asserting that something DID happen is always eventually's work.
#pragma once

#include <chrono>
#include <functional>

namespace tavrel::testing {

// Generous, because the sanitizer builds run on a loaded machine (CI may have two processors
// shared with other work): a slow machine must only make a test slower. A condition that holds
// returns at once, so only a failing test waits it out.
inline constexpr std::chrono::milliseconds kEventuallyDeadline{30'000};

// True as soon as `condition` holds; false when it still does not after `deadline`.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds deadline = kEventuallyDeadline);

// The same, calling `between` instead of sleeping between polls; `between` must return within
// a short time (it bounds how late the deadline is noticed).
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds deadline,
                const std::function<void()>& between);

// A negative check's window for work on other threads or processes: sleeps `window`.
void waitToShowNothingHappens(std::chrono::milliseconds window);

// A negative check's window for work on `loop` (a RunLoop or anything with runFor): runs it for
// `window`.
template <class Loop> void runToShowNothingHappens(Loop& loop, std::chrono::milliseconds window) {
    loop.runFor(window);
}

} // namespace tavrel::testing
