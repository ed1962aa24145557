#include "uiserver/ui_server.h"

#include "desktop/common/observed_notifications.h"
#include "foundation/settingsclient/common_settings.h"
#include "foundation/settingsclient/settings_client.h"
#include "foundation/settingsclient/settings_protocol.h"
#include "outside/scankit/scan_keys.h"

#include <cstdio>
#include <unistd.h>

namespace tavrel::uiserver {
namespace {

constexpr std::string_view kOnAccessAlert = "com.tavrel.vigimon.alert";
constexpr std::int64_t kRightBlocked = 2;
constexpr std::int64_t kRightReadOnly = 4;
constexpr std::int64_t kDeviceTypeExempt = 6;

std::int64_t integerIn(const pl::Value& event, std::string_view key) {
    const pl::Value* value = event.find(key);
    return value == nullptr ? -1 : value->integerOr(-1);
}

class ConfigDaemonSettings : public SettingsSource {
  public:
    std::optional<std::string> commonString(const std::string& key) override {
        auto client = KVQGlobalSettingsClient::commonSettingsClientWithDelegate({});
        return client ? client->stringForKey(key) : std::nullopt;
    }
    DeviceMessaging deviceMessaging() override {
        DeviceMessaging messaging;
        auto client =
            KVQGlobalSettingsClient::deviceControlSettingsClientWithDelegateWithDelegate({});
        if (!client) {
            return messaging;
        }
        messaging.enabled = client->boolForKey("MessagingDesktopEnabled");
        messaging.message = client->stringForKey("MessagingDesktopMessage");
        if (client->recentException()) {
            messaging.exceptionText = client->recentException()->reason;
            messaging.enabled = true;
        }
        return messaging;
    }
};

} // namespace

pl::Array selectDeviceAlertEvents(const pl::Array& events, bool messagingDesktopEnabled) {
    pl::Array selected;
    if (!messagingDesktopEnabled) {
        return selected;
    }
    for (const pl::Value& event : events) {
        const std::int64_t right = integerIn(event, kDeviceRightKey);
        if (right == kRightBlocked ||
            (right == kRightReadOnly && integerIn(event, kDeviceTypeKey) != kDeviceTypeExempt)) {
            selected.push_back(event);
        }
    }
    return selected;
}

std::unique_ptr<SettingsSource> makeSettingsSource() {
    return std::make_unique<ConfigDaemonSettings>();
}

UIServer::UIServer(UIServerParts parts) : parts_(std::move(parts)) {}

UIServer::~UIServer() {
    applicationWillTerminate();
    stopStatusThreads();
    observers_.clear();
    kvqDCClient_.reset();
    if (handOff_) {
        handOff_->setReceiver(nullptr);
    }
    menuIcon_.reset();
    scanPoller_.reset();
}

void UIServer::observe(std::string_view name,
                       notify::DistributedNotificationCenter::Handler handler) {
    std::string error;
    auto registration =
        app::observeNotification(*parts_.center, name, std::move(handler), parts_.ownUid, &error);
    if (!registration) {
        std::fprintf(stderr, "TavrelUIServer: cannot observe %.*s: %s\n",
                     static_cast<int>(name.size()), name.data(), error.c_str());
        return;
    }
    observers_.push_back(std::move(registration));
}

void UIServer::applicationDidFinishLaunching() {
    affinity_.check();
    observe(app::kUiQuitNotification, [this](const auto&) { quitAppForUpgrade(); });
    observe(kOnAccessAlert,
            [this](const auto& notification) { onAccessNotification(notification); });

    handOff_ = std::make_unique<StatusHandOff>(parts_.post, nullptr);
    scanPoller_ = std::make_unique<ScanPoller>(
        parts_.post,
        [this](const ScanAnswers& answers) {
            if (menuIcon_) {
                menuIcon_->scanAnswers(answers);
            }
        },
        parts_.ownUid, parts_.scanQueries);
    MenuIconEnvironment environment;
    environment.view = parts_.view;
    environment.preferences = parts_.preferences;
    environment.shell = this;
    environment.handOff = handOff_.get();
    environment.post = [this](std::string_view name) { parts_.center->post(name); };
    environment.optionKeyHeld = parts_.optionKeyHeld;
    environment.requestScanPoll = [this] { scanPoller_->poll(); };
    environment.openLogFile = parts_.openLogFile;
    menuIcon_ = std::make_unique<HandleMenuIcon>(std::move(environment));
    observe(app::kMenuIconQueryNotification, [this](const auto&) { menuIcon_->queryIcon(); });
    observe(app::kMenuIconShowNotification, [this](const auto&) { menuIcon_->showIcon(); });
    observe(app::kMenuIconHideNotification, [this](const auto&) { menuIcon_->hideIcon(); });
    observe(app::kUpdateWindowShowNotification, [this](const auto&) { menuIcon_->showAUWindow(); });
    observe(scankit::QDMScanExecutionStateChange,
            [this](const auto&) { menuIcon_->checkForRunningScans(); });
    handOff_->setReceiver(menuIcon_.get());

    statusThreads_ = std::make_unique<StatusThreads>(*handOff_, parts_.threads);

    getAlertPreferences();
    observe(KVQGlobalSettingsDidChangeNotification,
            [this](const auto& notification) { handleGlobalSettingsDidChange(notification); });

    kvqDCClient_ = std::make_shared<KVQDCClient>(parts_.center);
    kvqDCClient_->setDelegate(this);
}

void UIServer::stopStatusThreads() {
    affinity_.check();
    statusThreads_.reset();
}

void UIServer::quitAppForUpgrade() {
    affinity_.check();
    parts_.preferences->setValue(kDisplayGWMonitorKey,
                                 menuIcon_ != nullptr && menuIcon_->isGWMonitorDisplayed());
    parts_.preferences->setValue(kQuitForUpdateKey, true);
    quitForUpgrade_ = true;
    if (parts_.terminate) {
        parts_.terminate();
    }
}

void UIServer::applicationWillTerminate() {
    affinity_.check();
    if (terminated_) {
        return;
    }
    terminated_ = true;
    if (!quitForUpgrade_) {
        parts_.preferences->setValue(kDisplayGWMonitorKey, false);
        parts_.preferences->setValue(kQuitForUpdateKey, false);
    }
}

UIServerParts programParts(RunLoopRef loop, StatusItemView& view, AgentPreferences& preferences,
                           AlertPresenter& alerts, ApplicationCommands& commands) {
    UIServerParts parts;
    parts.center = &notify::DistributedNotificationCenter::defaultCenter();
    parts.post = [loop](std::function<void()> task) { return loop.post(std::move(task)); };
    parts.view = &view;
    parts.preferences = &preferences;
    parts.alerts = &alerts;
    parts.commands = &commands;
    parts.settings = makeSettingsSource();
    parts.ownUid = ::getuid();
    return parts;
}

void UIServer::onAccessNotification(const notify::DistributedNotification& notification) {
    affinity_.check();
    if (alertType_ == std::optional<std::string>("N")) {
        return;
    }
    menuIcon_->updateThreatStatus(true);
    if (parts_.alerts != nullptr) {
        parts_.alerts->displayAlertForThreat(notification.userInfo, alertMessage_);
    }
}

void UIServer::resetOnAccessNotification() {
    affinity_.check();
    menuIcon_->updateThreatStatus(false);
}

void UIServer::getAlertPreferences() {
    affinity_.check();
    alertType_ = parts_.settings
                     ? parts_.settings->commonString(std::string(commonsettings::kAlertTypeKey))
                     : std::nullopt;
    alertMessage_ = parts_.settings ? parts_.settings->commonString("AlertMessage") : std::nullopt;
}

void UIServer::handleGlobalSettingsDidChange(const notify::DistributedNotification& notification) {
    affinity_.check();
    const auto found = notification.userInfo.find(KVQGlobalSettingsKeyModified);
    if (found == notification.userInfo.end()) {
        return;
    }
    const std::string key = found->second.stringOr("");
    if (key == "AlertMessage" || key == commonsettings::kAlertTypeKey) {
        getAlertPreferences();
    }
}

void UIServer::deviceControlClientDidReceiveDeviceEventWithTicket(KVQDCClient& client,
                                                                  const std::string& ticket) {
    affinity_.check();
    const DeviceMessaging messaging =
        parts_.settings ? parts_.settings->deviceMessaging() : DeviceMessaging{};
    if (messaging.exceptionText) {
        std::fprintf(stderr,
                     "Caught exception while getting configd value for MessagingEnabled: %s\n",
                     messaging.exceptionText->c_str());
    }
    if (&client != kvqDCClient_.get()) {
        std::fprintf(stderr, "Different KVQDCClient received.\n");
        return;
    }
    const pl::Array events = client.eventsForTicket(ticket).value_or(pl::Array{});
    const pl::Array selected = selectDeviceAlertEvents(events, messaging.enabled);
    if (!selected.empty() && parts_.alerts != nullptr) {
        parts_.alerts->displayAlertForEvents(selected, messaging.message);
    }
}

void UIServer::scanLocalDrives() {
    affinity_.check();
    parts_.commands->runCommand(kScanLocalVolumesCommand);
}

void UIServer::displayApplicationPreferences() {
    affinity_.check();
    parts_.commands->runCommand(kDisplayPreferencesCommand);
}

void UIServer::displayScanWindow() {
    affinity_.check();
    parts_.commands->runCommand(kDisplayScanWindowCommand);
}

void UIServer::displayQuarantineManager() {
    affinity_.check();
    parts_.commands->runCommand(kDisplayQuarantineManagerCommand);
}

void UIServer::displayAboutPanel() {
    affinity_.check();
    if (parts_.displayAboutPanel) {
        parts_.displayAboutPanel();
    }
}

std::string UIServer::logFilePath() {
    affinity_.check();
    return parts_.settings
               ? parts_.settings->commonString(std::string(commonsettings::kLogFilePathKey))
                     .value_or("")
               : "";
}

} // namespace tavrel::uiserver
