#include "autoupdate/install/gw_install.h"

#include "autoupdate/daemon/gw_ipc.h"

namespace tavrel::autoupdate {

int gw_update_trigger(GWStatusRecord* record, bool /*moreToCome*/, bool* /*stop*/,
                      std::string_view /*packageName*/) {
    record->state = kGWStateUpdateError;
    record->information.word = 0;
    return kGWTriggerFailed;
}

void gw_update_updating_watch(const GWStatusRecord& record) {
    GWStatusRecord result = record;
    result.state = kGWStateUpdateError;
    result.information.word = 3;
    gw_ipc_update(&result, false);
}

} // namespace tavrel::autoupdate
