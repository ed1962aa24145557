// The update run, as the worker thread performs it: one run from the configured servers, or
// the watch of an installation that was under way when the daemon last stopped. The run tells
// each step to the main thread with gw_ipc_update and stops when told to.
//
// This header is the seam between the daemon's core and the run: the program links one
// implementation of it.
// Threads: gw_update_perform and gw_update_updating on the worker thread; init and destroy on
// the main thread.
#pragma once

#include "autoupdate/daemon/gw_prefs.h"
#include "clients/autoupdate/update_message.h"

#include <cstdint>

namespace tavrel::autoupdate {

void gw_update_init();
void gw_update_destroy();
void gw_update_perform(std::int32_t trigger, const GWPreferences& prefs);
void gw_update_updating(const GWStatusRecord& record);

} // namespace tavrel::autoupdate
