// eventually: how tests wait for something to happen. It polls a condition until it holds or
// a deadline passes, so a test waits exactly as long as the system under test needs and never
// asserts after a fixed sleep. Between polls it sleeps briefly, or runs `between` (for example
// one turn of a run loop whose work the condition waits on). Test code only.
#pragma once

#include <chrono>
#include <functional>

namespace tavrel::testing {

// Generous, because the sanitizer builds run on a loaded machine; a condition that holds returns
// at once.
inline constexpr std::chrono::milliseconds kEventuallyDeadline{10'000};

// True as soon as `condition` holds; false when it still does not after `deadline`.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds deadline = kEventuallyDeadline);

// The same, calling `between` instead of sleeping between polls; `between` must return within
// a short time (it bounds how late the deadline is noticed).
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds deadline,
                const std::function<void()>& between);

} // namespace tavrel::testing
