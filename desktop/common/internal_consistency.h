// The desktop programs' handler of broken invariants (a view of the wrong size, a missing
// context, a scan missing from the model): the fixed text is logged; a debug build then aborts,
// so the fault is found where it happens, and a release build returns, after which the caller
// skips the action it was about to take.
//
// Threads: any.
#pragma once

#include <string_view>

namespace tavrel::app {

void raiseInternalInconsistency(std::string_view text);

} // namespace tavrel::app
