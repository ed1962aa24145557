#include "configd/settings_service.h"

#include "configd/settings_responder.h"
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
    : m_group(std::move(group)),
      m_localProxy(std::make_shared<ipc::ProtocolChecker>(
          std::make_shared<KVQGlobalSettingsResponder>(m_group), KVQGlobalSettingsProtocol())),
      m_authenticator(std::make_shared<KVQConnectionAuthenticator>()) {}

bool KVQSettingsService::publishService(RunLoop& loop, NotificationPoster& poster) {
    if (m_connection || m_group->serviceName().empty()) {
        return false;
    }
    std::string error;
    m_connection = ipc::Server::registerName(loop, m_group->serviceName(), m_localProxy,
                                             m_authenticator, &error);
    if (!m_connection) {
        tavrellogger_log(log::Level::Error,
                         "Cannot publish " + m_group->serviceName() + ": " + error);
        return false;
    }
    m_connection->setMaxIncomingFrame(kMaxSettingsFrame);
    if (const std::optional<std::string>& started = m_group->serviceStartNotificationName()) {
        poster.post(*started, {});
    }
    return true;
}

} // namespace tavrel
