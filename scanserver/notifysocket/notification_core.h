// The scan server's notification core: the mail sender, the mail settings, the product log, the
// mail texts, the notification sockets, the mail-settings thread and the network watcher,
// started and stopped in the order TavrelAntiVirus's main needs. Start-up failures end the
// process (status 22 unless a module says otherwise), as the server cannot run without them.
//
// How main calls it, on the main thread, with the main run loop:
//
//     std::string language = QDMCopySystemLoggingLanguage();        // start step 1
//     ... root check, nsrunloop_set_language, pid file (steps 2 to 4)
//     ss_core_start_modules(loop, language);                        // step 5
//     ... KVQDeviceControlEventObserver (step 6)
//     ss_core_start_sockets(loop);                                  // step 7
//     ... signal relay (step 8): SIGHUP calls ss_ipc_reload(), SIGTERM, SIGINT and SIGABRT
//         stop the loop
//     ss_worker_trigger();                                          // step 9
//     ... nsrunloop_run
//     ss_core_stop_sockets();                                       // after the loop
//     ... release the device-control observer
//     ss_core_stop_modules();
//     ... close and delete the pid file, exit 0
//
// The on-access detections of type-1 records reach the threat list through
// ss_ipc_set_onaccess_threat_handler (ss_ipc.h), set before ss_core_start_sockets.
//
// Not for: the scan socket, the threat list, the scheduler or the Distributed Objects service.
// Threads: the main thread only.
#pragma once

#include "platform/runloop/run_loop.h"

#include <string_view>

namespace tavrel {

// AddSMTPClient, ss_prefs_init, ss_log_init, ss_msg_init(language).
void ss_core_start_modules(RunLoop& loop, std::string_view language);
// ss_ipc_init, ss_worker_init, ss_auto_init.
void ss_core_start_sockets(RunLoop& loop);
// ss_ipc_destroy, ss_worker_destroy, ss_auto_destroy, ss_msg_destroy.
void ss_core_stop_sockets();
// ss_log_destroy, RemoveSMTPClient.
void ss_core_stop_modules();

} // namespace tavrel
