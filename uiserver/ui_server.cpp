/*
 * Runs the agent's GUI side. Launch builds the hand-off, scan poller, icon and status threads in
 * that order, and notifications then drive the icon and the alerts. Settings are read without
 * blocking: answers return as callbacks, and a request number or a shared record of answers
 * decides which of them count and when an alert can be raised. Launch has to come before threat
 * alerts are handled, since these use the icon it creates. An upgrade quit has to save its flags
 * before termination, which otherwise clears them.
 */
#include "uiserver/ui_server.h"

#include "desktop/common/observed_notifications.h"
#include "foundation/settingsclient/common_settings.h"
#include "foundation/settingsclient/settings_client.h"
#include "foundation/settingsclient/settings_protocol.h"
#include "outside/scankit/scan_keys.h"

#include <cstdio>
#include <set>
#include <stdexcept>
#include <unistd.h>

namespace tavrel::uiserver {
namespace {

constexpr std::string_view kOnAccessAlert = "com.tavrel.vigimon.alert";
constexpr std::int64_t kRightBlocked = 2;
constexpr std::int64_t kRightReadOnly = 4;
constexpr std::int64_t kDeviceTypeExempt = 6;

// Gives -1 both for a missing key and for a value that is not an integer. No right or device type
// compared in this code is -1, so such an event matches none of them.
std::int64_t integerIn(const pl::Value& event, std::string_view key) {
    const pl::Value* value = event.find(key);
    return value == nullptr ? -1 : value->integerOr(-1);
}

// No answer and an answer that settingsStringOf cannot turn into a string both end as nullopt, so
// callers cannot tell them apart.
std::optional<std::string> answeredString(const std::optional<pl::Value>& answer) {
    return answer ? settingsStringOf(*answer) : std::nullopt;
}

// Turns the settings client's separate replies into one callback per request. underWay_ owns the
// requests, while the reply callbacks hold weak references, so destroying this source releases the
// requests still waiting and their replies find nothing to fill.
class ConfigDaemonSettings : public SettingsSource {
  public:
    void commonString(const std::string& key,
                      std::function<void(std::optional<std::string>)> answered) override {
        // The client is made afresh for this request and is kept alive by the Reads record, not by
        // this object.
        read(KVQGlobalSettingsClient::commonSettingsClientWithDelegate({}),
             {{"stringForKey:", key}},
             [answered = std::move(answered)](const std::vector<Answer>& answers) {
                 answered(answeredString(answers[0].value));
             });
    }

    // Reads both values through one client, so the callback sees them together. The answers keep
    // the order of the keys: index 0 is the switch, index 1 the text.
    void deviceMessaging(std::function<void(DeviceMessaging)> answered) override {
        read(KVQGlobalSettingsClient::deviceControlSettingsClientWithDelegateWithDelegate({}),
             {{"boolForKey:", "MessagingDesktopEnabled"},
              {"stringForKey:", "MessagingDesktopMessage"}},
             [answered = std::move(answered)](const std::vector<Answer>& answers) {
                 DeviceMessaging messaging;
                 // Nothing stored, or no daemon at all: messages are off.
                 messaging.enabled = answers[0].value && settingsBoolOf(*answers[0].value);
                 messaging.message = answeredString(answers[1].value);
                 // This loop has to follow the assignment of enabled above, because a failure of
                 // either read overrides the stored switch. If both fail, the reason kept is the
                 // second one's.
                 for (const Answer& answer : answers) {
                     if (answer.failure) {
                         // A daemon that failed to answer leaves the user told.
                         messaging.exceptionText = answer.failure->reason;
                         messaging.enabled = true;
                     }
                 }
                 answered(std::move(messaging));
             });
    }

  private:
    struct Answer {
        std::optional<pl::Value> value;       // none: the service is absent or the call failed
        std::optional<ns::Exception> failure; // why the call failed
    };
    // One request: its client, a slot for each key, and the number of slots still unanswered.
    struct Reads {
        std::shared_ptr<KVQGlobalSettingsClient> client;
        std::vector<Answer> answers;
        std::size_t due = 0;
        std::function<void(const std::vector<Answer>&)> answered;
    };

    // Sends each (selector, key) read on `client` without waiting; `answered` runs once, on this
    // thread's run loop, when all have answered or failed. The client lives while its reads are
    // under way and goes with this source, which then drops their answers.
    void read(std::shared_ptr<KVQGlobalSettingsClient> client,
              const std::vector<std::pair<const char*, std::string>>& keys,
              std::function<void(const std::vector<Answer>&)> answered) {
        RunLoop* current = RunLoop::current();
        if (current == nullptr) {
            throw std::logic_error("the settings are read without waiting only on a run loop");
        }
        // The reply callbacks keep a reference to this loop, so it must outlive the reads under
        // way.
        RunLoop& loop = *current;
        auto reads = std::make_shared<Reads>();
        reads->client = client;
        // Sized before anything is sent, so replies may come in any order and each still lands at
        // its key's index.
        reads->answers.resize(keys.size());
        reads->due = keys.size();
        reads->answered = std::move(answered);
        // Registered before the first send, because a reply whose request is not in the set is
        // dropped.
        underWay_.insert(reads);
        // The reference is weak because the client is owned by Reads and is handed this callback;
        // a strong one could make a cycle that keeps both alive.
        const auto arrived = [this, &loop, weak = std::weak_ptr(reads)](std::size_t index,
                                                                        Answer answer) {
            const std::shared_ptr<Reads> held = weak.lock();
            // The lock is tested first: once the source and its set are gone, the lock fails and
            // underWay_ is not touched.
            if (!held || underWay_.count(held) == 0) {
                return;
            }
            held->answers[index] = std::move(answer);
            // With two keys due goes from 2 to 1 on the first reply, which returns here, and to 0
            // on the second, which goes on to the callback.
            if (--held->due > 0) {
                return;
            }
            // From here the request lives through held alone, and the copy in the posted task
            // keeps the answers valid until the callback has run.
            underWay_.erase(held);
            // The client goes after its completion has returned.
            loop.post([held] { held->answered(held->answers); });
        };
        for (std::size_t index = 0; index < keys.size(); ++index) {
            const bool sent =
                client->forwardAsync(keys[index].first, {keys[index].second},
                                     [arrived, index](ipc::CallOutcome outcome) {
                                         Answer answer;
                                         if (outcome.succeeded()) {
                                             answer.value = outcome.result.takeValue();
                                         } else {
                                             answer.failure = std::move(outcome.exception);
                                         }
                                         arrived(index, std::move(answer));
                                     });
            if (!sent) {
                // Absent (nothing to report) or not sent (the client says why): answered on the
                // loop, never inside this call.
                Answer answer;
                // The difference matters to deviceMessaging: an empty failure leaves messages off,
                // while a filled one turns them on and is reported.
                answer.failure = client->recentException();
                loop.post([arrived, index, answer] { arrived(index, answer); });
            }
        }
    }

    std::set<std::shared_ptr<Reads>> underWay_;
};

} // namespace

// Keeps the events in their incoming order. Right 2 is selected even on type 6; right 4 is
// selected on type 5 but not on type 6. Right 4 with no readable type is selected too, since -1
// differs from 6, and an event with no readable right is dropped.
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

// The order matters. The status threads end before the hand-off loses its receiver, and the
// observers go before the icon that their handlers use. The poller goes after the icon, whose
// environment calls it. The hand-off is null if launch never ran, hence the test.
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

// A failed registration is logged and skipped, so the agent goes on running without that one
// notification. On success the registration is kept in observers_ until the destructor clears it.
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

    // Starts without a receiver because the icon, which is to be the receiver, needs the hand-off
    // for its own construction.
    handOff_ = std::make_unique<StatusHandOff>(parts_.post, nullptr);
    scanPoller_ = std::make_unique<ScanPoller>(
        parts_.post,
        [this](const ScanAnswers& answers) {
            // The poller exists before the icon and is destroyed after it, so answers may find no
            // icon.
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
    // These handlers use menuIcon_ without a test, so they are registered only once it exists.
    observe(app::kMenuIconQueryNotification, [this](const auto&) { menuIcon_->queryIcon(); });
    observe(app::kMenuIconShowNotification, [this](const auto&) { menuIcon_->showIcon(); });
    observe(app::kMenuIconHideNotification, [this](const auto&) { menuIcon_->hideIcon(); });
    observe(app::kUpdateWindowShowNotification, [this](const auto&) { menuIcon_->showAUWindow(); });
    observe(scankit::QDMScanExecutionStateChange,
            [this](const auto&) { menuIcon_->checkForRunningScans(); });
    // Has to come before the status threads start, so that their first changes find a receiver.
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

// Saves whether the monitor is open while the icon can still be asked. quitForUpgrade_ is set
// before terminate is called, because applicationWillTerminate would otherwise reset both stored
// values to false.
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

// Takes effect once: the application may call it at quit and the destructor calls it again. An
// ordinary quit clears both values, so a later start does not see those of an earlier upgrade.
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

// The view, preferences, alerts and commands are kept as plain pointers, so the caller must keep
// them alive as long as the shell that uses these parts.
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
    // Type "N" suppresses the icon's threat look as well as the alert. An unset type is not equal
    // to "N", so alerts are shown until a stored type has arrived, and also after a read that gave
    // nothing.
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

// Both reads carry the same request number. If request 1 is still unanswered when request 2 is
// made, the counter is 2 and a late answer to 1 is ignored. An answer of nullopt does count: it
// clears the value in force.
void UIServer::getAlertPreferences() {
    affinity_.check();
    if (!parts_.settings) {
        return;
    }
    const std::uint64_t asked = ++alertPreferencesAsked_;
    parts_.settings->commonString(std::string(commonsettings::kAlertTypeKey),
                                  [this, asked](std::optional<std::string> type) {
                                      if (asked == alertPreferencesAsked_) {
                                          alertType_ = std::move(type);
                                      }
                                  });
    parts_.settings->commonString("AlertMessage",
                                  [this, asked](std::optional<std::string> message) {
                                      if (asked == alertPreferencesAsked_) {
                                          alertMessage_ = std::move(message);
                                      }
                                  });
}

void UIServer::handleGlobalSettingsDidChange(const notify::DistributedNotification& notification) {
    affinity_.check();
    const auto found = notification.userInfo.find(KVQGlobalSettingsKeyModified);
    if (found == notification.userInfo.end()) {
        return;
    }
    // A value that is not a string matches neither key and is ignored. A change to either key
    // reads both again, under a new request number.
    const std::string key = found->second.stringOr("");
    if (key == "AlertMessage" || key == commonsettings::kAlertTypeKey) {
        getAlertPreferences();
    }
}

// Two independent reads fill one shared record, and whichever finishes last raises the alert. The
// record is held by the callbacks, so it outlives this call.
void UIServer::deviceControlClientDidReceiveDeviceEventWithTicket(KVQDCClient& client,
                                                                  const std::string& ticket) {
    affinity_.check();
    if (&client != kvqDCClient_.get()) {
        std::fprintf(stderr, "Different KVQDCClient received.\n");
        return;
    }
    struct Answers {
        std::optional<DeviceMessaging> messaging;
        std::optional<pl::Array> events;
    };
    auto answers = std::make_shared<Answers>();
    // Runs on the GUI thread as each answer comes; the alert waits for both.
    const auto arrived = [this, answers] {
        if (answers->messaging && answers->events) {
            presentDeviceEvents(*answers->events, *answers->messaging);
        }
    };
    // The client's answer never comes after the client, which this object owns, is gone.
    const bool sent =
        client.eventsForTicketAsync(ticket, [answers, arrived](std::optional<pl::Array> events) {
            // Events that could not be read count as an empty list, so the wait still ends, but
            // without an alert.
            answers->events = std::move(events).value_or(pl::Array{});
            arrived();
        });
    if (!sent) {
        // arrived is not called here, since the messaging branch below calls it in either case.
        answers->events = pl::Array{};
    }
    if (!parts_.settings) {
        // The default has messages enabled and no custom text, so without a settings source the
        // events can still raise an alert.
        answers->messaging = DeviceMessaging{};
        arrived();
        return;
    }
    parts_.settings->deviceMessaging([answers, arrived](DeviceMessaging messaging) {
        if (messaging.exceptionText) {
            std::fprintf(stderr,
                         "Caught exception while getting configd value for MessagingEnabled: %s\n",
                         messaging.exceptionText->c_str());
        }
        answers->messaging = std::move(messaging);
        arrived();
    });
}

// Reached once both answers are in. The filter runs here because it needs the messaging switch,
// and an empty selection shows nothing.
void UIServer::presentDeviceEvents(const pl::Array& events, const DeviceMessaging& messaging) {
    affinity_.check();
    const pl::Array selected = selectDeviceAlertEvents(events, messaging.enabled);
    if (!selected.empty() && parts_.alerts != nullptr) {
        parts_.alerts->displayAlertForEvents(selected, messaging.message);
    }
}

// Like the three commands below, this uses parts_.commands without a null test, so the parts must
// supply it; the alerts pointer, by contrast, may be null.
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

// Without a settings source the callback runs inside this call; otherwise it runs when the read is
// answered. Callers must cope with both, and with an empty path when nothing is stored or no
// answer came.
void UIServer::readLogFilePath(std::function<void(const std::string&)> answered) {
    affinity_.check();
    if (!parts_.settings) {
        answered("");
        return;
    }
    parts_.settings->commonString(
        std::string(commonsettings::kLogFilePathKey),
        [answered = std::move(answered)](std::optional<std::string> path) {
            answered(path.value_or(""));
        });
}

} // namespace tavrel::uiserver
