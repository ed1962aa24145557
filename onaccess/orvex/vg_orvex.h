// The on-access daemon's engine binding: each worker's engine instance created, configured and
// shut down; the virus data loaded (by the slot-0 instance only) with its version notice; the
// process-wide list of archive option names read from the data's container; the worker's scan
// settings applied as engine options, each written only when it differs.
//
// Set-up failures stop the process (exit status 22, after a fatal report); warnings about the
// data or the options are reported and scanning goes on.
//
// Not for: the scans themselves and their results (the worker's), the host objects
// (orvex_stream.h).
// Threads: init, update and destroy on the worker's thread (init before it starts); reset on the
// thread creating worker 0 or on the main thread during a restart. The archive option list is
// rebuilt under a writer lock and walked under a reader lock, so a reload never frees a node an
// update is reading.
#pragma once

#include "onaccess/vg_worker_context.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tavrel::onaccess {

// The daemon's first data load, without which it cannot scan, or a reload over the data in force.
enum class vg_data_load { Start, Reload };

void vg_orvex_init(int slot, vg_worker_context* worker);
// Whether the data was loaded. A failed first load stops the process; a failed reload leaves the
// data in force (the engine keeps it), with the archive option list and a warning that the new
// data is missing. A reload takes the new data only whole: with a data file left out it could
// leave the machine without the signatures the data in force has.
bool vg_orvex_reset(vg_worker_context* worker, vg_data_load load);
void vg_orvex_update(vg_worker_context* worker);
void vg_orvex_destroy(vg_worker_context* worker);

// Writes the option only when its current value differs; answers the engine's result (0 when
// nothing was written).
ORVEX_RESULT vg_orvex_setConfigValue(OrvexEngine* engine, const char* name, std::uint32_t type,
                                     const char* value);

// lseek with the offset widened: the container's seek callback.
std::int64_t vg_orvex_lseek(int descriptor, std::int32_t offset, int origin);

// The archive option names, newest first (a copy).
std::vector<std::string> vg_orvex_archive_options();

} // namespace tavrel::onaccess
