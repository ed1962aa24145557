// QDMTavrelServerNotifier: turns the scan server's scan events into notification records on the
// world notification socket, so that subscribers (the desktop programs) learn of scan errors,
// fatal errors, finished, deleted and aborted scans and settings changes, and sends the log
// texts of threats found by on-demand and scheduled scans to the product log (source 3), and the
// word of a scan a fatal error stopped to the product log (source 0).
//
// Scan dispatch and the settings-change handler call it through ScanEventNotifier, the interface
// a test double can stand in for.
//
// Not for: threats found on access (the on-access detections log those), or reading records.
// Threads: the scan server's main thread; each record is one short connection.
#pragma once

#include "clients/scanserver/notification_record.h"
#include "platform/plist/value.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tavrel::serverlog {
class ServerLogRelay;
}

namespace tavrel {

class ScanEventNotifier {
  public:
    virtual ~ScanEventNotifier() = default;
    // A scan event a worker reported that the threat list did not take.
    virtual void logMessage(const pl::Dictionary& event) = 0;
    virtual void postScanCompleted(std::string_view scanName, const pl::Date& date) = 0;
    virtual void postScanDeleted(std::string_view scanName) = 0;
    virtual void postScanAborted(std::string_view scanName) = 0;
    // A run of the scan that a fatal error stopped, with the error's reason.
    virtual void postScanStopped(std::string_view scanName, std::string_view reason) = 0;
    virtual void postSettingsChanged(std::string_view settingsKey) = 0;
};

// Keys and values of the server's own info events.
inline constexpr std::string_view kServerEventKey = "Event";
inline constexpr std::string_view kServerEventScanNameKey = "ScanName";
inline constexpr std::string_view kServerEventScanCompletedDateKey = "ScanCompletedDate";
inline constexpr std::string_view kServerEventSettingsKey = "SettingsKey";

class QDMTavrelServerNotifier final : public ScanEventNotifier {
  public:
    using RecordSender = std::function<void(const notification::NotificationRecord&)>;
    using ThreatTextSender = std::function<void(std::string_view text)>;
    using ProductLogSender = std::function<void(std::string_view text)>;

    // Records go to "/var/run/com.tavrel.kvq.ipc"; threat texts through
    // tavrel_server_logmessage with source 3, product-log texts with source 0; all from a relay
    // thread of the notifier's own.
    QDMTavrelServerNotifier();
    explicit QDMTavrelServerNotifier(std::shared_ptr<serverlog::ServerLogRelay> relay);
    // For tests: where records, threat texts and product-log texts go instead.
    QDMTavrelServerNotifier(RecordSender records, ThreatTextSender threatTexts,
                            ProductLogSender productLog = {});

    void logMessage(const pl::Dictionary& event) override;
    void postScanCompleted(std::string_view scanName, const pl::Date& date) override;
    void postScanDeleted(std::string_view scanName) override;
    void postScanAborted(std::string_view scanName) override;
    // The product log's line: Scan "<name>" stopped: <reason>
    void postScanStopped(std::string_view scanName, std::string_view reason) override;
    void postSettingsChanged(std::string_view settingsKey) override;

    // Threats pass; errors only of the system category with an engine or fatal error number.
    static bool filterMessage(const pl::Dictionary& event);
    // Builds and sends the record of an event, or sends nothing.
    void notifyServer(const pl::Dictionary& event);

    static int errorTypeForEngineError(int engineError);
    static int fatalTypeForFatalError(int fatalError);

  private:
    RecordSender records_;
    ThreatTextSender threatTexts_;
    ProductLogSender productLog_;
};

// A date as type-8 records carry it: "yyyy-MM-dd HH:mm:ss" in local time, then "GMT" and the
// offset ("GMT+01:00"; "GMT" alone at offset zero).
std::string formatScanCompletedDate(const pl::Date& date);

} // namespace tavrel
