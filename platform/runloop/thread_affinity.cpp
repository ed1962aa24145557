#include "platform/runloop/thread_affinity.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace tavrel {

void ThreadAffinity::fail(const std::source_location& where) const noexcept {
    std::ostringstream threads;
    threads << "owner " << owner_ << ", caller " << std::this_thread::get_id();
    std::fprintf(stderr, "%s:%u: %s: called off its thread (%s)\n", where.file_name(),
                 static_cast<unsigned>(where.line()), where.function_name(), threads.str().c_str());
    std::abort();
}

} // namespace tavrel
