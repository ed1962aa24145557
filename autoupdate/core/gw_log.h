// The update log: one entry for each finished state the daemon records, and a header at start.
// Entries go to the product log, in the machine's logging language, as log records the scan
// server writes there (sent to its root-only notification socket from a thread of their own, so
// a stalled scan server never holds the main thread), and, with UpdateLogIntoSyslog, as one
// English line each to the system log.
//
// Not for: the run's own progress lines, which the run sends with gw_log_file.
// Threads: gw_log_init, gw_log_update, gw_log_status, gw_log_header and gw_log_destroy on the
// main thread; gw_log_file from any thread between init and destroy.
#pragma once

#include "clients/autoupdate/update_message.h"
#include "platform/log/record.h"
#include "platform/plist/value.h"

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel::autoupdate {

inline constexpr const char* kGWBundle = "/Library/Tavrel Anti-Virus/TavrelAutoUpdate.app";
inline constexpr std::size_t kGWLogTextLimit = 2047;

struct gw_log_hooks {
    // Where product-log texts go; empty: log records to the scan server's root socket.
    std::function<void(const std::string& text)> productLog;
    // The calendar time of a time stamp; empty: the system's time zone.
    std::function<std::tm(std::time_t)> calendar;
};
void gw_log_set_hooks(gw_log_hooks hooks);

void gw_log_init();
void gw_log_update();
void gw_log_destroy();
void gw_log_header(std::string_view version);
void gw_log_status(const GWStatusRecord& record);
void gw_log_file(std::string_view text);
void gw_log_syslog(std::string_view text, log::Level level);
// The table's string for the key, or the key.
std::string gw_log_string(const pl::Dictionary& table, std::string_view key);

// One entry of a record: the product-log text (through `table`) and the English system-log line
// with its level. Exposed for tests.
struct GWLogEntry {
    std::string productText;
    std::string syslogLine;
    log::Level level = log::Level::Notice;
};
GWLogEntry gw_log_entry(const GWStatusRecord& record, const pl::Dictionary& table,
                        const pl::Dictionary& english, const std::tm& when);

// The cause an error state's information word gives in the log (an English key of the tables);
// nullopt for a state without words or a word outside the state's enumeration.
std::optional<std::string_view> gw_log_cause(std::int32_t state, std::int32_t word);

// The log record's text: valid UTF-8 ("?" for other bytes), cut at a whole character within
// kGWLogTextLimit bytes.
std::string gw_log_record_text(std::string_view text);

} // namespace tavrel::autoupdate
