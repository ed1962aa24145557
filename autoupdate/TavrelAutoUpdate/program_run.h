// The update run a program built from main.cpp hands its daemon: each such program compiles
// main.cpp and one source that defines gw_program_run (the update run in TavrelAutoUpdate, a
// stand-in in the programs the tests start).
// Threads: main thread, before the daemon starts.
#pragma once

#include "autoupdate/core/gw_run.h"

namespace tavrel::autoupdate {

GWRun gw_program_run();

} // namespace tavrel::autoupdate
