// KVQGlobalSettingsClient: how every program reads and writes the suite's settings. A
// TavrelDistantObject bound to one of the four settings services and to KVQGlobalSettingsProtocol,
// with a typed method for each message of the protocol, and an optional delegate that is told
// when the service has restarted so that its owner can reload what it cached.
//
// As with every TavrelDistantObject: the client connects on its first call; while the settings
// daemon is not running, reads answer nil, 0, 0.0 or NO and writes are lost without notice. The
// ...IfAnswered reads answer nullopt then, so that a caller can keep its last known value. A
// client made on the main thread while that thread has its run loop hears the service's start-up
// notification there (and belongs to the main thread); see distant_object.h.
//
// Not for: serving settings (the settings daemon), nor the change notification's meaning.
#pragma once

#include "foundation/distantobject/distant_object.h"
#include "foundation/settingsclient/settings_protocol.h"
#include "platform/plist/value.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavrel {

class KVQGlobalSettingsClient;

// How the reads take an answer: boolForKey: a bool as itself and a number as whether it is not
// zero; stringForKey: a string, else none.
bool settingsBoolOf(const pl::Value& answer);
std::optional<std::string> settingsStringOf(const pl::Value& answer);

class KVQGlobalSettingsClientDelegate {
  public:
    virtual ~KVQGlobalSettingsClientDelegate() = default;

    // Optional (one-way, no result): the client's service has restarted and the client has
    // dropped its connection. A delegate that does not override it is not told.
    virtual void globalSettingsServerDidRestart(KVQGlobalSettingsClient& /*client*/) {}
};

class KVQGlobalSettingsClient : public TavrelDistantObject {
  public:
    using Delegate = KVQGlobalSettingsClientDelegate;

    // Clients of the four services, told of restarts through `delegate` (held weakly; may be
    // empty).
    static std::shared_ptr<KVQGlobalSettingsClient>
    commonSettingsClientWithDelegate(std::weak_ptr<Delegate> delegate);
    static std::shared_ptr<KVQGlobalSettingsClient>
    updateSettingsClientWithDelegate(std::weak_ptr<Delegate> delegate);
    static std::shared_ptr<KVQGlobalSettingsClient>
    deviceControlSettingsClientWithDelegateWithDelegate(std::weak_ptr<Delegate> delegate);
    static std::shared_ptr<KVQGlobalSettingsClient>
    appControlSettingsClientWithDelegate(std::weak_ptr<Delegate> delegate);

    // Deprecated: each logs that it is and names its replacement, then answers a client without
    // start-up notification and without delegate.
    static std::shared_ptr<KVQGlobalSettingsClient> createUpdateSettingsClient();
    static std::shared_ptr<KVQGlobalSettingsClient> createCommonSettingsClient();
    static std::shared_ptr<KVQGlobalSettingsClient> createDeviceControlSettingsClient();
    static std::shared_ptr<KVQGlobalSettingsClient> createAppControlSettingsClient();

    // initWithServiceName:startUpNotificationName:andDelegate:
    KVQGlobalSettingsClient(std::string serviceName,
                            std::optional<std::string> startUpNotificationName,
                            std::weak_ptr<Delegate> delegate);
    // initWithServiceName:andDelegate:
    KVQGlobalSettingsClient(std::string serviceName, std::weak_ptr<Delegate> delegate);
    // initWithServiceName:
    explicit KVQGlobalSettingsClient(std::string serviceName);
    // initWithServiceName: of the given form of the class (distant_object.h): the update daemon
    // carries the older one.
    KVQGlobalSettingsClient(std::string serviceName, Form form);

    std::weak_ptr<Delegate> delegate() const { return delegate_; }
    void setDelegate(std::weak_ptr<Delegate> delegate) { delegate_ = std::move(delegate); }

    // Drops the connection, then tells the delegate.
    void serverDidStart() override;

    // ---- KVQGlobalSettingsProtocol -------------------------------------------------------
    // Writes are one-way: nothing tells whether they arrived.
    void registerDefaults(const pl::Dictionary& defaults);
    void restoreDefaultsForKeysSender(const std::vector<std::string>& keys,
                                      const std::string& sender);

    // nullopt: nil (nothing stored, or no answer).
    std::optional<pl::Dictionary> dictionaryRepresentation();
    std::optional<pl::Dictionary> versionDictionary();
    std::optional<std::string> warehouseTagString();
    // A null value: nil.
    pl::Value objectForKey(const std::string& key);
    std::optional<std::string> stringForKey(const std::string& key);
    std::optional<pl::Array> arrayForKey(const std::string& key);
    std::optional<pl::Dictionary> dictionaryForKey(const std::string& key);
    std::optional<pl::Data> dataForKey(const std::string& key);
    // 0, 0.0 or NO when nothing is stored or the service does not answer.
    std::int64_t integerForKey(const std::string& key);
    float floatForKey(const std::string& key);
    double doubleForKey(const std::string& key);
    bool boolForKey(const std::string& key);

    void setObjectForKeySender(const pl::Value& value, const std::string& key,
                               const std::string& sender);
    void setIntegerForKeySender(std::int64_t value, const std::string& key,
                                const std::string& sender);
    void setFloatForKeySender(float value, const std::string& key, const std::string& sender);
    void setDoubleForKeySender(double value, const std::string& key, const std::string& sender);
    void setBoolForKeySender(bool value, const std::string& key, const std::string& sender);
    void removeObjectForKeySender(const std::string& key, const std::string& sender);

    // ---- Reads that tell "no answer" from a zero answer ----------------------------------
    // nullopt when the service is absent or the call failed; otherwise what the plain read
    // answers (a null value for nil).
    std::optional<pl::Value> objectForKeyIfAnswered(const std::string& key);
    // The string answer (credential read keys are answered only through this one).
    std::optional<pl::Value> stringForKeyIfAnswered(const std::string& key);
    std::optional<std::int64_t> integerForKeyIfAnswered(const std::string& key);
    std::optional<float> floatForKeyIfAnswered(const std::string& key);
    std::optional<double> doubleForKeyIfAnswered(const std::string& key);
    std::optional<bool> boolForKeyIfAnswered(const std::string& key);

    // ---- Reads sent without waiting -------------------------------------------------------
    // For a thread that serves others (forwardAsync): `answered` runs later, on this thread's
    // run loop, with what the waiting read would answer, or nullopt when the call failed (its
    // time-out, the connection's death). False, and never an answer, when the call did not go
    // out (the service is absent, or sending failed).
    bool boolForKeyAsync(const std::string& key,
                         std::function<void(std::optional<bool> answer)> answered);
    // The answer inside is objectForKey's: a null value for nil.
    bool objectForKeyAsync(const std::string& key,
                           std::function<void(std::optional<pl::Value> answer)> answered);
    // The answer inside is arrayForKey's: nullopt for nil.
    bool
    arrayForKeyAsync(const std::string& key,
                     std::function<void(std::optional<std::optional<pl::Array>> answer)> answered);
    // The answer inside is stringForKey's: nullopt for nil.
    bool stringForKeyAsync(
        const std::string& key,
        std::function<void(std::optional<std::optional<std::string>> answer)> answered);

  private:
    bool readAsync(const char* selector, const std::string& key,
                   std::function<void(std::optional<pl::Value> answer)> answered);
    std::optional<pl::Value> readIfAnswered(const char* selector, const std::string& key);
    pl::Value read(const char* selector, tavrel::ipc::Arguments arguments);

    std::weak_ptr<Delegate> delegate_;
};

} // namespace tavrel
