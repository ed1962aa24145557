/*
 * Keeps the newest value of two statuses and passes them to a receiver through posted tasks.
 * Publishing overwrites a slot under the mutex, then posts a delivery unless one is already
 * queued. The delivery empties the slots and calls the receiver with the mutex released, so the
 * receiver may publish or hold from within its calls.
 */
#include "uiserver/status_handoff.h"

namespace tavrel::uiserver {

// Survives the hand-off while a delivery runs, since deliver() works on a shared_ptr; queued tasks
// keep only weak ones.
struct StatusHandOff::Shared {
    std::mutex mutex; // guards the fields below
    std::optional<int> vgStatus;
    std::optional<autoupdate::GWStatusRecord> gwStatus;
    bool queued = false;
    // GUI thread only.
    StatusReceiver* receiver = nullptr;
    int holds = 0;
    bool delivering = false;
    Post post;
};

StatusHandOff::StatusHandOff(Post post, StatusReceiver* receiver)
    : post_(std::move(post)), shared_(std::make_shared<Shared>()) {
    shared_->receiver = receiver;
    shared_->post = post_;
}

StatusHandOff::~StatusHandOff() {
    // A delivery under way rereads this after updateVGStatus(), so destruction inside that call
    // skips updateGWStatus().
    shared_->receiver = nullptr;
}

void StatusHandOff::setReceiver(StatusReceiver* receiver) {
    affinity_.check();
    shared_->receiver = receiver;
}

void StatusHandOff::publishVGStatus(int status) {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->vgStatus = status;
    }
    requestDelivery();
}

void StatusHandOff::publishGWStatus(const autoupdate::GWStatusRecord& record) {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->gwStatus = record;
    }
    requestDelivery();
}

void StatusHandOff::requestDelivery() {
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->queued) {
            return;
        }
        shared_->queued = true;
    }
    std::weak_ptr<Shared> weak = shared_;
    if (!post_([weak] {
            if (auto shared = weak.lock()) {
                deliver(shared);
            }
        })) {
        std::lock_guard lock(shared_->mutex);
        // Left set, it would make later publishes return early without posting.
        shared_->queued = false;
    }
}

void StatusHandOff::hold() {
    affinity_.check();
    ++shared_->holds;
}

void StatusHandOff::release() {
    affinity_.check();
    if (shared_->holds > 0 && --shared_->holds == 0) {
        // What arrived while the panel was open is waiting: hand it over now.
        bool pending = false;
        {
            std::lock_guard lock(shared_->mutex);
            // A delivery already queued will find the lowered count, so no second one is posted.
            pending = !shared_->queued && (shared_->vgStatus || shared_->gwStatus);
            shared_->queued = shared_->queued || pending;
        }
        if (pending) {
            std::weak_ptr<Shared> weak = shared_;
            post_([weak] {
                if (auto shared = weak.lock()) {
                    deliver(shared);
                }
            });
        }
    }
}

void StatusHandOff::deliver(const std::shared_ptr<Shared>& shared) {
    std::optional<int> vg;
    std::optional<autoupdate::GWStatusRecord> gw;
    {
        std::lock_guard lock(shared->mutex);
        // Cleared even when this delivery is put off, so that later publishes can still post.
        shared->queued = false;
        // Held (a modal panel) or re-entered from a receiver's nested loop: the values stay
        // for the delivery that release() or the receiver's return asks for.
        if (shared->holds > 0 || shared->delivering || shared->receiver == nullptr) {
            return;
        }
        // Swapping with empty optionals takes the values out, so that none is handed over twice.
        vg.swap(shared->vgStatus);
        gw.swap(shared->gwStatus);
        shared->delivering = true;
    }
    StatusReceiver* receiver = shared->receiver;
    if (vg) {
        receiver->updateVGStatus(*vg);
    }
    if (gw && shared->receiver != nullptr) {
        shared->receiver->updateGWStatus(*gw);
    }
    bool pending = false;
    {
        std::lock_guard lock(shared->mutex);
        shared->delivering = false;
        // Catches what a nested delivery left. With no hold, if 0 arrives while the receiver
        // handles 2, the nested delivery clears queued and returns because delivering is set; here
        // vgStatus still holds 0, so one more task is posted.
        pending = !shared->queued && shared->holds == 0 && (shared->vgStatus || shared->gwStatus);
        shared->queued = shared->queued || pending;
    }
    if (pending) {
        std::weak_ptr<Shared> weak = shared;
        shared->post([weak] {
            if (auto next = weak.lock()) {
                deliver(next);
            }
        });
    }
}

} // namespace tavrel::uiserver
