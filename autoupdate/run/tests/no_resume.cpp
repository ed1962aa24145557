// The run's tests drive gw_update_perform alone; the daemon core they link also names the resumed
// watch of an installation, which belongs to the installation's library.
#include "autoupdate/daemon/gw_update.h"

namespace tavrel::autoupdate {

void gw_update_updating(const GWStatusRecord& /*record*/) {}

} // namespace tavrel::autoupdate
