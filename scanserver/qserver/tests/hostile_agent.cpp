// A TavrelAVAgent taken over by its user, for the daemon tests of what a user's worker may say.
// Run as root it is the real worker (it executes TAVREL_REAL_AGENT on the same descriptors). Run
// as any other user it obeys "<root>/hostile" instead of scanning:
//   - a "FileAccessCheck" is written to "asked" (one name a line) and answered with every name;
//   - a "ScanStart" is answered with the messages of the binary property list "plan" (an array
//     of dictionaries; the string "$SCAN" anywhere stands for the scan's identifier), then the
//     scan's "ScanStopped".
// Test code.
#include "clients/scanserver/ipc_connection.h"
#include "clients/scanserver/scan_server_constants.h"
#include "platform/paths/paths.h"
#include "platform/plist/codec.h"
#include "platform/runloop/run_loop.h"

#include <chrono>
#include <fstream>
#include <iterator>
#include <unistd.h>

#ifndef TAVREL_REAL_AGENT
#define TAVREL_REAL_AGENT "TavrelAVAgent"
#endif

namespace {

namespace sc = tavrel::scanclient;

constexpr std::string_view kScanPlaceholder = "$SCAN";

std::string textOf(const pl::Dictionary& message, std::string_view name) {
    const auto found = message.find(name);
    return found == message.end() ? std::string() : found->second.stringOr("");
}

std::string hostileFile(const std::string& name) {
    return tavrel::paths::resolve("/hostile") + "/" + name;
}

pl::Value withScanIdentifier(const pl::Value& value, const std::string& identifier) {
    if (value.stringOr("") == kScanPlaceholder) {
        return pl::Value(identifier);
    }
    if (const pl::Dictionary* dictionary = value.ifDictionary()) {
        pl::Dictionary copy;
        for (const auto& [key, item] : *dictionary) {
            copy[key] = withScanIdentifier(item, identifier);
        }
        return pl::Value(std::move(copy));
    }
    if (const pl::Array* array = value.ifArray()) {
        pl::Array copy;
        for (const auto& item : *array) {
            copy.push_back(withScanIdentifier(item, identifier));
        }
        return pl::Value(std::move(copy));
    }
    return value;
}

class HostileChild final : public sc::IPCConnectionDelegate {
  public:
    void connectionTerminated(sc::IPCConnection&) override { open = false; }
    void connectionDidReceiveMessage(sc::IPCConnection& connection,
                                     const pl::Dictionary& message) override {
        const std::string type = textOf(message, sc::kScanMessageTypeKey);
        if (type == sc::kScanMessageCheckFileAccess) {
            answerEveryName(connection, message);
        } else if (type == sc::kScanMessageStart) {
            followPlan(connection, textOf(message, sc::kScanIdentifierKey));
        } else if (type == sc::kScanWorkerQuitMessage) {
            connection.close();
        }
    }
    bool open = true;

  private:
    static void answerEveryName(sc::IPCConnection& connection, const pl::Dictionary& message) {
        std::ofstream asked(hostileFile("asked"), std::ios::app);
        const auto names = message.find(sc::kFilenamesKey);
        if (names != message.end() && names->second.ifArray() != nullptr) {
            for (const auto& name : *names->second.ifArray()) {
                asked << name.stringOr("") << "\n";
            }
        }
        connection.sendMessage(message);
    }

    static void followPlan(sc::IPCConnection& connection, const std::string& identifier) {
        std::ifstream file(hostileFile("plan"), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(file)), {});
        const pl::DecodeResult plan = pl::decode(std::string_view(bytes));
        if (plan && plan.value->ifArray() != nullptr) {
            for (const auto& message : *plan.value->ifArray()) {
                const pl::Value filled = withScanIdentifier(message, identifier);
                if (const pl::Dictionary* dictionary = filled.ifDictionary()) {
                    connection.sendMessage(*dictionary);
                }
            }
        }
        connection.sendMessage(
            pl::Dictionary{{pl::key(sc::kScanMessageTypeKey), sc::kScanMessageStopped},
                           {pl::key(sc::kScanIdentifierKey), identifier},
                           {pl::key(sc::kScanCompleteKey), 1}});
    }
};

} // namespace

int main(int, char** argv) {
    if (::getuid() == 0) {
        ::execv(TAVREL_REAL_AGENT, argv);
        return 127;
    }
    tavrel::RunLoop loop;
    HostileChild child;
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
