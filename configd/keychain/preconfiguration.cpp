/*
 * Applies the settings file of an installation package once and then deletes it. preConfiguration
 * reads the file under the trusted-file rules, deciphers its credentials into the product keychain
 * and passes the plain values to the update group. Credentials are stored before the plain values
 * are written, so they are in place when the group announces a change. Problems with single values
 * are logged and do not stop the rest; only a refused file makes the result false.
 */
#include "configd/keychain/preconfiguration.h"

#include "configd/core/settings_keys.h"
#include "configd/keychain/hex_extensions.h"
#include "configd/keychain/keychain_crypto.h"
#include "configd/keychain/keychain_item.h"
#include "foundation/logger/logger.h"
#include "foundation/settingsclient/update_settings.h"
#include "platform/paths/paths.h"
#include "platform/plist/codec.h"
#include "platform/trustedfile/trusted_file.h"

#include <array>
#include <cstdio>

namespace tavrel {
namespace {

// An installation package's file holds a handful of short values.
constexpr std::size_t kMaxPreconfigurationFileSize = 1024 * 1024;

// The locations the file may hold credentials for.
constexpr std::array<const CredentialLocation*, 2> kLocations = {&kPrimaryServerCredentials,
                                                                 &kSecondaryServerCredentials};

// Copied to the update group as they stand in the file, without deciphering.
constexpr std::array<std::string_view, 5> kPlainKeys = {
    updatesettings::kPrimaryLocation.serverType, updatesettings::kPrimaryLocation.serverURL,
    updatesettings::kSecondaryLocation.serverType, updatesettings::kSecondaryLocation.serverURL,
    updatesettings::kSecondaryServerKey};

void logIgnored(const std::string& path, std::string_view why) {
    tavrellogger_log(log::Level::Warning,
                     "Ignoring the pre-configuration file " + path + ": " + std::string(why));
}

// The clear text of one credential of the file; "" when it is missing or does not decipher.
std::string credentialValue(const pl::Dictionary& file, std::string_view key) {
    auto found = file.find(key);
    if (found == file.end()) {
        return {};
    }
    const std::string* hexText = found->second.ifString();
    // A value that is not a string takes the same path as one that does not decipher. The warning
    // names the key and never the value.
    std::optional<std::string> clear =
        hexText != nullptr ? decipherPreconfiguredValue(*hexText) : std::nullopt;
    if (!clear) {
        tavrellogger_log(log::Level::Warning,
                         "Cannot decipher " + std::string(key) + " of the pre-configuration file");
        return {};
    }
    return *clear;
}

// Overwrites the location's item if there is one and adds it otherwise, so a repeated run does not
// pile up items. Both strings replace what was stored, even when they are empty.
void storeCredentials(const CredentialLocation& location, const std::string& userName,
                      const std::string& password) {
    KVQKeychainItem::openKeychain(paths::kKVQTavrelKeychainPath);
    std::optional<KVQKeychainItem> item =
        KVQKeychainItem::genericKeychainItemForServiceWithUsername(location.serviceName,
                                                                   std::nullopt);
    const bool stored =
        item ? item->setUsernameAndPassword(userName, password)
             : KVQKeychainItem::addGenericKeychainItemForServiceWithUsernamePasswordDescription(
                   location.serviceName, userName, password, kKVQKeychainItemDescription)
                   .has_value();
    // Closed on success and failure alike, before the outcome is looked at.
    KVQKeychainItem::closeKeychain();
    if (!stored) {
        tavrellogger_log(log::Level::Error, "Cannot store the pre-configured credentials of " +
                                                std::string(location.serviceName));
    }
}

void removeFile(const std::string& path) {
    if (std::remove(path.c_str()) != 0) {
        tavrellogger_log(log::Level::Error, "Cannot delete the pre-configuration file " + path);
    }
}

} // namespace

std::optional<std::string> decipherPreconfiguredValue(std::string_view hexText) {
    // Fewer than two characters are no cipher text: the value is empty.
    if (NSStringExtensions::isHexText(hexText) && NSStringExtensions::hexToBytes(hexText).empty()) {
        return std::string();
    }
    return decipherHexText(hexText, AesKeyMaterialKind::Preconfiguration);
}

bool preConfiguration(KVQGlobalSettings& updateGroup) {
    const std::string path = paths::resolve(paths::kPreconfigurationFile);
    TrustedFileRead read = readTrustedFile(path, kMaxPreconfigurationFileSize);
    switch (read.outcome) {
    case TrustedFileRead::Outcome::Read:
        break;
    // No file is the usual case and counts as success.
    case TrustedFileRead::Outcome::Missing:
        return true;
    case TrustedFileRead::Outcome::Untrusted:
        // Whoever could write it could have chosen the update server: never apply it.
        logIgnored(path, describeRefusal(read) + "; deleted");
        removeFile(path);
        return false;
    // These three are logged and left in place, unlike an untrusted file, so they are met again on
    // the next run.
    case TrustedFileRead::Outcome::NotRegular:
    case TrustedFileRead::Outcome::TooLarge:
    case TrustedFileRead::Outcome::Failed:
        logIgnored(path, describeRefusal(read));
        return false;
    }
    // The span only views the bytes, so the read result must stay alive while decode runs.
    pl::DecodeResult decoded = pl::decode(std::span<const std::uint8_t>(read.bytes));
    pl::Dictionary file;
    if (decoded && decoded.value->isDictionary()) {
        file = std::move(*decoded.value->ifDictionary());
    } else {
        // Goes on with an empty dictionary: both loops below find nothing, the file is deleted and
        // the result is true. A malformed file is therefore reported once and not at every start.
        logIgnored(path, "not a property-list dictionary");
    }

    for (const CredentialLocation* location : kLocations) {
        // A location the file says nothing about keeps the credentials it has.
        if (!file.contains(location->userNameReadKey) &&
            !file.contains(location->passwordReadKey)) {
            continue;
        }
        // One key is enough to get here, and the missing one becomes "". A file with only a user
        // name for the primary server thus stores that name with an empty password.
        storeCredentials(*location, credentialValue(file, location->userNameReadKey),
                         credentialValue(file, location->passwordReadKey));
    }
    for (std::string_view key : kPlainKeys) {
        // A key the file lacks leaves the present setting untouched.
        if (auto found = file.find(key); found != file.end()) {
            updateGroup.setObjectForKeyChangeTypeSender(
                found->second, key, KVQModificationType::Modified, kSourcePreconfiguration);
        }
    }
    // Comes last, so an interrupted run finds the file again and applies the same values once
    // more.
    removeFile(path);
    return true;
}

} // namespace tavrel
