// TavrelConfigD: the root daemon that owns every persistent setting of the suite. It keeps the
// four settings groups, standardises their preference files, writes the live-lookup
// configuration file, and serves each group as a named service of KVQGlobalSettingsProtocol.
//
// Threads: one. The main thread runs the main run loop for good; it serves the four services'
// connections one call at a time, the publishing timers and the distributed notifications. The
// settings groups' locks exist for code that calls a group from elsewhere; here nobody does.
//
// It takes no arguments, writes no pid file and installs no signal handler. It refuses to start
// unprivileged unless TAVREL_ROOT points it at a root of its own (tests and the demo), where it
// runs as whoever starts it.
#include "configd/app_control_preferences.h"
#include "configd/common_preferences.h"
#include "configd/credential_store.h"
#include "configd/device_control_preferences.h"
#include "configd/notification_poster.h"
#include "configd/nqx_configuration.h"
#include "configd/settings_keys.h"
#include "configd/settings_service.h"
#include "configd/update_preferences.h"
#include "foundation/logger/logger.h"
#include "platform/notify/distributed_center.h"
#include "platform/paths/paths.h"
#include "platform/runloop/run_loop.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace tavrel;

// Clients that call before this find no service and retry on the start-up notification.
constexpr auto kPublishDelay = 100ms;

template <typename Group>
std::shared_ptr<Group> makeStandardisedGroup(KVQSettingsEnvironment environment) {
    auto group = std::make_shared<Group>(std::move(environment));
    group->standardizePreferenceFile();
    group->registerDefaults();
    return group;
}

int runDaemon() {
    RunLoop loop;
    auto poster = std::make_shared<DistributedNotificationPoster>();
    // The product keychain replaces this store; until then credentials last as long as the
    // process. Either answers without waiting, as the main thread serves every client.
    KVQSettingsEnvironment environment{poster, std::make_shared<InMemoryCredentialStore>(), {}};

    auto common = makeStandardisedGroup<KVQCommonPreferences>(environment);
    auto deviceControl = makeStandardisedGroup<KVQDeviceControlPreferences>(environment);
    auto appControl = makeStandardisedGroup<KVQAppControlPreferences>(environment);

    auto update = std::make_shared<KVQUpdatePreferences>(environment);
    update->registerDefaults();
    // The migration of the previous major version's update preferences joins here, before the
    // file is standardised.
    update->standardizePreferenceFile();
    // The migrations of credentials out of the preference file and of the previous version's
    // keychain items join here.

    // Pre-configuration of the update group joins here, for the installed product
    // kPreconfiguredProductGuid (the "Product" of common->versionDictionary()).

    // The keychain callback is registered here.

    std::vector<std::unique_ptr<KVQSettingsService>> services;
    std::vector<Timer> publishing;
    for (const std::shared_ptr<KVQGlobalSettings>& group :
         std::vector<std::shared_ptr<KVQGlobalSettings>>{common, deviceControl, appControl,
                                                         update}) {
        auto service = std::make_unique<KVQSettingsService>(group);
        KVQSettingsService* published = service.get();
        publishing.push_back(loop.addTimer(kPublishDelay, [published, &loop, &poster] {
            published->publishService(loop, *poster);
        }));
        services.push_back(std::move(service));
    }

    // The feature-usage feedback object is made here, with the four groups.

    KVQNQXConfiguration liveLookup(common);
    liveLookup.startObserving(notify::DistributedNotificationCenter::defaultCenter());
    liveLookup.createConfiguration();

    // The feature-usage feedback thread is started here.

    loop.run();
    return 0;
}

} // namespace

int main() {
    using namespace tavrel;
    if (::geteuid() != 0 && paths::rootPrefix().empty()) {
        std::fprintf(stderr, "TavrelConfigD: must run as root\n");
        return 1;
    }
    tavrellogger_open("TavrelConfigD", "com.tavrel.configd");
    int status = 1;
    try {
        status = runDaemon();
    } catch (const std::exception& failure) {
        tavrellogger_log(log::Level::Error, std::string("TavrelConfigD: ") + failure.what());
    }
    tavrellogger_close();
    return status;
}
