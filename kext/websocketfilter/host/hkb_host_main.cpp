// com.tavrel.nke.hkb: the host program of the web kernel extension (see hkb_host.h).
// Threads: main (waits for SIGTERM, then stops the service), the service endpoint's accept
// thread and one thread per user client.
#include "kext/websocketfilter/host/hkb_host.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    std::string error;
    const auto options = tavrel::hkb::host::parseHkbHostOptions(
        std::vector<std::string>(argv + 1, argv + argc), error);
    if (!options) {
        std::fprintf(stderr, "com.tavrel.nke.hkb: %s\n", error.c_str());
        return EXIT_FAILURE;
    }
    return tavrel::hkb::host::runHkbHost(*options);
}
