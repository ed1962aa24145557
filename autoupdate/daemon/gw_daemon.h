// The daemon's modules, started and ended in the order the daemon needs: the preferences first,
// as every other module reads them; the sockets and status last, as their start may already
// schedule or resume a run. Ending stops the sockets first, then joins the worker.
// Threads: main thread, with its run loop made.
#pragma once

#include "autoupdate/core/gw_run.h"

namespace tavrel::autoupdate {

// `run` is the update run the program links (its init is handed gw_ipc_update).
void gw_daemon_init(GWRun run);
void gw_daemon_destroy();

} // namespace tavrel::autoupdate
