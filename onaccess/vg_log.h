// The on-access daemon's log writer. Frames each entry (fatal, error, warning, info, version
// notice, debug) with its localized frame and level and writes it to the scan server always (a
// log record of source 1, tavrel_server_logmessage) and to the system log when "LogIntoSyslog"
// is set, on the client "com.tavrel.vigimon" whose level filter is fixed at start: Notice and
// more severe, or every level when "LogDebugMessages" was set then. Both settings are read at
// every entry. The daemon keeps no log file of its own.
//
// Frames are looked up in the localized message table (vg_notify_resource), so a translation
// may reorder its numbered arguments; a frame missing from the table is used as written.
// Entries written before vg_log_start go to the scan server and to the system log's default
// client.
//
// Not for: choosing the messages (vg_notify.h does), the product log (the scan server's).
// Threads: every function may be called from any thread between start and stop; start, stop
// and vg_log_configure run on the main thread while no worker runs.
#pragma once

#include "foundation/format/message_format.h"
#include "onaccess/vg_event.h"
#include "outside/orvex/orvex_abi.h"
#include "platform/log/record.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel::onaccess {

// English message keys to localized texts.
using MessageTable = std::map<std::string, std::string, std::less<>>;

// Where the writer reads its two settings; unset functions read as false.
struct vg_log_settings {
    std::function<bool()> logIntoSyslog;
    std::function<bool()> logDebugMessages;
};
void vg_log_configure(vg_log_settings settings);

void vg_log_start(std::shared_ptr<const MessageTable> table);
void vg_log_stop();
void vg_log_update();

// The one writer: formats and writes at `level`.
void vg_log_logv(log::Level level, std::string_view format,
                 std::span<const FormatArgument> arguments);
template <typename... Args>
void vg_log_log(log::Level level, std::string_view format, const Args&... args) {
    const FormatArgument arguments[] = {formatArgument(args)..., FormatArgument{std::int64_t{0}}};
    vg_log_logv(level, format, std::span(arguments, sizeof...(Args)));
}

// Writes `text` as it stands at `level`.
void vg_log_write(log::Level level, std::string_view text);

bool vg_log_debug_enabled();
void vg_log_debugv(std::string_view format, std::span<const FormatArgument> arguments);
// Nothing at all (not even formatting) unless "LogDebugMessages" is set; then the filled format
// at level 7, without a date: the product log and the system log time every line themselves.
template <typename... Args> void vg_log_debug(std::string_view format, const Args&... args) {
    if (!vg_log_debug_enabled()) {
        return;
    }
    const FormatArgument arguments[] = {formatArgument(args)..., FormatArgument{std::int64_t{0}}};
    vg_log_debugv(format, std::span(arguments, sizeof...(Args)));
}

// Info entry at level 5: the message with the time and date of now; with the monitor's three
// counters when `counters` is 1 (0 and 2 give none).
void vg_log_info(std::string_view message, int counters);
// Warning entry at level 4, with or without detail.
void vg_log_warn(std::string_view message, std::optional<std::string_view> detail);
// Error entry at level 3; for the engine results 0x80040212 and 0x8004021A the entry is
// "Encrypted file: %s" or "Corrupt file: %s" with the event's path as received.
void vg_log_error(const vg_event& event, std::string_view message, std::string_view detail);
// Fatal entry at level 3; the message format is filled with the code first, so a placeholder
// shows it as eight hexadecimal digits.
void vg_log_fatal(std::string_view messageFormat, std::string_view detail, std::uint32_t code);
// The version notice at level 5: the product line, the version block, and the listing of the
// engine's virus-data files (enumerator of data-file details; may be null).
void vg_log_notice(std::string_view versionLine, std::string_view detectionLine,
                   OrvexEnumerator* enumerator);

} // namespace tavrel::onaccess
