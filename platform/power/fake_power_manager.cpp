/*
 * Keeps power events and observers in memory. A failure code, once set, makes scheduling and
 * cancelling return it before they touch the list, which is kept sorted by date. Observers sit in
 * a shared map under rising keys, so a notice reaches them in the order they were added.
 */
#include "platform/power/fake_power_manager.h"

#include <algorithm>

namespace tavrel::power {

int FakePowerManager::schedulePowerEvent(Date date, std::string_view owner, std::string_view type) {
    if (failure_ != kPowerSuccess) {
        return failure_;
    }
    events_.push_back({date, std::string(owner), std::string(type)});
    // The sort is not stable: events with equal dates may end up in either order.
    std::sort(events_.begin(), events_.end(),
              [](const auto& a, const auto& b) { return a.date < b.date; });
    return kPowerSuccess;
}

int FakePowerManager::cancelPowerEvent(Date date, std::string_view owner, std::string_view type) {
    if (failure_ != kPowerSuccess) {
        return failure_;
    }
    const auto found = std::find(events_.begin(), events_.end(),
                                 ScheduledPowerEvent{date, std::string(owner), std::string(type)});
    if (found == events_.end()) {
        return kPowerErrorNotFound;
    }
    // Erases a single match, so an event scheduled twice needs two cancels.
    events_.erase(found);
    return kPowerSuccess;
}

std::vector<ScheduledPowerEvent> FakePowerManager::scheduledPowerEvents() const {
    return events_;
}

notify::ObserverRegistration FakePowerManager::addObserver(Observer observer) {
    const int key = nextObserver_++;
    (*observers_)[key] = std::move(observer);
    std::weak_ptr<std::map<int, Observer>> observers = observers_;
    // Holds the map weakly, so a registration that outlives it finds nothing to erase.
    return notify::ObserverRegistration([observers, key] {
        if (auto live = observers.lock()) {
            live->erase(key);
        }
    });
}

void FakePowerManager::sendNotice(PowerNotice notice) {
    // A copy: an observer may drop its registration while it is told.
    const std::map<int, Observer> observers = *observers_;
    for (const auto& [key, observer] : observers) {
        // Skips an observer that an earlier one removed during this round; one added meanwhile is
        // not in the copy and first hears the next notice.
        if (observers_->contains(key)) {
            observer(notice);
        }
    }
}

} // namespace tavrel::power
