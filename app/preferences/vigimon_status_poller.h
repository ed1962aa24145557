// The on-access pane's poll of the on-access daemon's state: once a second a status request
// (command 5 with the known state 3, which the daemon answers at once) on the world socket
// "/var/run/com.tavrel.kvq.vg.ipc", read on the run loop without blocking.
//
// One poll at a time: a poll that has no answer when the next one is due is closed and counts
// as no answer, so a daemon that accepts and never answers holds one descriptor at most.
//
// Threads: the thread of the run loop it is given (the GUI thread); its timers follow that
// loop's clock.
#pragma once

#include "platform/posix/unique_fd.h"
#include "platform/runloop/run_loop.h"
#include "platform/runloop/thread_affinity.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tavrel::app {

class VigimonStatusPoller {
  public:
    static constexpr std::chrono::seconds kPollInterval{1};
    // The daemon's state word, or nothing: not running, refused, closed early or silent.
    using Answer = std::function<void(std::optional<std::uint32_t>)>;

    // `socketPath` is already resolved (the world socket under the root prefix by default).
    VigimonStatusPoller(RunLoop& loop, Answer answer, std::string socketPath = defaultPath());
    ~VigimonStatusPoller();
    VigimonStatusPoller(const VigimonStatusPoller&) = delete;
    VigimonStatusPoller& operator=(const VigimonStatusPoller&) = delete;

    // The first poll at once, then one every kPollInterval.
    void start();
    bool isPollOpen() const { return connection_.get() >= 0; }

    static std::string defaultPath();

  private:
    void poll();
    void readAnswer();
    void finish(std::optional<std::uint32_t> state);

    RunLoop& loop_;
    Answer answer_;
    std::string socketPath_;
    UniqueFd connection_;
    FdSource readable_;
    Timer next_;
    unsigned char received_[4] = {};
    std::size_t receivedSize_ = 0;
    ThreadAffinity affinity_;
};

} // namespace tavrel::app
