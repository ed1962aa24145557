// The update daemon's worker: one joinable thread that performs update runs one at a time
// (the run the program handed in, gw_run.h). The main thread queues requests without waiting; at
// most kGWWorkerQueue wait, and a request beyond that is lost. Each request carries a copy of the
// preferences taken when it was queued.
//
// Not for: deciding whether a run may start (gw_ipc), or the reports of a run (gw_ipc_update).
// Threads: gw_worker_* on the main thread; the thread body runs requests.
#pragma once

#include "autoupdate/core/gw_run.h"
#include "clients/autoupdate/update_message.h"

#include <cstddef>
#include <cstdint>
#include <functional>

namespace tavrel::autoupdate {

inline constexpr std::size_t kGWWorkerQueue = 5;

struct gw_worker_hooks {
    // Whether the machine has an IPv4 network; empty: an IPv4 default route exists.
    std::function<bool()> hasIPv4Network;
};
void gw_worker_set_hooks(gw_worker_hooks hooks);

// The thread, which performs each request with `updateRun`.
void gw_worker_init(GWRun updateRun);
// Who wants a run. A scheduled run without an IPv4 network is skipped (the reason logged) and
// ends quietly; a request of a client was looked at for a network when it was accepted, and is
// carried out.
enum class GWRunOrigin { Schedule, Request };

// Queues a run (or, with `resume`, the watch of the installation `record` speaks of).
// False when the request was lost. A run that throws ends failed (8/2), its reason logged.
bool gw_worker_update(std::int32_t trigger, bool resume, const GWStatusRecord* record,
                      GWRunOrigin origin = GWRunOrigin::Schedule);
// Whether the machine has an IPv4 network, as the worker judges it. Any thread.
bool gw_worker_has_ipv4_network();
void gw_worker_stop();
// Whether a stop has been queued: a run's step that waits on something outside the daemon
// checks it, so that the stop is not held up until the next report. Any thread.
bool gw_worker_stop_asked();
// Stops and joins the thread.
void gw_worker_destroy();

} // namespace tavrel::autoupdate
