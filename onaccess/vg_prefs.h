// The on-access daemon's preferences: process-wide values with one accessor each, read by the
// daemon itself from the common settings files (the managed copy, then
// "/Library/Preferences/com.tavrel.kvq.plist") and, before each common file that is read, the
// application-control file. Defaults are set first, so the daemon runs with no settings file.
//
// Every file is read only when it can be trusted: opened without following a link and without
// blocking, and checked on that descriptor to be a regular file owned by root (under a temporary
// root, by the daemon's own user) that neither group nor others may write. An untrusted common
// file is deleted; an untrusted application-control file is ignored and logged.
//
// An update builds a whole new set of values and publishes it at its end: readers get either
// the old set or the new one, never a mix. The three application-control lists and the
// exclusion list are immutable shared snapshots; a reader that holds one keeps it alive across
// a reload.
//
// Not for: writing settings (the configuration daemon owns the files), deciding when to reload
// (the daemon's control does).
// Threads: start and stop on the main thread; update on the main thread or the control's command
// thread (onaccess/vigimon/vg_ipc.h), one at a time; accessors from any thread.
#pragma once

#include "platform/plist/value.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tavrel::onaccess {

using vg_prefs_list = std::shared_ptr<const pl::Array>; // null: none

void vg_prefs_start();
// Sets the defaults and reads the settings files; answers 0.
int vg_prefs_update();
void vg_prefs_stop();

bool vg_prefs_auto_launch();
bool vg_prefs_nimbrel();
bool vg_prefs_app_control();
bool vg_prefs_app_control_noblock();
bool vg_prefs_full_scan();
bool vg_prefs_scan_archives();
bool vg_prefs_scan_extended_attributes();
bool vg_prefs_scan_network();
bool vg_prefs_scan_non_mac();
bool vg_prefs_display_desktop_alerts();
bool vg_prefs_desktop_alert_errors();
std::string vg_prefs_transfer_folder();
bool vg_prefs_log_into_syslog();
bool vg_prefs_log_into_file();
bool vg_prefs_enable_disinfect();
std::string vg_prefs_log_file_location();
std::string vg_prefs_log_file_name();
vg_prefs_list vg_prefs_exclusion_array();
vg_prefs_list vg_prefs_apps_allowed();
vg_prefs_list vg_prefs_apps_blocked();
vg_prefs_list vg_prefs_groups_blocked();
std::int32_t vg_prefs_worker_threads();
std::int32_t vg_prefs_max_worker_threads();
bool vg_prefs_log_debug_messages();

// 5 on Mac OS X 10.0 to 10.4, else 10 (also when the version cannot be learnt).
std::int32_t vg_prefs_worker_threads_default();

// How the update excludes the daemon from interception while it reads (command 3) and includes
// it again (command 4). By default a write of the command to "machdep.kvq"; an absent extension
// is not an error.
void vg_prefs_set_kext_command_for_testing(std::function<void(std::uint32_t)> send);

} // namespace tavrel::onaccess
