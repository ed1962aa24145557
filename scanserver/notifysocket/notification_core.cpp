/*
 * Runs the start and stop calls of the core's modules in a fixed order, in two halves so that main
 * can do steps of its own between them.
 */
#include "scanserver/notifysocket/notification_core.h"

#include "scanserver/alertmail/smtp_message_sender.h"
#include "scanserver/alertmail/ss_msg.h"
#include "scanserver/mailprefs/ss_prefs.h"
#include "scanserver/notifysocket/ss_auto.h"
#include "scanserver/notifysocket/ss_ipc.h"
#include "scanserver/notifysocket/ss_worker.h"
#include "scanserver/productlog/ss_log.h"

namespace tavrel {

void ss_core_start_modules(RunLoop& loop, std::string_view language) {
    AddSMTPClient(loop);
    ss_prefs_init();
    ss_log_init();
    ss_msg_init(language);
}

void ss_core_start_sockets(RunLoop& loop) {
    ss_ipc_init(loop);
    ss_worker_init();
    ss_auto_init(loop);
}

void ss_core_stop_sockets() {
    ss_ipc_destroy();
    ss_worker_destroy();
    ss_auto_destroy();
    // Ends after ss_ipc_destroy, which removes the timers that call ss_msg to write mails.
    ss_msg_destroy();
}

void ss_core_stop_modules() {
    ss_log_destroy();
    RemoveSMTPClient();
}

} // namespace tavrel
