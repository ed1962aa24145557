// TavrelAVAgent, the scan worker program. The scan server starts it as the user and group it
// scans for, with its end of the worker socket pair on descriptor 3; it serves that connection
// until it closes and hosts the engine its scans run.
//
// The worker reads files its user may have crafted, and its user may trace its own processes: it
// makes itself non-dumpable before serving anything, so that neither a core file nor a process of
// the same user (ptrace, pidfd_getfd) reaches its socket or what it read. The identity was set
// before exec, so nothing later resets the flag.
//
// Threads: the main thread serves the connection; each scan runs on a thread of the scan kit.
#include "platform/posix/command_line.h"
#include "scanserver/worker/scan_child.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/prctl.h>

namespace {
// Where the scan server leaves the worker's end of the socket pair.
constexpr int kChildSocketDescriptor = 3;
} // namespace

int main(int argc, char** argv) {
    if (const auto status = tavrel::answerCommandLine(
            argc, argv,
            "usage: TavrelAVAgent\n"
            "The scan worker: the scan server starts it with its end of the worker socket pair on\n"
            "descriptor 3. It takes no arguments.\n")) {
        return *status;
    }
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
        std::fprintf(stderr, "TavrelAVAgent: could not make the worker non-dumpable: %s\n",
                     std::strerror(errno));
        return 1;
    }
    tavrel::scanworker::doWork(kChildSocketDescriptor);
    return 0;
}
