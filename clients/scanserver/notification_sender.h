// Delivers one notification record to a notification socket: a fresh AF_UNIX stream connection,
// the 2848 bytes in one send, shut down both ways, close. Nothing is retried or queued.
//
// Two manners: Plain (every writer) and WaitForServerClose (the on-access service's reporter,
// which, after a successful send, waits at most one second for the server to close the
// connection, so that records reach the server in the order they were sent). The caller decides
// what a failure means: this module logs nothing.
//
// Not for: the record layout (notification_record.h) or reading records.
// Threads: any thread; each call has its own socket.
#pragma once

#include "clients/scanserver/notification_record.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace tavrel::notification {

enum class SendManner { Plain, WaitForServerClose };

enum class SendStatus {
    Sent,
    SocketFailed,  // no socket could be made; errorNumber says why
    ConnectFailed, // nobody listens there, or the path is too long; errorNumber says why
};

struct SendResult {
    SendStatus status = SendStatus::Sent;
    int errorNumber = 0;
};

inline constexpr std::chrono::milliseconds kServerCloseWait{1000};

// socketPath is already resolved (paths::resolve). The result of the send itself is not
// examined, as a peer that vanishes mid-send loses the record either way.
// A connect to a server whose backlog is full waits until the server takes it; `patience`, when
// not zero, bounds that wait and the send's (the record is then lost, ConnectFailed with EAGAIN),
// for a sender that must not hang on a server that stopped serving.
[[nodiscard]] SendResult
sendRecord(const std::string& socketPath, const NotificationRecord& record, SendManner manner,
           std::chrono::milliseconds patience = std::chrono::milliseconds::zero());

// Records this process has handed whole to a connected server so far, so that a test can wait
// until its receiver has read every record sent instead of sleeping.
std::uint64_t sentRecordCount();

} // namespace tavrel::notification
