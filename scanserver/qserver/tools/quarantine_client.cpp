// tavrel-quarantine: a small client of the scan server's quarantine socket, for the demo and
// for tests that need a client process of their own (one that makes its own authorization
// form). It sends one request and prints the answer.
//
//   tavrel-quarantine [--form] [--wait SECONDS] list
//   tavrel-quarantine [--form] [--wait SECONDS] remove ID...
//   tavrel-quarantine [--form] [--wait SECONDS] cleanup ID...
//
// --form sends this process's form for "com.tavrel.cleanup" when it holds that right. Before a
// removal or clean-up it reads the list, so that an id the list does not hold, or a request the
// server would drop without a word (only root and holders of that right are served), is said.
// Exit status 0 when the answer came (for a clean-up: every threat asked for was cleaned), 1 when
// none came within the wait (10 s unless told), 2 for a bad command line or no server, 3 for an
// id that is not in the list, 4 for a request this user is not allowed to make, 5 for a clean-up
// that left threats it was asked for (each is said, with why). --help prints the usage and exits 0.
#include "clients/scanserver/ipc_connection.h"
#include "clients/scanserver/quarantine_listing.h"
#include "clients/scanserver/scan_server_constants.h"
#include "outside/scankit/authorization.h"
#include "outside/scankit/threat_keys.h"
#include "platform/paths/paths.h"
#include "platform/posix/decimal_text.h"
#include "platform/runloop/run_loop.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <unistd.h>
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

// Prints what the server sends, and notes when the awaited answer came.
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
            cleanupFailed = failed != message.end() && failed->second.boolOr(false);
            std::printf("CleanupFinished: %zu threat(s)%s\n", threats ? threats->size() : 0,
                        cleanupFailed ? ", failed" : "");
        } else {
            return;
        }
        std::fflush(stdout);
        answered = answered || type == awaited_;
    }
    bool answered = false;
    bool closed = false;
    bool cleanupFailed = false;

  private:
    std::string awaited_;
};

constexpr const char* kUsage =
    "usage: tavrel-quarantine [--form] [--wait SECONDS] list | remove ID... "
    "| cleanup ID...\n";

int usage() {
    std::fputs(kUsage, stderr);
    return 2;
}

std::optional<std::uint64_t> decimal(const char* text) {
    return tavrel::wholeDecimal(text);
}

// Why a threat asked to be cleaned is still listed after the clean-up; `before` is its entry in
// the list before the request.
std::string whyNotCleaned(const pl::Dictionary& before, bool cleanupFailed) {
    const auto disinfectable = before.find(kit::QDMThreatIsDisinfectable);
    if (disinfectable == before.end() || !disinfectable->second.boolOr(false)) {
        return "it cannot be disinfected (remove the file by hand, then \"remove\" it from the "
               "list)";
    }
    if (cleanupFailed) {
        return "the clean-up failed: the root worker stopped before it was done";
    }
    return "the engine could not disinfect it (see the product log)";
}

// Says each threat asked for that the list still holds after the clean-up; answers whether
// every one was cleaned.
bool reportThreatsNotCleaned(const std::vector<std::uint64_t>& requested, const pl::Array& before,
                             bool cleanupFailed, tavrel::RunLoop& loop, int waitSeconds) {
    const sc::QuarantineListing after =
        sc::fetchQuarantineList(loop, std::chrono::seconds(waitSeconds));
    if (!after.threats) {
        std::fprintf(stderr, "tavrel-quarantine: whether the threats were cleaned is unknown: %s\n",
                     after.failure.c_str());
        return false;
    }
    bool allCleaned = true;
    for (const std::uint64_t identifier : requested) {
        const pl::Dictionary* still = sc::listedThreat(*after.threats, identifier);
        const pl::Dictionary* asked = sc::listedThreat(before, identifier);
        if (still == nullptr || asked == nullptr) {
            continue;
        }
        allCleaned = false;
        std::fprintf(stderr, "tavrel-quarantine: threat %llu (%s) was not cleaned: %s\n",
                     static_cast<unsigned long long>(identifier),
                     textOf(*asked, kit::QDMThreatName).c_str(),
                     whyNotCleaned(*asked, cleanupFailed).c_str());
    }
    return allCleaned;
}

// Sends `request` and serves the connection until `printer` has its answer or the wait is over.
bool exchange(sc::IPCConnection& connection, Printer& printer, const pl::Dictionary& request,
              tavrel::RunLoop& loop, int waitSeconds) {
    connection.setDelegate(&printer);
    connection.sendMessage(request);
    loop.runUntil([&] { return printer.answered || printer.closed; },
                  std::chrono::seconds(waitSeconds));
    return printer.answered;
}

} // namespace

int main(int argc, char** argv) {
    bool withForm = false;
    int waitSeconds = 10;
    int index = 1;
    for (; index < argc && argv[index][0] == '-'; ++index) {
        const std::string option = argv[index];
        if (option == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (option == "--form") {
            withForm = true;
        } else if (option == "--wait" && index + 1 < argc) {
            const auto seconds = decimal(argv[++index]);
            if (!seconds || *seconds == 0 || *seconds > 86400) {
                std::fprintf(stderr,
                             "tavrel-quarantine: --wait takes whole seconds from 1 to 86400, "
                             "not \"%s\"\n",
                             argv[index]);
                return 2;
            }
            waitSeconds = static_cast<int>(*seconds);
        } else {
            return usage();
        }
    }
    if (index >= argc) {
        return usage();
    }
    const std::string command = argv[index++];
    std::vector<std::uint64_t> requested;
    pl::Dictionary request;
    std::string awaited;
    if (command == "list") {
        request[pl::key(sc::kScanMessageTypeKey)] = sc::kScanMessageRequestThreats;
        awaited = sc::kScanMessageThreatList;
    } else if (command == "remove" || command == "cleanup") {
        if (index >= argc) {
            return usage();
        }
        for (; index < argc; ++index) {
            const auto identifier = decimal(argv[index]);
            if (!identifier) {
                std::fprintf(stderr, "tavrel-quarantine: \"%s\" is not a threat id\n", argv[index]);
                return 2;
            }
            requested.push_back(*identifier);
        }
        pl::Array identifiers(requested.begin(), requested.end());
        request[pl::key(sc::kScanMessageTypeKey)] =
            command == "remove" ? sc::kScanMessageRequestRemoval : sc::kScanMessageRequestCleanup;
        request[pl::key(sc::kThreatIdListKey)] = std::move(identifiers);
        awaited =
            command == "remove" ? sc::kScanMessageThreatRemoved : sc::kScanMessageCleanupFinished;
    } else {
        return usage();
    }
    bool formSent = false;
    if (withForm) {
        const auto right = kit::QDMAuthorization::createAuthorizationRefWithRightInteractionAllowed(
            sc::kCleanupAuthorizationRight, false);
        const auto form = right ? right->externalForm() : std::nullopt;
        if (form) {
            request[pl::key(sc::kAuthorizationFormKey)] = *form;
            formSent = true;
        } else {
            std::fprintf(stderr, "tavrel-quarantine: this user does not hold %s\n",
                         pl::key(sc::kCleanupAuthorizationRight).c_str());
        }
    }

    tavrel::RunLoop loop;
    // Before a removal or clean-up: the list, so that an id it does not hold is said.
    std::optional<pl::Array> listed;
    if (!requested.empty()) {
        sc::QuarantineListing listing =
            sc::fetchQuarantineList(loop, std::chrono::seconds(waitSeconds));
        if (!listing.threats) {
            std::fprintf(stderr, "tavrel-quarantine: %s\n", listing.failure.c_str());
            return listing.outcome == sc::QuarantineListing::Outcome::NoAnswer ? 1 : 2;
        }
        listed = std::move(listing.threats);
    }
    tavrel::UniqueFd socket = sc::IPCConnection::clientSocketForServer(
        tavrel::paths::resolve(tavrel::paths::kQuarantineSocket));
    if (!socket) {
        std::fprintf(stderr, "tavrel-quarantine: the scan server TavrelAntiVirus is not running "
                             "(nobody listens on its quarantine socket)\n");
        return 2;
    }
    Printer printer(awaited);
    auto connection = sc::IPCConnection::create(std::move(socket), &printer);
    if (!connection) {
        return 2;
    }
    int status = 0;
    for (const std::uint64_t identifier : requested) {
        if (status == 0 && sc::listedThreat(*listed, identifier) == nullptr) {
            std::fprintf(stderr, "tavrel-quarantine: no threat with id %llu in the list\n",
                         static_cast<unsigned long long>(identifier));
            status = 3;
        }
    }
    // The server drops such a request without an answer.
    if (status == 0 && !requested.empty() && ::geteuid() != 0 && !formSent) {
        std::fprintf(stderr,
                     "tavrel-quarantine: not allowed: only root or a holder of %s (--form) "
                     "may %s threats\n",
                     pl::key(sc::kCleanupAuthorizationRight).c_str(),
                     command == "remove" ? "remove" : "clean up");
        status = 4;
    }
    if (status == 0) {
        status = exchange(*connection, printer, request, loop, waitSeconds) ? 0 : 1;
    }
    if (status == 1) {
        std::fprintf(stderr, "tavrel-quarantine: the scan server did not answer within %d s\n",
                     waitSeconds);
    }
    if (status == 0 && command == "cleanup" &&
        !reportThreatsNotCleaned(requested, *listed, printer.cleanupFailed, loop, waitSeconds)) {
        status = 5;
    }
    connection->setDelegate(nullptr);
    connection->close();
    return status;
}
