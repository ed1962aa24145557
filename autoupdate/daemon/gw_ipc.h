// The update daemon's status and sockets: the current update status record and the run flags,
// the update lock file, the status file, the two sockets ("/var/run/com.tavrel.dzr.ipcs" for
// root, "/var/run/com.tavrel.dzr.ipc" for everybody) with their commands, long polls and
// subscribers, and the main-thread side of the worker's reports.
//
// Clients never stall the daemon: connections are non-blocking and read only when readable; a
// message must arrive whole within kGWReadWindow of its first byte (of the connection, for a
// new one) or the connection is closed; a reply that cannot go out whole at once closes its
// connection. Each plain user may park kGWPerUidLimit polls and keep as many subscribers, out of
// kGWQueueLimit of each, and hold kGWConnectionsPerUid connections in all. When the daemon is out
// of descriptors, a listener rests a moment between attempts and logs it once. The privileged
// socket serves only root peers (SO_PEERCRED).
//
// The update lock file is the daemon's own, in the update road's folder that only root may write
// (paths::kUpdateRunDir, made when missing; a folder there that is not root's refuses the run):
// anything at its path that is not a root-owned regular file with one link is replaced in one
// step, and a lock held by another process refuses the run.
//
// Not for: the schedule (gw_auto), the worker thread (gw_worker), the preferences (gw_prefs).
// Threads: main thread only, inside the main run loop, except gw_ipc_update (worker thread).
#pragma once

#include "clients/autoupdate/update_message.h"
#include "platform/plist/value.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace tavrel::autoupdate {

inline constexpr std::size_t kGWQueueLimit = 32;
inline constexpr std::size_t kGWPerUidLimit = 8;
// Its polls and subscribers, and as many connections again that have sent nothing yet.
inline constexpr std::size_t kGWConnectionsPerUid = 4 * kGWPerUidLimit;
inline constexpr std::chrono::milliseconds kGWReadWindow{1000};
// A stamp in the lock file younger than this blocks new runs.
inline constexpr std::int64_t kGWLockStampWindow = 90;

inline constexpr const char* kGWLockFile = "/var/run/com.tavrel/dzr/update.lock";
inline constexpr const char* kGWStatusFile =
    "/Library/Caches/com.tavrel.dzr/tavrelautoupdate.plist";

void gw_ipc_init();
void gw_ipc_destroy();
void gw_ipc_stop();
void gw_ipc_changed();
void gw_ipc_refresh();
// Takes the update lock for a run; false refuses.
bool gw_ipc_start(bool worldStarted);
// Worker thread: reports one step of a run (nullptr: the run ended before doing anything) and
// answers whether to stop. Once the daemon tears down, answers true at once.
bool gw_ipc_update(const GWStatusRecord* record, bool moreToCome);
// Worker thread: marks the start of a run, and tells whether the run has since ended as the main
// thread sees it (its lock let go): a finished report without more to come, a report without a
// record, or a stop answer.
void gw_ipc_run_begins();
bool gw_ipc_run_ended();
// The current record's time stamp (Unix seconds): the last run, for the schedule.
std::int64_t gw_ipc_last_run();
const GWStatusRecord& gw_ipc_current();

// A worker report on the main thread: what the current record becomes and what follows, decided
// from the flags and the report alone (gw_ipc_callback then does it).
struct GWReportInput {
    GWStatusRecord current;
    std::optional<GWStatusRecord> record; // none: the run ended before doing anything
    bool moreToCome = false;
    bool stopping = false;
    bool cancelling = false;
    bool active = false; // a usable server is configured
    std::int64_t now = 0;
};
struct GWReportOutcome {
    GWStatusRecord current;
    bool stop = false;        // the answer to the worker
    bool stopLoop = false;    // the main run loop ends
    bool quietEnd = false;    // the run ended without a record: lock released, no stamp, no file
    bool finished = false;    // the run ended with a finished state: lock released
    bool refresh = false;     // parked clients are answered
    bool writeStatus = false; // the status file is written
    bool log = false;         // the record goes to the update log
};
GWReportOutcome gw_ipc_decide(const GWReportInput& input);

// The status file's ten keys for a record, and the restore of a record from them: the start-up
// record with what the file holds, up to its first missing or mistyped key. `resume` when an
// installation was under way (state 13).
pl::Dictionary gw_ipc_status_dictionary(const GWStatusRecord& record);
struct GWRestore {
    GWStatusRecord record;
    bool resume = false;
};
GWRestore gw_ipc_restore(const pl::Dictionary& saved, const GWStatusRecord& start, bool active);

// For tests and benchmarks: what the daemon holds now.
struct gw_ipc_counts {
    std::size_t connections = 0;
    std::size_t parked = 0;
    std::size_t subscribers = 0;
    bool running = false;
    bool cancelling = false;
    bool stopping = false;
};
gw_ipc_counts gw_ipc_get_counts();

} // namespace tavrel::autoupdate
