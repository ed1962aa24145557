// The exit status of a daemon or tool that cannot start, or cannot go on, for a reason that has no
// error number of its own: the same number in every program, so that launchers and scripts read
// one status.
// Not for: failures that carry an error number (a program exits with that number).
#pragma once

namespace tavrel {

inline constexpr int kStartFailureStatus = 22;

} // namespace tavrel
