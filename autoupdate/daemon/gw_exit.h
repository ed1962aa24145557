// How the update daemon ends on a failure it cannot go on from: the program name, a colon and a
// text naming the function and the failed call, on standard error, and the exit code.
// Threads: any.
#pragma once

#include <string_view>

namespace tavrel::autoupdate {

// The exit status of a failure the daemon cannot start or go on from.
inline constexpr int kStartFailureStatus = 22;
// The exit status when an unmount is handed a mount root that names no file-system path.
inline constexpr int kUnmountPathFailureStatus = 12;

[[noreturn]] void log_and_exit(int code, std::string_view text);

} // namespace tavrel::autoupdate
