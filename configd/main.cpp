// TavrelConfigD: the root daemon that owns every persistent setting of the suite. It keeps the
// four settings groups, standardises their preference files, writes the live-lookup
// configuration file, serves each group as a named service of KVQGlobalSettingsProtocol, and
// sends the feature-usage feedback.
//
// Threads: the main thread runs the main run loop for good; it serves the four services'
// connections one call at a time, the publishing timers, the distributed notifications, the
// keychain callback and the feedback timers. The feedback thread only arms those timers and
// ends within 600 s; the name look-up thread sends the feedback reports, so that a slow name
// server never holds up the services. The settings groups' locks exist for code that calls a
// group from elsewhere; here nobody does.
//
// It takes no arguments and writes no pid file. SIGTERM and SIGINT end the main run loop, so that
// the services' sockets and the notification socket are removed on the way out. It refuses to
// start unprivileged unless TAVREL_ROOT points it at a root of its own (tests and the demo), where
// it runs as whoever starts it.
#include "configd/core/app_control_preferences.h"
#include "configd/core/common_preferences.h"
#include "configd/core/device_control_preferences.h"
#include "configd/core/notification_poster.h"
#include "configd/core/nqx_configuration.h"
#include "configd/core/settings_keys.h"
#include "configd/core/update_preferences.h"
#include "configd/feedback/feature_feedback.h"
#include "configd/keychain/keychain_callback.h"
#include "configd/keychain/keychain_credential_store.h"
#include "configd/keychain/managed_credentials.h"
#include "configd/keychain/migration.h"
#include "configd/keychain/preconfiguration.h"
#include "configd/service/settings_service.h"
#include "foundation/logger/logger.h"
#include "platform/notify/distributed_center.h"
#include "platform/paths/paths.h"
#include "platform/posix/command_line.h"
#include "platform/runloop/run_loop.h"
#include "platform/runloop/serving_thread.h"
#include "platform/runloop/stop_signals.h"
#include "platform/security/polkit_authorization.h"

#include <chrono>
#include <csignal>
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
    // Credentials live in the product keychain; the store answers without waiting, as the main
    // thread serves every client.
    KVQSettingsEnvironment environment{poster, std::make_shared<KVQKeychainCredentialStore>(),
                                       [] { return managedUpdateCredentials(); }};

    auto common = makeStandardisedGroup<KVQCommonPreferences>(environment);
    auto deviceControl = makeStandardisedGroup<KVQDeviceControlPreferences>(environment);
    auto appControl = makeStandardisedGroup<KVQAppControlPreferences>(environment);

    auto update = std::make_shared<KVQUpdatePreferences>(environment);
    update->registerDefaults();
    KVQUpdatePreferencesMigration::migrateV8toV9();
    update->standardizePreferenceFile();
    KVQUpdatePreferencesMigration::migrateCredentials();
    KVQUpdatePreferencesMigration::migrateKeyChainItems();

    const pl::Dictionary version = common->versionDictionary();
    if (auto product = version.find("Product");
        product != version.end() && product->second.stringOr("") == kPreconfiguredProductGuid) {
        preConfiguration(*update);
    }

    // Delivered on this loop; without it the suite still works, only changes of the previous
    // version's keychain items go unannounced.
    std::unique_ptr<KVQKeychainCallbackRegistration> keychainCallback =
        KVQKeychainCallbackRegistration::start(loop, poster);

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

    KVQFeatureFeedback feedback(common, deviceControl, appControl, update,
                                KVQFeatureFeedbackEnvironment{.mainLoop = loop.ref()});
    feedback.startObserving(notify::DistributedNotificationCenter::defaultCenter());

    KVQNQXConfiguration liveLookup(common);
    liveLookup.startObserving(notify::DistributedNotificationCenter::defaultCenter());
    liveLookup.createConfiguration();

    KVQFeatureFeedbackThread feedbackThread(feedback);

    const StopSignals stopSignals(loop, {SIGTERM, SIGINT}, [&loop](int) { loop.stop(); });
    const ServingThreadMark serving("TavrelConfigD main loop");
    loop.run();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    using namespace tavrel;
    if (const auto status = answerCommandLine(
            argc, argv,
            "usage: TavrelConfigD\n"
            "The configuration daemon: keeps the suite's settings. It takes no arguments and runs\n"
            "as root under the root prefix TAVREL_ROOT (unset: /).\n")) {
        return *status;
    }
    if (::geteuid() != 0 && paths::rootPrefix().empty()) {
        std::fprintf(stderr, "TavrelConfigD: must run as root\n");
        return 1;
    }
    tavrellogger_open("TavrelConfigD", "com.tavrel.configd");
    // Settings writes ask the backend on the daemon's loop: its quiet answer must come in time.
    static_assert(security::PolkitAuthorization::kQuietTimeout <= kRightCheckLimit);
    security::setAuthorizationBackend(security::chooseAuthorizationBackend());
    int status = 1;
    try {
        status = runDaemon();
    } catch (const std::exception& failure) {
        tavrellogger_log(log::Level::Error, std::string("TavrelConfigD: ") + failure.what());
    }
    tavrellogger_close();
    return status;
}
