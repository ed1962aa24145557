/*
 * Carries the panes' settings calls to the daemon and remembers whether it answers. Each read,
 * write or restore first asks SettingsReach whether the service is gone, then calls through a
 * fresh client on the shared connection, and noteOutcome hands the connection and the result back.
 * A timeout marks the services gone, drops the connections and, on a thread with a run loop,
 * starts a watch that is repeated after each failure. Listeners are told only when the state
 * changes. The rest serves the panes' views: fitting a view and the window to its layout, check
 * box views and text colours.
 */
#include "app/preferences/preference_settings.h"

#include "desktop/common/observed_notifications.h"
#include "desktop/common/text_lookup.h"
#include "foundation/logger/logger.h"
#include "platform/ipc/exception.h"
#include "platform/runloop/serving_thread.h"

#include <QApplication>
#include <QPalette>
#include <QVBoxLayout>
#include <algorithm>
#include <stdexcept>

namespace tavrel::app {
namespace {

// The four public proxies pass through here, so a client that a pane asks for directly is bounded
// like those of the guarded calls. The watch client is made without it, since nothing waits for
// its answer.
std::shared_ptr<KVQGlobalSettingsClient> boundedClient(std::shared_ptr<KVQGlobalSettingsClient> c) {
    c->setTimeout(kGuiSettingsTimeoutSeconds);
    return c;
}

// A fresh client on the service's shared connection, when there is one.
std::shared_ptr<KVQGlobalSettingsClient> proxyFor(SettingsDomain domain) {
    std::shared_ptr<KVQGlobalSettingsClient> client;
    switch (domain) {
    case SettingsDomain::Common:
        client = KVQPreferenceSettings::commonSettingsProxy();
        break;
    case SettingsDomain::Update:
        client = KVQPreferenceSettings::updateSettingsProxy();
        break;
    case SettingsDomain::DeviceControl:
        client = KVQPreferenceSettings::deviceControlSettingsProxy();
        break;
    case SettingsDomain::AppControl:
        client = KVQPreferenceSettings::appControlSettingsProxy();
        break;
    }
    // The slot is null until a call connected and again after a timeout. Whatever connection the
    // client ends up with goes back into the slot through noteOutcome.
    client->adoptConnection(SettingsReach::shared().connection(domain));
    return client;
}

enum class Outcome { Answered, Sent, Failed };

// What one call of `client` tells about its service: only an answer shows that the daemon serves
// (a one-way write goes out to a stopped daemon too).
void noteOutcome(SettingsDomain domain, KVQGlobalSettingsClient& client, Outcome outcome) {
    // Stored first: on a timeout noteTimedOut clears every slot, and storing afterwards would put
    // the connection that hung back for the next client to adopt.
    SettingsReach::shared().connection(domain) = client.connection();
    if (outcome == Outcome::Answered) {
        SettingsReach::shared().noteConnected(domain);
        return;
    }
    if (outcome == Outcome::Sent) {
        return;
    }
    // A failure other than a timeout leaves the marks alone, so the next call tries the service
    // again instead of being turned away at once.
    const auto& failure = client.recentException();
    if (failure && failure->name == ns::NSPortTimeoutException) {
        SettingsReach::shared().noteTimedOut(domain);
    }
}

void logFailure(const std::string& text) {
    tavrellogger_log(log::Level::Error, text);
}

} // namespace

// ---- SettingsReach ---------------------------------------------------------------------------

SettingsReach& SettingsReach::shared() {
    static SettingsReach reach;
    return reach;
}

// Every pane's constructor calls this, and the filled list keeps the process to one set of
// subscriptions. If the first subscription throws, the list stays empty and the next pane built
// tries again.
void SettingsReach::observeStarts() {
    affinity_.check();
    if (!starts_.empty()) {
        return;
    }
    const std::pair<const char*, SettingsDomain> starts[] = {
        {kKVQCommonPreferencesDidStartNotification, SettingsDomain::Common},
        {kKVQUpdatePreferencesDidStartNotification, SettingsDomain::Update},
        {kKVQDeviceControlPreferencesDidStartNotification, SettingsDomain::DeviceControl},
        {kKVQAppPreferencesDidStartNotification, SettingsDomain::AppControl}};
    for (const auto& [name, domain] : starts) {
        try {
            // The handler takes its own copy of the domain, because it runs after the local array
            // that the loop's names refer to is gone.
            starts_.push_back(observeNotification(
                notify::DistributedNotificationCenter::defaultCenter(), name,
                [this, domain = domain](const notify::DistributedNotification&) {
                    noteStarted(domain);
                },
                ::getuid()));
        } catch (const std::logic_error&) {
            return; // no main run loop: the gone mark then lifts only on a connect
        }
    }
}

// The marks are written only by noteTimedOut and noteConnected, which set all four alike, so one
// true mark means four.
bool SettingsReach::anyGone() const {
    affinity_.check();
    return std::find(gone_.begin(), gone_.end(), true) != gone_.end();
}

void SettingsReach::noteTimedOut(SettingsDomain) {
    affinity_.check();
    // Read before the loop sets the marks: only the step from reachable to gone is told, and a
    // second timeout in the same outage stays silent.
    const bool wasGone = anyGone();
    for (std::size_t domain = 0; domain < gone_.size(); ++domain) {
        gone_[domain] = true;
        // Clients made after the recovery then connect anew instead of adopting a connection on
        // which the daemon stopped answering.
        connections_[domain].reset();
    }
    if (!wasGone) {
        tell(false);
    }
    // One watch or one pause at a time is enough: a timeout noted while either is pending starts
    // nothing new.
    if (!watch_ && !retry_.isArmed()) {
        watchForAnswer();
    }
}

void SettingsReach::noteConnected(SettingsDomain domain) {
    affinity_.check();
    const bool wasGone = anyGone();
    // The other services live in the same daemon.
    gone_.fill(false);
    static_cast<void>(domain);
    // Marks, watch and pause are cleared before the listeners hear of it, because a listener may
    // read settings at once. With a mark still set guardedRead would turn it away, and with a
    // watch still held a new timeout could not start another.
    watch_.reset();
    retry_.remove();
    if (wasGone) {
        tell(true);
    }
}

std::shared_ptr<SettingsReach::Listener> SettingsReach::addListener(Listener listener) {
    affinity_.check();
    auto held = std::make_shared<Listener>(std::move(listener));
    // The list holds weak entries, so a caller ends its listener by dropping the handle. Dead
    // entries are passed over by tell and swept out here, when the next listener arrives.
    std::erase_if(listeners_, [](const std::weak_ptr<Listener>& entry) { return entry.expired(); });
    listeners_.push_back(held);
    return held;
}

void SettingsReach::tell(bool reachable) {
    // A copy is walked because a listener may change the list or lead back here: panes that read
    // again after true can time out, which calls tell(false) from within. The locked pointer keeps
    // a listener alive through its own call.
    const auto listeners = listeners_;
    for (const auto& entry : listeners) {
        if (const auto listener = entry.lock()) {
            (*listener)(reachable);
        }
    }
}

void SettingsReach::watchForAnswer() {
    RunLoop* loop = RunLoop::current();
    if (loop == nullptr) {
        return; // the gone mark then lifts on a start-up notification or a connect
    }
    // Any answer shows that the daemon serves again: a key nobody stores is answered nil.
    watch_ = KVQGlobalSettingsClient::commonSettingsClientWithDelegate({});
    const bool sent = watch_->forwardAsync("objectForKey:", {std::string(kGuiSender)},
                                           [this, loop](ipc::CallOutcome outcome) {
                                               // The client goes after its completion has returned.
                                               loop->post([held = std::move(watch_)] {});
                                               // The move above has already emptied watch_, so the
                                               // reset in noteConnected cannot destroy the client
                                               // whose completion is still running.
                                               if (outcome.succeeded()) {
                                                   noteConnected(SettingsDomain::Common);
                                                   return;
                                               }
                                               retryLater(*loop);
                                           });
    // Nothing went out, so the pause is started here instead of in the completion. Without it the
    // watch would end after one failed attempt and only a notification or another connect could
    // lift the marks.
    if (!sent) {
        watch_.reset();
        retryLater(*loop);
    }
}

void SettingsReach::retryLater(RunLoop& loop) {
    // The next watch is made outside the timer's own callback, which it replaces.
    retry_ = loop.addTimer(std::chrono::seconds(1),
                           [this, &loop] { loop.post([this] { watchForAnswer(); }); });
}

// ---- KVQPreferenceSettings -------------------------------------------------------------------

KVQPreferenceSettings::KVQPreferenceSettings(uid_t ownUid) {
    SettingsReach::shared().observeStarts();
    try {
        changes_ = observeNotification(
            notify::DistributedNotificationCenter::defaultCenter(),
            KVQGlobalSettingsDidChangeNotification,
            [this](const notify::DistributedNotification& notification) {
                handleGlobalSettingsDidChange(notification);
            },
            ownUid);
    } catch (const std::logic_error&) {
        // No main run loop (a pane built off the GUI thread): it shows what it read.
    }
}

KVQPreferenceSettings::~KVQPreferenceSettings() {
    // Unsubscribed before the view goes, so that no change notification is handled by a pane whose
    // controls are deleted.
    changes_.reset();
    // The pointer reads null when the window has already deleted the view with its other widgets,
    // and deleting null does nothing.
    delete view_.data();
}

void KVQPreferenceSettings::handleGlobalSettingsDidChange(
    const notify::DistributedNotification& notification) {
    affinity_.check();
    const pl::Value* key = nullptr;
    const pl::Value* source = nullptr;
    if (auto found = notification.userInfo.find(KVQGlobalSettingsKeyModified);
        found != notification.userInfo.end()) {
        key = &found->second;
    }
    if (auto found = notification.userInfo.find(KVQGlobalSettingsModifiedSource);
        found != notification.userInfo.end()) {
        source = &found->second;
    }
    if (key == nullptr || key->ifString() == nullptr) {
        return;
    }
    // A source that is missing or is no string counts as another writer, so the change is passed
    // on rather than lost.
    if (source != nullptr && source->ifString() != nullptr && *source->ifString() == kGuiSender) {
        return; // the application's own write, whose control already shows it
    }
    globalSettingModified(*key->ifString());
}

std::shared_ptr<KVQGlobalSettingsClient> KVQPreferenceSettings::commonSettingsProxy() {
    return boundedClient(KVQGlobalSettingsClient::commonSettingsClientWithDelegate({}));
}

std::shared_ptr<KVQGlobalSettingsClient> KVQPreferenceSettings::updateSettingsProxy() {
    return boundedClient(KVQGlobalSettingsClient::updateSettingsClientWithDelegate({}));
}

std::shared_ptr<KVQGlobalSettingsClient> KVQPreferenceSettings::deviceControlSettingsProxy() {
    return boundedClient(
        KVQGlobalSettingsClient::deviceControlSettingsClientWithDelegateWithDelegate({}));
}

std::shared_ptr<KVQGlobalSettingsClient> KVQPreferenceSettings::appControlSettingsProxy() {
    return boundedClient(KVQGlobalSettingsClient::appControlSettingsClientWithDelegate({}));
}

// The typed reads differ only in the client method they pass as reader. For a service marked gone
// no client is made and the call fails at once; that case and an unanswered call end in the same
// log line and the same empty result.
template <typename Answer>
std::optional<Answer> KVQPreferenceSettings::guardedRead(
    SettingsDomain domain, const std::string& key,
    std::optional<Answer> (KVQGlobalSettingsClient::*reader)(const std::string&)) {
    if (!SettingsReach::shared().isGone(domain)) {
        const BoundedWait bounded(BoundedWaitKind::GuiSettingsCall);
        const auto client = proxyFor(domain);
        std::optional<Answer> value = (*client.*reader)(key);
        noteOutcome(domain, *client, value ? Outcome::Answered : Outcome::Failed);
        // Tests the optional and not what it holds: a stored false, read as an optional bool, is
        // an answer and is returned.
        if (value) {
            return value;
        }
    }
    logFailure("Error occurred getting global setting: " + key);
    return std::nullopt;
}

std::optional<pl::Value> KVQPreferenceSettings::readSetting(SettingsDomain domain,
                                                            const std::string& key) {
    return guardedRead(domain, key, &KVQGlobalSettingsClient::objectForKeyIfAnswered);
}

std::optional<pl::Value> KVQPreferenceSettings::readString(SettingsDomain domain,
                                                           const std::string& key) {
    return guardedRead(domain, key, &KVQGlobalSettingsClient::stringForKeyIfAnswered);
}

std::optional<bool> KVQPreferenceSettings::readBool(SettingsDomain domain, const std::string& key) {
    return guardedRead(domain, key, &KVQGlobalSettingsClient::boolForKeyIfAnswered);
}

bool KVQPreferenceSettings::writeSetting(SettingsDomain domain, const pl::Value& value,
                                         const std::string& key, std::string_view failureText,
                                         std::string_view loggedName) {
    if (!SettingsReach::shared().isGone(domain)) {
        const BoundedWait bounded(BoundedWaitKind::GuiSettingsCall);
        const auto client = proxyFor(domain);
        client->setObjectForKeySender(value, key, std::string(kGuiSender));
        // A one-way write brings no reply to test, so it counts as sent when the client has a
        // connection and recorded no exception. True therefore does not prove that the daemon
        // stored the value.
        const bool sent = client->connection() != nullptr && !client->recentException();
        noteOutcome(domain, *client, sent ? Outcome::Sent : Outcome::Failed);
        if (sent) {
            return true;
        }
    }
    logFailure(std::string(failureText) + (loggedName.empty() ? key : std::string(loggedName)));
    return false;
}

// Takes the same steps as writeSetting, but the caller gets no result: a failure shows only in the
// log, under the pane's name and not the keys.
void KVQPreferenceSettings::restoreSettings(SettingsDomain domain,
                                            const std::vector<std::string>& keys,
                                            const QString& name, std::string_view sender) {
    if (!SettingsReach::shared().isGone(domain)) {
        const BoundedWait bounded(BoundedWaitKind::GuiSettingsCall);
        const auto client = proxyFor(domain);
        client->restoreDefaultsForKeysSender(keys, std::string(sender));
        const bool sent = client->connection() != nullptr && !client->recentException();
        noteOutcome(domain, *client, sent ? Outcome::Sent : Outcome::Failed);
        if (sent) {
            return;
        }
    }
    logFailure("Error restoring defaults for '" + name.toStdString() + "'");
}

QStringList stringsOf(const pl::Value& value) {
    QStringList strings;
    if (const pl::Array* array = value.ifArray()) {
        for (const pl::Value& entry : *array) {
            if (const std::string* string = entry.ifString()) {
                strings << QString::fromStdString(*string);
            }
        }
    }
    return strings;
}

QString localizedText(std::string_view english) {
    return QString::fromStdString(localizedString(english));
}

void KVQPreferenceSettings::viewWasPlaced() {
    affinity_.check();
    // The flag is set by the pane's first fitViewToLayout, so a view that keeps a fixed size, such
    // as the placeholder's, is left as it is.
    if (fitsLayout_) {
        fitViewToLayout();
    }
}

void KVQPreferenceSettings::fitViewToLayout() {
    fitsLayout_ = true;
    QWidget* pane = view();
    // Until its style has polished them, the controls' size hints are not the ones shown.
    pane->ensurePolished();
    // Makes the layout work out its size again, since a cached size may date from before groups
    // were shown or hidden.
    pane->layout()->invalidate();
    const int height = pane->layout()->sizeHint().height();
    // Taken before the pane is resized, or it would be 0. A pane 200 high whose layout now wants
    // 260 gives 60: the holder grows by 60, and a window 400 high becomes 460.
    const int delta = height - pane->height();
    pane->setFixedHeight(height);
    // The window's holder of the shown pane is as tall as that pane.
    QWidget* holder = pane->parentWidget();
    // A hidden pane changes only its own height. The window follows when showSettings shows the
    // pane and compares that height with the holder's.
    if (delta == 0 || holder == nullptr || !pane->isVisible()) {
        return;
    }
    holder->setFixedHeight(holder->height() + delta);
    QWidget* window = pane->window();
    const QRect frame = window->geometry();
    window->setFixedSize(frame.width(), frame.height() + delta);
}

// Both controls are children of the view and die with it, so the pointers given back are good only
// as long as the view lives. The stretch keeps them at the top of the fixed height.
QWidget* makeCheckboxView(const QString& label, const QString& info, QCheckBox** checkbox,
                          QLabel** infoText) {
    auto* view = new QWidget;
    auto* layout = new QVBoxLayout(view);
    *checkbox = new QCheckBox(label, view);
    *infoText = new QLabel(info, view);
    (*infoText)->setWordWrap(true);
    layout->addWidget(*checkbox);
    layout->addWidget(*infoText);
    layout->addStretch();
    view->setFixedSize(560, 140);
    return view;
}

// Changes the text colours without disabling the widget. They come from the application's palette,
// because the widget's own may have been greyed by an earlier call. setColor without a colour
// group fills all groups, so the chosen colour shows whatever state the widget is in.
void setControlTextEnabled(QWidget* widget, bool enabled) {
    QPalette palette = widget->palette();
    const QPalette application = QApplication::palette();
    palette.setColor(
        QPalette::WindowText,
        application.color(enabled ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
    palette.setColor(
        QPalette::Text,
        application.color(enabled ? QPalette::Active : QPalette::Disabled, QPalette::Text));
    widget->setPalette(palette);
}

} // namespace tavrel::app
