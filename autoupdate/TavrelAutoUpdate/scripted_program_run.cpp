/*
 * Links the scripted run into a daemon program as its update run.
 */
#include "autoupdate/TavrelAutoUpdate/program_run.h"
#include "autoupdate/daemon/scripted_run.h"

namespace tavrel::autoupdate {

GWRun gw_program_run() {
    return gw_scripted_run();
}

} // namespace tavrel::autoupdate
