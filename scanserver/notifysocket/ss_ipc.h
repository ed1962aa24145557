// The notification sockets (`ss_ipc_*`): "/var/run/com.tavrel.kvq.ipc" (any local user, mode
// 0777) and "/var/run/com.tavrel.kvq.ipcs" (root only, mode 0600), each taking one 2848-byte
// notification record per connection, plus the subscribers that receive copies of later records,
// the four mail queues and their three 3-second aggregation timers.
//
// What a record does, by type: 0 reload the mail settings and the log; 1 on-access threat (to
// the threat list when its source is the on-access service); 3 fatal error (queued for an error
// mail); 4 subscribe; 6 log text (sources 3 and 4 queued for a threat mail, others into the
// product log); 7 purge the log (root-only socket only); 11 re-open the log; types 1, 2, 3, 5, 8,
// 9, 10 and 11 are re-sent to every subscriber.
//
// Holding out against local users: types 1, 2, 3, 4 and 6 are taken only from peers whose
// kernel-verified uid is 0, others are dropped and logged. A record is read without blocking,
// across as many reads as it takes, within 1 s per connection and at most 64 connections per
// socket at once (16 per user on the world socket). Out of descriptors, a socket rests between
// attempts, with one log line per shortage (platform/runloop/accept_watch.h). Subscribers are
// written without blocking, each with at most 32 records waiting, and a subscriber that cannot
// keep up is dropped. Each mail queue holds records only while its mail is switched on, at most
// 100, the oldest dropped.
//
// Not for: the record layout (clients/scanserver/notification_record.h), the mail texts
// (alertmail/), the product log (productlog/).
// Threads: the scan server's main thread only; every callback runs on the loop given to init.
#pragma once

#include "clients/scanserver/notification_record.h"
#include "platform/runloop/run_loop.h"

#include <chrono>
#include <cstddef>
#include <functional>

namespace tavrel {

inline constexpr std::size_t kMaxSubscribers = 32;
inline constexpr std::size_t kMaxPendingConnectionsPerSocket = 64;
inline constexpr std::size_t kMaxPendingConnectionsPerUser = 16;
inline constexpr std::size_t kMaxQueuedRecordsPerSubscriber = 32;
inline constexpr std::size_t kMaxRecordsPerMailQueue = 100;
inline constexpr std::chrono::milliseconds kRecordReadTimeout{1000};
inline constexpr std::chrono::milliseconds kMailAggregationDelay{3000};

// Where type-1 records of the on-access service go (the threat list's on-access handling); unset,
// they are only re-sent.
using OnAccessThreatHandler = std::function<void(const notification::NotificationRecord&)>;
void ss_ipc_set_onaccess_threat_handler(OnAccessThreatHandler handler);

// Ignores SIGPIPE, creates both sockets (a live listener already on a path ends the process with
// status 22), the queues and the parked timers on `loop`, and empties the subscriber list.
void ss_ipc_init(RunLoop& loop);
// Closes the sockets (their files are removed), every connection and subscriber, and drops the
// queues.
void ss_ipc_destroy();

// ss_prefs_reload, ss_worker_trigger, ss_log_reload.
void ss_ipc_reload();

// Re-sends one record to every subscriber.
void ss_ipc_notify(const notification::NotificationRecord& record);

// For tests and diagnostics.
std::size_t ss_ipc_subscriber_count();
std::size_t ss_ipc_pending_connection_count();

} // namespace tavrel
