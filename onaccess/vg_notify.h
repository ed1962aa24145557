// The on-access daemon's event dispatcher. Owns the localized message table, receives the
// detections and scan errors that worker threads post, suppresses repeats of the same event,
// and turns each event into records for the scan server (vg_server.h), monitor counts
// (vg_monitor.h) and, for a scan error, an error entry (vg_log.h). It also holds the fixed
// messages for engine failures, engine warnings, start and stop and the engine version notice.
//
// Posting never blocks a worker: events go into the dispatcher's own queue (at most
// kMaxQueuedEvents; beyond that an event is dropped with a debug entry) and a task posted to
// the main run loop handles them one at a time. Events still queued at stop are dropped and
// freed.
//
// Not for: formatting and writing entries (vg_log.h), building records (vg_server.h).
//
// Threads: vg_notify_virus and vg_notify_error on worker threads; the fixed-message functions
// (fatal, warn, reload_failed, notice, month, resource) on any thread; start, stop, update, info,
// the dispatching and the repeat list on the main thread only.
#pragma once

#include "onaccess/vg_event.h"
#include "onaccess/vg_log.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tavrel::onaccess {

inline constexpr std::size_t kMaxQueuedEvents = 16384;

// Loads the localized table of the logging language (falling back to "en"; none at all means
// English), starts the log writer and attaches the dispatcher to the calling thread's run loop,
// which must be the main one. Called once before the workers start.
void vg_notify_start();
// Stops the log writer, frees the repeat list and the events still queued, and detaches.
void vg_notify_stop();
void vg_notify_update();

// Worker threads. The path is copied (at most 1023 bytes); the threat list belongs to the
// dispatcher from the call on.
void vg_notify_virus(std::string_view path, std::unique_ptr<vg_threat_descriptor> threats);
void vg_notify_error(std::string_view path, std::uint32_t engineResult);

// Kind 0 engine initialisation, 1 engine configuration: a fatal entry and a type-3 record.
void vg_notify_fatal(std::uint32_t kind, std::uint32_t engineResult, bool flag);
// Kind 0 virus data, 1 engine configuration: a warning entry. An unlisted result is noted in a
// debug entry and otherwise passed over.
void vg_notify_warn(std::uint32_t kind, std::uint32_t engineResult);
// A reload whose data the engine could not load: a warning entry with the reason a first load
// would have stopped on, and that protection goes on without all the data.
void vg_notify_reload_failed(std::uint32_t engineResult);
// 0: "On-access scanner started"; 1: "On-access scanner stopped" with the counters.
void vg_notify_info(int which);
void vg_notify_notice(std::string_view version, int day, int month, int year,
                      std::uint32_t threatCount, OrvexEnumerator* enumerator);
// The localized name of month 1 to 12 (key "Feburary" for the second).
std::string_view vg_notify_month(int month);
// The table's text for the key, or the key itself. The answer lives as long as the table or the
// key.
std::string_view vg_notify_resource(const MessageTable* table, std::string_view key);
// The table in use (null before start, after stop, or when none could be loaded).
std::shared_ptr<const MessageTable> vg_notify_table();

// Internal steps, exposed for tests.
std::shared_ptr<const MessageTable> vg_notify_load_table(std::string_view language);
bool vg_notify_seen(std::string_view kind, std::string_view path);
void vg_notify_add(std::string_view kind, std::string_view path);
std::string vg_notify_path(std::string_view path);
void vg_notify_callback(vg_event& event);
// The action code of a type-1 record for a descriptor; an action outside the table is noted
// and reported as 0 (access denied), which the worker's deny makes true.
std::int32_t vg_notify_action_code(const vg_threat_descriptor& threat);
// Events queued and not yet handled, and events dropped because the queue was full.
std::size_t vg_notify_queued_count();
std::size_t vg_notify_dropped_count();

} // namespace tavrel::onaccess
