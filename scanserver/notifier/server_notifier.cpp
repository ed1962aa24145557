/*
 * Turns scan events into notification records and log texts. Events handed to logMessage must pass
 * filterMessage first; most post methods build an info event of their own and go straight to
 * notifyServer, because the filter would drop that severity. notifyServer picks the output by
 * severity: a text for a threat, a record for an error or a numbered scan server event.
 * postScanStopped skips events altogether and writes a product log line. Delivery is left to the
 * three senders given at construction, which by default share one relay.
 */
#include "scanserver/notifier/server_notifier.h"

#include "clients/scanserver/notification_sender.h"
#include "clients/serverlog/server_log.h"
#include "clients/serverlog/server_log_relay.h"
#include "outside/scankit/event_keys.h"
#include "outside/scankit/threat_functions.h"
#include "platform/paths/paths.h"
#include "scanserver/alertmail/ss_msg.h"

#include <cstdio>
#include <ctime>

namespace tavrel {
namespace {

using notification::NotificationRecord;
using notification::RecordType;
using notification::Source;

constexpr std::string_view kUnknownFileKey = "Unknown file";
// notifyServer casts 8, 9 and 10 directly to RecordType, so they must equal that enum's values for
// a completed, deleted and aborted scan; 11 is matched to its record type by name.
constexpr std::int64_t kScanCompletedEvent = 8;
constexpr std::int64_t kScanDeletedEvent = 9;
constexpr std::int64_t kScanAbortedEvent = 10;
constexpr std::int64_t kSettingsChangedEvent = 11;

const pl::Value* find(const pl::Dictionary& event, std::string_view key) {
    auto found = event.find(key);
    return found == event.end() ? nullptr : &found->second;
}

// A missing key and a value that is not a string both give "", which then matches none of the
// severities.
std::string stringOf(const pl::Dictionary& event, std::string_view key) {
    const pl::Value* value = find(event, key);
    return value != nullptr && value->isString() ? *value->ifString() : std::string();
}

NotificationRecord newRecord(RecordType type) {
    NotificationRecord record = NotificationRecord::zeroed();
    record.type = static_cast<std::int32_t>(type);
    record.time = notification::recordTimeNow();
    record.source = static_cast<std::int32_t>(Source::ScanServer);
    return record;
}

pl::Dictionary infoEvent(std::int64_t number) {
    return {{std::string(scankit::QDMEventSeverity), pl::Value(scankit::QDMEventSeverityInfo)},
            {std::string(kServerEventKey), pl::Value(number)}};
}

} // namespace

// Gives local time followed by its distance from GMT, for example "2024-05-01 12:00:00 GMT+05:30";
// at offset zero the text ends at "GMT".
std::string formatScanCompletedDate(const pl::Date& date) {
    std::time_t seconds = static_cast<std::time_t>(date.unixTime());
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[64] = {};
    // The text always fits; were it cut, strftime leaves the buffer's contents undefined.
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S GMT", &local);
    std::string formatted(text, length);
    // Seconds east of GMT as they apply at this date, so daylight saving time is included.
    long offset = local.tm_gmtoff;
    if (offset != 0) {
        char zone[48] = {};
        // The sign is taken off before dividing, so that it appears once: -12600 seconds become
        // 210 minutes and print as "-03:30".
        long minutes = (offset < 0 ? -offset : offset) / 60;
        std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60,
                      minutes % 60);
        formatted += zone;
    }
    return formatted;
}

// Records and texts go to the scan server's own sockets, served by the thread that calls the
// notifier: they leave through a relay thread, never from the caller.
QDMTavrelServerNotifier::QDMTavrelServerNotifier()
    : QDMTavrelServerNotifier(std::make_shared<serverlog::ServerLogRelay>()) {}

// Each of the three senders holds its own share of the relay, so it lives as long as any of them
// does.
QDMTavrelServerNotifier::QDMTavrelServerNotifier(std::shared_ptr<serverlog::ServerLogRelay> relay)
    : QDMTavrelServerNotifier(
          [relay](const NotificationRecord& record) {
              // The job can run after this call has returned, when the caller's record may be
              // gone, so it owns a copy. The texts below are copied out of their views for the
              // same reason.
              relay->post([record = std::make_shared<NotificationRecord>(record)] {
                  // Nobody listening loses the record, as a receiver that goes mid-send would.
                  static_cast<void>(
                      notification::sendRecord(paths::resolve(paths::kNotificationSocket), *record,
                                               notification::SendManner::Plain));
              });
          },
          [relay](std::string_view text) {
              relay->send(std::string(text),
                          static_cast<std::int32_t>(Source::ScanServerOnDemandThreatText));
          },
          [relay](std::string_view text) {
              relay->send(std::string(text), static_cast<std::int32_t>(Source::ScanServer));
          }) {}

QDMTavrelServerNotifier::QDMTavrelServerNotifier(RecordSender records, ThreatTextSender threatTexts,
                                                 ProductLogSender productLog)
    : records_(std::move(records)), threatTexts_(std::move(threatTexts)),
      productLog_(std::move(productLog)) {}

void QDMTavrelServerNotifier::logMessage(const pl::Dictionary& event) {
    if (filterMessage(event)) {
        notifyServer(event);
    }
}

void QDMTavrelServerNotifier::postScanCompleted(std::string_view scanName, const pl::Date& date) {
    pl::Dictionary event = infoEvent(kScanCompletedEvent);
    event[std::string(kServerEventScanNameKey)] = pl::Value(scanName);
    event[std::string(kServerEventScanCompletedDateKey)] = pl::Value(date);
    notifyServer(event);
}

void QDMTavrelServerNotifier::postScanDeleted(std::string_view scanName) {
    pl::Dictionary event = infoEvent(kScanDeletedEvent);
    event[std::string(kServerEventScanNameKey)] = pl::Value(scanName);
    notifyServer(event);
}

void QDMTavrelServerNotifier::postScanAborted(std::string_view scanName) {
    pl::Dictionary event = infoEvent(kScanAbortedEvent);
    event[std::string(kServerEventScanNameKey)] = pl::Value(scanName);
    notifyServer(event);
}

void QDMTavrelServerNotifier::postScanStopped(std::string_view scanName, std::string_view reason) {
    // The product log sender may be empty, and the line is then dropped. The other two senders are
    // called without such a test, so they must be callable.
    if (productLog_) {
        productLog_("Scan \"" + std::string(scanName) + "\" stopped: " + std::string(reason));
    }
}

void QDMTavrelServerNotifier::postSettingsChanged(std::string_view settingsKey) {
    pl::Dictionary event = infoEvent(kSettingsChangedEvent);
    event[std::string(kServerEventSettingsKey)] = pl::Value(settingsKey);
    notifyServer(event);
}

// Lets every threat through, but an error only when its category is system and it carries an
// engine or fatal error key. Everything else is dropped, info events included, so numbered scan
// server events cannot enter through logMessage.
bool QDMTavrelServerNotifier::filterMessage(const pl::Dictionary& event) {
    std::string severity = stringOf(event, scankit::QDMEventSeverity);
    if (severity == scankit::QDMEventSeverityThreat) {
        return true;
    }
    if (severity != scankit::QDMEventSeverityError &&
        severity != scankit::QDMEventSeverityErrorNotifyingUser) {
        return false;
    }
    return stringOf(event, scankit::QDMEventCategory) == scankit::QDMEventCategorySystem &&
           (find(event, scankit::QDMEventEngineError) != nullptr ||
            find(event, scankit::QDMEventFatalError) != nullptr);
}

void QDMTavrelServerNotifier::notifyServer(const pl::Dictionary& event) {
    std::string severity = stringOf(event, scankit::QDMEventSeverity);
    if (severity == scankit::QDMEventSeverityThreat) {
        // A threat found on access passes the filter but produces nothing here; other threats go
        // out as text, never as a record.
        if (!scankit::ThreatFoundByOnAccess(event)) {
            threatTexts_(scankit::threatLogString(event));
        }
        return;
    }
    if (severity == scankit::QDMEventSeverityError ||
        severity == scankit::QDMEventSeverityErrorNotifyingUser) {
        // The fatal key is looked at first, so an event that carries both keys yields one
        // FatalError record and no ScanError. A fatal value that is not an integer is mapped as
        // -1.
        if (const pl::Value* fatal = find(event, scankit::QDMEventFatalError)) {
            NotificationRecord record = newRecord(RecordType::FatalError);
            record.body.error.code = fatalTypeForFatalError(static_cast<int>(fatal->integerOr(-1)));
            records_(record);
            return;
        }
        NotificationRecord record = newRecord(RecordType::ScanError);
        const pl::Value* engineError = find(event, scankit::QDMEventEngineError);
        // A missing or non-integer engine error goes into the mapping as -1, so the record is sent
        // either way.
        record.body.error.code = errorTypeForEngineError(
            static_cast<int>(engineError != nullptr ? engineError->integerOr(-1) : -1));
        const pl::Value* path = find(event, scankit::QDMEventFilePath);
        // The path field has a fixed size, so copyText is given its size. An event without a
        // usable path gets the text for "Unknown file" instead of an empty field.
        notification::copyText(record.body.error.path, sizeof record.body.error.path,
                               path != nullptr && path->isString()
                                   ? *path->ifString()
                                   : ss_msg_string(kUnknownFileKey));
        records_(record);
        return;
    }
    if (severity != scankit::QDMEventSeverityInfo) {
        return;
    }
    const pl::Value* number = find(event, kServerEventKey);
    // An info event without an integer number is not one of the scan server's own and is dropped.
    if (number == nullptr || !number->isInteger()) {
        return;
    }
    std::int64_t kind = *number->ifInteger();
    if (kind == kSettingsChangedEvent) {
        // This record goes out with its type, time and source, and no body is filled in.
        records_(newRecord(RecordType::SettingsChanged));
        return;
    }
    // Must stay ahead of the cast below: only 8, 9 and 10 may become a RecordType there, and a
    // number such as 12 ends here.
    if (kind != kScanCompletedEvent && kind != kScanDeletedEvent && kind != kScanAbortedEvent) {
        return;
    }
    NotificationRecord record = newRecord(static_cast<RecordType>(kind));
    notification::copyText(record.body.scanEvent.name, sizeof record.body.scanEvent.name,
                           stringOf(event, kServerEventScanNameKey));
    if (kind == kScanCompletedEvent) {
        const pl::Value* date = find(event, kServerEventScanCompletedDateKey);
        // Without a valid date the completed record is still sent, with its date field as
        // newRecord left it.
        if (date != nullptr && date->isDate()) {
            notification::copyText(record.body.scanEvent.date, sizeof record.body.scanEvent.date,
                                   formatScanCompletedDate(*date->ifDate()));
        }
    }
    records_(record);
}

// Supplies scankit's own number of engine errors to the shared mapping, which also receives the -1
// that notifyServer uses for a missing code.
int QDMTavrelServerNotifier::errorTypeForEngineError(int engineError) {
    return notification::errorTypeForEngineError(engineError, scankit::QDMEventEngineErrorCount);
}

// The same for fatal errors, with their own count; the two code ranges are separate and must not
// be swapped.
int QDMTavrelServerNotifier::fatalTypeForFatalError(int fatalError) {
    return notification::fatalTypeForFatalError(fatalError, scankit::QDMEventFatalErrorCount);
}

} // namespace tavrel
