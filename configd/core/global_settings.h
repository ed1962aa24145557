// KVQGlobalSettings: one settings group of the configuration daemon (common, update, device
// control, application control): its preference domain, its registered defaults, and the
// server-side behaviour of every settings-protocol method. Each group class contributes only
// its default dictionary (and the common group its identifiers).
//
// Every change a writer makes with a sender is announced as
// KVQGlobalSettingsDidChangeNotification with that sender as its source; a change without a
// sender is stored silently. Credentials never reach the preference file: the credential keys
// (settings_keys.h) are routed to the credential store; a credential write that the store does
// not take (no user name for a new item, a keychain failure) is logged and announces nothing.
//
// Who may do what (caller_identity.h): writes and restores need root or the administrators'
// group, and are otherwise logged and dropped; credential reads answer the obscured empty
// string, as for a missing item, to anyone else; registering defaults needs root.
//
// Not for: serving the protocol over a connection or publishing the service (the daemon wires
// a group to its service), nor persisting registered defaults (they live as long as the group).
//
// Threads: every method may be called from any thread; a group serialises its reads and writes
// with its own recursive lock, and never holds another group's lock. The daemon calls them on
// its main thread.
#pragma once

#include "configd/core/caller_identity.h"
#include "configd/core/credential_store.h"
#include "configd/core/notification_poster.h"
#include "configd/core/settings_keys.h"
#include "platform/plist/value.h"
#include "platform/prefs/prefs_domain.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel {

// The types a typed read asks for. Number covers integers and reals; a boolean is not a number.
enum class SettingsValueType { String, Number, Boolean, Data, Date, Array, Dictionary };

// Settings hold reals as doubles; a float taken from one saturates to infinity beyond float's
// range instead of being undefined.
float floatFromDouble(double real);

// The credentials of the remote-management update configuration, for a managed product's
// restore: up to the four credential write keys, each with a credentials dictionary.
using ManagedCredentialsReader = std::function<pl::Dictionary()>;

// What a group needs from the daemon. Shared by the four groups.
struct KVQSettingsEnvironment {
    std::shared_ptr<NotificationPoster> poster;
    std::shared_ptr<CredentialStore> credentials;
    // Empty: the managed restore finds no credentials in the update configuration.
    ManagedCredentialsReader managedCredentials;
};

class KVQGlobalSettings {
  public:
    virtual ~KVQGlobalSettings() = default;
    KVQGlobalSettings(const KVQGlobalSettings&) = delete;
    KVQGlobalSettings& operator=(const KVQGlobalSettings&) = delete;

    const std::string& serviceName() const { return serviceName_; }
    // The group's preference domain.
    const std::string& serviceIdentifier() const { return serviceIdentifier_; }
    const std::optional<std::string>& serviceStartNotificationName() const {
        return serviceStartNotificationName_;
    }

    // --- Operations of the daemon itself ---

    // The group's default dictionary, built anew at every call; the base class has none.
    virtual pl::Dictionary defaults();
    // Registers defaults().
    void registerDefaults();
    pl::Dictionary registeredDefaults() const;
    // Stores, without a sender, the default of every default key the file does not hold, so
    // that programs reading the file directly find every key.
    void standardizePreferenceFile();
    // Writes the domain to disk; false (logged) when it cannot.
    [[nodiscard]] bool synchronize();
    // The one write path. A null value stores nothing (removes the key); a sender, when given,
    // becomes the source of the change notification.
    void setObjectForKeyChangeTypeSender(const pl::Value& value, std::string_view key,
                                         KVQModificationType type,
                                         std::optional<std::string_view> sender);
    // The typed read: a credential read key answers its obscured field (the obscured empty
    // string when there is none); any other key its stored value when of that type.
    std::optional<pl::Value> objectForKeyOfType(std::string_view key, SettingsValueType type);
    // The companion key a restore consults first: "<key>Default" for the three web-protection
    // keys, nullopt for every other key.
    static std::optional<std::string> getDefaultKeyForKey(std::string_view key);

    // --- The settings protocol, as served to a caller ---

    // Replaces the registered defaults (root only; nothing is stored or posted).
    void registerDefaults(const CallerIdentity& caller, const pl::Dictionary& defaults);
    // Writes each key's default with the source "com.tavrel.component.defaults"; `sender` is
    // not used.
    void restoreDefaultsForKeysSender(const CallerIdentity& caller,
                                      const std::vector<std::string>& keys,
                                      std::optional<std::string_view> sender);
    // The domain's file as on disk (the registered defaults when it cannot be read); the update
    // group adds the eight credential read keys.
    pl::Dictionary dictionaryRepresentation(const CallerIdentity& caller);
    // The installed-product description, plus the engine version under "OrvexVersion".
    pl::Dictionary versionDictionary();
    // "WarehouseTag" of the product description, "RECOMMENDED" when there is none.
    std::string warehouseTagString();

    // The untyped read: the stored value, else the registered default, which is answered but
    // not stored (a read never writes). A boolean stays a boolean.
    std::optional<pl::Value> objectForKey(std::string_view key);
    virtual std::optional<std::string> stringForKey(const CallerIdentity& caller,
                                                    std::string_view key);
    std::optional<pl::Array> arrayForKey(const CallerIdentity& caller, std::string_view key);
    std::optional<pl::Dictionary> dictionaryForKey(const CallerIdentity& caller,
                                                   std::string_view key);
    std::optional<pl::Data> dataForKey(const CallerIdentity& caller, std::string_view key);
    // 0 when no number is stored.
    std::int64_t integerForKey(const CallerIdentity& caller, std::string_view key);
    float floatForKey(const CallerIdentity& caller, std::string_view key);
    double doubleForKey(const CallerIdentity& caller, std::string_view key);
    // A boolean's value, else a number's truth; false when neither is stored.
    bool boolForKey(const CallerIdentity& caller, std::string_view key);

    void setObjectForKeySender(const CallerIdentity& caller, const pl::Value& value,
                               std::string_view key, std::optional<std::string_view> sender);
    void setIntegerForKeySender(const CallerIdentity& caller, std::int64_t value,
                                std::string_view key, std::optional<std::string_view> sender);
    void setFloatForKeySender(const CallerIdentity& caller, float value, std::string_view key,
                              std::optional<std::string_view> sender);
    void setDoubleForKeySender(const CallerIdentity& caller, double value, std::string_view key,
                               std::optional<std::string_view> sender);
    // Stores a boolean unless the same boolean is stored; any other stored type is replaced.
    void setBoolForKeySender(const CallerIdentity& caller, bool value, std::string_view key,
                             std::optional<std::string_view> sender);
    void removeObjectForKeySender(const CallerIdentity& caller, std::string_view key,
                                  std::optional<std::string_view> sender);

  protected:
    // Registers nothing: a group class calls registerDefaults() at the end of its constructor,
    // once its defaults() can run.
    KVQGlobalSettings(std::string serviceName, std::string identifier,
                      std::optional<std::string> serviceStartNotificationName,
                      KVQSettingsEnvironment environment);

  private:
    std::optional<pl::Value> storedValue(std::string_view key);
    std::optional<pl::Value> typedRead(const CallerIdentity& caller, std::string_view key,
                                       SettingsValueType type);
    std::optional<double> numberForKey(const CallerIdentity& caller, std::string_view key);
    std::string readCredential(const CredentialReadKey& readKey);
    // False (logged) when the store took nothing.
    bool writeCredentials(const CredentialLocation& location, const pl::Value& value);
    // Sets and synchronises; false (logged, the change undone) when the file was not written,
    // and then nothing may be announced.
    [[nodiscard]] bool store(std::string_view key, const pl::Value& value);
    void postChange(std::string_view key, KVQModificationType type,
                    std::optional<std::string_view> sender);
    bool acceptsChangeFrom(const CallerIdentity& caller, std::string_view what,
                           std::string_view key);
    // The managed values of a managed product, nullopt for any other product.
    std::optional<pl::Dictionary> managedDefaults();

    const std::string serviceName_;
    const std::string serviceIdentifier_;
    const std::optional<std::string> serviceStartNotificationName_;
    const KVQSettingsEnvironment environment_;

    // The group's lock: recursive because standardisation writes through the write path and the
    // common group's reads refresh the customer ID through it.
    mutable std::recursive_mutex mutex_;
    pl::Dictionary defaults_; // guarded by mutex_
    prefs::PrefsDomain domain_;
};

} // namespace tavrel
