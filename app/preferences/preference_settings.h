// The pane base of the preferences window (KVQPreferenceSettings) and how the panes reach the
// settings daemon.
//
// Every settings call of a pane goes through a fresh client of the common or update service that
// waits at most kGuiSettingsTimeoutSeconds for an answer: the GUI thread makes these calls, and a
// hung daemon must not freeze the window. The fresh clients of one service share the process's
// one connection to it, as distributed objects share a connection per port, so that the pane's
// one-way writes and reads reach the daemon in the order they were made. A call that timed out
// makes every settings service count as gone (SettingsReach; one daemon serves them all): later
// calls answer nothing at once, and a read sent without waiting watches for the daemon. Its
// answer, another call's answer or the service's start-up notification makes them reachable
// again, and the listeners (the window, which then reads its panes again) hear it.
//
// Panes write with the sender kGuiSender and restore defaults with kDefaultsSender. Each pane
// hears the settings daemon's change notifications (root's posts only) and passes those of every
// other sender to globalSettingModified; its own sender's, from any copy of the application, are
// the application's own writes and are ignored.
//
// Not for: what a pane shows (each pane's file), nor the window (preferences_window.h).
// Threads: the GUI thread, which has the main run loop.
#pragma once

#include "foundation/settingsclient/settings_client.h"
#include "platform/ipc/connection.h"
#include "platform/notify/distributed_center.h"
#include "platform/plist/value.h"
#include "platform/runloop/run_loop.h"
#include "platform/runloop/thread_affinity.h"

#include <QCheckBox>
#include <QLabel>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::app {

inline constexpr std::string_view kGuiSender = "com.tavrel.component.gui";
inline constexpr std::string_view kDefaultsSender = "com.tavrel.component.defaults";
// One bounded wait per action at most (the first call that times out makes every service count as
// gone): no longer than the quarter second after which a person sees a window stop.
inline constexpr double kGuiSettingsTimeoutSeconds = 0.25;
inline constexpr std::string_view kSettingWriteFailure = "Error occurred setting global setting: ";

enum class SettingsDomain { Common, Update, DeviceControl, AppControl };

class SettingsReach {
  public:
    static SettingsReach& shared();

    // Hears `reachable` false when the services went, true when one answers again.
    using Listener = std::function<void(bool reachable)>;

    bool isGone(SettingsDomain domain) const { return gone_[index(domain)]; }
    bool anyGone() const;
    // Every service counts as gone, and a read sent without waiting watches for the daemon (on
    // the calling thread's run loop, when it has one).
    void noteTimedOut(SettingsDomain domain);
    // Every service is reachable again (one daemon serves them all).
    void noteConnected(SettingsDomain domain);
    void noteStarted(SettingsDomain domain) {
        noteConnected(domain);
        connections_[index(domain)].reset();
    }
    // The listener is heard while the returned handle lives.
    std::shared_ptr<Listener> addListener(Listener listener);
    // Hears the services' start-up notifications from now on (once the main run loop exists).
    void observeStarts();
    // The connection the service's clients share; null until a call connected, or after one
    // failed or the service restarted.
    std::shared_ptr<ipc::Connection>& connection(SettingsDomain domain) {
        return connections_[index(domain)];
    }

  private:
    static std::size_t index(SettingsDomain domain) { return static_cast<std::size_t>(domain); }
    void watchForAnswer();
    void retryLater(RunLoop& loop);
    void tell(bool reachable);

    std::array<bool, 4> gone_{false, false, false, false};
    // The read that watches a gone daemon, and the pause before the next after a failed one.
    std::shared_ptr<KVQGlobalSettingsClient> watch_;
    Timer retry_;
    std::vector<std::weak_ptr<Listener>> listeners_;
    std::array<std::shared_ptr<ipc::Connection>, 4> connections_;
    std::vector<notify::DistributedNotificationCenter::Registration> starts_;
    ThreadAffinity affinity_;
};

class KVQPreferenceSettings {
  public:
    // The pane hears change notifications from now on; `ownUid` as observed_notifications.h.
    explicit KVQPreferenceSettings(uid_t ownUid = ::getuid());
    virtual ~KVQPreferenceSettings();
    KVQPreferenceSettings(const KVQPreferenceSettings&) = delete;
    KVQPreferenceSettings& operator=(const KVQPreferenceSettings&) = delete;

    QWidget* view() const { return view_; }
    // The pane's title in the restore-defaults question.
    virtual QString name() const { return {}; }
    // May the window leave this pane now?
    virtual bool validateData() { return true; }
    virtual void setAuthorization(bool /*authorized*/) {}
    virtual void setInitialValues() {}
    virtual void restoreDefaults() {}
    // One key was changed by another writer.
    virtual void globalSettingModified(const std::string& /*key*/) {}
    // The window took the view in: a view that fits its layout is measured again, since a
    // window's layout margins are not a child's.
    void viewWasPlaced();

    void handleGlobalSettingsDidChange(const notify::DistributedNotification& notification);

    // A new client per call, bounded by kGuiSettingsTimeoutSeconds.
    static std::shared_ptr<KVQGlobalSettingsClient> commonSettingsProxy();
    static std::shared_ptr<KVQGlobalSettingsClient> updateSettingsProxy();
    static std::shared_ptr<KVQGlobalSettingsClient> deviceControlSettingsProxy();
    static std::shared_ptr<KVQGlobalSettingsClient> appControlSettingsProxy();

    static Qt::CheckState cellStateValueForBool(bool value) {
        return value ? Qt::Checked : Qt::Unchecked;
    }
    // On and mixed count as YES.
    static bool boolValueForCellState(Qt::CheckState state) { return state != Qt::Unchecked; }

  protected:
    // Guarded calls: nothing (and "Error occurred getting global setting: <key>" logged) when
    // the service did not answer; the caller keeps what its control shows.
    std::optional<pl::Value> readSetting(SettingsDomain domain, const std::string& key);
    std::optional<bool> readBool(SettingsDomain domain, const std::string& key);
    // Through the string read, the only one that answers credential read keys.
    std::optional<pl::Value> readString(SettingsDomain domain, const std::string& key);
    // Writes with kGuiSender; false (and `failureText` logged, followed by `loggedName` or else
    // the key) when the write could not be sent.
    bool writeSetting(SettingsDomain domain, const pl::Value& value, const std::string& key,
                      std::string_view failureText = kSettingWriteFailure,
                      std::string_view loggedName = {});
    // Restores with kDefaultsSender (or `sender`); "Error restoring defaults for '<name>'".
    void restoreSettings(SettingsDomain domain, const std::vector<std::string>& keys,
                         const QString& name, std::string_view sender = kDefaultsSender);

    // The entry points of every pane call it: a pane lives on the thread that made it.
    void checkThread(CallSite where = CallSite::current()) const { affinity_.check(where); }

    // The pane's view; the pane deletes it unless a parent already did.
    void setView(QWidget* view) { view_ = view; }
    // After groups of the view were shown or hidden: the view takes its layout's height and,
    // while shown in the window, the window grows or shrinks by as much, its top edge in place.
    void fitViewToLayout();

  private:
    template <typename Answer>
    std::optional<Answer>
    guardedRead(SettingsDomain domain, const std::string& key,
                std::optional<Answer> (KVQGlobalSettingsClient::*reader)(const std::string&));

    QPointer<QWidget> view_;
    bool fitsLayout_ = false;
    notify::DistributedNotificationCenter::Registration changes_;
    ThreadAffinity affinity_;
};

// The strings of a stored array, in order; anything else in it, or a value that is no array,
// gives nothing.
QStringList stringsOf(const pl::Value& value);

// The shared text table's text for `english`, as the panes show it.
QString localizedText(std::string_view english);

// The view of a pane of one check box above its explanation; the two controls are given back.
QWidget* makeCheckboxView(const QString& label, const QString& info, QCheckBox** checkbox,
                          QLabel** infoText);

// Control text colours of a label or field that follows the lock.
void setControlTextEnabled(QWidget* widget, bool enabled);

} // namespace tavrel::app
