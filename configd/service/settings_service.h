// KVQSettingsService: one settings group served under its registered name. The service is made
// unpublished (its protocol checker and authenticator exist, its name is not registered);
// publishService registers the name on the run loop and announces the start, after which every
// client call reaches the group through the protocol checker, with the caller's kernel-verified
// identity. Destroying the service unregisters the name first.
//
// Not for: what a call does (the group), nor who may call what (the group decides from the
// identity; the authenticator only checks the suite's connection tokens).
//
// Threads: make, publish and destroy it on the thread of the loop it is published on; its calls
// are served there.
#pragma once

#include "configd/core/global_settings.h"
#include "configd/core/notification_poster.h"
#include "foundation/distantobject/connection_authenticator.h"
#include "platform/ipc/protocol_checker.h"
#include "platform/ipc/server.h"
#include "platform/runloop/run_loop.h"

#include <memory>

namespace tavrel {

class KVQSettingsService {
  public:
    explicit KVQSettingsService(std::shared_ptr<KVQGlobalSettings> group);
    KVQSettingsService(const KVQSettingsService&) = delete;
    KVQSettingsService& operator=(const KVQSettingsService&) = delete;

    // Registers the group's service name and posts its start-up notification (when it has one).
    // False, logged and not retried, when the name cannot be registered (another process holds
    // it) or the service is published already.
    bool publishService(RunLoop& loop, NotificationPoster& poster);
    bool isPublished() const { return connection_ != nullptr; }

    const std::shared_ptr<KVQGlobalSettings>& group() const { return group_; }

  private:
    std::shared_ptr<KVQGlobalSettings> group_;
    std::shared_ptr<ipc::ProtocolChecker> localProxy_;
    std::shared_ptr<KVQConnectionAuthenticator> authenticator_;
    // Last, so that it goes first: the name is unregistered before anything it serves is gone.
    std::unique_ptr<ipc::Server> connection_;
};

} // namespace tavrel
