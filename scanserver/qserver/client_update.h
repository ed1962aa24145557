// KVQQuarantineClientUpdate: the threat lists one quarantine connection receives. A privileged
// connection gets the threats as they are (sendThreatListWithIDs); any other gets them through
// the file-access filter (sendFilteredThreatListWithIDs): the components whose files the
// connection's user (its uid, its group and the account's groups) cannot read show "..." as path
// and location.
//
// Readability is decided here, by root, for that user (user_file_access.h), never by a process of
// the user: the user controls its own worker, which would otherwise learn every user's paths and
// could answer that all are readable.
//
// One check runs at a time per connection, on a short thread of its own so that a slow file
// system never holds the main thread; ids asked for meanwhile wait (each once) for the next
// check, which starts when the running one ends. A check ends by sending the threats as they
// stand then.
//
// Not for: deciding who is privileged (quarantine_server.h). Threads: the scan server's main
// thread only (the check's thread touches only its own copies and posts its answer back).
#pragma once

#include "clients/scanserver/ipc_connection.h"
#include "platform/plist/value.h"
#include "platform/runloop/run_loop.h"
#include "scanserver/quarantine/threat_list.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tavrel::qserver {

// The text that stands for a path or location the client may not see.
inline constexpr std::string_view kMaskedText = "...";

class KVQQuarantineClientUpdate {
  public:
    KVQQuarantineClientUpdate(RunLoop& loop, std::shared_ptr<scanclient::IPCConnection> client,
                              quarantine::QuarantineThreatList& threatList);
    ~KVQQuarantineClientUpdate();
    KVQQuarantineClientUpdate(const KVQQuarantineClientUpdate&) = delete;
    KVQQuarantineClientUpdate& operator=(const KVQQuarantineClientUpdate&) = delete;

    // A "ThreatList" of the listed threats among the ids, at once and unmasked.
    void sendThreatListWithIDs(const std::vector<std::uint64_t>& identifiers);
    // The same after the file-access check (queued while one runs).
    void sendFilteredThreatListWithIDs(const std::vector<std::uint64_t>& identifiers);
    // Every listed threat, after the check. Requests waiting for the next check cost nothing
    // more, so a client that floods them holds the server no longer than one that asks once.
    void sendFilteredThreatList();

    bool isChecking() const { return requestID_.has_value(); }

    // Masks, in copies of the threats, the path and location of every component whose file is
    // not among the accessible paths (exact comparison), together with whatever else in that
    // threat names the file: the component's earlier path and location, the event's file path,
    // and the serialisation. Threats are never dropped.
    static pl::Array filteredThreatList(const std::vector<pl::Dictionary>& threats,
                                        const std::set<std::string, std::less<>>& accessible);

  private:
    void requestFileAccessCheck();
    void fileAccessCheckAnswered(const std::set<std::string, std::less<>>& accessible);
    void finishedFileAccessCheck();

    RunLoop& loop_;
    std::shared_ptr<scanclient::IPCConnection> connection_;
    quarantine::QuarantineThreatList& threatList_;
    // Answers of a check's thread reach the updater only while it lives.
    std::shared_ptr<KVQQuarantineClientUpdate*> self_;

    std::vector<std::uint64_t> threatIDs_;
    std::optional<std::uint64_t> requestID_;
    std::uint64_t nextRequestID_ = 0;
    // Waiting for the next check: the ids in the order first asked for, each once, whether the
    // whole list was asked for, and whether any request waits at all (an empty list is answered
    // too).
    std::vector<std::uint64_t> pendingIDs_;
    std::set<std::uint64_t> pendingSet_;
    bool pendingAll_ = false;
    bool pendingRequest_ = false;
};

} // namespace tavrel::qserver
