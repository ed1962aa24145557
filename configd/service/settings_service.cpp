#include "configd/service/settings_service.h"

#include "configd/service/settings_responder.h"
#include "foundation/logger/logger.h"
#include "foundation/settingsclient/settings_protocol.h"

#include <string>

namespace tavrel {
namespace {

// The largest call a settings client makes is a whole settings dictionary or list (application
// control rules, approved sites), a few kilobytes; a megabyte leaves ample room and keeps what a
// hostile client can make the daemon buffer small.
constexpr std::size_t kMaxSettingsFrame = 1024 * 1024;

} // namespace

KVQSettingsService::KVQSettingsService(std::shared_ptr<KVQGlobalSettings> group)
    : group_(std::move(group)),
      localProxy_(std::make_shared<ipc::ProtocolChecker>(
          std::make_shared<KVQGlobalSettingsResponder>(group_), KVQGlobalSettingsProtocol())),
      authenticator_(std::make_shared<KVQConnectionAuthenticator>()) {}

bool KVQSettingsService::publishService(RunLoop& loop, NotificationPoster& poster) {
    if (connection_ || group_->serviceName().empty()) {
        return false;
    }
    std::string error;
    connection_ =
        ipc::Server::registerName(loop, group_->serviceName(), localProxy_, authenticator_, &error);
    if (!connection_) {
        tavrellogger_log(log::Level::Error,
                         "Cannot publish " + group_->serviceName() + ": " + error);
        return false;
    }
    connection_->setMaxIncomingFrame(kMaxSettingsFrame);
    if (const std::optional<std::string>& started = group_->serviceStartNotificationName()) {
        poster.post(*started, {});
    }
    return true;
}

} // namespace tavrel
