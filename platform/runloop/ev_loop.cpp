// The libev implementation of the run loop: what the daemons run.
#include "platform/runloop/loop_core.h"

#include <algorithm>
#include <ev.h>
#include <stdexcept>

namespace tavrel::runloop_detail {
namespace {

// A deadline already past becomes a wait of zero: 250 ms gives 0.25, and 5 ms ago gives 0.
double toSeconds(Clock::Duration duration) {
    return std::chrono::duration<double>(std::max(duration, Clock::Duration::zero())).count();
}

class FdRegistration;
class SignalRegistration;

// libev holds the addresses of the watchers in this class and in the registrations, so none of
// these objects may move while a watcher is started. A wakeup and the timer watch both end in
// fireDueTimers(), which judges by the loop's own clock.
class EvLoop final : public LoopWith<FdRegistration, SignalRegistration> {
  public:
    explicit EvLoop(std::shared_ptr<Clock> clock);
    ~EvLoop() override;

    Outcome run(std::optional<Clock::Duration> slice, const std::function<bool()>* done) override;

    struct ev_loop* const evLoop;

  private:
    static struct ev_loop* newEventLoop();
    static void onWakeup(struct ev_loop*, ev_async* watcher, int);
    static void onTimerWatch(struct ev_loop*, ev_timer* watcher, int);

    void updateTimerWatch() override;

    // One libev timer, set for the earliest deadline, stands for all of the loop's timers, so
    // that their order and due times follow the loop's clock rather than libev's.
    ev_timer timerWatch;
    // Lets other threads interrupt a blocked pass: ev_async_send() may be called from any thread,
    // unlike the other libev calls here.
    ev_async wakeup;
};

class FdRegistration final : public Registration {
  public:
    FdRegistration(LoopCore& loop, int fd, IoEvents events, std::function<void(IoEvents)> callback)
        : Registration(loop), callback_(std::move(callback)) {
        ev_io_init(&watcher_, onReady, fd, 0);
        watcher_.data = this;
        setEvents(events);
    }

    void setEvents(IoEvents events) {
        loop_->assertOnOwnerThread();
        // libev allows ev_io_set only on a stopped watcher. For None it then stays stopped: the
        // registration remains, but isActive() is false and hasSources() does not count it.
        ev_io_stop(evLoop(), &watcher_);
        ev_io_set(&watcher_, watcher_.fd, toLibev(events));
        if (events != IoEvents::None) {
            ev_io_start(evLoop(), &watcher_);
        }
    }

    bool isActive() const override { return ev_is_active(&watcher_); }

  protected:
    void stopWatching() override { ev_io_stop(evLoop(), &watcher_); }

  private:
    struct ev_loop* evLoop() const {
        return static_cast<EvLoop*>(loop_)->evLoop;
    }

    static int toLibev(IoEvents events) {
        return (has(events, IoEvents::Readable) ? EV_READ : 0) |
               (has(events, IoEvents::Writable) ? EV_WRITE : 0);
    }

    static void onReady(struct ev_loop*, ev_io* watcher, int revents) {
        auto* self = static_cast<FdRegistration*>(watcher->data);
        // The callback may remove and drop this source; the reference keeps the registration, and
        // the std::function being run, alive until it returns.
        const std::shared_ptr<Registration> keepAlive = self->shared_from_this();
        const IoEvents events = ((revents & EV_READ) != 0 ? IoEvents::Readable : IoEvents::None) |
                                ((revents & EV_WRITE) != 0 ? IoEvents::Writable : IoEvents::None);
        invokeGuarded("an fd source callback", [&] { self->callback_(events); });
    }

    std::function<void(IoEvents)> callback_;
    ev_io watcher_;
};

class SignalRegistration final : public Registration {
  public:
    SignalRegistration(LoopCore& loop, int signalNumber, std::function<void(int)> callback)
        : Registration(loop), callback_(std::move(callback)) {
        // libev lets one loop at a time handle a given signal.
        SignalOwners::instance().claim(signalNumber, loop, [] {});
        // Reached only when the claim did not throw, so a signal that another loop owns never gets
        // a watcher here.
        ev_signal_init(&watcher_, onSignal, signalNumber);
        watcher_.data = this;
        ev_signal_start(evLoop(), &watcher_);
    }

    bool isActive() const override { return true; }

  protected:
    void stopWatching() override {
        // Stopped before the release, so that libev has let go of the signal by the time
        // another loop may claim it.
        ev_signal_stop(evLoop(), &watcher_);
        // The claim and release pass empty functions because ev_signal_start and ev_signal_stop
        // set and reset the signal's handler themselves.
        SignalOwners::instance().release(watcher_.signum, [] {});
    }

  private:
    struct ev_loop* evLoop() const {
        return static_cast<EvLoop*>(loop_)->evLoop;
    }

    static void onSignal(struct ev_loop*, ev_signal* watcher, int) {
        auto* self = static_cast<SignalRegistration*>(watcher->data);
        const std::shared_ptr<Registration> keepAlive = self->shared_from_this();
        invokeGuarded("a signal callback", [&] { self->callback_(watcher->signum); });
    }

    std::function<void(int)> callback_;
    ev_signal watcher_;
};

struct ev_loop* EvLoop::newEventLoop() {
    // EVFLAG_NOENV keeps the LIBEV_FLAGS environment variable from changing libev's choice of
    // backend.
    struct ev_loop* loop = ev_loop_new(EVFLAG_AUTO | EVFLAG_NOENV);
    if (loop == nullptr) {
        throw std::runtime_error("RunLoop: cannot create an event loop");
    }
    return loop;
}

EvLoop::EvLoop(std::shared_ptr<Clock> clockToUse)
    : LoopWith(std::move(clockToUse)), evLoop(newEventLoop()) {
    ev_async_init(&wakeup, onWakeup);
    wakeup.data = this;
    ev_async_start(evLoop, &wakeup);
    ev_timer_init(&timerWatch, onTimerWatch, 0., 0.);
    timerWatch.data = this;
    // Opened last: from here on wakeups may come from other threads, and they need the async
    // watcher already started.
    openMailbox([this] { ev_async_send(evLoop, &wakeup); });
}

EvLoop::~EvLoop() {
    // Closes the mailbox first, so that no other thread can send to the async watcher once it and
    // the loop are gone.
    shutDown();
    ev_timer_stop(evLoop, &timerWatch);
    ev_async_stop(evLoop, &wakeup);
    ev_loop_destroy(evLoop);
}

LoopCore::Outcome EvLoop::run(std::optional<Clock::Duration> slice,
                              const std::function<bool()>* done) {
    assertOnOwnerThread();
    // Lives on the stack, so a nested run has a slice of its own. The destructor takes the watcher
    // out of libev on each way out, an exception included, before its memory goes.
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
        // libev counts a timer from its cached time. With that at 10.0 s and the real time at 10.3
        // s, a slice of 0.2 s would be over before it began.
        ev_now_update(evLoop);
        ev_timer_set(&sliceEnd.watcher, toSeconds(*slice), 0.);
        ev_timer_start(evLoop, &sliceEnd.watcher);
    }
    // The wakeup watcher is always active, so a pass blocks until there is work.
    return runPasses(done, sliceEnd.reached, [this] { ev_run(evLoop, EVRUN_ONCE); });
}

void EvLoop::onWakeup(struct ev_loop*, ev_async* watcher, int) {
    auto* self = static_cast<EvLoop*>(watcher->data);
    // libev merges sends that come close together, so one wakeup may stand for many tasks. Timers
    // are looked at too, because a manual clock's jump does no more than wake the loop.
    self->runPostedTasks();
    self->fireDueTimers();
}

void EvLoop::onTimerWatch(struct ev_loop*, ev_timer* watcher, int) {
    // The libev timer is only a hint: if a manual clock stood still during the real wait, nothing
    // is due and fireDueTimers() sets the watch again.
    static_cast<EvLoop*>(watcher->data)->fireDueTimers();
}

void EvLoop::updateTimerWatch() {
    ev_timer_stop(evLoop, &timerWatch);
    const std::optional<Clock::TimePoint> deadline = nextDeadline();
    if (!deadline) {
        return;
    }
    ev_now_update(evLoop);
    // A deadline at 12.0 s on a clock showing 11.75 s waits 0.25 s; an overdue one waits 0.
    ev_timer_set(&timerWatch, toSeconds(*deadline - clock->now()), 0.);
    ev_timer_start(evLoop, &timerWatch);
}

} // namespace

std::unique_ptr<LoopCore> makeLoop(std::shared_ptr<Clock> clock) {
    return std::make_unique<EvLoop>(std::move(clock));
}

} // namespace tavrel::runloop_detail
