// com.tavrel.kext.kvq: the host program of the on-access kernel extension (see kvq_host.h).
// Threads: main (waits for SIGTERM), the endpoints' accept and connection threads, the
// fanotify reader and its accessing threads.
#include "kext/onaccess/host/kvq_host.h"
#include "platform/posix/command_line.h"

#include <cstdio>
#include <cstdlib>

namespace {

constexpr const char* kUsage =
    "usage: com.tavrel.kext.kvq [--OPTION VALUE]...\n"
    "The on-access extension's host. Options, each with a value:\n"
    "  --mark-directory PATH, --mark-mount PATH, --mark-filesystem PATH   what is guarded\n"
    "  --guard FOLDER                 guard one folder through the test injector\n"
    "  --network-volumes 0|1, --network-type NAME   network volumes and their types\n"
    "  --wait-limit-ms N, --accessing-threads N, --ready-fd N, --fail-reading-after N\n";

bool takesAnything(std::string_view) {
    return true; // the options' own reader says what is wrong
}

} // namespace

int main(int argc, char** argv) {
    if (const auto status = tavrel::answerCommandLine(argc, argv, kUsage, takesAnything)) {
        return *status;
    }
    std::string error;
    const auto options = tavrel::kvq::host::parseKvqHostOptions(
        std::vector<std::string>(argv + 1, argv + argc), error);
    if (!options) {
        std::fprintf(stderr, "com.tavrel.kext.kvq: %s\n%s", error.c_str(), kUsage);
        return tavrel::kExitUsage;
    }
    return tavrel::kvq::host::runKvqHost(*options);
}
