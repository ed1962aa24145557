/*
 * Turns update status records into a translated product log entry, sent through a relay to the
 * scan server or a hook, and an English system log message, written only when the preference asks
 * for it. gw_log_init loads the string tables, starts the relay and logs a header; gw_log_status
 * then formats and sends each record, and gw_log_destroy drops the relay and the tables. These
 * functions share one LogState. Strings are looked up by their English text, which stands in where
 * a table has no translation.
 */
#include "autoupdate/core/gw_log.h"

#include "autoupdate/core/gw_prefs.h"
#include "autoupdate/core/gw_syslog.h"
#include "clients/autoupdate/update_errors.h"
#include "clients/scanserver/notification_record.h"
#include "clients/scanserver/notification_sender.h"
#include "clients/serverlog/server_log.h"
#include "clients/serverlog/server_log_relay.h"
#include "foundation/format/message_format.h"
#include "platform/paths/paths.h"
#include "platform/plist/atomic_file.h"
#include "platform/plist/utf8.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>

namespace tavrel::autoupdate {
namespace {

// Goes with each entry through the relay into makeLogRecord; a productLog hook is not given it.
constexpr std::int32_t kUpdateSource = 2;

// Lookup keys for the string table, indexed by tm_mon; a change of spelling here also changes
// which table entry is found.
constexpr std::string_view kMonths[12] = {"January",   "Feburary", "March",    "April",
                                          "May",       "June",     "July",     "August",
                                          "September", "October",  "November", "December"};

struct LogState {
    gw_log_hooks hooks;
    bool logToSyslog = false;
    pl::Dictionary stringTable;
    pl::Dictionary englishTable;
    // Null before gw_log_init and after gw_log_destroy; gw_log_file then drops its text.
    std::unique_ptr<serverlog::ServerLogRelay> relay;
};

LogState& logState() {
    // Built at first use, so it does not depend on the order in which static objects of other
    // files are set up.
    static LogState instance;
    return instance;
}

// A scan server that stopped taking connections loses the entries instead of holding the log's
// thread, and with it the daemon's stop, which sends what is waiting first. After one such loss
// the next entries barely wait, until one gets through again.
constexpr std::chrono::milliseconds kScanServerPatience{1000};
constexpr std::chrono::milliseconds kStalledScanServerPatience{1};

// On the relay's thread only.
void sendLogRecord(const std::string& text, std::int32_t source) {
    // Needs no lock, because a single thread reads and writes it.
    static bool stalled = false;
    notification::NotificationRecord record =
        notification::makeLogRecord(source, notification::recordTimeNow());
    notification::setLogText(record, text);
    const notification::SendResult result = notification::sendRecord(
        paths::resolve(paths::kNotificationSocketRoot), record, notification::SendManner::Plain,
        stalled ? kStalledScanServerPatience : kScanServerPatience);
    // Only a connection attempt that ends with EAGAIN counts as a stall. Any other outcome,
    // another failure included, gives the next entry the full second again.
    stalled =
        result.status == notification::SendStatus::ConnectFailed && result.errorNumber == EAGAIN;
}

// A format that cannot be filled (a bad translation) gives its text unfilled: the entry still
// goes out, and the daemon goes on.
std::string filled(std::string_view format, std::optional<std::string> text,
                   std::string_view function) {
    if (!text) {
        gw_syslog(log::Level::Error, std::string(function) + " CFStringCreateWithFormat failed");
        return std::string(format);
    }
    return *text;
}

// The server line's format by state and server kind.
std::string_view serverLineKey(std::int32_t logState, std::int32_t type) {
    // The kinds repeat every three types: type 4 gives 4 % 3 = 1, a share, just as type 1 does.
    // Any remainder other than 0 and 1 takes the vendor wording.
    const int kind = type % 3; // 0 HTTP, 1 share, 2 vendor
    switch (logState) {
    case kGWStateUpToDate:
    case kGWStateUpdated:
    case kGWStateCancelled:
        // serverLine fills the first argument with the role and the second with the server's URL.
        // The vendor formats use the role alone, so the URL does not appear in them.
        return kind == 0   ? "Checked %1$@ server %2$s"
               : kind == 1 ? "Checked %1$@ file server %2$s"
                           : "Checked %@ server";
    case kGWStateDownloadError:
    case kGWStateCopyError:
    case kGWStateMountError:
        return kind == 0   ? "Could not contact %1$@ server %2$s"
               : kind == 1 ? "Could not contact %1$@ file server %2$s"
                           : "Could not contact %@ server";
    case kGWStateCheckError:
        return kind == 0   ? "Could not check %1$@ server %2$s"
               : kind == 1 ? "Could not check %1$@ file server %2$s"
                           : "Could not check %@ server";
    default:
        // Update errors and unknown states end here; this text has no placeholders, so role and
        // URL are left out.
        return "Could not update Tavrel Anti-Virus";
    }
}

// There is one overload for each error enumeration, and the type of the argument picks it. The
// texts are keys for the string tables. The empty view after the switch is reached only by a value
// that matches no case.
std::string_view causeText(GWDownloadError word) {
    switch (word) {
    case GWDownloadError::AccessDenied:
        return "Access was denied";
    case GWDownloadError::ProxyAuthenticationRequired:
        return "Proxy authenication required";
    case GWDownloadError::TimedOut:
        return "Connection timed out";
    case GWDownloadError::ServerNotFound:
        return "Server could not be found";
    case GWDownloadError::ServerNotAvailable:
    case GWDownloadError::ServerFileInvalid:
        return "Server was not available";
    case GWDownloadError::ServerError:
        return "Server error occured";
    case GWDownloadError::Unexpected:
        return "Unexpected error occured";
    case GWDownloadError::URLInvalid:
        return "URL is invalid";
    case GWDownloadError::ProxyNotAvailable:
        return "Proxy server was not available";
    }
    return {};
}

std::string_view causeText(GWCopyError word) {
    switch (word) {
    case GWCopyError::ServerNotAvailable:
    case GWCopyError::ServerFileInvalid:
        return "Server was not available";
    case GWCopyError::ServerError:
        return "Server error occured";
    case GWCopyError::Unexpected:
        return "Unexpected error occured";
    }
    return {};
}

std::string_view causeText(GWUpdateError word) {
    switch (word) {
    case GWUpdateError::HelperFailed:
    case GWUpdateError::ResumedHelperFailed:
        return "Update failed";
    case GWUpdateError::VerificationFailed:
        return "Verification failed";
    case GWUpdateError::CatalogueCacheFailed:
    case GWUpdateError::PermissionsFailed:
        return "Unexpected error occured";
    case GWUpdateError::DataNotLoadable:
        return "The new virus data could not be loaded";
    }
    return {};
}

std::string_view causeText(GWCheckError word) {
    switch (word) {
    case GWCheckError::WrongProduct:
    // Both words share one text, so the log does not tell a wrong product from a corrupt
    // catalogue.
    case GWCheckError::CatalogueCorrupt:
        return "Server is invalid";
    case GWCheckError::LocalFile:
        return "Unexpected error occured";
    }
    return {};
}

std::string_view causeText(GWMountError word) {
    switch (word) {
    case GWMountError::BadURL:
        return "URL is invalid";
    case GWMountError::InvalidCredentials:
    case GWMountError::ShareNotFound:
    case GWMountError::VolumeNotUsable:
        return "Server could not be found";
    }
    return {};
}

// Settles the three successful or cancelled states first, without looking at the word. For the
// others a known word decides, and for an unknown word the state alone picks a general cause.
std::string_view causeKey(std::int32_t logState, std::int32_t word) {
    switch (logState) {
    case kGWStateUpToDate:
        return "Tavrel Anti-Virus is up to date";
    case kGWStateUpdated:
        return "Tavrel Anti-Virus was updated";
    case kGWStateCancelled:
        return "Update was cancelled";
    default:
        break;
    }
    if (const std::optional<std::string_view> cause = gw_log_cause(logState, word)) {
        return *cause;
    }
    // A word from outside the daemon's enumerations (a status file from elsewhere).
    switch (logState) {
    case kGWStateCopyError:
        return causeText(GWCopyError::ServerNotAvailable);
    case kGWStateMountError:
        return causeText(GWMountError::ShareNotFound);
    case kGWStateUpdateError:
        return causeText(GWUpdateError::HelperFailed);
    case kGWStateCheckError:
        return causeText(GWCheckError::WrongProduct);
    default:
        // An unknown word in the download error state also ends here, since that state has no case
        // above.
        return "Unexpected error occured";
    }
}

std::string serverLine(const GWStatusRecord& record, const pl::Dictionary& table) {
    const std::string role = gw_log_string(
        table, record.server.type <= kGWServerPrimaryVendor ? "primary" : "secondary");
    // strnlen stops at the field's size, so a URL that fills the whole field without a terminating
    // zero is not read past its end.
    const std::string url(record.server.url, strnlen(record.server.url, kGWTextSize));
    const std::string format =
        gw_log_string(table, serverLineKey(record.state, record.server.type));
    return filled(format, formatMessageWith(format, role, url), "gw_log_status");
}

std::optional<pl::Dictionary> bundleTable(std::string_view localization) {
    return serverlog::loadLocalizedStrings(paths::resolve(kGWBundle), localization);
}

} // namespace

std::optional<std::string_view> gw_log_cause(std::int32_t state, std::int32_t word) {
    // The generic lambda is called with a typed error value, and that type selects the causeText
    // overload.
    return gw_error_text(state, word, [](auto known) { return causeText(known); });
}

void gw_log_set_hooks(gw_log_hooks hooks) {
    // gw_log_init copies productLog into the relay, so that hook must be set before it. The
    // calendar hook is looked up at each status and may change later.
    logState().hooks = std::move(hooks);
}

// A missing key and a value that is not text are treated alike: the key itself is the answer.
std::string gw_log_string(const pl::Dictionary& table, std::string_view key) {
    const auto found = table.find(key);
    if (found != table.end()) {
        if (const std::string* text = found->second.ifString()) {
            return *text;
        }
    }
    return std::string(key);
}

std::string gw_log_record_text(std::string_view text) {
    const std::string valid = pl::replaceInvalidUtf8(text);
    // The cut comes after the replacement, which can change the length, so the limit applies to
    // the bytes that are really sent.
    return valid.substr(0, gw_utf8_prefix(valid, kGWLogTextLimit));
}

// Takes both tables and the broken-down time as arguments and reads no LogState, so the same input
// gives the same entry.
GWLogEntry gw_log_entry(const GWStatusRecord& record, const pl::Dictionary& table,
                        const pl::Dictionary& english, const std::tm& when) {
    const bool info = record.state == kGWStateUpToDate || record.state == kGWStateUpdated ||
                      record.state == kGWStateCancelled;
    const std::string_view cause = causeKey(record.state, record.information.word);
    // A month outside 0 to 11 is taken as 0, which keeps the index inside kMonths.
    const int month = when.tm_mon >= 0 && when.tm_mon < 12 ? when.tm_mon : 0;
    // Numbered placeholders let a translation reorder the parts. Hour 9, minute 5, day 3, tm_mon 2
    // and tm_year 124 give "at 09:05 on 03 March 2024", as tm_year counts from 1900.
    const std::string timeFormat = gw_log_string(table, "at %1$02d:%2$02d on %3$02d %4$@ %5$04d");
    const std::string timeText =
        filled(timeFormat,
               formatMessageWith(timeFormat, when.tm_hour, when.tm_min, when.tm_mday,
                                 gw_log_string(table, kMonths[month]), when.tm_year + 1900),
               "gw_log_status");
    const std::string layout = gw_log_string(table, "%1$@\t%2$@ %3$@\n\t%4$@\n\n");
    GWLogEntry entry;
    entry.productText =
        filled(layout,
               formatMessageWith(layout, gw_log_string(table, info ? "Info:" : "Error:"),
                                 serverLine(record, table), timeText, gw_log_string(table, cause)),
               "gw_log_status");
    // This format is not looked up in a table, and both parts come from the English one, so the
    // system log stays in English whatever the logging language is.
    const std::string_view syslogFormat = info ? "%1$@: %2$@" : "Error: %1$@: %2$@";
    entry.syslogLine = filled(
        syslogFormat,
        formatMessageWith(syslogFormat, serverLine(record, english), gw_log_string(english, cause)),
        "gw_log_status");
    entry.level = info ? log::Level::Notice : log::Level::Error;
    return entry;
}

void gw_log_init() {
    auto& s = logState();
    s.logToSyslog = gw_prefs_get().logIntoSyslog;
    // The hook's lambda drops the source number, because productLog takes only the text.
    auto sender = s.hooks.productLog
                      ? serverlog::ServerLogRelay::Sender(
                            [productLog = s.hooks.productLog](const std::string& text,
                                                              std::int32_t) { productLog(text); })
                      : serverlog::ServerLogRelay::Sender(sendLogRecord);
    // Must exist before gw_log_header below, whose product log text would otherwise be dropped.
    s.relay = std::make_unique<serverlog::ServerLogRelay>(std::move(sender));
    // Loaded before the translated table, which falls back to it when the language has none. With
    // neither, the lookup keys serve as the text.
    s.englishTable = bundleTable("en").value_or(pl::Dictionary{});
    const std::string language = QDMCopySystemLoggingLanguage();
    s.stringTable = bundleTable(language).value_or(s.englishTable);
    // Stays empty when Info.plist cannot be read or names no version; the header is logged all the
    // same.
    std::string version;
    const pl::DecodeResult info = pl::readFile(paths::resolve(kGWBundle) + "/Contents/Info.plist");
    if (info && info.value->isDictionary()) {
        if (const pl::Value* value = info.value->find("CFBundleShortVersionString")) {
            version = value->stringOr("");
        }
    }
    gw_log_header(version);
}

void gw_log_update() {
    // Only the system log switch is read again; the language tables and the relay stay as
    // gw_log_init left them.
    logState().logToSyslog = gw_prefs_get().logIntoSyslog;
}

void gw_log_destroy() {
    auto& s = logState();
    // From here on gw_log_file drops its texts until the next gw_log_init. The hooks and the
    // system log switch are kept, so system log lines can still be written.
    s.relay.reset();
    s.stringTable.clear();
    s.englishTable.clear();
}

void gw_log_header(std::string_view version) {
    auto& s = logState();
    const std::string versionFormat = gw_log_string(s.stringTable, "Version %@");
    const std::string versionLine =
        filled(versionFormat, formatMessageWith(versionFormat, version), "gw_log_header");
    gw_log_file(gw_log_string(s.stringTable, "Tavrel AutoUpdate") + "\n" + versionLine + "\n\n");
    if (s.logToSyslog) {
        const std::string english =
            filled("Version %@", formatMessageWith("Version %@", version), "gw_log_header");
        gw_log_syslog(english, log::Level::Notice);
    }
}

void gw_log_status(const GWStatusRecord& record) {
    auto& s = logState();
    std::tm when{};
    const auto stamp = static_cast<std::time_t>(record.time);
    // The hook replaces the conversion to local time, so a caller can fix the time zone of the
    // entries.
    if (s.hooks.calendar) {
        when = s.hooks.calendar(stamp);
    } else {
        ::localtime_r(&stamp, &when);
    }
    const GWLogEntry entry = gw_log_entry(record, s.stringTable, s.englishTable, when);
    gw_log_file(entry.productText);
    if (s.logToSyslog) {
        gw_log_syslog(entry.syslogLine, entry.level);
    }
}

void gw_log_file(std::string_view text) {
    const std::string cut = gw_log_record_text(text);
    // Tested after the cut, so a text that leaves nothing to send makes no empty entry.
    if (cut.empty() || !logState().relay) {
        return;
    }
    logState().relay->send(cut, kUpdateSource);
}

void gw_log_syslog(std::string_view text, log::Level level) {
    // Invalid bytes are replaced as for the product log, but kGWLogTextLimit is not applied here.
    const std::string valid = pl::replaceInvalidUtf8(text);
    asl_log_separate_lines(&gw_syslog_client(), level, valid.c_str());
}

} // namespace tavrel::autoupdate
