#include "autoupdate/daemon/gw_daemon.h"

#include "autoupdate/core/gw_log.h"
#include "autoupdate/core/gw_prefs.h"
#include "autoupdate/daemon/gw_auto.h"
#include "autoupdate/daemon/gw_ipc.h"
#include "autoupdate/daemon/gw_worker.h"

namespace tavrel::autoupdate {
namespace {

// Main thread: the run handed in at start, for its end.
GWRun& daemonRun() {
    static GWRun run;
    return run;
}

} // namespace

void gw_daemon_init(GWRun run) {
    daemonRun() = run;
    // Credentials that come after a reload are a reload of their own.
    gw_prefs_init([] {
        gw_auto_update();
        gw_log_update();
        gw_ipc_changed();
    });
    gw_log_init();
    gw_auto_init();
    gw_worker_init(std::move(run));
    daemonRun().init(gw_ipc_update);
    gw_ipc_init();
}

void gw_daemon_destroy() {
    gw_ipc_destroy();
    gw_worker_destroy();
    gw_auto_destroy();
    gw_prefs_destroy();
    daemonRun().destroy();
    daemonRun() = GWRun{};
    gw_log_destroy();
}

} // namespace tavrel::autoupdate
