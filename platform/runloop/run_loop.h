// Run loops: one event loop per thread that waits for file descriptors, timers, signals and tasks
// posted from other threads, and calls every callback on its own thread. Daemons run their main
// loop here; the IPC and notification layers attach their sockets to it.
// Not for blocking work (give it a thread and post the result back), nor for wall-clock
// scheduling (timers follow a monotonic Clock; dates are wall_clock_timer.h's). File watches
// (inotify) are built on FdSource in file_watch.h.
//
// Threads
// - A RunLoop belongs to the thread that constructs it; one loop per thread. That thread alone
//   may run it, add sources to it, use the handles it returns and destroy it. Callbacks run only
//   on that thread, only inside run(), runFor() or runUntil().
// - post() and stop() may be called from any thread while the RunLoop object exists. A
//   RunLoopRef (from ref() or RunLoop::main()) may be used from any thread at any time: once its
//   loop is gone, post() answers false and the task is dropped.
// - The main run loop is the loop created on the process's main thread (the thread whose id is
//   the process id); RunLoop::main() reaches it from anywhere.
//
// Time
// - Timers follow the loop's Clock. Under a ManualClock, advance() wakes the loops that use it
//   and each fires what became due the next time it runs: a test advances the clock, then runs
//   the loop with runFor(0s) (handles what is ready, never waits) or runUntil(). The slices and
//   time-outs of the run calls are always real time.
//
// Signals
// - A signal handler installed by the loop only marks the signal and wakes the loop, whichever
//   thread the kernel interrupts; the callback runs later on the loop's thread.
//
// Rules for callbacks
// - A handle (FdSource, Timer, SignalSource) removes its source when destroyed or remove()d,
//   also from inside its own callback. A handle that outlives its loop is inert.
// - An exception thrown by a callback or a posted task is caught, reported on stderr, and the
//   loop carries on. Never destroy a RunLoop from inside one of its callbacks.
// - Remove an FdSource before closing its descriptor: the number may be reused at once.
#pragma once

#include "platform/runloop/clock.h"
#include "platform/runloop/task.h"

#include <functional>
#include <memory>

namespace tavrel {

namespace runloop_detail {
class LoopCore;
class Registration;
struct Mailbox;
} // namespace runloop_detail

// Readiness of a file descriptor; a bit set.
enum class IoEvents : unsigned {
    None = 0,
    Readable = 1,
    Writable = 2,
    ReadableAndWritable = 3,
};

constexpr IoEvents operator|(IoEvents a, IoEvents b) {
    return static_cast<IoEvents>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
constexpr IoEvents operator&(IoEvents a, IoEvents b) {
    return static_cast<IoEvents>(static_cast<unsigned>(a) & static_cast<unsigned>(b));
}
// True when `set` holds every event of `events`.
constexpr bool has(IoEvents set, IoEvents events) {
    return events != IoEvents::None && (set & events) == events;
}

// Owns one source on a loop; destroying or assigning over it removes the source. Move-only.
// Loop thread only.
class Source {
  public:
    Source() noexcept = default;
    Source(Source&& other) noexcept = default;
    Source& operator=(Source&& other) noexcept;
    ~Source();

    // Detaches the source from its loop; its callback will not run again. Idempotent.
    void remove();
    // True while the source is attached to a loop that still exists.
    bool isValid() const;
    explicit operator bool() const { return isValid(); }

  protected:
    explicit Source(std::shared_ptr<runloop_detail::Registration> registration);
    std::shared_ptr<runloop_detail::Registration> registration_;
};

// Watches a file descriptor it does not own.
class FdSource : public Source {
  public:
    FdSource() noexcept = default;
    // Changes the events watched; IoEvents::None pauses the source without removing it.
    void setEvents(IoEvents events);

  private:
    friend class RunLoop;
    using Source::Source;
};

// A timer on the loop's clock. A one-shot timer disarms when it fires, a repeating one rearms
// itself one interval after its previous deadline (intervals missed while the loop was busy, or
// jumped over by a manual clock, are skipped: it fires once and keeps its phase). Timers due in
// the same pass fire in deadline order, ties in the order they were armed.
class Timer : public Source {
  public:
    Timer() noexcept = default;
    // Arms the timer (again) to fire `delay` from now, whether it is armed, fired or cancelled;
    // a repeating timer goes on every interval from there. Negative delays count as zero.
    void setNextFire(Clock::Duration delay);
    // The same for a deadline on the loop's clock, for callers that count from a moment of
    // their own: the clock may move between reading it and arming. A past deadline fires at once.
    void setFireTime(Clock::TimePoint deadline);
    // Disarms the timer; setNextFire() arms it again.
    void cancel();
    bool isArmed() const;

  private:
    friend class RunLoop;
    using Source::Source;
};

// Delivers a signal on the loop's thread, never in signal context.
class SignalSource : public Source {
  public:
    SignalSource() noexcept = default;

  private:
    friend class RunLoop;
    using Source::Source;
};

// A thread-safe way to reach a loop from other threads. Copyable; an empty or stale reference
// answers false.
class RunLoopRef {
  public:
    RunLoopRef() noexcept = default;

    // Queues `task` to run on the loop's thread, after every task queued before it, and wakes
    // the loop. True when queued; tasks still queued when the loop is destroyed never run.
    bool post(Task task) const;
    // Asks the loop to stop (see RunLoop::stop). True when the loop still existed.
    bool stop() const;

  private:
    friend class RunLoop;
    explicit RunLoopRef(std::shared_ptr<runloop_detail::Mailbox> mailbox);
    std::shared_ptr<runloop_detail::Mailbox> mailbox_;
};

class RunLoop {
  public:
    using Duration = Clock::Duration;

    // Binds the new loop to the calling thread; throws std::logic_error when the thread has a
    // loop already, std::runtime_error when the event loop cannot be created.
    explicit RunLoop(std::shared_ptr<Clock> clock = systemClock());
    ~RunLoop();
    RunLoop(const RunLoop&) = delete;
    RunLoop& operator=(const RunLoop&) = delete;

    // The calling thread's loop, or nullptr.
    static RunLoop* current();
    // The main run loop (see the top of this file); empty while there is none. Any thread.
    static RunLoopRef main();

    // Any thread.
    RunLoopRef ref() const;
    bool post(Task task);
    // Ends the innermost run() or runFor() of this loop. A stop that arrives while neither is
    // running ends the next one at once, so a stop from another thread never loses a race with
    // the start of run(). runUntil() leaves a stop pending for the run that called it.
    void stop();

    // Runs callbacks until stop().
    void run();
    // Runs callbacks for at most `slice` of real time; true when stop() ended it. A slice of
    // zero handles what is ready now (posted tasks, due timers, ready descriptors) and returns.
    bool runFor(Duration slice);
    // Runs callbacks until `done()` answers true (checked before waiting and after each pass)
    // or `timeout` of real time passes; answers the last `done()`. For tests and for a caller
    // that must wait for one event while the loop serves others. A positive `pollInterval` also
    // wakes the loop that often to look again, for conditions no event of this loop announces
    // (another process's file or exit).
    bool runUntil(const std::function<bool()>& done, Duration timeout,
                  Duration pollInterval = Duration::zero());

    // Watches `fd` (not owned) for `events`; the callback gets the events that are ready.
    // Throws std::invalid_argument for a negative fd.
    FdSource watchFd(int fd, IoEvents events, std::function<void(IoEvents)> callback);
    // One-shot timer firing `delay` from now.
    Timer addTimer(Duration delay, std::function<void()> callback);
    // Repeating timer firing every `interval` (which must be positive), first one interval from
    // now; throws std::invalid_argument otherwise.
    Timer addRepeatingTimer(Duration interval, std::function<void()> callback);
    // Delivers `signalNumber` to the callback on this loop. The process's disposition of that
    // signal belongs to this loop until its last SignalSource for it is removed (then it returns
    // to the default), so one signal can be watched by one loop at a time: throws
    // std::logic_error when another loop watches it, std::invalid_argument for a signal that
    // cannot be caught.
    SignalSource watchSignal(int signalNumber, std::function<void(int)> callback);

    // The loop's clock, which its timers follow.
    Clock::TimePoint now() const;
    // True while the loop has an fd source watching some event, an armed timer or a signal
    // source. Posted tasks do not count: they come from outside.
    bool hasSources() const;

  private:
    std::unique_ptr<runloop_detail::LoopCore> loop_;
};

} // namespace tavrel
