#include "autoupdate/daemon/gw_daemon.h"

#include "autoupdate/daemon/gw_auto.h"
#include "autoupdate/daemon/gw_ipc.h"
#include "autoupdate/daemon/gw_log.h"
#include "autoupdate/daemon/gw_prefs.h"
#include "autoupdate/daemon/gw_update.h"
#include "autoupdate/daemon/gw_worker.h"

namespace tavrel::autoupdate {

void gw_daemon_init() {
    gw_prefs_init();
    gw_log_init();
    gw_auto_init();
    gw_worker_init();
    gw_update_init();
    gw_ipc_init();
}

void gw_daemon_destroy() {
    gw_ipc_destroy();
    gw_worker_destroy();
    gw_auto_destroy();
    gw_prefs_destroy();
    gw_update_destroy();
    gw_log_destroy();
}

} // namespace tavrel::autoupdate
