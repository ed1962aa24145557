// TavrelAVAgent, the scan worker program. The scan server starts it as the user and group it
// scans for, with its end of the worker socket pair on descriptor 3; it serves that connection
// until it closes and hosts the engine its scans run.
//
// Threads: the main thread serves the connection; each scan runs on a thread of the scan kit.
#include "scanserver/worker/scan_child.h"

namespace {
// Where the scan server leaves the worker's end of the socket pair.
constexpr int kChildSocketDescriptor = 3;
} // namespace

int main() {
    tavrel::scanworker::doWork(kChildSocketDescriptor);
    return 0;
}
