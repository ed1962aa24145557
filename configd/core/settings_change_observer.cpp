/*
 * Subscribes a handler to the settings-change notification and gives it just the user information;
 * the caller owns the returned registration.
 */
#include "configd/core/settings_change_observer.h"

#include "foundation/logger/logger.h"
#include "foundation/settingsclient/settings_protocol.h"

#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tavrel {

notify::DistributedNotificationCenter::Registration
observeGlobalSettingsChanges(notify::DistributedNotificationCenter& center,
                             std::string_view observer,
                             std::function<void(const pl::Dictionary& userInfo)> handler) {
    notify::ObserverOptions options;
    // Built from the effective user at the time of the call: a process running as user 501 accepts
    // {0, 501}, one running as root {0, 0}.
    options.acceptedUids = std::vector<uid_t>{0, ::geteuid()};
    std::string error;
    notify::DistributedNotificationCenter::Registration registration = center.addObserver(
        std::string(KVQGlobalSettingsDidChangeNotification), {},
        [handler = std::move(handler)](const notify::DistributedNotification& notification) {
            handler(notification.userInfo);
        },
        std::move(options), &error);
    // The registration is returned even when it failed and then tests false, which is how
    // KVQNQXConfiguration::startObserving() gets its result.
    if (!registration) {
        tavrellogger_log(log::Level::Error, "Cannot observe settings changes for " +
                                                std::string(observer) + ": " + error);
    }
    return registration;
}

} // namespace tavrel
