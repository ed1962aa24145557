// The update run behind gw_update.h: the installed-product description, the servers of a run
// with their proxies, the synchronisation of one server (a catalogue of an HTTP server or file
// share brought into the catalogue cache, or a vendor server through the outside update
// library), the per-file helpers, and the hand-over to the installation.
//
// A run reports each step through gw_update_report; a stop answer ends it at once, with its
// temporary folders removed and the restart folder kept for the next run.
//
// Not for: installing (gw_update_trigger) or the resumed watch of an installation (gw_install.h),
// transfers (gw_url), catalogue formats (gw_cidsync).
// Threads: the worker thread, except init, destroy and gw_update_set_hooks (main thread, no run
// under way).
#pragma once

#include "autoupdate/cidsync/gw_cidsync.h"
#include "autoupdate/core/gw_prefs.h"
#include "autoupdate/install/gw_install.h"
#include "clients/autoupdate/update_errors.h"
#include "clients/autoupdate/update_message.h"
#include "platform/plist/value.h"

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::autoupdate {

inline constexpr const char* kGWCacheRoot = "/Library/Caches/com.tavrel.dzr";
inline constexpr const char* kGWTemporaryTemplate = "/tmp/.com.tavrel.dzr.tmp.XXXXXX";

// Information words of the run's own failures.
inline constexpr std::int32_t kGWDownloadErrorTimedOut = gw_word(GWDownloadError::TimedOut);
inline constexpr std::int32_t kGWDownloadErrorNoCredentials = gw_word(GWDownloadError::ServerError);
inline constexpr std::int32_t kGWDownloadErrorURLInvalid = gw_word(GWDownloadError::URLInvalid);
inline constexpr std::int32_t kGWDownloadErrorProxyUnreachable =
    gw_word(GWDownloadError::ProxyNotAvailable);
inline constexpr std::int32_t kGWUpdateErrorCatalogueCache =
    gw_word(GWUpdateError::CatalogueCacheFailed);
inline constexpr std::int32_t kGWUpdateErrorPermissions = gw_word(GWUpdateError::PermissionsFailed);

// What the run asks outside itself; an empty member takes the daemon's own.
struct gw_update_hooks {
    // A report to the main thread; answers true to stop (the reporter gw_update_init was handed).
    std::function<bool(const GWStatusRecord* record, bool moreToCome)> report;
    // The installation of the package in the catalogue cache: -1 failed (its state in the
    // record), 1 installed, 2 stopped (*stop set); gw_update_trigger.
    std::function<int(GWStatusRecord& record, bool moreToCome, std::uint8_t* stop)> install;
    // Whether a host can be reached: it resolves and a route to one of its addresses exists.
    std::function<bool(const std::string& host)> reachable;
    // A line of the update log (gw_log_file).
    std::function<void(const std::string& text)> log;
    // The common settings service's warehouse tag and product version (nullopt: no answer).
    std::function<std::pair<std::optional<std::string>, std::optional<std::string>>()>
        commonSettings;
};
void gw_update_set_hooks(gw_update_hooks hooks);

// The installed-product description, as gw_update_init read it.
struct GWProductDescription {
    std::vector<std::string> guids;
    std::string updater;
    std::string package;
    std::string url;
    std::string cid;
    std::string catalog;
    std::string server;
};
const GWProductDescription& gw_update_description();

// A report; true when the main thread answered stop, which also sets the run's stop flag.
bool gw_update_report(const GWStatusRecord* record, bool moreToCome);

// The installation (gw_update_trigger with the description's package, unless hooked).
int gw_update_install(GWStatusRecord& record, bool moreToCome, std::uint8_t* stop);
// The common settings service's warehouse tag and product version.
std::pair<std::optional<std::string>, std::optional<std::string>> gw_update_common_settings();

// A line of the update log.
void gw_update_log(const std::string& text);

// One server: 0 when its update succeeded (nothing to do, or installed), 1 otherwise.
struct GWServerCall {
    std::string url; // HTTP or file-share URL, or the vendor servers' base URL
    std::string userName;
    std::string password;
    const pl::Dictionary* proxy = nullptr;
    bool moreToCome = false;
};
int gw_update_sync(const GWServerCall& call, GWStatusRecord& record, std::uint8_t* stop);

// The per-file context of gw_update_copying.
struct GWCopyContext {
    std::string source;                     // folder URLs
    std::optional<std::string> alternative; // tried first while it serves
    std::string destination;
    std::string userName;
    std::string password;
    const pl::Dictionary* proxy = nullptr;
    EntrySet* toFetch = nullptr;             // failures go here when set
    std::optional<std::string> restartIndex; // path; each completed entry is appended
    std::uint8_t failed = 0;
    std::uint8_t http = 0;
    std::uint8_t cancelled = 0;
    std::uint32_t downloadError = 0;
    std::uint32_t copyError = 0;
    // The catalogue path of the entry that ended the copy (with failed set).
    std::string failedEntry;
    GWStatusRecord* record = nullptr;
    std::uint8_t times = 0;
    // The source holds only files this run has already checked by their MAC (the restart folder
    // once every file of it was fetched or copied in under its MAC): they are copied bounded by
    // and checked against the listed size, without reading them through the MAC a second time.
    bool checkedThisRun = false;
};
void gw_update_copying(const FileEntry& entry, GWCopyContext& context);
// The transfers' progress callback (context: the status record): 1 to stop.
int gw_update_progress(std::uint32_t count, void* record);
struct GWSizing {
    std::int64_t total = 0;
    std::int32_t count = 0;
};
void gw_update_sizing(const FileEntry& entry, GWSizing& sizing);
struct GWMaking {
    std::string base; // folder URL
    std::uint8_t failed = 0;
};
void gw_update_making(const std::string& folder, GWMaking& making);
// Folder paths in order, ignoring case.
bool gw_update_sort(const std::string& a, const std::string& b);

// `relative` ("a/b c") appended to a folder URL, each segment percent-escaped.
std::string gw_update_append(std::string_view folderURL, std::string_view relative);

// The repository URL a vendor server's information file names, when it may be used: https,
// no user information, and the host of the description's URL or one of our update hosts.
std::optional<std::string> gw_update_repository_url(std::string_view serverInformation,
                                                    std::string_view descriptionURL);

// AutoUpdateUtility.
namespace AutoUpdateUtility {
pl::Dictionary proxyDictionary(GWProxyKind kind, const std::string& host, std::uint32_t port,
                               const std::string& userName, const std::string& password);
std::string sanitizeGuid(std::string_view guid);
void logWithTimestamp(std::string_view message);
// "HH:mm:ss dd MMMM yyyy" of a local time, the year of the calendar.
std::string timestamp(const std::tm& when);
} // namespace AutoUpdateUtility

// Name resolution and a UDP route check, without sending anything.
bool gw_update_reachable(const std::string& host);

} // namespace tavrel::autoupdate
