// What the scan server does when a setting changes (`handleGlobalSettingsDidChange:`): it records
// the change as a settings-changed notification record, re-reads its own mail settings for a mail
// key (ss_prefs.h), and pokes the services whose behaviour hangs on the key: a reload request
// (command 3) to the on-access daemon's root-only socket
// "/var/run/com.tavrel.kvq.vg.ipcs" for its six keys, when its bundle
// "/Library/Tavrel Anti-Virus/Vigimon.app" is installed, and a reload-configuration message
// (command 2) to the update daemon's root-only socket "/var/run/com.tavrel.dzr.ipcs" for its 23
// keys. Changes made by the remote-management sender "com.tavrel.component.tvk" are left alone,
// and only notifications posted by root count: any user can post one.
//
// A poke waits at most 2 s for each of connect, write and read, so a service that accepts and
// never answers holds the main loop no longer than that; a missing or silent service is skipped
// without a word, as before.
//
// Not for: the settings themselves (the settings service), or what the pokes make the services do.
// Threads: the scan server's main thread.
#pragma once

#include "clients/autoupdate/update_message.h"
#include "platform/notify/distributed_center.h"
#include "scanserver/notifier/server_notifier.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tavrel {

inline constexpr std::string_view kRemoteManagementSender = "com.tavrel.component.tvk";
inline constexpr std::chrono::milliseconds kPokeStepTimeout{2000};
// Connecting, sending and receiving each get a step; the whole exchange never waits longer, so
// that a service that answers a byte at a time cannot hold the caller a step per byte.
inline constexpr std::chrono::milliseconds kPokeExchangeTimeout = 3 * kPokeStepTimeout;

bool isOnAccessKey(std::string_view key);
bool isUpdateKey(std::string_view key);
bool isMailKey(std::string_view key);

// Each answers whether the request went out and an answer came back; the callers ignore it.
bool pokeOnAccessService();
bool pokeUpdateService();

class SettingsChangeHandler {
  public:
    explicit SettingsChangeHandler(ScanEventNotifier& notifier) : notifier_(notifier) {}

    // Observes "KVQGlobalSettingsDidChangeNotification" from root on `center`.
    [[nodiscard]] notify::DistributedNotificationCenter::Registration
    observe(notify::DistributedNotificationCenter& center);

    void handleGlobalSettingsDidChange(const notify::DistributedNotification& notification);

  private:
    ScanEventNotifier& notifier_;
};

} // namespace tavrel
