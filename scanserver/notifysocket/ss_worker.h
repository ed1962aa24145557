// The mail-settings thread (`ss_worker_*`): a thread of its own that re-reads the mail settings
// (`ss_worker_update`, which is ss_prefs_reload) whenever it is triggered: at start, on SIGHUP,
// on a reload record, after each alert mail and on each network change. Triggers are coalesced:
// the thread is woken through an eventfd, so any number of triggers that arrive while it sleeps
// or reads give one more reload, and a trigger never blocks its caller.
//
// Not for: anything but the mail settings, which live under their own mutex (ss_prefs.h).
// Threads: ss_worker_init and ss_worker_destroy on the main thread; ss_worker_trigger from any.
#pragma once

namespace tavrel {

// Starts the thread; a failure ends the process (status 22 or the error number).
void ss_worker_init();
// Wakes the thread once; does nothing before init or after destroy.
void ss_worker_trigger();
// Stops and joins the thread.
void ss_worker_destroy();

} // namespace tavrel
