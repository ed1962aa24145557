// The scan server's mail settings (`ss_prefs_*`): whether threat and error mails go out for
// on-demand and scheduled scans (`EmailForGUI`), for on-access scanning (`EmailForVG`), and
// whether error mails are wanted at all (`EmailNotifType` equal to "A", case matters). They are
// re-read from the managed copy and then the local common settings file (settings_file.h), the
// local file's keys winning, at start, on SIGHUP, on a reload record and whenever the
// mail-settings thread is woken.
//
// The module also keeps the mail addresses of the same files; the mail sender reads the file
// itself at each mail, so these are for tests and diagnostics.
//
// Not for: sending mail (alertmail/), the product log's path (productlog/).
// Threads: the settings live under `prefsmutex`; every function may be called from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace tavrel {

// Reads the settings once (the same as ss_prefs_reload).
void ss_prefs_init();
// Resets every setting to its default, then reads the managed file and the local file, all
// under the mutex, so that a reader never sees half a reload.
void ss_prefs_reload();

bool ss_prefs_gui();  // EmailForGUI
bool ss_prefs_vg();   // EmailForVG
bool ss_prefs_type(); // EmailNotifType is "A"

std::string ss_prefs_server_address(); // SMTPServerAddr, "" when missing
std::uint16_t ss_prefs_server_port();  // SMTPServerPort, 25 when missing or out of range
std::string ss_prefs_sender();         // EmailSender, at most 255 bytes, "<>" when none
std::string ss_prefs_recipient();      // EmailRecipient, at most 255 bytes, "" when none
// A server address is set and both switches are on.
bool ss_prefs_mail_configured();

// How many reloads have run since the process started; for tests of the triggers.
std::uint64_t ss_prefs_reload_count();

} // namespace tavrel
