/*
 * Passes the program's run call straight to gw_update_run and returns its result.
 */
#include "autoupdate/TavrelAutoUpdate/program_run.h"
#include "autoupdate/run/gw_update.h"

namespace tavrel::autoupdate {

GWRun gw_program_run() {
    return gw_update_run();
}

} // namespace tavrel::autoupdate
