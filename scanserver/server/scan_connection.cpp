/*
 * Keeps the clients attached to one scan and the last status reported for it, and passes messages
 * on to those clients. Worker messages update the cached fields one by one, and progressSnapshot()
 * turns them back into a message, so a client that joins late sees the current state. Attaching
 * does not ask mayWatch(); the caller has to do that first.
 */
#include "scanserver/server/scan_connection.h"

#include "clients/scanserver/scan_server_constants.h"
#include "outside/scankit/scan_keys.h"

#include <algorithm>

namespace tavrel::scanserver {

void ScanConnection::addClientConnection(const std::shared_ptr<scanclient::IPCConnection>& client) {
    if (client && !hasClient(client.get())) {
        clientConnections_.push_back(client);
    }
}

void ScanConnection::removeClientConnection(const scanclient::IPCConnection* client) {
    // Compares addresses and never dereferences the argument.
    std::erase_if(clientConnections_, [client](const auto& held) { return held.get() == client; });
}

bool ScanConnection::hasClient(const scanclient::IPCConnection* client) const {
    return std::any_of(clientConnections_.begin(), clientConnections_.end(),
                       [client](const auto& held) { return held.get() == client; });
}

void ScanConnection::sendMessageToClients(const pl::Dictionary& message) const {
    // A copy: a send may end a connection, whose end detaches it from this record.
    const auto clients = clientConnections_;
    for (const auto& client : clients) {
        client->sendMessage(message);
    }
}

// With owner 501 known, a client of uid 502 may watch only if the group is one of the two named
// below; uid 501 and root may watch whatever the group.
bool ScanConnection::mayWatch(const scanclient::IPCConnection& client) const {
    if (!ownerKnown || client.uid() == 0) {
        return true;
    }
    return client.uid() == ownerUID ||
           group == static_cast<std::int32_t>(scankit::QDMScanGroupDefault) ||
           group == static_cast<std::int32_t>(scankit::QDMScanGroupSystem);
}

// Carries the message type key, so clients can read it like a progress message. startedByPID is
// included here but is not among the keys cached below, so a worker's message cannot change it.
pl::Dictionary ScanConnection::progressSnapshot() const {
    return pl::Dictionary{
        {std::string(scanclient::kScanMessageTypeKey), scanclient::kScanMessageProgress},
        {std::string(scankit::QDMScanExecutionStateKey), executionState},
        {std::string(scankit::QDMScanStartedByPIDKey), startedByPID},
        {std::string(scankit::QDMScanThreatsKey), threats},
        {std::string(scankit::QDMScanErrorsKey), errors},
        {std::string(scankit::QDMScanFilesRemainingKey), filesRemaining},
        {std::string(scankit::QDMScanFilesScannedKey), filesScanned},
        {std::string(scankit::QDMScanLargeFileKey), largeFile},
        {std::string(scankit::QDMScanLargeFileNameKey), largeFileName},
    };
}

// A key that is absent or has the wrong type leaves its field alone, so partial messages add up:
// with 2 threats cached, a message holding just 500 files scanned sets filesScanned and keeps
// threats at 2.
void ScanConnection::cacheScanConnectionInformationFromMessage(const pl::Dictionary& message) {
    const auto integer = [&](std::string_view name, std::int64_t& field) {
        if (const auto found = message.find(name); found != message.end()) {
            if (const auto value = found->second.ifInteger()) {
                field = *value;
            }
        }
    };
    integer(scankit::QDMScanExecutionStateKey, executionState);
    integer(scankit::QDMScanThreatsKey, threats);
    integer(scankit::QDMScanErrorsKey, errors);
    integer(scankit::QDMScanFilesRemainingKey, filesRemaining);
    integer(scankit::QDMScanFilesScannedKey, filesScanned);
    integer(scankit::QDMScanLargeFileKey, largeFile);
    // The name follows the same rule, and an empty string does replace the old name.
    if (const auto found = message.find(scankit::QDMScanLargeFileNameKey);
        found != message.end() && found->second.isString()) {
        largeFileName = *found->second.ifString();
    }
}

} // namespace tavrel::scanserver
