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
// Exit status 0 when the answer came, 1 when none came within the wait (10 s unless told), 2 for
// a bad command line or no server, 3 for an id that is not in the list, 4 for a request this
// user is not allowed to make. --help prints the usage and exits 0.
#include "clients/scanserver/ipc_connection.h"
#include "clients/scanserver/scan_server_constants.h"
#include "outside/scankit/authorization.h"
#include "outside/scankit/threat_keys.h"
#include "platform/paths/paths.h"
#include "platform/runloop/run_loop.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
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

// Prints what the server sends, and notes when the awaited answer came. Quiet, it only notes the
// ids of the list it is answered.
class Printer final : public sc::IPCConnectionDelegate {
  public:
    enum class Output { Print, Quiet };
    Printer(std::string awaited, Output output) : awaited_(std::move(awaited)), output_(output) {}
    void connectionTerminated(sc::IPCConnection&) override { closed = true; }
    void connectionDidReceiveMessage(sc::IPCConnection&, const pl::Dictionary& message) override {
        const std::string type = textOf(message, sc::kScanMessageTypeKey);
        if (output_ == Output::Quiet) {
            noteListedIdentifiers(type, message);
        } else if (type == sc::kScanMessageThreatList) {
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
    std::set<std::uint64_t> listed;

  private:
    void noteListedIdentifiers(const std::string& type, const pl::Dictionary& message) {
        const pl::Array* threats = arrayOf(message, sc::kThreatInfoListKey);
        if (type != sc::kScanMessageThreatList || threats == nullptr) {
            return;
        }
        for (const pl::Value& threat : *threats) {
            const pl::Dictionary* fields = threat.ifDictionary();
            const auto identifier =
                fields ? fields->find("ThreatId") : pl::Dictionary::const_iterator();
            if (fields != nullptr && identifier != fields->end()) {
                listed.insert(identifier->second.ifUnsigned().value_or(0));
            }
        }
    }

    std::string awaited_;
    Output output_;
};

constexpr const char* kUsage =
    "usage: tavrel-quarantine [--form] [--wait SECONDS] list | remove ID... "
    "| cleanup ID...\n";

int usage() {
    std::fputs(kUsage, stderr);
    return 2;
}

// A whole decimal number, nothing before or after it.
std::optional<std::uint64_t> decimal(const char* text) {
    if (*text < '0' || *text > '9') {
        return std::nullopt;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (*end != '\0' || errno == ERANGE) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(value);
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
    tavrel::UniqueFd socket = sc::IPCConnection::clientSocketForPath(
        tavrel::paths::resolve(tavrel::paths::kQuarantineSocket));
    if (!socket) {
        std::fprintf(stderr, "tavrel-quarantine: the scan server's quarantine socket is closed\n");
        return 2;
    }
    Printer lister(std::string(sc::kScanMessageThreatList), Printer::Output::Quiet);
    auto connection = sc::IPCConnection::create(std::move(socket), &lister);
    if (!connection) {
        return 2;
    }
    int status = 0;
    if (!requested.empty()) {
        const pl::Dictionary listRequest{
            {pl::key(sc::kScanMessageTypeKey), sc::kScanMessageRequestThreats}};
        if (!exchange(*connection, lister, listRequest, loop, waitSeconds)) {
            status = 1;
        }
        for (const std::uint64_t identifier : requested) {
            if (status == 0 && !lister.listed.contains(identifier)) {
                std::fprintf(stderr, "tavrel-quarantine: no threat with id %llu in the list\n",
                             static_cast<unsigned long long>(identifier));
                status = 3;
            }
        }
        // The server drops such a request without an answer.
        if (status == 0 && ::geteuid() != 0 && !formSent) {
            std::fprintf(stderr,
                         "tavrel-quarantine: not allowed: only root or a holder of %s (--form) "
                         "may %s threats\n",
                         pl::key(sc::kCleanupAuthorizationRight).c_str(),
                         command == "remove" ? "remove" : "clean up");
            status = 4;
        }
    }
    if (status == 0) {
        Printer printer(awaited, Printer::Output::Print);
        status = exchange(*connection, printer, request, loop, waitSeconds) ? 0 : 1;
    }
    if (status == 1) {
        std::fprintf(stderr, "tavrel-quarantine: the scan server did not answer within %d s\n",
                     waitSeconds);
    }
    connection->setDelegate(nullptr);
    connection->close();
    return status;
}
