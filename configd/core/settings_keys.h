// The names of the settings service beyond those it shares with every client
// (foundation/settingsclient/settings_protocol.h: service names, the change notification and its
// keys; foundation/settingsclient/credential_keys.h: the credential keys): the writers' source
// identifiers, the credential store's routing of the credential keys and the product GUIDs that
// change the service's behaviour.
//
// Not for: the keys and defaults of each group (see the group classes).
#pragma once

#include "foundation/settingsclient/credential_keys.h"
#include "foundation/settingsclient/settings_protocol.h"
#include "foundation/settingsclient/update_settings.h"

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

// The credential store's items.
inline constexpr std::string_view kCredentialItemDescription = "Tavrel Configuration";
// The key a credential write announces after its own, whatever the location.
inline constexpr std::string_view kCredentialFollowUpKey =
    updatesettings::kPrimaryLocation.serverType;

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
