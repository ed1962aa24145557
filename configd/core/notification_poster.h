// How the settings service announces things to other processes: a notification name and its
// user information, posted with no object to every listening process.
//
// post() must return without waiting for any listener: it is called with a settings group's
// lock held, on the thread that serves every settings client. Listeners in the daemon itself
// hear the notification later, from their run loop, never from inside post().
//
// Not for: listening (see platform/notify's distributed centre).
#pragma once

#include "platform/plist/value.h"

#include <string_view>

namespace tavrel {

namespace notify {
class DistributedNotificationCenter;
}

class NotificationPoster {
  public:
    virtual ~NotificationPoster() = default;
    virtual void post(std::string_view name, const pl::Dictionary& userInfo) = 0;
};

// Posts on a distributed notification centre (the process's default centre unless another is
// given); a failure to post is logged.
class DistributedNotificationPoster final : public NotificationPoster {
  public:
    DistributedNotificationPoster();
    explicit DistributedNotificationPoster(notify::DistributedNotificationCenter& center);
    void post(std::string_view name, const pl::Dictionary& userInfo) override;

  private:
    notify::DistributedNotificationCenter* center_;
};

} // namespace tavrel
