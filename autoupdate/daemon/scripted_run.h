// STAND-IN update run for the daemon's tests and its clients' tests: it plays a script of
// reports, so that the daemon's core runs end to end without servers. The script is the file
// named by TAVREL_SCRIPTED_RUN (one step a line); each request is appended to "<file>.log" as
// "perform <trigger>" or "resume <state>", a run from the vendor's server followed by "vendor
// <user name> <password size>" (the size only, so that no password is written).
//   report <state> [word <n>] [type <n>] [url <text>] [more]   one report; stops when told
//   none                                                      a report without a record
//   waitfor <path>                                            waits until the file exists or a
//                                                             stop is asked
//   throw                                                     the run throws
// Threads: as gw_run.h says.
#pragma once

#include "autoupdate/core/gw_run.h"

namespace tavrel::autoupdate {

GWRun gw_scripted_run();

} // namespace tavrel::autoupdate
