// KVQNQXConfiguration: writes the live-lookup configuration file
// ("/Library/Tavrel Anti-Virus/com.tavrel.nqx.plist") that the engine scanning service reads:
// the common group's customer and machine IDs plus the lookup service's parameters.
//
// The file is written at start-up and again after every change of "NimbrelCustomerID". Only
// the two ID keys follow the settings; every other key keeps what the file holds, so an
// administrator's edits stay. A new file gets defaultNQXDictionary(): the two ids and the values
// of outside/scankit/live_lookup_file.h, which holds the file's keys for both sides.
//
// Not for: reading the file (the engine scanning service does).
//
// Threads: lives on the daemon's main thread, where the change notification is delivered.
#pragma once

#include "configd/core/common_preferences.h"
#include "platform/notify/distributed_center.h"
#include "platform/plist/value.h"
#include "platform/runloop/thread_affinity.h"

#include <memory>
#include <string>
#include <string_view>

namespace tavrel {

class KVQNQXConfiguration {
  public:
    explicit KVQNQXConfiguration(std::shared_ptr<KVQCommonPreferences> commonPreferences);
    KVQNQXConfiguration(const KVQNQXConfiguration&) = delete;
    KVQNQXConfiguration& operator=(const KVQNQXConfiguration&) = delete;

    // Observes KVQGlobalSettingsDidChangeNotification on the centre (delivered on its loop,
    // after the write that caused it), from root and from this process's own user only. False
    // (logged) when the centre cannot observe.
    bool startObserving(notify::DistributedNotificationCenter& center);

    // Rewrites the file when the changed key is "NimbrelCustomerID".
    void handleGlobalSettingsDidChange(const pl::Dictionary& userInfo);
    // Writes the file (XML, atomically, mode 0644; owner root and the administrators' group when
    // run as root). False, logged at error level, when it cannot.
    bool createConfiguration();
    pl::Dictionary defaultNQXDictionary();

  private:
    std::string commonString(std::string_view key);

    ThreadAffinity affinity_;
    std::shared_ptr<KVQCommonPreferences> commonPreferences_;
    notify::DistributedNotificationCenter::Registration registration_;
};

} // namespace tavrel
