// tavrel-quarantine: a small client of the scan server's quarantine socket, for the demo and
// for tests that need a client process of their own (one that makes its own authorization
// form). It sends one request and prints the answer.
//
//   tavrel-quarantine [--form] [--wait SECONDS] list
//   tavrel-quarantine [--form] [--wait SECONDS] remove ID...
//   tavrel-quarantine [--form] [--wait SECONDS] cleanup ID...
//
// --form sends this process's form for "com.tavrel.cleanup" when it holds that right. Exit
// status 0 when the answer came, 1 when none came within the wait (10 s unless told), 2 for a
// bad command line or no server.
#include "outside/scankit/authorization.h"
#include "outside/scankit/threat_keys.h"
#include "platform/paths/paths.h"
#include "platform/runloop/run_loop.h"
#include "scanserver/client/ipc_connection.h"
#include "scanserver/client/scan_server_constants.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

namespace sc = tavrel::scanclient;
namespace kit = scankit;

std::string textOf(const pl::Dictionary& dictionary, std::string_view name) {
    const auto found = dictionary.find(name);
    return found == dictionary.end() ? std::string() : found->second.stringOr("");
}

const pl::Array* arrayOf(const pl::Dictionary& dictionary, std::string_view name) {
    const auto found = dictionary.find(name);
    return found == dictionary.end() ? nullptr : found->second.ifArray();
}

void printThreat(const pl::Dictionary& threat) {
    const auto identifier = threat.find("ThreatId");
    std::printf("  %llu %s\n",
                static_cast<unsigned long long>(
                    identifier == threat.end() ? 0 : identifier->second.ifUnsigned().value_or(0)),
                textOf(threat, kit::QDMThreatName).c_str());
    if (const pl::Array* components = arrayOf(threat, kit::QDMThreatComponents)) {
        for (const pl::Value& component : *components) {
            if (const pl::Dictionary* fields = component.ifDictionary()) {
                std::printf("    %s\n", textOf(*fields, kit::QDMThreatComponentFilePath).c_str());
            }
        }
    }
}

void printIdentifiers(const char* what, const pl::Dictionary& message) {
    std::printf("%s:", what);
    if (const pl::Array* identifiers = arrayOf(message, sc::kThreatIdListKey)) {
        for (const pl::Value& identifier : *identifiers) {
            std::printf(" %llu",
                        static_cast<unsigned long long>(identifier.ifUnsigned().value_or(0)));
        }
    }
}

class Printer final : public sc::IPCConnectionDelegate {
  public:
    explicit Printer(std::string awaited) : awaited_(std::move(awaited)) {}
    void connectionTerminated(sc::IPCConnection&) override { closed = true; }
    void connectionDidReceiveMessage(sc::IPCConnection&, const pl::Dictionary& message) override {
        const std::string type = textOf(message, sc::kScanMessageTypeKey);
        if (type == sc::kScanMessageThreatList) {
            const pl::Array* threats = arrayOf(message, sc::kThreatInfoListKey);
            std::printf("ThreatList: %zu threat(s)\n", threats ? threats->size() : 0);
            for (const pl::Value& threat : threats ? *threats : pl::Array{}) {
                if (const pl::Dictionary* fields = threat.ifDictionary()) {
                    printThreat(*fields);
                }
            }
        } else if (type == sc::kScanMessageThreatRemoved) {
            printIdentifiers("ThreatRemovedNotification", message);
            std::printf(" (%s)\n", textOf(message, sc::kThreatRemovalReasonKey).c_str());
        } else if (type == sc::kScanMessageCleanupFinished) {
            const pl::Array* threats = arrayOf(message, sc::kThreatInfoListKey);
            const auto failed = message.find(sc::kScanMessageCleanupFailedKey);
            std::printf("CleanupFinished: %zu threat(s)%s\n", threats ? threats->size() : 0,
                        failed != message.end() && failed->second.boolOr(false) ? ", failed" : "");
        } else {
            return;
        }
        std::fflush(stdout);
        answered = answered || type == awaited_;
    }
    bool answered = false;
    bool closed = false;

  private:
    std::string awaited_;
};

int usage() {
    std::fprintf(stderr, "usage: tavrel-quarantine [--form] [--wait SECONDS] list | remove ID... "
                         "| cleanup ID...\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    bool withForm = false;
    int waitSeconds = 10;
    int index = 1;
    for (; index < argc && argv[index][0] == '-'; ++index) {
        const std::string option = argv[index];
        if (option == "--form") {
            withForm = true;
        } else if (option == "--wait" && index + 1 < argc) {
            waitSeconds = std::atoi(argv[++index]);
        } else {
            return usage();
        }
    }
    if (index >= argc) {
        return usage();
    }
    const std::string command = argv[index++];
    pl::Dictionary request;
    std::string awaited;
    if (command == "list") {
        request[pl::key(sc::kScanMessageTypeKey)] = sc::kScanMessageRequestThreats;
        awaited = sc::kScanMessageThreatList;
    } else if (command == "remove" || command == "cleanup") {
        pl::Array identifiers;
        for (; index < argc; ++index) {
            identifiers.emplace_back(
                static_cast<std::uint64_t>(std::strtoull(argv[index], nullptr, 10)));
        }
        request[pl::key(sc::kScanMessageTypeKey)] =
            command == "remove" ? sc::kScanMessageRequestRemoval : sc::kScanMessageRequestCleanup;
        request[pl::key(sc::kThreatIdListKey)] = std::move(identifiers);
        awaited =
            command == "remove" ? sc::kScanMessageThreatRemoved : sc::kScanMessageCleanupFinished;
    } else {
        return usage();
    }
    if (withForm) {
        const auto right = kit::QDMAuthorization::createAuthorizationRefWithRightInteractionAllowed(
            sc::kCleanupAuthorizationRight, false);
        const auto form = right ? right->externalForm() : std::nullopt;
        if (form) {
            request[pl::key(sc::kAuthorizationFormKey)] = *form;
        } else {
            std::fprintf(stderr, "tavrel-quarantine: this user does not hold %s\n",
                         pl::key(sc::kCleanupAuthorizationRight).c_str());
        }
    }

    tavrel::RunLoop loop;
    tavrel::UniqueFd socket = sc::IPCConnection::clientSocketForPath(
        tavrel::paths::resolve(tavrel::paths::kQuarantineSocket));
    if (!socket) {
        std::fprintf(stderr, "tavrel-quarantine: the scan server's quarantine socket is closed\n");
        return 2;
    }
    Printer printer(awaited);
    auto connection = sc::IPCConnection::create(std::move(socket), &printer);
    if (!connection) {
        return 2;
    }
    connection->sendMessage(request);
    loop.runUntil([&] { return printer.answered || printer.closed; },
                  std::chrono::seconds(waitSeconds));
    connection->setDelegate(nullptr);
    connection->close();
    return printer.answered ? 0 : 1;
}
