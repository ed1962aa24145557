/*
 * Asks the quarantine socket's server once for its threat list and blocks the caller, serving its
 * run loop, until an answer, a close or the end of the wait. A collector installed as the
 * connection's delegate stores what arrives, and the fetch turns that state into a listing with
 * either threats or a failure text. The two lookup functions then search such a list by
 * identifier.
 */
#include "clients/scanserver/quarantine_listing.h"

#include "clients/scanserver/ipc_connection.h"
#include "clients/scanserver/scan_server_constants.h"
#include "platform/paths/paths.h"

namespace tavrel::scanclient {
namespace {

// The threat's key of its identifier in the quarantine list.
constexpr std::string_view kThreatIdKey = "ThreatId";

// Keeps the first "ThreatList" answer; other messages (pushes of single threats, removals) are
// not the answer.
class ListCollector final : public IPCConnectionDelegate {
  public:
    void connectionTerminated(IPCConnection&) override { closed = true; }
    void connectionDidReceiveMessage(IPCConnection&, const pl::Dictionary& message) override {
        const auto type = message.find(kScanMessageTypeKey);
        if (threats || type == message.end() ||
            type->second.stringOr("") != kScanMessageThreatList) {
            return;
        }
        // A ThreatList message without an array still counts as an answer, an empty list, so the
        // wait ends instead of timing out.
        const auto list = message.find(kThreatInfoListKey);
        const pl::Array* array = list == message.end() ? nullptr : list->second.ifArray();
        threats = array != nullptr ? *array : pl::Array{};
    }
    std::optional<pl::Array> threats;
    bool closed = false;
};

} // namespace

QuarantineListing fetchQuarantineList(RunLoop& loop, std::chrono::milliseconds wait) {
    QuarantineListing listing;
    UniqueFd socket =
        IPCConnection::clientSocketForServer(paths::resolve(paths::kQuarantineSocket));
    if (!socket) {
        listing.failure = "the scan server TavrelAntiVirus is not running (nobody listens on its "
                          "quarantine socket)";
        return listing;
    }
    ListCollector collector;
    const auto connection = IPCConnection::create(std::move(socket), &collector);
    if (!connection) {
        listing.failure = "the quarantine socket's server could not be identified";
        return listing;
    }
    connection->sendMessage(
        pl::Dictionary{{pl::key(kScanMessageTypeKey), kScanMessageRequestThreats}});
    loop.runUntil([&] { return collector.threats.has_value() || collector.closed; }, wait);
    // The collector is a local of this call, so the connection lets go of it before closing.
    connection->setDelegate(nullptr);
    connection->close();
    listing.threats = std::move(collector.threats);
    // A list that arrived wins even if the server closed right afterwards.
    if (listing.threats) {
        listing.outcome = QuarantineListing::Outcome::Listed;
    } else if (collector.closed) {
        // The outcome keeps its initial NoServer here, as in the early returns above.
        listing.failure = "the scan server closed the quarantine socket";
    } else {
        listing.outcome = QuarantineListing::Outcome::NoAnswer;
        // Whole seconds, rounded down: a wait of 2500 ms reads as 2 s.
        listing.failure =
            "the scan server did not answer within " + std::to_string(wait.count() / 1000) + " s";
    }
    return listing;
}

std::optional<std::uint64_t> threatIdentifierOf(const pl::Value& threat) {
    const pl::Dictionary* fields = threat.ifDictionary();
    const auto found =
        fields != nullptr ? fields->find(kThreatIdKey) : pl::Dictionary::const_iterator();
    // The null test comes first, so the placeholder iterator is never compared.
    if (fields == nullptr || found == fields->end()) {
        return std::nullopt;
    }
    return found->second.ifUnsigned();
}

const pl::Dictionary* listedThreat(const pl::Array& threats, std::uint64_t identifier) {
    for (const pl::Value& threat : threats) {
        // A threat without a number yields nullopt, which equals no identifier, not even 0. The
        // first match wins.
        if (threatIdentifierOf(threat) == identifier) {
            return threat.ifDictionary();
        }
    }
    return nullptr;
}

} // namespace tavrel::scanclient
