#include "onaccess/vg_exit.h"

#include "platform/log/client.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace tavrel::onaccess {

void vg_exit(int status, std::string_view message) {
    log::log(nullptr, log::Level::Error, message);
    std::fprintf(stderr, "Vigimon: %.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    // The worker threads are still running on every path that gets here: running the static
    // destructors under them would end the process with SIGABRT instead of `status`.
    std::_Exit(status);
}

} // namespace tavrel::onaccess
