// The check of one file by an on-access worker: the scan request received from the worker's
// kernel-control connection, the clean-file cache, the stream scan through the extension, the
// disinfection in place, application control, the scan of the file's extended attributes, the
// engine's accumulated threats, the report to the event dispatcher and the verdict sent back.
//
// The check never moves, copies or deletes a file. A controlled application is judged by
// application control only when every item of its scan is one; a mixed result is a threat.
//
// Not for: the pool, its threads and their connections (vg_worker.h).
// Threads: a worker thread, on its own context; it holds the worker's check mutex from the
// pool's growth step to its end-of-check step.
#pragma once

#include "onaccess/vg_event.h"
#include "onaccess/vg_worker_context.h"

#include <memory>
#include <vector>

namespace tavrel::onaccess {

enum class vg_check_outcome {
    Answered,        // a verdict was sent (or there was nothing to answer)
    ConnectionEnded, // the extension went away: no request, or the verdict could not go
};

// One check on `connection`, which poll reported readable. `disinfect` is the worker's own
// copy of "EnableDisinfect".
vg_check_outcome vg_worker_check(vg_worker_context* worker, int connection, bool disinfect);

// Turns the items of the result enumerators into descriptors at the front of `threats` and
// releases every item and enumerator (the vector is emptied).
void vg_worker_report(std::vector<OrvexEnumerator*>& enumerators,
                      std::unique_ptr<vg_threat_descriptor>& threats);

// Scans the values of the file's "user." extended attributes, never following a link at
// `path`; false when a threat was left undisinfected or a disinfected value could not be
// written back.
bool vg_worker_scan_extended_attributes(vg_worker_context* worker, const char* path, bool disinfect,
                                        std::unique_ptr<vg_threat_descriptor>& threats);

// The pool's steps around a check (vg_worker.cpp): growth before, the count after.
void vg_worker_growth_step();
void vg_worker_end_of_check_step();

} // namespace tavrel::onaccess
