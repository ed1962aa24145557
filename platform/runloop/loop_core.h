// Inside a RunLoop: what every implementation shares, whatever waits for events. The mailbox of
// posted tasks, the registrations behind the source handles, the timer queue on the loop's Clock
// and the process-wide table of signal owners live here; an implementation derives its loop from
// LoopCore, waits for descriptors, one timer, signals and wake-ups with its own means, and
// supplies makeLoop().
//
// Two implementations: libev (ev_loop.cpp, in tavrel_runloop, for the daemons) and Qt
// (platform/runloop/qt, for the GUI programs). A program gets the one whose makeLoop() it links
// first; the Qt one is an object library so that it comes before the archive.
//
// For the run loop implementations only; everybody else uses run_loop.h.
#pragma once

#include "platform/runloop/run_loop.h"
#include "platform/runloop/thread_affinity.h"

#include <array>
#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tavrel::runloop_detail {

// Callbacks are called from an event library's dispatch: nothing may unwind through it.
template <typename Callable> void invokeGuarded(const char* what, Callable&& callable) noexcept {
    try {
        callable();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "RunLoop: %s threw an exception: %s\n", what, error.what());
    } catch (...) {
        std::fprintf(stderr, "RunLoop: %s threw an unknown exception\n", what);
    }
}

// The thread whose id is the process id.
bool isOnMainThread();

// Posted tasks in order, in a ring that keeps its room: a busy loop posts and runs tasks all the
// time, and a queue of blocks would take and free one every few tasks. Room beyond
// kKeptTaskRoom goes back once the ring is empty, so that a burst's room does not stay.
class TaskRing {
  public:
    static constexpr std::size_t kKeptTaskRoom = 1024;

    bool empty() const noexcept { return count_ == 0; }
    std::size_t size() const noexcept { return count_; }
    void push(Task task);
    // The oldest task; the ring must not be empty.
    Task pop();
    void swap(TaskRing& other) noexcept {
        slots_.swap(other.slots_);
        std::swap(head_, other.head_);
        std::swap(count_, other.count_);
    }

  private:
    std::vector<Task> slots_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

// The part of a loop that other threads may reach, kept alive by RunLoopRefs after the loop.
struct Mailbox {
    // wakeUp makes the loop's thread run the loop's wake-up soon; it is called under the mutex,
    // and never after close(), so the implementation behind it exists whenever it is called.
    explicit Mailbox(std::function<void()> wakeUp) : wakeUp_(std::move(wakeUp)) {}

    bool post(Task task);
    bool requestStop();
    void wake();
    void wakeIfTasksWait();
    std::size_t waitingTasks();
    Task takeTask();
    void close();

    std::atomic<bool> stopRequested{false};

  private:
    // Guards open_ and tasks_, and wakes happen under it (see the constructor).
    std::mutex mutex_;
    bool open_ = true;
    TaskRing tasks_;
    const std::function<void()> wakeUp_;
};

class LoopCore;

class Registration : public std::enable_shared_from_this<Registration> {
  public:
    explicit Registration(LoopCore& loop) : loop_(&loop) {}
    virtual ~Registration() = default;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

    void remove();
    // The loop is going away: stop watching and forget it.
    void detach() {
        stopWatching();
        loop_ = nullptr;
    }
    LoopCore* loop() const { return loop_; }
    // Counts towards RunLoop::hasSources().
    virtual bool isActive() const = 0;

  protected:
    virtual void stopWatching() = 0;
    LoopCore* loop_;
};

class TimerRegistration;

struct TimerKey {
    Clock::TimePoint deadline;
    std::uint64_t sequence;
    TimerRegistration* timer;

    bool operator<(const TimerKey& other) const {
        return std::tie(deadline, sequence) < std::tie(other.deadline, other.sequence);
    }
};

class TimerRegistration final : public Registration {
  public:
    TimerRegistration(LoopCore& loop, Clock::Duration interval, std::function<void()> callback)
        : Registration(loop), interval(interval), callback(std::move(callback)) {}

    bool isActive() const override { return key.has_value(); }

    const Clock::Duration interval; // zero for a one-shot timer
    const std::function<void()> callback;
    std::optional<TimerKey> key; // set while armed

  protected:
    void stopWatching() override;
};

// A signal's disposition is the process's: one loop at a time may watch a given signal.
class SignalOwners {
  public:
    static SignalOwners& instance();

    // Counts one more source of `loop` for the signal; throws std::logic_error when another loop
    // owns it. `takeOver` runs, under the table's lock, when the signal had no owner; it may
    // throw, and the signal then stays without one.
    void claim(int signalNumber, const LoopCore& loop, const std::function<void()>& takeOver);
    // Counts one source less; `giveUp` runs, under the lock, when it was the last.
    void release(int signalNumber, const std::function<void()>& giveUp);

  private:
    struct Entry {
        const LoopCore* owner = nullptr;
        int sources = 0;
    };
    std::mutex mutex_; // guards entries_ and the dispositions handed out under it
    std::array<Entry, NSIG> entries_{};
};

class LoopCore : public ClockObserver {
  public:
    enum class Outcome { Stopped, SliceEnded, Done };

    explicit LoopCore(std::shared_ptr<Clock> clock) : clock(std::move(clock)) {}
    virtual ~LoopCore() = default;
    LoopCore(const LoopCore&) = delete;
    LoopCore& operator=(const LoopCore&) = delete;

    // What an implementation does its own way.
    virtual Outcome run(std::optional<Clock::Duration> slice,
                        const std::function<bool()>* done) = 0;
    virtual std::shared_ptr<Registration> watchFd(int fd, IoEvents events,
                                                  std::function<void(IoEvents)> callback) = 0;
    virtual void setFdEvents(Registration& fdSource, IoEvents events) = 0;
    virtual std::shared_ptr<Registration> watchSignal(int signalNumber,
                                                      std::function<void(int)> callback) = 0;

    std::shared_ptr<TimerRegistration> addTimer(Clock::Duration interval,
                                                std::function<void()> callback) {
        return addRegistration<TimerRegistration>(interval, std::move(callback));
    }
    void arm(TimerRegistration& timer, Clock::TimePoint deadline);
    void disarm(TimerRegistration& timer);

    void clockAdvanced() override { mailbox->wake(); }
    void forget(Registration& registration) { registrations_.erase(&registration); }
    bool hasSources() const;
    void assertOnOwnerThread(CallSite where = CallSite::current()) const { affinity_.check(where); }

    const std::shared_ptr<Clock> clock;
    std::shared_ptr<Mailbox> mailbox; // set by openMailbox

  protected:
    template <typename T, typename... Args> std::shared_ptr<T> addRegistration(Args&&... args) {
        assertOnOwnerThread();
        auto registration = std::make_shared<T>(*this, std::forward<Args>(args)...);
        registrations_.insert(registration.get());
        return registration;
    }
    // The end of the implementation's constructor, once wakeUp can run: posts and clock
    // advances reach the loop from now on.
    void openMailbox(std::function<void()> wakeUp);
    // The start of the implementation's destructor: no more wake-ups, every source detached.
    void shutDown();

    // The passes of a run: until done() answers true (when given) or else a stop is requested,
    // or `sliceEnded` turns true; each pass handles what is ready through waitOnce(), which
    // blocks until there is work.
    Outcome runPasses(const std::function<bool()>* done, const bool& sliceEnded,
                      const std::function<void()>& waitOnce);
    // Runs the tasks queued now (not those they queue: a task that posts again must not starve
    // the other sources), one at a time so that a run nested in a task keeps the order.
    void runPostedTasks();
    void fireDueTimers();
    // The earliest armed deadline.
    std::optional<Clock::TimePoint> nextDeadline() const;
    // Arms the implementation's one timer for nextDeadline() (or stops it when there is none),
    // recomputed every time: under a manual clock the same deadline maps to a different real
    // wait after each advance.
    virtual void updateTimerWatch() = 0;

    // The registrations of a kind, kept alive, for delivering to each.
    template <typename T> std::vector<std::shared_ptr<T>> registrationsOf() const {
        std::vector<std::shared_ptr<T>> found;
        for (Registration* registration : registrations_) {
            if (auto* typed = dynamic_cast<T*>(registration)) {
                found.push_back(std::static_pointer_cast<T>(typed->shared_from_this()));
            }
        }
        return found;
    }

  private:
    void insertTimer(TimerRegistration& timer, Clock::TimePoint deadline);

    const ThreadAffinity affinity_;
    std::unordered_set<Registration*> registrations_;
    std::set<TimerKey> timers_;
    std::uint64_t lastSequence_ = 0;
};

// The part of an implementation's loop that only hands sources to its own registration types.
template <typename FdRegistrationType, typename SignalRegistrationType>
class LoopWith : public LoopCore {
  public:
    using LoopCore::LoopCore;

    std::shared_ptr<Registration> watchFd(int fd, IoEvents events,
                                          std::function<void(IoEvents)> callback) override {
        return addRegistration<FdRegistrationType>(fd, events, std::move(callback));
    }
    void setFdEvents(Registration& fdSource, IoEvents events) override {
        static_cast<FdRegistrationType&>(fdSource).setEvents(events);
    }
    std::shared_ptr<Registration> watchSignal(int signalNumber,
                                              std::function<void(int)> callback) override {
        return addRegistration<SignalRegistrationType>(signalNumber, std::move(callback));
    }
};

// The loop of the implementation linked into the program; throws std::runtime_error when it
// cannot be made.
std::unique_ptr<LoopCore> makeLoop(std::shared_ptr<Clock> clock);

} // namespace tavrel::runloop_detail
