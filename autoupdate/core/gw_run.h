// The update run as the daemon sees it, and the road of its reports back: the program hands the
// daemon one run (the update run, or a stand-in in tests), and the daemon hands the run the
// reporter that carries each step to its main thread. Neither knows the other's folder.
//
// Not for: what a run does (autoupdate/run/gw_update.h) or how the main thread takes a report
// (gw_ipc_update).
// Threads: init and destroy on the main thread; perform, updating and the reporter on the
// worker thread.
#pragma once

#include "autoupdate/core/gw_prefs.h"
#include "clients/autoupdate/update_message.h"

#include <cstdint>
#include <functional>

namespace tavrel::autoupdate {

// Reports one step of a run (nullptr: the run ended before doing anything) and answers whether
// to stop. Blocks until the main thread answers.
using GWReporter = std::function<bool(const GWStatusRecord* record, bool moreToCome)>;

// Where a report goes when there is no reporter: nobody listens, so the run stops (as a daemon
// that tears down answers).
inline bool gw_report_to(const GWReporter& reporter, const GWStatusRecord* record,
                         bool moreToCome) {
    return reporter ? reporter(record, moreToCome) : true;
}

struct GWRun {
    // At the daemon's start, before any run: may end the start with GWStartFailure.
    std::function<void(GWReporter reporter)> init;
    std::function<void()> destroy;
    // One run from the configured servers, with the preferences taken when it was asked.
    std::function<void(std::int32_t trigger, const GWPreferences& prefs)> perform;
    // The watch of an installation that was under way when the daemon last stopped.
    std::function<void(const GWStatusRecord& record)> updating;
};

} // namespace tavrel::autoupdate
