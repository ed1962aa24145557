/*
 * Passes each announcement to a distributed notification centre held by plain pointer, so a centre
 * given to the constructor must outlive the poster.
 */
#include "configd/core/notification_poster.h"

#include "foundation/logger/logger.h"
#include "platform/notify/distributed_center.h"

#include <string>

namespace tavrel {

DistributedNotificationPoster::DistributedNotificationPoster()
    : center_(&notify::DistributedNotificationCenter::defaultCenter()) {}

DistributedNotificationPoster::DistributedNotificationPoster(
    notify::DistributedNotificationCenter& center)
    : center_(&center) {}

void DistributedNotificationPoster::post(std::string_view name, const pl::Dictionary& userInfo) {
    std::string error;
    // post() returns nothing, so a caller cannot react to a failure; the log line is its sole
    // trace.
    if (!center_->post(name, {}, userInfo, &error)) {
        std::string text = "Cannot post ";
        text.append(name);
        text.append(": ");
        text.append(error);
        tavrellogger_log(log::Level::Error, text);
    }
}

} // namespace tavrel
