/*
 * Ends the process when a check finds a call off the owner thread, after writing the call site and
 * both thread ids to standard error.
 */
#include "platform/runloop/thread_affinity.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace tavrel {

void ThreadAffinity::fail(const CallSite& where) const noexcept {
    std::ostringstream threads;
    threads << "owner " << owner_ << ", caller " << std::this_thread::get_id();
    std::fprintf(stderr, "%s:%u: %s: called off its thread (%s)\n", where.file, where.line,
                 where.function, threads.str().c_str());
    std::abort();
}

} // namespace tavrel
