#include "desktop/common/observed_notifications.h"

#include "clients/scanserver/scan_server_constants.h"
#include "clients/scanserver/tollmark_protocol.h"
#include "foundation/settingsclient/settings_protocol.h"
#include "outside/scankit/scan_keys.h"

#include <array>
#include <stdexcept>

namespace tavrel::app {
namespace {

// The vigimon alert's name as the scan server posts it.
constexpr std::string_view kOnAccessAlertNotification = "com.tavrel.vigimon.alert";

constexpr std::array kTable{
    // Settings and the daemons' starts: a forged one would make the programs drop their
    // connections or reload what they show.
    ObservedNotification{KVQGlobalSettingsDidChangeNotification, Posters::RootOnly},
    ObservedNotification{kKVQCommonPreferencesDidStartNotification, Posters::RootOnly},
    ObservedNotification{kKVQUpdatePreferencesDidStartNotification, Posters::RootOnly},
    ObservedNotification{kKVQDeviceControlPreferencesDidStartNotification, Posters::RootOnly},
    ObservedNotification{kKVQAppPreferencesDidStartNotification, Posters::RootOnly},
    ObservedNotification{scanclient::kKVQScanServerStartingNotification, Posters::RootOnly},
    // The scan list: forged ones would add, drop or reschedule scans in every window.
    ObservedNotification{scanclient::kKVQSystemScansRemovedNotification, Posters::RootOnly},
    ObservedNotification{scankit::kKVQSystemScansAddedNotification, Posters::RootOnly},
    ObservedNotification{kKVQSystemScansModifiedNotification, Posters::RootOnly},
    ObservedNotification{scheduler::kKVQScanScheduledNotification, Posters::RootOnly},
    ObservedNotification{scheduler::kKVQScanUnscheduledNotification, Posters::RootOnly},
    // A threat alert, and the installer's and removal's requests to quit.
    ObservedNotification{kOnAccessAlertNotification, Posters::RootOnly},
    ObservedNotification{kGuiQuitNotification, Posters::RootOnly},
    ObservedNotification{kGuiForceQuitNotification, Posters::RootOnly},
    ObservedNotification{kUiQuitNotification, Posters::RootOnly},
    // The agent and the application of one user talk to each other.
    ObservedNotification{kMenuIconShowNotification, Posters::OwnUser},
    ObservedNotification{kMenuIconHideNotification, Posters::OwnUser},
    ObservedNotification{kMenuIconQueryNotification, Posters::OwnUser},
    ObservedNotification{kMenuIconShownNotification, Posters::OwnUser},
    ObservedNotification{kMenuIconHiddenNotification, Posters::OwnUser},
    ObservedNotification{kUpdateWindowShowNotification, Posters::OwnUser},
    // Only makes the programs ask the scan server, which answers each caller for itself.
    ObservedNotification{scankit::QDMScanExecutionStateChange, Posters::Anyone},
};

} // namespace

std::span<const ObservedNotification> observedNotifications() {
    return kTable;
}

std::optional<Posters> postersOf(std::string_view name) {
    for (const ObservedNotification& entry : kTable) {
        if (entry.name == name) {
            return entry.posters;
        }
    }
    return std::nullopt;
}

notify::ObserverOptions observerOptionsFor(std::string_view name, uid_t ownUid) {
    const std::optional<Posters> posters = postersOf(name);
    if (!posters) {
        throw std::logic_error("no poster rule for the notification " + std::string(name));
    }
    notify::ObserverOptions options;
    switch (*posters) {
    case Posters::RootOnly:
        options.acceptedUids = std::vector<uid_t>{0};
        break;
    case Posters::OwnUser:
        options.acceptedUids = std::vector<uid_t>{ownUid};
        break;
    case Posters::Anyone:
        break;
    }
    return options;
}

notify::DistributedNotificationCenter::Registration
observeNotification(notify::DistributedNotificationCenter& center, std::string_view name,
                    notify::DistributedNotificationCenter::Handler handler, uid_t ownUid,
                    std::string* errorText) {
    notify::ObserverOptions options = observerOptionsFor(name, ownUid);
    return center.addObserver(std::string(name), "", std::move(handler), std::move(options),
                              errorText);
}

} // namespace tavrel::app
