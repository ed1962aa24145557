/*
 * Carries the public RunLoop calls and source handles over to the loop that makeLoop() returns.
 * Adding a source yields a handle sharing a registration with that loop; the handle's later calls
 * go through the registration's loop pointer and do nothing once that is null. Posts and stops go
 * through the mailbox, which a RunLoopRef may keep after the loop is gone. A thread-local pointer
 * holds each thread to one loop, and the main thread's mailbox is also published under a mutex so
 * that other threads can reach it.
 */
#include "platform/runloop/run_loop.h"

#include "platform/runloop/loop_core.h"
#include "platform/runloop/serving_thread.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

namespace tavrel {

using runloop_detail::LoopCore;
using runloop_detail::TimerRegistration;

namespace {

thread_local RunLoop* currentLoop = nullptr;

// Guards mainMailbox.
std::mutex mainMutex;
std::shared_ptr<runloop_detail::Mailbox> mainMailbox;

// An empty std::function is refused here, in the caller's own call, instead of throwing
// std::bad_function_call later when the event comes.
template <typename Callback> void requireCallback(const Callback& callback) {
    if (!callback) {
        throw std::invalid_argument("RunLoop: empty callback");
    }
}

} // namespace

// Source and its kinds.

Source::Source(std::shared_ptr<runloop_detail::Registration> registration)
    : registration_(std::move(registration)) {}

// The old source is removed before its reference is replaced: the loop's set holds plain pointers,
// and merely dropping the reference could leave one dangling.
Source& Source::operator=(Source&& other) noexcept {
    if (this != &other) {
        remove();
        registration_ = std::move(other.registration_);
    }
    return *this;
}

// The handle owns the watch, so a caller that discards the returned source ends it at once.
Source::~Source() {
    remove();
}

void Source::remove() {
    if (registration_) {
        registration_->remove();
        registration_.reset();
    }
}

// A registration outlives its loop while a handle holds it; detach() nulls its loop pointer, which
// is what tells the two states apart.
bool Source::isValid() const {
    return registration_ && registration_->loop() != nullptr;
}

void FdSource::setEvents(IoEvents events) {
    if (isValid()) {
        registration_->loop()->setFdEvents(*registration_, events);
    }
}

void Timer::setNextFire(Clock::Duration delay) {
    if (!isValid()) {
        return;
    }
    LoopCore& loop = *registration_->loop();
    // A negative delay counts as zero: -5 ms gives a deadline of now, not one in the past that
    // would sort ahead of timers already due.
    loop.arm(static_cast<TimerRegistration&>(*registration_),
             loop.clock->now() + std::max(delay, Clock::Duration::zero()));
}

void Timer::setFireTime(Clock::TimePoint deadline) {
    if (!isValid()) {
        return;
    }
    registration_->loop()->arm(static_cast<TimerRegistration&>(*registration_), deadline);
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

bool RunLoopRef::post(Task task) const {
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
    // May throw; currentLoop is set only afterwards, so a failed construction leaves the thread
    // free to try again.
    loop_ = runloop_detail::makeLoop(std::move(clock));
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
        // Withdrawn before the loop is destroyed, so main() hands out no new references to a
        // closing mailbox.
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

// With no loop on the main thread the reference is empty, and its post() and stop() return false.
RunLoopRef RunLoop::main() {
    std::lock_guard lock(mainMutex);
    return RunLoopRef(mainMailbox);
}

RunLoopRef RunLoop::ref() const {
    return RunLoopRef(loop_->mailbox);
}

bool RunLoop::post(Task task) {
    return loop_->mailbox->post(std::move(task));
}

void RunLoop::stop() {
    loop_->mailbox->requestStop();
}

namespace {

// A test proves that a daemon serves under its serving-thread mark: with the probe variable set,
// the first run of the thread's loop makes a blocking call on its first pass, which aborts on a
// marked thread and only there.
void probeServingThread(RunLoop& loop) {
#ifndef NDEBUG
    thread_local bool probed = false;
    if (probed || std::getenv(kServingThreadProbeVariable) == nullptr) {
        return;
    }
    // Set before the run starts, so a run nested in a task does not post the probe again.
    probed = true;
    loop.post([] {
        checkBlockingCall("serving-thread probe", kServingThreadProbeVariable,
                          std::chrono::milliseconds(0));
    });
#else
    static_cast<void>(loop);
#endif
}

} // namespace

void RunLoop::run() {
    probeServingThread(*this);
    loop_->run(std::nullopt, nullptr);
}

bool RunLoop::runFor(Duration slice) {
    probeServingThread(*this);
    return loop_->run(slice, nullptr) == LoopCore::Outcome::Stopped;
}

bool RunLoop::runUntil(const std::function<bool()>& done, Duration timeout, Duration pollInterval) {
    requireCallback(done);
    // A pass of the loop is what makes it look at `done()` again: an empty timer makes one.
    Timer poll;
    // The handle is local, so the polling timer goes when this call returns. With a zero or
    // negative interval there is none, and done() is asked again only after some other event.
    if (pollInterval > Duration::zero()) {
        poll = addRepeatingTimer(pollInterval, [] {});
    }
    return loop_->run(timeout, &done) == LoopCore::Outcome::Done;
}

FdSource RunLoop::watchFd(int fd, IoEvents events, std::function<void(IoEvents)> callback) {
    if (fd < 0) {
        throw std::invalid_argument("RunLoop: negative file descriptor");
    }
    requireCallback(callback);
    return FdSource(loop_->watchFd(fd, events, std::move(callback)));
}

Timer RunLoop::addTimer(Duration delay, std::function<void()> callback) {
    requireCallback(callback);
    // The zero interval marks the timer as one-shot; the delay goes only into its first deadline.
    Timer timer(loop_->addTimer(Duration::zero(), std::move(callback)));
    timer.setNextFire(delay);
    return timer;
}

Timer RunLoop::addRepeatingTimer(Duration interval, std::function<void()> callback) {
    // Zero must be refused, since the loop would take it for a one-shot timer.
    if (interval <= Duration::zero()) {
        throw std::invalid_argument("RunLoop: a repeating timer needs a positive interval");
    }
    requireCallback(callback);
    Timer timer(loop_->addTimer(interval, std::move(callback)));
    timer.setNextFire(interval);
    return timer;
}

SignalSource RunLoop::watchSignal(int signalNumber, std::function<void(int)> callback) {
    // Signal numbers index tables of NSIG entries, so the range check keeps those accesses in
    // bounds; the system lets no process catch SIGKILL or SIGSTOP.
    if (signalNumber <= 0 || signalNumber >= NSIG || signalNumber == SIGKILL ||
        signalNumber == SIGSTOP) {
        throw std::invalid_argument("RunLoop: signal " + std::to_string(signalNumber) +
                                    " cannot be watched");
    }
    requireCallback(callback);
    return SignalSource(loop_->watchSignal(signalNumber, std::move(callback)));
}

Clock::TimePoint RunLoop::now() const {
    return loop_->clock->now();
}

bool RunLoop::hasSources() const {
    return loop_->hasSources();
}

} // namespace tavrel
