// A resolver for tests: records every name it is asked for and sends nothing. Closed, it holds
// each look-up until open() (or until a failing test's patience runs out), as a name server
// that takes its time would.
#pragma once

#include "configd/feedback/name_resolver.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace tavrel::testing {

class FakeNameResolver final : public NameResolver {
  public:
    static constexpr auto kLongestHold = std::chrono::seconds(60);

    void resolveHostName(const std::string& hostName) override {
        std::unique_lock lock(mutex_);
        ++started_;
        changed_.notify_all();
        changed_.wait_for(lock, kLongestHold, [this] { return open_; });
        names_.push_back(hostName);
    }

    void close() {
        std::lock_guard lock(mutex_);
        open_ = false;
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

    // Look-ups begun, and the names of those finished.
    int started() const {
        std::lock_guard lock(mutex_);
        return started_;
    }
    std::vector<std::string> names() const {
        std::lock_guard lock(mutex_);
        return names_;
    }

  private:
    mutable std::mutex mutex_; // guards everything below
    std::condition_variable changed_;
    bool open_ = true;
    int started_ = 0;
    std::vector<std::string> names_;
};

} // namespace tavrel::testing
