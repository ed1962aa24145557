#include "configd/core/settings_change_observer.h"

#include "foundation/settingsclient/settings_protocol.h"

#include <unistd.h>
#include <utility>
#include <vector>

namespace tavrel {

notify::DistributedNotificationCenter::Registration
observeGlobalSettingsChanges(notify::DistributedNotificationCenter& center,
                             std::function<void(const pl::Dictionary& userInfo)> handler,
                             std::string* error) {
    notify::ObserverOptions options;
    options.acceptedUids = std::vector<uid_t>{0, ::geteuid()};
    return center.addObserver(
        std::string(KVQGlobalSettingsDidChangeNotification), {},
        [handler = std::move(handler)](const notify::DistributedNotification& notification) {
            handler(notification.userInfo);
        },
        std::move(options), error);
}

} // namespace tavrel
