// A backend whose answer a test sets; an interactive ask (the user's dialog) can be held open
// until the test lets go. Test code only.
#pragma once

#include "platform/security/authorization.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tavrel::app::testing {

using security::AuthorizationStatus;
using security::Interaction;

class ScriptedBackend : public security::AuthorizationBackend {
  public:
    AuthorizationStatus checkRight(std::string_view, const security::AuthorizationCaller&,
                                   Interaction interaction) override {
        std::unique_lock lock(mutex_);
        ++asked_;
        if (interaction == Interaction::Allowed) {
            ++interactive_;
            released_.notify_all();
            released_.wait(lock, [this] { return !holdInteractive_; });
            return interactiveAnswer_;
        }
        return quietAnswer_;
    }
    void setQuietAnswer(AuthorizationStatus status) {
        std::lock_guard lock(mutex_);
        quietAnswer_ = status;
    }
    void holdInteractive(AuthorizationStatus answer) {
        std::lock_guard lock(mutex_);
        holdInteractive_ = true;
        interactiveAnswer_ = answer;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            holdInteractive_ = false;
        }
        released_.notify_all();
    }
    int asked() {
        std::lock_guard lock(mutex_);
        return asked_;
    }
    int interactive() {
        std::lock_guard lock(mutex_);
        return interactive_;
    }
    // Waits (off the loop) until an interactive ask has reached the backend.
    bool waitForInteractiveAsk(std::chrono::milliseconds patience = std::chrono::seconds(30)) {
        std::unique_lock lock(mutex_);
        return released_.wait_for(lock, patience, [this] { return interactive_ > 0; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable released_;
    AuthorizationStatus quietAnswer_ = AuthorizationStatus::Denied;
    AuthorizationStatus interactiveAnswer_ = AuthorizationStatus::Success;
    bool holdInteractive_ = false;
    int asked_ = 0;
    int interactive_ = 0;
};

} // namespace tavrel::app::testing
