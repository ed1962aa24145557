// com.tavrel.nke.hkb: the host program of the web kernel extension (see hkb_host.h).
// Threads: main (waits for SIGTERM, then stops the service), the service endpoint's accept
// thread and one thread per user client.
#include "kext/websocketfilter/host/hkb_host.h"
#include "platform/posix/command_line.h"

#include <cstdio>
#include <cstdlib>

namespace {

constexpr const char* kUsage =
    "usage: com.tavrel.nke.hkb [--redirected-ports PORT,...] [--ready-fd N]\n"
    "The web extension's host: redirects ordinary users' outgoing connections on those ports\n"
    "to the web protection's proxy.\n";

bool takesAnything(std::string_view) {
    return true; // the options' own reader says what is wrong
}

} // namespace

int main(int argc, char** argv) {
    if (const auto status = tavrel::answerCommandLine(argc, argv, kUsage, takesAnything)) {
        return *status;
    }
    std::string error;
    const auto options = tavrel::hkb::host::parseHkbHostOptions(
        std::vector<std::string>(argv + 1, argv + argc), error);
    if (!options) {
        std::fprintf(stderr, "com.tavrel.nke.hkb: %s\n%s", error.c_str(), kUsage);
        return tavrel::kExitUsage;
    }
    return tavrel::hkb::host::runHkbHost(*options);
}
