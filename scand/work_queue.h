// ZTKWorkQueue: a pool's queue of scan requests, served in the order they came (enqueue puts a
// request in front, dequeue takes the one at the back).
//
// Not for: waking workers (the pool's condition, which `scan:` holds while it enqueues).
// Threads: any; every operation holds the queue's own lock.
#pragma once

#include "clients/scand/scan_request.h"

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace tavrel::scand {

class ZTKWorkQueue {
  public:
    // A null request is ignored.
    void enqueue(std::shared_ptr<ZTKScanRequest> request);
    // The oldest request, removed; nullptr when empty.
    std::shared_ptr<ZTKScanRequest> dequeue();
    // The oldest request `eligible` accepts, removed; nullptr when there is none.
    std::shared_ptr<ZTKScanRequest>
    dequeueFirst(const std::function<bool(const ZTKScanRequest&)>& eligible);
    std::size_t numberOfElements() const;
    // Requests waiting from one uid (the pool bounds each uid's share).
    std::size_t numberOfElementsFrom(uid_t uid) const;

  private:
    mutable std::mutex mutex_;
    std::deque<std::shared_ptr<ZTKScanRequest>> array_; // front: newest
};

} // namespace tavrel::scand
