// What the broker's service clients share: hearing a service's announcements only from root or
// this process's own user, and reading an answer as a dictionary.
// Not for: anything outside web/broker.
// Threads: the main thread (the default notification centre observes on the main run loop).
#pragma once

#include "platform/ipc/distant_object.h"
#include "platform/notify/distributed_center.h"
#include "platform/plist/value.h"

#include <optional>
#include <string>

namespace tavrel::web {

// Observes `name` about `object` ("" for any) from root or this process's effective user; any
// local user can post, and a forged announcement would make the broker fetch an answer early.
// When the observer cannot be made, logs why with the service's name: its answers then come
// by the broker's pulse.
[[nodiscard]] notify::DistributedNotificationCenter::Registration
observeServiceAnnouncements(std::string name, std::string object,
                            notify::DistributedNotificationCenter::Handler handler,
                            const std::string& serviceName);

// The answer's dictionary, or nullopt for nil or any other kind of answer.
std::optional<pl::Dictionary> dictionaryAnswer(ipc::Argument answer);

} // namespace tavrel::web
