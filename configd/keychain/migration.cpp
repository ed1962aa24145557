/*
 * Moves update settings and credentials from older places into the current preference file and the
 * product keychain. Each step writes the new copy before it removes the old one.
 * migrateCredentials reads the file that migrateV8toV9 merges, so credentials from the previous
 * version's file are seen only if the merge came first. migrateCredentials and
 * migrateKeyChainItems both do nothing once the product keychain exists and both create it, so
 * whichever creates it first keeps the other from running.
 */
#include "configd/keychain/migration.h"

#include "configd/core/settings_keys.h"
#include "configd/keychain/keychain_item.h"
#include "foundation/logger/logger.h"
#include "platform/paths/paths.h"
#include "platform/plist/atomic_file.h"

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel::KVQUpdatePreferencesMigration {
namespace {

// Preference files are written as the preference domains write them.
constexpr mode_t kPreferenceFileMode = 0644;

// In the order they are moved.
constexpr std::array<const CredentialLocation*, 4> kPreferenceCredentials = {
    &kPrimaryServerCredentials, &kSecondaryServerCredentials, &kPrimaryProxyCredentials,
    &kSecondaryProxyCredentials};

// Examines the entry itself without following a link, so a dangling link counts as present. The
// error_code overload keeps a failed lookup from throwing.
bool exists(std::string_view suitePath) {
    std::error_code error;
    return std::filesystem::exists(
        std::filesystem::symlink_status(paths::resolve(suitePath), error));
}

// A missing file, one that does not decode and one whose top level is not a dictionary all give
// nullopt; callers cannot tell them apart.
std::optional<pl::Dictionary> readDictionary(std::string_view suitePath) {
    pl::DecodeResult read = pl::readFile(paths::resolve(suitePath));
    if (!read || !read.value->isDictionary()) {
        return std::nullopt;
    }
    return std::move(*read.value->ifDictionary());
}

bool writeUpdatePreferences(const pl::Dictionary& preferences) {
    const std::string path = paths::resolve(paths::kUpdatePreferences);
    std::error_code ignored;
    // An error here needs no handling of its own: without the directory the write below fails and
    // is reported.
    std::filesystem::create_directories(paths::resolve(paths::kPreferencesDir), ignored);
    pl::WriteResult written =
        pl::writeFile(path, pl::Value(preferences), pl::Format::Xml, kPreferenceFileMode);
    if (!written) {
        tavrellogger_log(log::Level::Error,
                         "Cannot write the update preferences: " + written.error);
        return false;
    }
    return true;
}

// Returns a pointer into the dictionary, valid only while the entry stays there; nullptr when the
// key is missing or its value is not a string.
const std::string* stringOf(const pl::Dictionary& dictionary, std::string_view key) {
    auto found = dictionary.find(key);
    return found != dictionary.end() ? found->second.ifString() : nullptr;
}

void logMigrationError(std::string_view oldServiceName) {
    tavrellogger_log(log::Level::Error,
                     "TavrelConfigD: error migrating keychain item " + std::string(oldServiceName));
}

// Copies one previous-version item into the product keychain and deletes it once the copy
// reads back the same; otherwise the old item stays where it is, and that is logged.
void migrateItem(const CredentialLocation& location) {
    // The old keychain is closed before the product keychain is opened, so the two are never open
    // together here. The item found is still used after the close, for its password, its user name
    // and its deletion.
    KVQKeychainItem::openKeychain(paths::kKVQKeychainPath);
    std::optional<KVQKeychainItem> old = KVQKeychainItem::genericKeychainItemForServiceWithUsername(
        location.previousVersionLabel, std::nullopt);
    KVQKeychainItem::closeKeychain();
    // Most installations need not hold every item, so a missing one is not an error.
    if (!old) {
        return;
    }
    const std::optional<std::string> password = old->password();
    bool verified = false;
    if (password) {
        KVQKeychainItem::openKeychain(paths::kKVQTavrelKeychainPath);
        std::optional<KVQKeychainItem> added =
            KVQKeychainItem::addGenericKeychainItemForServiceWithUsernamePasswordDescription(
                location.serviceName, old->username(), *password, kKVQKeychainItemDescription);
        // Compares what the new item reports with the old one. The password is known to be present
        // here, so a copy whose password cannot be read back compares unequal and counts as not
        // verified.
        verified = added && added->username() == old->username() && added->password() == password;
        KVQKeychainItem::closeKeychain();
    }
    if (!verified) {
        logMigrationError(location.previousVersionLabel);
        return;
    }
    // By now the copy is verified, so a failed deletion leaves a duplicate and loses nothing.
    if (!KVQKeychainItem::deleteKeychainItem(*old)) {
        tavrellogger_log(log::Level::Error, "TavrelConfigD: migrated keychain item " +
                                                std::string(location.previousVersionLabel) +
                                                " could not be deleted");
    }
}

} // namespace

void migrateV8toV9() {
    if (!exists(paths::kPreviousUpdatePreferences)) {
        return;
    }
    std::optional<pl::Dictionary> old = readDictionary(paths::kPreviousUpdatePreferences);
    std::optional<pl::Dictionary> current = readDictionary(paths::kUpdatePreferences);
    // The previous file exists but neither file can be read: there is nothing to merge, and it
    // stays in place.
    if (!old && !current) {
        return;
    }
    // Starts from the old values and lets the current ones overwrite them: old {a: 1, b: 2} with
    // current {b: 3} gives {a: 1, b: 3}. A side that cannot be read counts as empty.
    pl::Dictionary merged = old.value_or(pl::Dictionary{});
    for (const auto& [key, value] : current.value_or(pl::Dictionary{})) {
        merged.insert_or_assign(key, value);
    }
    // Deleting the previous file has to wait for this write. If it fails, both files stay and the
    // next run merges again with the same result.
    if (!writeUpdatePreferences(merged)) {
        return;
    }
    std::error_code error;
    // remove also returns false when the file is already gone; only a set error code is worth
    // logging.
    if (!std::filesystem::remove(paths::resolve(paths::kPreviousUpdatePreferences), error) &&
        error) {
        tavrellogger_log(log::Level::Error,
                         "Cannot delete the previous update preferences: " + error.message());
    }
}

void migrateCredentials() {
    if (exists(paths::kKVQTavrelKeychainPath)) {
        return;
    }
    std::optional<pl::Dictionary> preferences = readDictionary(paths::kUpdatePreferences);
    if (!preferences) {
        return;
    }
    // Checked before createKeychain, because a keychain created for nothing would make
    // migrateKeyChainItems skip the old items. One key of any location is enough.
    bool holdsCredentials = false;
    for (const CredentialLocation* location : kPreferenceCredentials) {
        holdsCredentials = holdsCredentials || preferences->contains(location->userNameReadKey) ||
                           preferences->contains(location->passwordReadKey);
    }
    if (!holdsCredentials) {
        return;
    }
    createKeychain();
    KVQKeychainItem::openKeychain(paths::kKVQTavrelKeychainPath);
    bool moved = false;
    for (const CredentialLocation* location : kPreferenceCredentials) {
        const std::string* userName = stringOf(*preferences, location->userNameReadKey);
        const std::string* password = stringOf(*preferences, location->passwordReadKey);
        // Only a complete pair of strings is moved; a user name without a password stays in the
        // file.
        if (userName == nullptr || password == nullptr) {
            continue;
        }
        // Keys whose item was not stored stay, so that nothing is lost.
        if (addKeyChainItem(location->serviceName, *userName, *password)) {
            // Both pointers lead into this dictionary, so they must not be used after the erase.
            preferences->erase(std::string(location->userNameReadKey));
            preferences->erase(std::string(location->passwordReadKey));
            moved = true;
        } else {
            tavrellogger_log(log::Level::Error, "TavrelConfigD: error migrating credentials of " +
                                                    std::string(location->serviceName));
        }
    }
    KVQKeychainItem::closeKeychain();
    // Written once, after all the locations were tried, and only if a pair was removed.
    if (moved) {
        writeUpdatePreferences(*preferences);
    }
}

bool migrateKeyChainItems() {
    // The product keychain's existence is the mark that there is nothing left to do.
    if (exists(paths::kKVQTavrelKeychainPath)) {
        return false;
    }
    createKeychain();
    for (const CredentialLocation& location : kCredentialLocations) {
        migrateItem(location);
    }
    // Tells that the migration ran, not that each item moved; migrateItem only logs its failures.
    return true;
}

} // namespace tavrel::KVQUpdatePreferencesMigration
