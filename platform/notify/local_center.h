// The in-process notification centre: components announce events by name (and the object they
// concern) and whoever observed that name hears it synchronously, on the posting thread, before
// post returns. Observers are registered through a handle; dropping the handle unregisters.
//
// Not for: notifications between processes (the distributed centre), nor for handing work to
// another thread (post to that thread's run loop instead).
#pragma once

#include "platform/notify/observer_registration.h"
#include "platform/plist/value.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tavrel::notify {

struct LocalNotification {
    std::string name;
    // Identity of the object the notification concerns; compared, never dereferenced.
    const void* object = nullptr;
    pl::Dictionary userInfo;
};

class LocalNotificationCenter {
  public:
    using Handler = std::function<void(const LocalNotification&)>;

    struct Entry;

    // Keeps an observer registered while it lives. Destroy it on the thread that posts (or when
    // no post can be running) to be sure the handler is not running at the same time.
    using Registration = ObserverRegistration;

    LocalNotificationCenter();
    ~LocalNotificationCenter();
    LocalNotificationCenter(const LocalNotificationCenter&) = delete;
    LocalNotificationCenter& operator=(const LocalNotificationCenter&) = delete;

    // The process's shared centre.
    static LocalNotificationCenter& defaultCenter();

    // name "" observes every name; object nullptr observes every object.
    [[nodiscard]] Registration addObserver(std::string name, const void* object, Handler handler);

    // Calls every matching observer, in registration order. Observers may add or remove
    // observers while being called; those added hear the next post, those removed hear no more.
    void post(const LocalNotification& notification);
    void post(std::string name, const void* object, pl::Dictionary userInfo = {});

  private:
    void remove(const std::shared_ptr<Entry>& entry);

    std::mutex mutex_; // guards entries_
    std::vector<std::shared_ptr<Entry>> entries_;
    // Registrations outliving their centre find it expired and do nothing.
    std::shared_ptr<LocalNotificationCenter*> self_;
};

} // namespace tavrel::notify
