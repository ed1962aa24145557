// Installation of a verified update package: gw_update_trigger checks the package in the
// catalogue cache against its signed manifest, has the engine load its virus data in a process of
// its own (gw_data_check.h: data that does not load whole is refused as 8/5, before anything is
// written), starts the install helper Fitwell on it and
// watches it to its end; gw_update_updating_watch takes up that watch after a daemon restart
// from the helper's status file. After a helper that ended well, the engines are told to load
// the new data (Vigimon's restart, TavrelScanD's pools' updateData), and after one this daemon
// started, the update settings' LastUpdated is set.
//
// The helper outlives the daemon: it is detached (own session, stdio on /dev/null, environment
// only TAVREL_ROOT), and a stop asked during the watch leaves it running with its status file,
// for the next start to resume.
//
// Not for: fetching or placing the package (the update run does that before calling here).
// Threads: the worker thread; each report blocks until the main thread answers it.
#pragma once

#include "autoupdate/core/gw_run.h"
#include "clients/autoupdate/update_message.h"
#include "outside/helpers/fitwell/fitwell_files.h"

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

namespace tavrel::autoupdate {

inline constexpr const char* kGWCatalogueCache = "/Library/Caches/com.tavrel.dzr/CID";
inline constexpr const char* kGWRestartFolder = "/Library/Caches/com.tavrel.dzr/Download";

// Results of gw_update_trigger.
inline constexpr int kGWTriggerFailed = -1; // the failure state is in the record
inline constexpr int kGWTriggerInstalled = 1;
inline constexpr int kGWTriggerStopped = 2; // *stop is set; nothing more may be reported

// Installs the package named `packageName` (the installed-product description's "Package")
// from the catalogue cache. Reports each watch pass with `moreToCome`; a stop answer sets *stop.
// On kGWTriggerInstalled the record holds kGWStateUpdated, unreported: the caller reports it.
int gw_update_trigger(GWStatusRecord* record, bool moreToCome, bool* stop,
                      std::string_view packageName);

// The resumed watch (what gw_update.h's gw_update_updating does): seeded with the main thread's
// record, it ends the run with one report with more-to-come 0 (none when told to stop). Only a
// helper proven to have ended well (status 0 in a root-owned regular file) is a success: then the
// restart folder is removed and the engines are told; anything else is 8/3.
void gw_update_updating_watch(const GWStatusRecord& record);

// The sender of the daemon's settings writes.
inline constexpr const char* kGWSettingsSender = "com.tavrel.autoupdate";

// LastUpdated's text for `when`: long date and long time, in the locale of the logging language
// (one of the five) when that locale is installed, else in English.
std::string gw_install_date_text(std::time_t when, std::string_view language);

// Orders two dotted versions number by number (a missing number counts as 0): <0, 0 or >0.
int gw_install_compare_versions(std::string_view a, std::string_view b);

// Where the installation's reports go: the run hands in the daemon's reporter at its start, a
// test its own. With none, every report answers stop.
void gw_install_set_reporter(GWReporter reporter);

} // namespace tavrel::autoupdate
