/*
 * Turns a keychain event into settings notifications. The watcher, started on two keychain files,
 * calls KVQKeychainCallback for an event; that reads the item's label, looks it up among the
 * previous version's credential locations and posts one change for each of the two keys found. An
 * event whose label is unknown ends there without a post.
 */
#include "configd/keychain/keychain_callback.h"

#include "configd/core/settings_keys.h"
#include "configd/keychain/keychain_item.h"
#include "foundation/logger/logger.h"
#include "platform/paths/paths.h"

namespace tavrel {
namespace {

void postModified(NotificationPoster& poster, std::string_view key) {
    poster.post(KVQGlobalSettingsDidChangeNotification,
                {{std::string(KVQGlobalSettingsKeyModified), pl::Value(key)},
                 {std::string(KVQGlobalSettingsModificationType),
                  pl::Value(modificationTypeName(KVQModificationType::Modified))},
                 {std::string(KVQGlobalSettingsModifiedSource), pl::Value(kSourceKeychain)}});
}

} // namespace

std::optional<LegacyCredentialKeys> legacyCredentialKeysForLabel(std::string_view label) {
    for (const CredentialLocation& location : kCredentialLocations) {
        if (location.previousVersionLabel == label) {
            return LegacyCredentialKeys{location.userNameReadKey, location.passwordReadKey};
        }
    }
    return std::nullopt;
}

int KVQKeychainCallback(const security::KeychainEvent& event, NotificationPoster& poster) {
    std::optional<KVQKeychainAttributeValue> label = KVQKeychainItem::getKeychainAttributeFromItem(
        security::KeychainAttribute::Label, event.item);
    // The label may be absent, or the attribute may hold something other than text; both end as a
    // null pointer here.
    const std::string* text = label ? std::get_if<std::string>(&*label) : nullptr;
    if (text == nullptr) {
        return 0;
    }
    if (std::optional<LegacyCredentialKeys> keys = legacyCredentialKeysForLabel(*text)) {
        postModified(poster, keys->userNameKey);
        postModified(poster, keys->passwordKey);
    }
    return 0;
}

std::unique_ptr<KVQKeychainCallbackRegistration>
KVQKeychainCallbackRegistration::start(RunLoop& loop, std::shared_ptr<NotificationPoster> poster) {
    // The constructor is private, so std::make_unique could not call it.
    std::unique_ptr<KVQKeychainCallbackRegistration> registration(
        new KVQKeychainCallbackRegistration(std::move(poster)));
    // The lambda keeps a plain pointer, which the registration's own poster_ keeps valid. As
    // watcher_ is declared after poster_, it is destroyed first.
    NotificationPoster* target = registration->poster_.get();
    std::string error;
    registration->watcher_ = security::KeychainWatcher::start(
        loop,
        {paths::resolve(paths::kKVQTavrelKeychainPath), paths::resolve(paths::kKVQKeychainPath)},
        [target](const security::KeychainEvent& event) { KVQKeychainCallback(event, *target); },
        &error);
    if (!registration->watcher_) {
        tavrellogger_log(log::Level::Error, "Cannot watch the keychains: " + error);
        return nullptr;
    }
    return registration;
}

} // namespace tavrel
