/*
 * Holds the parts of a run loop that do not depend on how it waits: posted tasks, registrations,
 * signal ownership and timers. Other threads reach a loop through its mailbox, whose lock covers
 * both the task ring and the wakeup call, while timers are changed on the owner's thread. A
 * backend calls openMailbox() first, lets runPasses() alternate between end checks and one wait,
 * runs tasks and due timers from that wait, and calls shutDown() before its own parts go.
 */
#include "platform/runloop/loop_core.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace tavrel::runloop_detail {

bool isOnMainThread() {
    return gettid() == getpid();
}

void TaskRing::push(Task task) {
    // Also true for a ring without slots, which keeps the modulo below from dividing by zero. Room
    // grows from 0 to 16 to 32, and the tasks are unwrapped so that the oldest lands in slot 0.
    if (count_ == slots_.size()) {
        std::vector<Task> grown(std::max<std::size_t>(16, 2 * slots_.size()));
        for (std::size_t index = 0; index < count_; ++index) {
            grown[index] = std::move(slots_[(head_ + index) % slots_.size()]);
        }
        slots_.swap(grown);
        head_ = 0;
    }
    slots_[(head_ + count_) % slots_.size()] = std::move(task);
    ++count_;
}

// Needs a non-empty ring, which takeTask() checks. When the last task leaves, a buffer grown past
// kKeptTaskRoom is given back.
Task TaskRing::pop() {
    Task task = std::move(slots_[head_]);
    head_ = (head_ + 1) % slots_.size();
    if (--count_ == 0) {
        head_ = 0;
        if (slots_.size() > kKeptTaskRoom) {
            std::vector<Task>().swap(slots_);
        }
    }
    return task;
}

// Mailbox.

bool Mailbox::post(Task task) {
    // An empty task is refused because takeTask() returns one to say that nothing waits.
    if (!task) {
        return false;
    }
    std::lock_guard lock(mutex_);
    if (!open_) {
        return false;
    }
    tasks_.push(std::move(task));
    // Called under the lock, so that close() cannot return while another thread is still waking
    // the loop.
    wakeUp_();
    return true;
}

bool Mailbox::requestStop() {
    std::lock_guard lock(mutex_);
    if (!open_) {
        return false;
    }
    stopRequested = true;
    wakeUp_();
    return true;
}

void Mailbox::wake() {
    std::lock_guard lock(mutex_);
    if (open_) {
        wakeUp_();
    }
}

void Mailbox::wakeIfTasksWait() {
    std::lock_guard lock(mutex_);
    if (open_ && !tasks_.empty()) {
        wakeUp_();
    }
}

std::size_t Mailbox::waitingTasks() {
    std::lock_guard lock(mutex_);
    return tasks_.size();
}

Task Mailbox::takeTask() {
    std::lock_guard lock(mutex_);
    if (tasks_.empty()) {
        return {};
    }
    return tasks_.pop();
}

void Mailbox::close() {
    TaskRing dropped;
    {
        std::lock_guard lock(mutex_);
        open_ = false;
        dropped.swap(tasks_);
    }
    // Destroyed outside the lock: a task's captures may post from their destructors.
}

// Registrations.

void Registration::remove() {
    if (loop_ == nullptr) {
        return;
    }
    loop_->assertOnOwnerThread();
    // Comes while loop_ is still set, since the overrides reach the loop through it.
    stopWatching();
    loop_->forget(*this);
    loop_ = nullptr;
}

void TimerRegistration::stopWatching() {
    loop_->disarm(*this);
}

// SignalOwners.

SignalOwners& SignalOwners::instance() {
    static SignalOwners owners;
    return owners;
}

void SignalOwners::claim(int signalNumber, const LoopCore& loop,
                         const std::function<void()>& takeOver) {
    std::lock_guard lock(mutex_);
    Entry& entry = entries_.at(static_cast<std::size_t>(signalNumber));
    if (entry.owner != nullptr && entry.owner != &loop) {
        throw std::logic_error("RunLoop: signal " + std::to_string(signalNumber) +
                               " is watched by another run loop");
    }
    // Two sources of one loop for the same signal bring `sources` to 2: takeOver runs for the
    // first only, and giveUp when the last is released.
    if (entry.owner == nullptr) {
        takeOver();
    }
    entry.owner = &loop;
    ++entry.sources;
}

void SignalOwners::release(int signalNumber, const std::function<void()>& giveUp) {
    std::lock_guard lock(mutex_);
    Entry& entry = entries_.at(static_cast<std::size_t>(signalNumber));
    if (--entry.sources == 0) {
        giveUp();
        entry.owner = nullptr;
    }
}

// LoopCore.

void LoopCore::openMailbox(std::function<void()> wakeUp) {
    mailbox = std::make_shared<Mailbox>(std::move(wakeUp));
    clock->addObserver(*this);
}

void LoopCore::shutDown() {
    clock->removeObserver(*this);
    mailbox->close();
    for (Registration* registration : std::exchange(registrations_, {})) {
        registration->detach();
    }
}

LoopCore::Outcome LoopCore::runPasses(const std::function<bool()>* done, const bool& sliceEnded,
                                      const std::function<void()>& waitOnce) {
    // A run nested in a task must still see the tasks queued behind that task.
    mailbox->wakeIfTasksWait();
    for (;;) {
        // A run that waits for `done` leaves a stop request standing, so a stop that arrives
        // during such a nested run still ends an outer run without `done`.
        if (done != nullptr) {
            if ((*done)()) {
                return Outcome::Done;
            }
        } else if (mailbox->stopRequested.exchange(false)) {
            return Outcome::Stopped;
        }
        if (sliceEnded) {
            return Outcome::SliceEnded;
        }
        waitOnce();
    }
}

void LoopCore::runPostedTasks() {
    // The count is fixed at the start, so tasks that post more tasks cannot hold the loop; each
    // new post brings its own wakeup. A nested run may take some of the counted tasks, and then
    // takeTask() comes back empty.
    for (std::size_t count = mailbox->waitingTasks(); count > 0; --count) {
        Task task = mailbox->takeTask();
        if (!task) {
            return;
        }
        invokeGuarded("a posted task", task);
    }
}

void LoopCore::arm(TimerRegistration& timer, Clock::TimePoint deadline) {
    assertOnOwnerThread();
    insertTimer(timer, deadline);
    updateTimerWatch();
}

void LoopCore::disarm(TimerRegistration& timer) {
    assertOnOwnerThread();
    if (!timer.key) {
        return;
    }
    timers_.erase(*timer.key);
    timer.key.reset();
    updateTimerWatch();
}

void LoopCore::insertTimer(TimerRegistration& timer, Clock::TimePoint deadline) {
    // The old entry goes first, so that timers_ never holds a key that the timer no longer knows
    // and disarm() could not erase.
    if (timer.key) {
        timers_.erase(*timer.key);
    }
    timer.key = TimerKey{deadline, ++lastSequence_, &timer};
    timers_.insert(*timer.key);
}

void LoopCore::fireDueTimers() {
    const Clock::TimePoint now = clock->now();
    // Timers armed by the callbacks of this pass wait for the next one, so a zero-delay timer
    // that rearms itself cannot keep the loop here.
    const std::uint64_t lastOfPass = lastSequence_;
    while (!timers_.empty()) {
        const TimerKey key = *timers_.begin();
        // Stopping at a newly armed timer may leave older due ones behind it; updateTimerWatch()
        // then finds their deadline past and they fire in a later pass.
        if (key.deadline > now || key.sequence > lastOfPass) {
            break;
        }
        TimerRegistration& timer = *key.timer;
        timers_.erase(timers_.begin());
        timer.key.reset();
        if (timer.interval > Clock::Duration::zero()) {
            // With a deadline of 10 s, an interval of 2 s and now at 15 s, 2 whole intervals have
            // passed and the next deadline is 16 s: the missed fires merge into this one and the
            // rhythm is kept.
            const auto elapsedIntervals = (now - key.deadline) / timer.interval;
            // Rearmed before the callback runs, so that the callback can still cancel the timer or
            // set another time.
            insertTimer(timer, key.deadline + (elapsedIntervals + 1) * timer.interval);
        }
        const std::shared_ptr<Registration> keepAlive = timer.shared_from_this();
        invokeGuarded("a timer callback", timer.callback);
    }
    updateTimerWatch();
}

std::optional<Clock::TimePoint> LoopCore::nextDeadline() const {
    if (timers_.empty()) {
        return std::nullopt;
    }
    return timers_.begin()->deadline;
}

bool LoopCore::hasSources() const {
    // An fd source paused with no events stays registered but does not count.
    return std::any_of(registrations_.begin(), registrations_.end(),
                       [](const Registration* registration) { return registration->isActive(); });
}

} // namespace tavrel::runloop_detail
