// A scan client for the daemon tests, in one of two modes.
//
//   scanserver_rights_client IDENTIFIER FOLDER
// starts a scan of one folder owned by its own user, asking to run it as root (so it sends its
// authorization form when it holds the scanning right), and waits for the scan's end. Prints
// "started" or "not started".
//
//   scanserver_rights_client --send ScanCancel|ScanDelete IDENTIFIER own|other|none
// attaches to the scan, sends the message with its own authorization form, the form of its
// parent process (another process's) or none, and prints "refused: <error>" or "accepted": the
// first error the server answered before its answer to a barrier message came back.
#include "clients/scanserver/client_scan.h"
#include "clients/scanserver/scan_server_constants.h"
#include "outside/scankit/authorization.h"
#include "outside/scankit/scan_item.h"
#include "platform/paths/paths.h"
#include "platform/runloop/run_loop.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

namespace scanclient = tavrel::scanclient;

// The barrier: a cancel without an identifier, which every client gets this answer to.
constexpr std::string_view kBarrierAnswer = "ScanServer cancelScan sent without a scan identifier";

class Replies : public scanclient::IPCConnectionDelegate {
  public:
    void connectionTerminated(scanclient::IPCConnection&) override { ended = true; }
    void connectionDidReceiveMessage(scanclient::IPCConnection&,
                                     const pl::Dictionary& message) override {
        const auto text = [&](std::string_view key) {
            const auto found = message.find(key);
            return found == message.end() ? std::string() : found->second.stringOr("");
        };
        if (text(scanclient::kScanMessageTypeKey) != scanclient::kScanErrorKey) {
            return;
        }
        if (text(scanclient::kScanErrorKey) == kBarrierAnswer) {
            ended = true;
        } else if (error.empty()) {
            error = text(scanclient::kScanErrorKey) + text(scanclient::kScanErrorMessageKey);
        }
    }
    bool ended = false;
    std::string error;
};

int sendWithForm(const std::string& type, const std::string& identifier, const std::string& form) {
    tavrel::RunLoop loop;
    Replies replies;
    auto connection = scanclient::IPCConnection::create(
        scanclient::IPCConnection::clientSocketForPath(
            tavrel::paths::resolve(scanclient::IPCConnection::socketPath())),
        &replies);
    if (!connection) {
        return 3;
    }
    pl::Dictionary message{{pl::key(scanclient::kScanMessageTypeKey), type},
                           {pl::key(scanclient::kScanIdentifierKey), identifier},
                           {pl::key(scanclient::kScanNameKey), identifier}};
    const auto bytes = form == "own"     ? scankit::externalFormOfProcess(::getpid())
                       : form == "other" ? scankit::externalFormOfProcess(::getppid())
                                         : std::nullopt;
    if (bytes) {
        message[pl::key(scanclient::kAuthorizationFormKey)] = *bytes;
    }
    connection->sendMessage(
        pl::Dictionary{{pl::key(scanclient::kScanMessageTypeKey), scanclient::kScanMessageConnect},
                       {pl::key(scanclient::kScanIdentifierKey), identifier}});
    connection->sendMessage(message);
    connection->sendMessage(
        pl::Dictionary{{pl::key(scanclient::kScanMessageTypeKey), scanclient::kScanMessageCancel}});
    loop.runUntil([&] { return replies.ended; }, std::chrono::seconds(60));
    connection->setDelegate(nullptr);
    connection->close();
    std::printf("%s\n", replies.error.empty() ? "accepted" : ("refused: " + replies.error).c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--send") == 0) {
        return sendWithForm(argv[2], argv[3], argv[4]);
    }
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
