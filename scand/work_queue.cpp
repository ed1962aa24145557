/*
 * Keeps waiting scan requests in a deque behind one mutex. New ones go in at the front and both
 * ways of taking one search from the back, so the oldest is served first.
 */
#include "scand/work_queue.h"

#include <algorithm>

namespace tavrel::scand {

void ZTKWorkQueue::enqueue(std::shared_ptr<ZTKScanRequest> request) {
    if (request == nullptr) {
        return;
    }
    std::lock_guard lock(mutex_);
    array_.push_front(std::move(request));
}

std::shared_ptr<ZTKScanRequest> ZTKWorkQueue::dequeue() {
    std::lock_guard lock(mutex_);
    if (array_.empty()) {
        return nullptr;
    }
    std::shared_ptr<ZTKScanRequest> last = std::move(array_.back());
    array_.pop_back();
    return last;
}

std::shared_ptr<ZTKScanRequest>
ZTKWorkQueue::dequeueFirst(const std::function<bool(const ZTKScanRequest&)>& eligible) {
    std::lock_guard lock(mutex_);
    // `eligible` runs while the lock is held, so it must not call back into this queue.
    const auto oldestFirst =
        std::find_if(array_.rbegin(), array_.rend(),
                     [&eligible](const auto& request) { return eligible(*request); });
    if (oldestFirst == array_.rend()) {
        return nullptr;
    }
    std::shared_ptr<ZTKScanRequest> taken = std::move(*oldestFirst);
    // base() points one place behind the element in forward order, hence the step first: for the
    // oldest, std::next(rbegin()).base() is end() - 1.
    array_.erase(std::next(oldestFirst).base());
    return taken;
}

std::size_t ZTKWorkQueue::numberOfElements() const {
    std::lock_guard lock(mutex_);
    return array_.size();
}

std::size_t ZTKWorkQueue::numberOfElementsFrom(uid_t uid) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(array_.begin(), array_.end(),
                      [uid](const auto& request) { return request->requesterUid == uid; }));
}

} // namespace tavrel::scand
