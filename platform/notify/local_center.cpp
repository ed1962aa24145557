/*
 * Delivers notifications within the process by calling matching handlers directly on the posting
 * thread. A post copies the matching entries under the mutex, releases it, and then calls them one
 * by one. Entries are shared with their registrations, and an atomic flag keeps a removed one from
 * being called by a post that had already copied it.
 */
#include "platform/notify/local_center.h"

#include <algorithm>
#include <atomic>

namespace tavrel::notify {

struct LocalNotificationCenter::Entry {
    std::string name;
    const void* object;
    Handler handler;
    // Atomic because a registration may be dropped on one thread while another is posting, outside
    // the lock.
    std::atomic<bool> active{true};

    bool matches(const LocalNotification& notification) const {
        return (name.empty() || name == notification.name) &&
               (object == nullptr || object == notification.object);
    }
};

LocalNotificationCenter::LocalNotificationCenter()
    : self_(std::make_shared<LocalNotificationCenter*>(this)) {}

LocalNotificationCenter::~LocalNotificationCenter() = default;

LocalNotificationCenter& LocalNotificationCenter::defaultCenter() {
    // Never destroyed: observers may unregister during static destruction.
    static auto* center = new LocalNotificationCenter;
    return *center;
}

LocalNotificationCenter::Registration
LocalNotificationCenter::addObserver(std::string name, const void* object, Handler handler) {
    auto entry = std::make_shared<Entry>();
    entry->name = std::move(name);
    entry->object = object;
    entry->handler = std::move(handler);
    std::lock_guard lock(mutex_);
    entries_.push_back(entry);
    // The flag is cleared before the mutex is taken, so a post past its copying step skips this
    // entry. It does not wait for a handler already running.
    return Registration([center = std::weak_ptr(self_), entry = std::move(entry)] {
        entry->active = false;
        if (auto alive = center.lock()) {
            (*alive)->remove(entry);
        }
    });
}

void LocalNotificationCenter::remove(const std::shared_ptr<Entry>& entry) {
    std::lock_guard lock(mutex_);
    std::erase(entries_, entry);
}

void LocalNotificationCenter::post(const LocalNotification& notification) {
    // Shared pointers keep each entry and its handler alive even if it is unregistered during the
    // calls.
    std::vector<std::shared_ptr<Entry>> matching;
    {
        std::lock_guard lock(mutex_);
        for (const auto& entry : entries_) {
            if (entry->matches(notification)) {
                matching.push_back(entry);
            }
        }
    }
    // Called without the lock so that handlers may register, unregister and post.
    for (const auto& entry : matching) {
        if (entry->active) {
            entry->handler(notification);
        }
    }
}

void LocalNotificationCenter::post(std::string name, const void* object, pl::Dictionary userInfo) {
    post(LocalNotification{std::move(name), object, std::move(userInfo)});
}

} // namespace tavrel::notify
