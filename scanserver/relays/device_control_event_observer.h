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
// Not for: fetching (KVQDCClient), delivery (SMTPMessageSender).
// Threads: the scan server's main thread (created by main, before the notification sockets).
#pragma once

#include "clients/scanserver/device_control_client.h"
#include "platform/notify/distributed_center.h"
#include "platform/plist/value.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

// Readers over the device-control and common settings services.
std::unique_ptr<DeviceControlSettingsSource> settingsServiceSource();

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

    void deviceControlClientDidReceiveDeviceEventWithTicket(KVQDCClient& client,
                                                            const std::string& ticket) override;

    bool isDeviceControlEventValid(const pl::Value& event) const;
    static std::string deviceIdForEvent(const pl::Dictionary& event);
    static std::string instanceIdForEvent(const pl::Dictionary& event);
    // The event's record; nullopt for a device type without a row.
    std::optional<pl::Dictionary> recordForEvent(const pl::Dictionary& event, bool isAlertOnly);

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

    std::map<std::int64_t, DeviceTypeRow> deviceTypeMap_;
    std::map<std::int64_t, std::string> zrcStatusDeviceRightMap_;
    std::shared_ptr<KVQDCClient> deviceControlClient_;
    std::unique_ptr<DeviceControlSettingsSource> ownSettings_;
    DeviceControlSettingsSource* settings_;
    notify::DistributedNotificationCenter* center_;
};

} // namespace tavrel
