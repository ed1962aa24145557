// The agent's own preferences (domain com.tavrel.ui of the user): displayMenuIcon,
// displayGWMonitor, quitForUpdate and the update monitor's frame (gwMonitorX, gwMonitorY,
// gwMonitorWidth), kept in QSettings and written through at once.
//
// Threads: the GUI thread.
#pragma once

#include "platform/runloop/thread_affinity.h"

#include <QSettings>
#include <QString>
#include <QVariant>
#include <memory>
#include <optional>

namespace tavrel::uiserver {

inline constexpr const char* kDisplayMenuIconKey = "displayMenuIcon";
inline constexpr const char* kDisplayGWMonitorKey = "displayGWMonitor";
inline constexpr const char* kQuitForUpdateKey = "quitForUpdate";
inline constexpr const char* kGWMonitorXKey = "gwMonitorX";
inline constexpr const char* kGWMonitorYKey = "gwMonitorY";
inline constexpr const char* kGWMonitorWidthKey = "gwMonitorWidth";

class AgentPreferences {
  public:
    // The user's domain (the XDG configuration folder's "com.tavrel.ui.conf").
    AgentPreferences();
    // A domain in the given file (tests).
    explicit AgentPreferences(const QString& file);

    // nullopt: not stored, or not a boolean.
    std::optional<bool> boolForKey(const char* key) const;
    // nullopt: not stored, or not readable as a number.
    std::optional<double> floatForKey(const char* key) const;
    void setValue(const char* key, const QVariant& value); // synchronized at once

  private:
    std::unique_ptr<QSettings> settings_;
    ThreadAffinity affinity_;
};

} // namespace tavrel::uiserver
