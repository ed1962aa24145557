#include "platform/runloop/run_loop.h"

#include "platform/runloop/thread_affinity.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <ev.h>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <unordered_set>
#include <utility>

namespace tavrel {
namespace runloop_detail {

namespace {

// Callbacks are called from libev's C code: nothing may unwind through it.
template <typename Callable> void invokeGuarded(const char* what, Callable&& callable) noexcept {
    try {
        callable();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "RunLoop: %s threw an exception: %s\n", what, error.what());
    } catch (...) {
        std::fprintf(stderr, "RunLoop: %s threw an unknown exception\n", what);
    }
}

double toSeconds(Clock::Duration duration) {
    return std::chrono::duration<double>(std::max(duration, Clock::Duration::zero())).count();
}

bool isOnMainThread() {
    return gettid() == getpid();
}

} // namespace

// The part of a loop that other threads may reach, kept alive by RunLoopRefs after the loop.
struct Mailbox {
    Mailbox(struct ev_loop* loop, ev_async* wakeup) : evLoop(loop), wakeup(wakeup) {}

    bool post(std::function<void()> task) {
        if (!task) {
            return false;
        }
        std::lock_guard lock(mutex);
        if (!open) {
            return false;
        }
        tasks.push_back(std::move(task));
        ev_async_send(evLoop, wakeup);
        return true;
    }

    bool requestStop() {
        std::lock_guard lock(mutex);
        if (!open) {
            return false;
        }
        stopRequested = true;
        ev_async_send(evLoop, wakeup);
        return true;
    }

    void wake() {
        std::lock_guard lock(mutex);
        if (open) {
            ev_async_send(evLoop, wakeup);
        }
    }

    void wakeIfTasksWait() {
        std::lock_guard lock(mutex);
        if (open && !tasks.empty()) {
            ev_async_send(evLoop, wakeup);
        }
    }

    std::size_t waitingTasks() {
        std::lock_guard lock(mutex);
        return tasks.size();
    }

    std::function<void()> takeTask() {
        std::lock_guard lock(mutex);
        if (tasks.empty()) {
            return {};
        }
        std::function<void()> task = std::move(tasks.front());
        tasks.pop_front();
        return task;
    }

    void close() {
        std::deque<std::function<void()>> dropped;
        {
            std::lock_guard lock(mutex);
            open = false;
            dropped.swap(tasks);
        }
        // Destroyed outside the lock: a task's captures may post from their destructors.
    }

    // Guards open and tasks. Wakes happen under it so that the libev loop cannot be destroyed
    // between the check of `open` and the wake.
    std::mutex mutex;
    bool open = true;
    std::deque<std::function<void()>> tasks;
    std::atomic<bool> stopRequested{false};
    struct ev_loop* const evLoop;
    ev_async* const wakeup;
};

class Registration : public std::enable_shared_from_this<Registration> {
  public:
    explicit Registration(Loop& loop) : loop_(&loop) {}
    virtual ~Registration() = default;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

    void remove();
    // The loop is going away: stop watching and forget it.
    void detach() {
        stopWatching();
        loop_ = nullptr;
    }
    Loop* loop() const { return loop_; }
    // Counts towards RunLoop::hasSources().
    virtual bool isActive() const = 0;

  protected:
    virtual void stopWatching() = 0;
    Loop* loop_;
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

class Loop final : public ClockObserver {
  public:
    explicit Loop(std::shared_ptr<Clock> clock);
    ~Loop();

    enum class Outcome { Stopped, SliceEnded, Done };
    Outcome run(std::optional<Clock::Duration> slice, const std::function<bool()>* done);

    void clockAdvanced() override { mailbox->wake(); }

    template <typename T, typename... Args> std::shared_ptr<T> addRegistration(Args&&... args) {
        assertOnOwnerThread();
        auto registration = std::make_shared<T>(*this, std::forward<Args>(args)...);
        registrations.insert(registration.get());
        return registration;
    }
    void forget(Registration& registration) { registrations.erase(&registration); }

    void arm(TimerRegistration& timer, Clock::TimePoint deadline);
    void disarm(TimerRegistration& timer);

    bool hasSources() const;
    void assertOnOwnerThread(CallSite where = CallSite::current()) const { affinity.check(where); }

    const std::shared_ptr<Clock> clock;
    struct ev_loop* const evLoop;
    std::shared_ptr<Mailbox> mailbox;

  private:
    static struct ev_loop* newEventLoop();
    static void onWakeup(struct ev_loop*, ev_async* watcher, int);
    static void onTimerWatch(struct ev_loop*, ev_timer* watcher, int);

    void runPostedTasks();
    void insertTimer(TimerRegistration& timer, Clock::TimePoint deadline);
    void fireDueTimers();
    void updateTimerWatch();

    const ThreadAffinity affinity;
    std::unordered_set<Registration*> registrations;
    std::set<TimerKey> timers;
    std::uint64_t lastSequence = 0;
    // One libev timer, set for the earliest deadline, stands for all of the loop's timers, so
    // that their order and due times follow the loop's clock rather than libev's.
    ev_timer timerWatch;
    ev_async wakeup;
};

void Registration::remove() {
    if (loop_ == nullptr) {
        return;
    }
    loop_->assertOnOwnerThread();
    stopWatching();
    loop_->forget(*this);
    loop_ = nullptr;
}

class FdRegistration final : public Registration {
  public:
    FdRegistration(Loop& loop, int fd, IoEvents events, std::function<void(IoEvents)> callback)
        : Registration(loop), callback_(std::move(callback)) {
        ev_io_init(&watcher_, onReady, fd, 0);
        watcher_.data = this;
        setEvents(events);
    }

    void setEvents(IoEvents events) {
        loop_->assertOnOwnerThread();
        ev_io_stop(loop_->evLoop, &watcher_);
        ev_io_set(&watcher_, watcher_.fd, toLibev(events));
        if (events != IoEvents::None) {
            ev_io_start(loop_->evLoop, &watcher_);
        }
    }

    bool isActive() const override { return ev_is_active(&watcher_); }

  protected:
    void stopWatching() override { ev_io_stop(loop_->evLoop, &watcher_); }

  private:
    static int toLibev(IoEvents events) {
        return (has(events, IoEvents::Readable) ? EV_READ : 0) |
               (has(events, IoEvents::Writable) ? EV_WRITE : 0);
    }

    static void onReady(struct ev_loop*, ev_io* watcher, int revents) {
        auto* self = static_cast<FdRegistration*>(watcher->data);
        const std::shared_ptr<Registration> keepAlive = self->shared_from_this();
        const IoEvents events = ((revents & EV_READ) != 0 ? IoEvents::Readable : IoEvents::None) |
                                ((revents & EV_WRITE) != 0 ? IoEvents::Writable : IoEvents::None);
        invokeGuarded("an fd source callback", [&] { self->callback_(events); });
    }

    std::function<void(IoEvents)> callback_;
    ev_io watcher_;
};

class TimerRegistration final : public Registration {
  public:
    TimerRegistration(Loop& loop, Clock::Duration interval, std::function<void()> callback)
        : Registration(loop), interval(interval), callback(std::move(callback)) {}

    bool isActive() const override { return key.has_value(); }

    const Clock::Duration interval; // zero for a one-shot timer
    const std::function<void()> callback;
    std::optional<TimerKey> key; // set while armed

  protected:
    void stopWatching() override { loop_->disarm(*this); }
};

// libev lets one loop at a time handle a given signal; this table enforces it process-wide.
class SignalOwners {
  public:
    static SignalOwners& instance() {
        static SignalOwners owners;
        return owners;
    }

    void claim(int signalNumber, const Loop& loop) {
        std::lock_guard lock(mutex_);
        Entry& entry = entries_.at(static_cast<std::size_t>(signalNumber));
        if (entry.owner != nullptr && entry.owner != &loop) {
            throw std::logic_error("RunLoop: signal " + std::to_string(signalNumber) +
                                   " is watched by another run loop");
        }
        entry.owner = &loop;
        ++entry.sources;
    }

    void release(int signalNumber) {
        std::lock_guard lock(mutex_);
        Entry& entry = entries_.at(static_cast<std::size_t>(signalNumber));
        if (--entry.sources == 0) {
            entry.owner = nullptr;
        }
    }

  private:
    struct Entry {
        const Loop* owner = nullptr;
        int sources = 0;
    };
    std::mutex mutex_; // guards entries_
    std::array<Entry, NSIG> entries_{};
};

class SignalRegistration final : public Registration {
  public:
    SignalRegistration(Loop& loop, int signalNumber, std::function<void(int)> callback)
        : Registration(loop), callback_(std::move(callback)) {
        SignalOwners::instance().claim(signalNumber, loop);
        ev_signal_init(&watcher_, onSignal, signalNumber);
        watcher_.data = this;
        ev_signal_start(loop_->evLoop, &watcher_);
    }

    bool isActive() const override { return true; }

  protected:
    void stopWatching() override {
        // Stopped before the release, so that libev has let go of the signal by the time
        // another loop may claim it.
        ev_signal_stop(loop_->evLoop, &watcher_);
        SignalOwners::instance().release(watcher_.signum);
    }

  private:
    static void onSignal(struct ev_loop*, ev_signal* watcher, int) {
        auto* self = static_cast<SignalRegistration*>(watcher->data);
        const std::shared_ptr<Registration> keepAlive = self->shared_from_this();
        invokeGuarded("a signal callback", [&] { self->callback_(watcher->signum); });
    }

    std::function<void(int)> callback_;
    ev_signal watcher_;
};

struct ev_loop* Loop::newEventLoop() {
    struct ev_loop* loop = ev_loop_new(EVFLAG_AUTO | EVFLAG_NOENV);
    if (loop == nullptr) {
        throw std::runtime_error("RunLoop: cannot create an event loop");
    }
    return loop;
}

Loop::Loop(std::shared_ptr<Clock> clockToUse)
    : clock(std::move(clockToUse)), evLoop(newEventLoop()) {
    ev_async_init(&wakeup, onWakeup);
    wakeup.data = this;
    ev_async_start(evLoop, &wakeup);
    ev_timer_init(&timerWatch, onTimerWatch, 0., 0.);
    timerWatch.data = this;
    mailbox = std::make_shared<Mailbox>(evLoop, &wakeup);
    clock->addObserver(*this);
}

Loop::~Loop() {
    clock->removeObserver(*this);
    mailbox->close();
    for (Registration* registration : std::exchange(registrations, {})) {
        registration->detach();
    }
    ev_timer_stop(evLoop, &timerWatch);
    ev_async_stop(evLoop, &wakeup);
    ev_loop_destroy(evLoop);
}

Loop::Outcome Loop::run(std::optional<Clock::Duration> slice, const std::function<bool()>* done) {
    assertOnOwnerThread();
    struct SliceEnd {
        explicit SliceEnd(struct ev_loop* loop) : evLoop(loop) {}
        ~SliceEnd() { ev_timer_stop(evLoop, &watcher); }
        SliceEnd(const SliceEnd&) = delete;
        SliceEnd& operator=(const SliceEnd&) = delete;

        static void onEnd(struct ev_loop*, ev_timer* watcher, int) {
            static_cast<SliceEnd*>(watcher->data)->reached = true;
        }

        struct ev_loop* evLoop;
        ev_timer watcher;
        bool reached = false;
    } sliceEnd(evLoop);
    ev_timer_init(&sliceEnd.watcher, SliceEnd::onEnd, 0., 0.);
    sliceEnd.watcher.data = &sliceEnd;
    if (slice) {
        ev_now_update(evLoop);
        ev_timer_set(&sliceEnd.watcher, toSeconds(*slice), 0.);
        ev_timer_start(evLoop, &sliceEnd.watcher);
    }
    // A run nested in a task must still see the tasks queued behind that task.
    mailbox->wakeIfTasksWait();

    for (;;) {
        if (done != nullptr) {
            if ((*done)()) {
                return Outcome::Done;
            }
        } else if (mailbox->stopRequested.exchange(false)) {
            return Outcome::Stopped;
        }
        if (sliceEnd.reached) {
            return Outcome::SliceEnded;
        }
        // The wakeup watcher is always active, so this blocks until there is work.
        ev_run(evLoop, EVRUN_ONCE);
    }
}

void Loop::onWakeup(struct ev_loop*, ev_async* watcher, int) {
    auto* self = static_cast<Loop*>(watcher->data);
    self->runPostedTasks();
    self->fireDueTimers();
}

void Loop::onTimerWatch(struct ev_loop*, ev_timer* watcher, int) {
    static_cast<Loop*>(watcher->data)->fireDueTimers();
}

void Loop::runPostedTasks() {
    // Only the tasks queued now: a task that posts again must not starve the other sources.
    // They are taken one at a time so that a run nested in a task keeps the order.
    for (std::size_t count = mailbox->waitingTasks(); count > 0; --count) {
        std::function<void()> task = mailbox->takeTask();
        if (!task) {
            return;
        }
        invokeGuarded("a posted task", task);
    }
}

void Loop::arm(TimerRegistration& timer, Clock::TimePoint deadline) {
    assertOnOwnerThread();
    insertTimer(timer, deadline);
    updateTimerWatch();
}

void Loop::disarm(TimerRegistration& timer) {
    assertOnOwnerThread();
    if (!timer.key) {
        return;
    }
    timers.erase(*timer.key);
    timer.key.reset();
    updateTimerWatch();
}

void Loop::insertTimer(TimerRegistration& timer, Clock::TimePoint deadline) {
    if (timer.key) {
        timers.erase(*timer.key);
    }
    timer.key = TimerKey{deadline, ++lastSequence, &timer};
    timers.insert(*timer.key);
}

void Loop::fireDueTimers() {
    const Clock::TimePoint now = clock->now();
    // Timers armed by the callbacks of this pass wait for the next one, so a zero-delay timer
    // that rearms itself cannot keep the loop here.
    const std::uint64_t lastOfPass = lastSequence;
    while (!timers.empty()) {
        const TimerKey key = *timers.begin();
        if (key.deadline > now || key.sequence > lastOfPass) {
            break;
        }
        TimerRegistration& timer = *key.timer;
        timers.erase(timers.begin());
        timer.key.reset();
        if (timer.interval > Clock::Duration::zero()) {
            const auto elapsedIntervals = (now - key.deadline) / timer.interval;
            insertTimer(timer, key.deadline + (elapsedIntervals + 1) * timer.interval);
        }
        const std::shared_ptr<Registration> keepAlive = timer.shared_from_this();
        invokeGuarded("a timer callback", timer.callback);
    }
    updateTimerWatch();
}

void Loop::updateTimerWatch() {
    if (timers.empty()) {
        ev_timer_stop(evLoop, &timerWatch);
        return;
    }
    // Recomputed every time rather than kept: under a manual clock the same deadline maps to
    // a different real wait after each advance.
    ev_timer_stop(evLoop, &timerWatch);
    ev_now_update(evLoop);
    ev_timer_set(&timerWatch, toSeconds(timers.begin()->deadline - clock->now()), 0.);
    ev_timer_start(evLoop, &timerWatch);
}

bool Loop::hasSources() const {
    return std::any_of(registrations.begin(), registrations.end(),
                       [](const Registration* registration) { return registration->isActive(); });
}

} // namespace runloop_detail

using runloop_detail::FdRegistration;
using runloop_detail::SignalRegistration;
using runloop_detail::TimerRegistration;

namespace {

thread_local RunLoop* currentLoop = nullptr;

// Guards mainMailbox.
std::mutex mainMutex;
std::shared_ptr<runloop_detail::Mailbox> mainMailbox;

template <typename Callback> void requireCallback(const Callback& callback) {
    if (!callback) {
        throw std::invalid_argument("RunLoop: empty callback");
    }
}

} // namespace

// Source and its kinds.

Source::Source(std::shared_ptr<runloop_detail::Registration> registration)
    : registration_(std::move(registration)) {}

Source& Source::operator=(Source&& other) noexcept {
    if (this != &other) {
        remove();
        registration_ = std::move(other.registration_);
    }
    return *this;
}

Source::~Source() {
    remove();
}

void Source::remove() {
    if (registration_) {
        registration_->remove();
        registration_.reset();
    }
}

bool Source::isValid() const {
    return registration_ && registration_->loop() != nullptr;
}

void FdSource::setEvents(IoEvents events) {
    if (isValid()) {
        static_cast<FdRegistration&>(*registration_).setEvents(events);
    }
}

void Timer::setNextFire(Clock::Duration delay) {
    if (!isValid()) {
        return;
    }
    runloop_detail::Loop& loop = *registration_->loop();
    loop.arm(static_cast<TimerRegistration&>(*registration_),
             loop.clock->now() + std::max(delay, Clock::Duration::zero()));
}

void Timer::setFireTime(Clock::TimePoint deadline) {
    if (!isValid()) {
        return;
    }
    runloop_detail::Loop& loop = *registration_->loop();
    loop.arm(static_cast<TimerRegistration&>(*registration_), deadline);
}

void Timer::cancel() {
    if (isValid()) {
        registration_->loop()->disarm(static_cast<TimerRegistration&>(*registration_));
    }
}

bool Timer::isArmed() const {
    return isValid() && static_cast<const TimerRegistration&>(*registration_).key.has_value();
}

// RunLoopRef.

RunLoopRef::RunLoopRef(std::shared_ptr<runloop_detail::Mailbox> mailbox)
    : mailbox_(std::move(mailbox)) {}

bool RunLoopRef::post(std::function<void()> task) const {
    return mailbox_ && mailbox_->post(std::move(task));
}

bool RunLoopRef::stop() const {
    return mailbox_ && mailbox_->requestStop();
}

// RunLoop.

RunLoop::RunLoop(std::shared_ptr<Clock> clock) {
    if (currentLoop != nullptr) {
        throw std::logic_error("RunLoop: this thread has a run loop already");
    }
    if (!clock) {
        throw std::invalid_argument("RunLoop: no clock");
    }
    loop_ = std::make_unique<runloop_detail::Loop>(std::move(clock));
    currentLoop = this;
    if (runloop_detail::isOnMainThread()) {
        std::lock_guard lock(mainMutex);
        mainMailbox = loop_->mailbox;
    }
}

RunLoop::~RunLoop() {
    loop_->assertOnOwnerThread();
    if (runloop_detail::isOnMainThread()) {
        std::lock_guard lock(mainMutex);
        if (mainMailbox == loop_->mailbox) {
            mainMailbox.reset();
        }
    }
    loop_.reset();
    currentLoop = nullptr;
}

RunLoop* RunLoop::current() {
    return currentLoop;
}

RunLoopRef RunLoop::main() {
    std::lock_guard lock(mainMutex);
    return RunLoopRef(mainMailbox);
}

RunLoopRef RunLoop::ref() const {
    return RunLoopRef(loop_->mailbox);
}

bool RunLoop::post(std::function<void()> task) {
    return loop_->mailbox->post(std::move(task));
}

void RunLoop::stop() {
    loop_->mailbox->requestStop();
}

void RunLoop::run() {
    loop_->run(std::nullopt, nullptr);
}

bool RunLoop::runFor(Duration slice) {
    return loop_->run(slice, nullptr) == runloop_detail::Loop::Outcome::Stopped;
}

bool RunLoop::runUntil(const std::function<bool()>& done, Duration timeout) {
    requireCallback(done);
    return loop_->run(timeout, &done) == runloop_detail::Loop::Outcome::Done;
}

FdSource RunLoop::watchFd(int fd, IoEvents events, std::function<void(IoEvents)> callback) {
    if (fd < 0) {
        throw std::invalid_argument("RunLoop: negative file descriptor");
    }
    requireCallback(callback);
    return FdSource(loop_->addRegistration<FdRegistration>(fd, events, std::move(callback)));
}

Timer RunLoop::addTimer(Duration delay, std::function<void()> callback) {
    requireCallback(callback);
    Timer timer(loop_->addRegistration<TimerRegistration>(Duration::zero(), std::move(callback)));
    timer.setNextFire(delay);
    return timer;
}

Timer RunLoop::addRepeatingTimer(Duration interval, std::function<void()> callback) {
    if (interval <= Duration::zero()) {
        throw std::invalid_argument("RunLoop: a repeating timer needs a positive interval");
    }
    requireCallback(callback);
    Timer timer(loop_->addRegistration<TimerRegistration>(interval, std::move(callback)));
    timer.setNextFire(interval);
    return timer;
}

SignalSource RunLoop::watchSignal(int signalNumber, std::function<void(int)> callback) {
    if (signalNumber <= 0 || signalNumber >= NSIG || signalNumber == SIGKILL ||
        signalNumber == SIGSTOP) {
        throw std::invalid_argument("RunLoop: signal " + std::to_string(signalNumber) +
                                    " cannot be watched");
    }
    requireCallback(callback);
    return SignalSource(
        loop_->addRegistration<SignalRegistration>(signalNumber, std::move(callback)));
}

Clock::TimePoint RunLoop::now() const {
    return loop_->clock->now();
}

bool RunLoop::hasSources() const {
    return loop_->hasSources();
}

} // namespace tavrel
