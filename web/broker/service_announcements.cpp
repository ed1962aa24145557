/*
 * Registers observers with the default notification centre under a sender filter, and takes the
 * dictionary out of a call's answer.
 */
#include "web/broker/service_announcements.h"

#include "foundation/logger/logger.h"

#include <unistd.h>
#include <vector>

namespace tavrel::web {

notify::DistributedNotificationCenter::Registration
observeServiceAnnouncements(std::string name, std::string object,
                            notify::DistributedNotificationCenter::Handler handler,
                            const std::string& serviceName) {
    std::string error;
    auto registration = notify::DistributedNotificationCenter::defaultCenter().addObserver(
        std::move(name), std::move(object), std::move(handler),
        notify::ObserverOptions{std::vector<uid_t>{0, ::geteuid()}}, &error);
    if (!registration) {
        tavrellogger_log(log::Level::Error,
                         "cannot hear the announcements of " + serviceName + ": " + error);
    }
    // Returned even when empty, so the caller must keep it and may go on without announcements.
    return registration;
}

std::optional<pl::Dictionary> dictionaryAnswer(ipc::Argument answer) {
    if (pl::Dictionary* dictionary = answer.value().ifDictionary()) {
        return std::move(*dictionary);
    }
    return std::nullopt;
}

} // namespace tavrel::web
