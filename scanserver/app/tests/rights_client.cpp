// A scan client for the daemon tests: starts a scan of one folder owned by its own user, asking
// to run it as root (so it sends its authorization form when it holds the scanning right), and
// waits for the scan's end. Prints "started" or "not started".
//
//   scanserver_rights_client IDENTIFIER FOLDER
#include "outside/scankit/scan_item.h"
#include "platform/runloop/run_loop.h"
#include "scanserver/client/client_scan.h"

#include <chrono>
#include <cstdio>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 3) {
        return 2;
    }
    tavrel::RunLoop loop;
    auto scan = tavrel::scanclient::ClientScan::create();
    scan->setIdentifier(argv[1]);
    scan->setOwnerUID(::getuid());
    scan->setGroup(4);
    scan->scope().insertObjectInScanItemsAtIndex(
        scankit::QDMScanItem::scanItemWithPathEnabled(argv[2], true), 0);
    const bool started = scan->startAsRoot(true);
    std::printf("%s\n", started ? "started" : "not started");
    std::fflush(stdout);
    if (started) {
        loop.runUntil([&] { return scan->executionState() == 0; }, std::chrono::seconds(120));
    }
    return 0;
}
