// The keychain callback: a change of one of the previous version's credential items, in any
// keychain, is announced to the suite as two KVQGlobalSettingsDidChangeNotifications (the
// location's user-name key, then its password key, "KVQGlobalSettingsValueModified", source
// "com.tavrel.keychain"), so that readers of those keys read them again. Items of the product
// keychain carry other labels and are announced by the settings service itself.
//
// Not for: additions, or items that can no longer be read (a deleted item has no label).
//
// Threads: the thread of the run loop the registration is made with (the daemon's main loop).
// The platform's callback paused half a second before posting, to let its keychain settle; a
// keychain file is replaced whole before the event arrives, so nothing here waits.
#pragma once

#include "configd/core/notification_poster.h"
#include "platform/runloop/run_loop.h"
#include "platform/security/keychain_watcher.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tavrel {

struct LegacyCredentialKeys {
    std::string_view userNameKey;
    std::string_view passwordKey;
};

// The settings keys of a previous-version item label ("TavrelAUPrimaryServer", ...); nullopt
// for any other label.
std::optional<LegacyCredentialKeys> legacyCredentialKeysForLabel(std::string_view label);

// Handles one keychain event; always 0.
int KVQKeychainCallback(const security::KeychainEvent& event, NotificationPoster& poster);

// The callback registered for update and delete events of the product and system keychains;
// removed when destroyed.
class KVQKeychainCallbackRegistration {
  public:
    // nullptr, logged, when the keychains cannot be watched.
    [[nodiscard]] static std::unique_ptr<KVQKeychainCallbackRegistration>
    start(RunLoop& loop, std::shared_ptr<NotificationPoster> poster);

  private:
    explicit KVQKeychainCallbackRegistration(std::shared_ptr<NotificationPoster> poster)
        : poster_(std::move(poster)) {}

    std::shared_ptr<NotificationPoster> poster_;
    std::unique_ptr<security::KeychainWatcher> watcher_;
};

} // namespace tavrel
