// A stand-in for TavrelAVAgent in the quarantine socket's daemon tests: it answers file-access
// checks as the real worker does, and answers "CleanupThreats" by the name of the first threat,
// so a test can choose the order the server sees a clean-up's messages in:
//   "Fake.StoppedFirst": the clean-up scan's "ScanStopped", the handled threat's event, then
//                        "CleanupFinished";
//   "Fake.StoppedAfter": the event, "CleanupFinished", then "ScanStopped";
//   anything else:       no answer (the test ends the worker).
// Test code.
#include "clients/scanserver/ipc_connection.h"
#include "clients/scanserver/scan_server_constants.h"
#include "outside/scankit/event_keys.h"
#include "outside/scankit/threat_keys.h"
#include "platform/runloop/run_loop.h"
#include "scanserver/worker/file_access_check.h"

#include <chrono>

namespace {

namespace sc = tavrel::scanclient;
namespace kit = scankit;

std::string textOf(const pl::Dictionary& message, std::string_view name) {
    const auto found = message.find(name);
    return found == message.end() ? std::string() : found->second.stringOr("");
}

class FakeChild final : public sc::IPCConnectionDelegate {
  public:
    void connectionTerminated(sc::IPCConnection&) override { open = false; }
    void connectionDidReceiveMessage(sc::IPCConnection& connection,
                                     const pl::Dictionary& message) override {
        const std::string type = textOf(message, sc::kScanMessageTypeKey);
        if (type == sc::kScanMessageCheckFileAccess) {
            connection.sendMessage(tavrel::scanworker::fileAccessCheckAnswer(message));
        } else if (type == sc::kScanWorkerQuitMessage) {
            connection.close();
        } else if (type == sc::kScanMessageRequestCleanup) {
            cleanup(connection, message);
        }
    }

  private:
    static void cleanup(sc::IPCConnection& connection, const pl::Dictionary& message) {
        const std::string identifier = textOf(message, sc::kScanIdentifierKey);
        const auto list = message.find(sc::kThreatInfoListKey);
        if (list == message.end() || list->second.ifArray() == nullptr ||
            list->second.ifArray()->empty()) {
            return;
        }
        pl::Dictionary threat = *list->second.ifArray()->front().ifDictionary();
        const std::string name = textOf(threat, kit::QDMThreatName);
        // Disinfected: the threat list takes it off.
        threat[pl::key(kit::QDMThreatActions)] = pl::Array{pl::Value(1)};
        threat[pl::key(kit::QDMEventSeverity)] = pl::key(kit::QDMEventSeverityThreat);
        threat[pl::key(kit::QDMEventCategory)] = pl::key(kit::QDMEventCategoryThreatDetails);
        const pl::Dictionary stopped{{pl::key(sc::kScanMessageTypeKey), sc::kScanMessageStopped},
                                     {pl::key(sc::kScanIdentifierKey), identifier},
                                     {pl::key(sc::kScanCompleteKey), 1}};
        const pl::Dictionary finished{
            {pl::key(sc::kScanMessageTypeKey), sc::kScanMessageCleanupFinished},
            {pl::key(sc::kScanIdentifierKey), identifier},
            {pl::key(sc::kThreatInfoListKey), pl::Array{threat}}};
        if (name == "Fake.StoppedFirst") {
            connection.sendMessage(stopped);
            connection.sendMessage(threat);
            connection.sendMessage(finished);
        } else if (name == "Fake.StoppedAfter") {
            connection.sendMessage(threat);
            connection.sendMessage(finished);
            connection.sendMessage(stopped);
        }
    }

  public:
    bool open = true;
};

} // namespace

int main() {
    tavrel::RunLoop loop;
    FakeChild child;
    auto connection = sc::IPCConnection::create(tavrel::UniqueFd(3), &child);
    if (!connection) {
        return 1;
    }
    while (child.open) {
        loop.runFor(std::chrono::seconds(1));
    }
    connection->setDelegate(nullptr);
    return 0;
}
