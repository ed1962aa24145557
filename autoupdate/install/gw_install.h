// Installation of a verified update package: gw_update_trigger checks the package in the
// catalogue cache against its signed manifest, starts the install helper Fitwell on it and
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

#include "autoupdate/client/update_message.h"

#include <cstdint>
#include <string_view>

namespace tavrel::autoupdate {

// The helper's status file, in the temporary folder: {pid, status} as two native u32.
inline constexpr const char* kGWFitwellStatusFile = "/tmp/.com.tavrel.dzr.fitwell.pid";
inline constexpr std::uint32_t kGWFitwellRunning = 0x7fffffff;
inline constexpr const char* kGWFitwellPath =
    "/Library/Tavrel Anti-Virus/TavrelAutoUpdate.app/Contents/Resources/Fitwell";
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

// The resumed watch: seeded with the main thread's record, it ends the run with one report with
// more-to-come 0 (none when told to stop). The restart folder is removed after a success.
void gw_update_updating_watch(const GWStatusRecord& record);

} // namespace tavrel::autoupdate
