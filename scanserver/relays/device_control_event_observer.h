// KVQDeviceControlEventObserver: the scan server's side of device control. For each ticket the
// device-control service announces, it fetches the events, turns each valid one into a
// device-control event record posted as "KVQDeviceControlEvent" (the quarantine socket relays it
// to root clients, quarantine_relays.h), and mails the batch when the device-control settings
// ask for mail.
//
// Records: {"deviceType", "instanceID", "deviceID", "description", "action"}. Mail: one header
// line naming the machine, then one text per event (the text table of
// createDeviceControlEventMsgBody), through the mail sender's sendDeviceControlSMTPMessage.
//
// An event whose device type has no row (beyond 0 to 6) is skipped with a log line: it would
// otherwise make a record of nothing.
//
// The events of a ticket and the settings they are read with come from other daemons, each of
// which may take until its call's time-out to answer; the thread that hears the ticket serves
// every scan request, so it only hands the ticket on to the observer's own thread, which fetches,
// reads, posts the records and builds the mail. The mail goes to the sender on the loop the
// observer was made on.
//
// A stop must not wait for those daemons either: the device-event thread sends its calls without
// waiting and turns a run loop of its own until each answer comes. Once the observer is being
// destroyed that wait ends at once, the thread gives up its ticket where it is (no record or mail
// is made from a read it gave up; the records posted before stay posted) and its calls' answers
// are dropped.
//
// Not for: hearing announcements (KVQDCClient), delivery (SMTPMessageSender).
// Threads: made, told of tickets and destroyed on the scan server's main thread (created by main,
// before the notification sockets), with its run loop; the device-event thread is its own, and
// its destruction waits for that thread to give up the ticket in hand, if any. The record, text
// and mail functions below run on either.
#pragma once

#include "clients/scanserver/device_control_client.h"
#include "platform/notify/distributed_center.h"
#include "platform/plist/value.h"
#include "platform/runloop/run_loop.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace tavrel {

inline constexpr std::string_view kKVQDeviceControlEventNotification = "KVQDeviceControlEvent";
inline constexpr std::string_view kKVQDeviceControlEventObject = "KVQDeviceControl";

namespace devicekeys {
inline constexpr std::string_view kDeviceType = "com.tavrel.devctrl.device.devicetype";
inline constexpr std::string_view kRight = "com.tavrel.devctrl.device.right";
inline constexpr std::string_view kVendorId = "com.tavrel.devctrl.device.vendorid";
inline constexpr std::string_view kProductId = "com.tavrel.devctrl.device.productid";
inline constexpr std::string_view kVendorName = "com.tavrel.devctrl.device.vendorname";
inline constexpr std::string_view kProductName = "com.tavrel.devctrl.device.productname";
inline constexpr std::string_view kSerialNumber = "com.tavrel.devctrl.device.serialnumber";
} // namespace devicekeys

// One settings service as the observer reads it: a null value when nothing is stored or the
// service does not answer.
class SettingsReader {
  public:
    virtual ~SettingsReader() = default;
    virtual pl::Value objectForKey(const std::string& key) = 0;
};

// Where the observer gets its settings readers; nullptr when a client cannot be made.
class DeviceControlSettingsSource {
  public:
    virtual ~DeviceControlSettingsSource() = default;
    virtual std::unique_ptr<SettingsReader> createDeviceControlSettingsClient() = 0;
    virtual std::unique_ptr<SettingsReader> createCommonSettingsClient() = 0;
};

// How a reader waits for an answer sent without waiting: runs the calling thread's run loop until
// `answered()`; false when it gave up first.
using AnswerWait = std::function<bool(const std::function<bool()>& answered)>;

// Readers over the device-control and common settings services, for a thread with a run loop:
// each read goes out without waiting and its answer is waited for through `wait`; a read whose
// wait was given up answers a null value, as one the service did not answer.
std::unique_ptr<DeviceControlSettingsSource> settingsServiceSource(AnswerWait wait);

struct DeviceTypeRow {
    std::string displayName;
    std::string recordTypeName;
    std::string settingsGroupKey;
};

class KVQDeviceControlEventObserver final : public KVQDeviceControlClientProtocol {
  public:
    struct Environment {
        DeviceControlSettingsSource* settings = nullptr;         // null: the settings services
        notify::DistributedNotificationCenter* center = nullptr; // null: the default centre
    };

    // init: logs, builds the maps, creates its KVQDCClient with itself as delegate.
    KVQDeviceControlEventObserver();
    explicit KVQDeviceControlEventObserver(Environment environment);
    ~KVQDeviceControlEventObserver() override;

    // Hands the ticket to the device-event thread.
    void deviceControlClientDidReceiveDeviceEventWithTicket(KVQDCClient& client,
                                                            const std::string& ticket) override;

    bool isDeviceControlEventValid(const pl::Value& event) const;
    static std::string deviceIdForEvent(const pl::Dictionary& event);
    static std::string instanceIdForEvent(const pl::Dictionary& event);
    // The event's record; nullopt for a device type without a row.
    std::optional<pl::Dictionary> recordForEvent(const pl::Dictionary& event, bool isAlertOnly);

    // Builds the mail, reading the settings it needs, and hands it to the mail sender's loop.
    void createAndSendDeviceControlEventEmail(const pl::Array& events, bool isAlertOnly,
                                              SettingsReader* deviceControlSettingsProxy);
    std::string createDeviceControlEventMsgHeader() const;
    std::string createDeviceControlEventMsgBody(const pl::Dictionary& event, bool isAlertOnly,
                                                SettingsReader& deviceControlSettingsProxy);

    KVQDCClient& deviceControlClient() { return *deviceControlClient_; }
    const std::map<std::int64_t, DeviceTypeRow>& deviceTypeMap() const { return deviceTypeMap_; }

  private:
    const DeviceTypeRow* rowFor(const pl::Dictionary& event) const;
    std::int64_t accessTypeFor(const DeviceTypeRow& row, SettingsReader& deviceControlSettings);
    // The device-event thread: takes the tickets one at a time until the observer goes.
    void serveTickets();
    std::optional<pl::Array> fetchEvents(TavrelDistantObject& service, const std::string& ticket);
    void handleTicket(const std::optional<pl::Array>& events);
    // On the device-event thread: runs its loop until `answered()`; false, at once, when the
    // observer is being destroyed.
    bool waitForAnswer(const std::function<bool()>& answered);
    bool isStopping();

    std::map<std::int64_t, DeviceTypeRow> deviceTypeMap_;
    std::map<std::int64_t, std::string> zrcStatusDeviceRightMap_;
    std::shared_ptr<KVQDCClient> deviceControlClient_;
    std::unique_ptr<DeviceControlSettingsSource> ownSettings_;
    DeviceControlSettingsSource* settings_;
    notify::DistributedNotificationCenter* center_;
    // The loop the observer was made on, where the mail sender lives.
    RunLoopRef ownerLoop_;
    std::mutex mutex_; // guards tickets_, stopping_ and deviceEventLoop_
    std::condition_variable ticketsChanged_;
    std::deque<std::string> tickets_;
    bool stopping_ = false;
    // The device-event thread's loop, where its answers arrive; empty until the thread made it.
    RunLoopRef deviceEventLoop_;
    std::thread deviceEventThread_; // last: started once everything above is made
};

} // namespace tavrel
