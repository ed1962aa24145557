// com.tavrel.kext.kvq: the host program of the on-access kernel extension (see kvq_host.h).
// Threads: main (waits for SIGTERM), the endpoints' accept and connection threads, the
// fanotify reader and its accessing threads.
#include "kext/onaccess/host/kvq_host.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    std::string error;
    const auto options = tavrel::kvq::host::parseKvqHostOptions(
        std::vector<std::string>(argv + 1, argv + argc), error);
    if (!options) {
        std::fprintf(stderr, "com.tavrel.kext.kvq: %s\n", error.c_str());
        return EXIT_FAILURE;
    }
    return tavrel::kvq::host::runKvqHost(*options);
}
