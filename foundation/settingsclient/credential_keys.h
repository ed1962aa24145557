// The settings keys that carry the update locations' credentials, for the settings daemon that
// keeps them and the clients that write them (the preferences' update location editors).
//
// Credentials never reach a preference file: a write key carries a credentials dictionary of
// obscured strings to the credential store, and each read key answers one obscured field.
//
// Not for: how the daemon stores them or routes a key to its store (the configuration daemon's
// settings keys and credential store).
// Threads: constants; any thread.
#pragma once

#include "foundation/settingsclient/update_settings.h"

#include <array>
#include <string_view>

namespace tavrel {

// The keys of the credentials dictionary a write key carries.
inline constexpr std::string_view kCredentialsUserName = "CredentialsUserName";
inline constexpr std::string_view kCredentialsPassword = "CredentialsPassword";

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

} // namespace tavrel
