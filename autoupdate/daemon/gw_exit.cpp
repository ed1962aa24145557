#include "autoupdate/daemon/gw_exit.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace tavrel::autoupdate {

void log_and_exit(int code, std::string_view text) {
    std::fprintf(stderr, "%s: %.*s\n", program_invocation_short_name, static_cast<int>(text.size()),
                 text.data());
    std::fflush(stdout);
    // Other threads may be running: no static destructors, which would end them mid-step.
    std::_Exit(code);
}

} // namespace tavrel::autoupdate
