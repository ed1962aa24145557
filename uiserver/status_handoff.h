// The hand-off between the agent's two status threads and its GUI thread: each thread stores the
// latest value of its service (the on-access status, the update status record) and asks for a
// delivery; at most one delivery is queued at any time for both together, and a delivery hands
// the receiver the latest value of each service that changed since the last one (values in
// between may be skipped, as the icon only shows the latest).
//
// While a modal panel runs on the GUI thread (hold()), deliveries wait: Qt serves queued calls
// inside a modal loop, and a second "not running" arriving there must not open a second panel.
//
// Not for: talking to the services (status_threads.h).
// Threads: publish*() from any thread; hold(), release() and the receiver on the GUI thread, the
// thread `post` runs its tasks on.
#pragma once

#include "clients/autoupdate/update_message.h"
#include "platform/runloop/thread_affinity.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace tavrel::uiserver {

// The on-access status as the icon shows it.
enum OnAccessStatus : int { kOnAccessOn = 0, kOnAccessOff = 1, kOnAccessNotRunning = 2 };

class StatusReceiver {
  public:
    virtual ~StatusReceiver() = default;
    virtual void updateVGStatus(int status) = 0;
    virtual void updateGWStatus(const autoupdate::GWStatusRecord& record) = 0;
};

class StatusHandOff {
  public:
    // Queues `task` to the GUI thread; false when it cannot (the loop is gone).
    using Post = std::function<bool(std::function<void()>)>;

    // `receiver` is not owned and must outlive the deliveries; setReceiver(nullptr) before it
    // goes.
    StatusHandOff(Post post, StatusReceiver* receiver);
    ~StatusHandOff();
    StatusHandOff(const StatusHandOff&) = delete;
    StatusHandOff& operator=(const StatusHandOff&) = delete;

    void setReceiver(StatusReceiver* receiver);

    // sendVGStatusMsg: / sendGWStatusMsg:
    void publishVGStatus(int status);
    void publishGWStatus(const autoupdate::GWStatusRecord& record);

    // A modal panel starts and ends (nested holds count).
    void hold();
    void release();

  private:
    struct Shared;
    void requestDelivery();
    static void deliver(const std::shared_ptr<Shared>& shared);

    Post post_;
    std::shared_ptr<Shared> shared_;
    ThreadAffinity affinity_;
};

// Holds the hand-off while it lives: for the span of a modal panel.
class StatusHold {
  public:
    explicit StatusHold(StatusHandOff* handOff) : handOff_(handOff) {
        if (handOff_ != nullptr) {
            handOff_->hold();
        }
    }
    ~StatusHold() {
        if (handOff_ != nullptr) {
            handOff_->release();
        }
    }
    StatusHold(const StatusHold&) = delete;
    StatusHold& operator=(const StatusHold&) = delete;

  private:
    StatusHandOff* handOff_;
};

} // namespace tavrel::uiserver
