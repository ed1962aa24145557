// The update run as far as the installation step needs it, for the daemon tests of that step:
// each run reports Checking, then Installing, and installs what the catalogue cache holds, as
// the update run does once its files are in place; a resumed run is the installation's watch.
#include "autoupdate/daemon/gw_ipc.h"
#include "autoupdate/daemon/gw_update.h"
#include "autoupdate/install/gw_install.h"
#include "platform/paths/paths.h"

#include <filesystem>

namespace tavrel::autoupdate {

void gw_update_init() {}
void gw_update_destroy() {}

void gw_update_perform(std::int32_t trigger, const GWPreferences& /*prefs*/) {
    GWStatusRecord record{};
    record.trigger = trigger;
    record.server.type = kGWServerPrimaryHttp;
    for (const std::int32_t state : {kGWStateChecking, kGWStateInstalling}) {
        record.state = state;
        if (gw_ipc_update(&record, false)) {
            return;
        }
    }
    bool stop = false;
    const int result = gw_update_trigger(&record, false, &stop, "Contents/Packages/TavrelAV.mpkg");
    if (result == kGWTriggerInstalled) {
        std::error_code ignored;
        std::filesystem::remove_all(paths::resolve(kGWRestartFolder), ignored);
        gw_ipc_update(&record, false);
    } else if (result == kGWTriggerFailed) {
        gw_ipc_update(&record, false);
    }
}

void gw_update_updating(const GWStatusRecord& record) {
    gw_update_updating_watch(record);
}

} // namespace tavrel::autoupdate
