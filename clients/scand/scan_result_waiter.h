// How a requester waits for the result of its scan: the pool stores the result under the scan id
// and announces it with the distributed notification "ScanResults" {ScanId}, which goes to every
// observer. The waiter hears the announcements and fetches the result (getScanResultsForId:) once
// its id is announced, or at once when notifications from the pool were dropped on their way, so
// that a requester never waits for a result that is ready.
//
// For: requesters of the scanning service. Not for: the pool's side (pool_manager.h).
//
// Threads: the thread of the centre's run loop.
#pragma once

#include "platform/ipc/distant_object.h"
#include "platform/notify/distributed_center.h"
#include "platform/plist/value.h"
#include "platform/runloop/run_loop.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tavrel::scand {

class ZTKScanResultWaiter {
  public:
    // Observes on `center`; isObserving() is false (with errorText) when it cannot.
    explicit ZTKScanResultWaiter(notify::DistributedNotificationCenter& center,
                                 std::string* errorText = nullptr);

    bool isObserving() const { return static_cast<bool>(registration_); }

    // The scan ids announced so far, in the order heard.
    const std::vector<std::string>& announced() const { return announced_; }

    // Runs `loop` until the result of `scanId` can be fetched from `pool`, and fetches it;
    // nullopt when `patience` passed first. The pool hands a result out once.
    std::optional<pl::Dictionary> fetchWhenReady(RunLoop& loop, ipc::DistantObject& pool,
                                                 const std::string& scanId,
                                                 std::chrono::milliseconds patience);

  private:
    std::vector<std::string> announced_;
    bool missed_ = false;
    notify::DistributedNotificationCenter::Registration registration_;
};

} // namespace tavrel::scand
