// The names of the settings service beyond those it shares with every client
// (foundation/settingsclient/settings_protocol.h: service names, the change notification and its
// keys): the writers' source identifiers, the credential keys and the product GUIDs that change
// the service's behaviour.
//
// Not for: the keys and defaults of each group (see the group classes).
#pragma once

#include "foundation/settingsclient/settings_protocol.h"
#include "foundation/settingsclient/update_settings.h"

#include <array>
#include <optional>
#include <string_view>

namespace tavrel {

enum class KVQModificationType { Modified, Removed };
std::string_view modificationTypeName(KVQModificationType type);

// Sources the daemon names itself as.
inline constexpr std::string_view kSourceDefaults = "com.tavrel.component.defaults";
inline constexpr std::string_view kSourceCustomerId = "com.tavrel.customerid";
inline constexpr std::string_view kSourceKeychain = "com.tavrel.keychain";
inline constexpr std::string_view kSourcePreconfiguration = "com.tavrel.preconfig";

// Installed products ("Product" of the installed-product description) with behaviour of their
// own: a managed product restores its defaults from the remote-management files only; the
// pre-configured product applies the pre-configuration file at start-up.
inline constexpr std::string_view kManagedProductGuid = "6D3B8F12-A4E7-4B09-8C61-E25F7A0D14C9";
inline constexpr std::string_view kPreconfiguredProductGuid =
    "1A9F6E3B-5D20-4E87-B1C4-72F8A0D93E5B";

// Credentials never reach a preference file: a write key carries a credentials dictionary of
// obscured strings to the credential store, and each read key answers one obscured field.
inline constexpr std::string_view kCredentialsUserName = "CredentialsUserName";
inline constexpr std::string_view kCredentialsPassword = "CredentialsPassword";
inline constexpr std::string_view kCredentialItemDescription = "Tavrel Configuration";
// The key a credential write announces after its own, whatever the location.
inline constexpr std::string_view kCredentialFollowUpKey =
    updatesettings::kPrimaryLocation.serverType;

// One place credentials are kept for: the settings key that writes them, the credential store's
// item, the two keys that read them back (also the keys older preference files and the
// pre-configuration file hold them under), and the label of the previous version's item.
struct CredentialLocation {
    std::string_view writeKey;
    std::string_view serviceName; // of the credential store's item
    std::string_view userNameReadKey;
    std::string_view passwordReadKey;
    std::string_view previousVersionLabel;
};

inline constexpr CredentialLocation kPrimaryServerCredentials = {
    "PrimaryServerCredentials", "Primary Server", updatesettings::kPrimaryLocation.serverUserName,
    updatesettings::kPrimaryLocation.serverPassword, "TavrelAUPrimaryServer"};
inline constexpr CredentialLocation kPrimaryProxyCredentials = {
    "PrimaryServerProxyCredentials", "Primary Proxy",
    updatesettings::kPrimaryLocation.proxyUserName, updatesettings::kPrimaryLocation.proxyPassword,
    "TavrelAUPrimaryProxy"};
inline constexpr CredentialLocation kSecondaryServerCredentials = {
    "SecondaryServerCredentials", "Secondary Server",
    updatesettings::kSecondaryLocation.serverUserName,
    updatesettings::kSecondaryLocation.serverPassword, "TavrelAUSecondaryServer"};
inline constexpr CredentialLocation kSecondaryProxyCredentials = {
    "SecondaryServerProxyCredentials", "Secondary Proxy",
    updatesettings::kSecondaryLocation.proxyUserName,
    updatesettings::kSecondaryLocation.proxyPassword, "TavrelAUSecondaryProxy"};

inline constexpr std::array<CredentialLocation, 4> kCredentialLocations = {
    kPrimaryServerCredentials, kPrimaryProxyCredentials, kSecondaryServerCredentials,
    kSecondaryProxyCredentials};

enum class CredentialField { UserName, Password };

struct CredentialReadKey {
    const CredentialLocation* location;
    CredentialField field;
};

// The location of a credential write key, or nullptr.
const CredentialLocation* credentialLocationForWriteKey(std::string_view key);
// The location and field of a credential read key, or nullopt.
std::optional<CredentialReadKey> credentialReadKey(std::string_view key);

} // namespace tavrel
