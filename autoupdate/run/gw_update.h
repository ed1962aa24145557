// The update run, as the worker thread performs it: one run from the configured servers, or
// the watch of an installation that was under way when the daemon last stopped. The run tells
// each step to the main thread through the reporter its init was handed, and stops when told to.
//
// The program hands the daemon this run as a GWRun (gw_update_run); the run's own parts are in
// gw_update_run.h.
// Threads: gw_update_perform and gw_update_updating on the worker thread; init and destroy on
// the main thread.
#pragma once

#include "autoupdate/core/gw_prefs.h"
#include "autoupdate/core/gw_run.h"
#include "clients/autoupdate/update_message.h"

#include <cstdint>

namespace tavrel::autoupdate {

// Reads the installed-product description (a GWStartFailure when it is missing or malformed).
// The reporter also carries the installation's reports; none: every report answers stop.
void gw_update_init(GWReporter reporter = {});
void gw_update_destroy();
void gw_update_perform(std::int32_t trigger, const GWPreferences& prefs);
void gw_update_updating(const GWStatusRecord& record);

// The four above, for the daemon.
GWRun gw_update_run();

} // namespace tavrel::autoupdate
