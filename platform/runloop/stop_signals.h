// Stop signals: how a program hears the signals that ask it to end (SIGTERM, SIGINT, ...). The
// first of them reaches a callback on the program's run loop, once; every later one is absorbed
// until the process exits, also after the watch is gone. A program removes what it bound (its
// service sockets, its notification socket, its pid file) after its loop ends, some of it as late
// as at exit: a stop signal's default action in that time (the terminal's Ctrl-C followed by the
// starter's SIGTERM) would end it half way and leave the rest behind.
//
// Not for signals that ask for other work (SIGHUP's reload): RunLoop::watchSignal serves those.
// A signal given here stays this watch's until the process exits: no run loop may watch it too.
//
// Threads: made and destroyed on the thread of its loop, where the callback runs. One watch per
// process at a time.
#pragma once

#include "platform/posix/unique_fd.h"
#include "platform/runloop/run_loop.h"

#include <functional>
#include <initializer_list>
#include <vector>

namespace tavrel {

class StopSignals {
  public:
    // Calls `stop` with the first of `signalNumbers` to arrive. Throws std::invalid_argument for a
    // signal that cannot be caught, std::logic_error while another watch exists, and
    // std::runtime_error when its pipe or a handler cannot be set up.
    StopSignals(RunLoop& loop, std::initializer_list<int> signalNumbers,
                std::function<void(int)> stop);
    // The signals stay ignored from here until the process exits.
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

  private:
    void deliver();

    std::vector<int> signalNumbers_;
    std::function<void(int)> stop_;
    UniqueFd readEnd_;
    UniqueFd writeEnd_;
    FdSource source_;
};

} // namespace tavrel
