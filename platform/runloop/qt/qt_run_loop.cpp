#include "platform/runloop/qt/qt_run_loop.h"

#include "platform/runloop/thread_affinity.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <exception>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <poll.h>
#include <set>
#include <stdexcept>
#include <tuple>
#include <unistd.h>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tavrel {
namespace runloop_detail {

namespace {

// Callbacks are called from Qt's event delivery: nothing may unwind through it.
template <typename Callable> void invokeGuarded(const char* what, Callable&& callable) noexcept {
    try {
        callable();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "RunLoop: %s threw an exception: %s\n", what, error.what());
    } catch (...) {
        std::fprintf(stderr, "RunLoop: %s threw an unknown exception\n", what);
    }
}

// QTimer counts whole milliseconds: round up, so that a timer never fires before its deadline.
int toTimerMilliseconds(Clock::Duration duration) {
    const auto milliseconds =
        std::chrono::ceil<std::chrono::milliseconds>(std::max(duration, Clock::Duration::zero()));
    return static_cast<int>(std::min<std::int64_t>(milliseconds.count(), INT_MAX));
}

bool isOnMainThread() {
    return gettid() == getpid();
}

} // namespace

// The part of a loop that other threads may reach, kept alive by RunLoopRefs after the loop.
struct Mailbox {
    explicit Mailbox(QObject* receiver) : receiver(receiver) {}

    bool post(std::function<void()> task) {
        if (!task) {
            return false;
        }
        std::lock_guard lock(mutex);
        if (!open) {
            return false;
        }
        tasks.push_back(std::move(task));
        wakeLocked();
        return true;
    }

    bool requestStop() {
        std::lock_guard lock(mutex);
        if (!open) {
            return false;
        }
        stopRequested = true;
        wakeLocked();
        return true;
    }

    void wake() {
        std::lock_guard lock(mutex);
        if (open) {
            wakeLocked();
        }
    }

    void wakeIfTasksWait() {
        std::lock_guard lock(mutex);
        if (open && !tasks.empty()) {
            wakeLocked();
        }
    }

    // The loop's thread, at the start of the queued call: later posts need a call of their own.
    void wakeArrived() {
        std::lock_guard lock(mutex);
        wakePending = false;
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
            receiver = nullptr;
            dropped.swap(tasks);
        }
        // Destroyed outside the lock: a task's captures may post from their destructors.
    }

    // Guards everything below but stopRequested. Calls are queued under it so that the receiver
    // cannot be destroyed between the check of `open` and the queueing.
    std::mutex mutex;
    bool open = true;
    bool wakePending = false; // one queued call at a time is enough to drain everything
    std::deque<std::function<void()>> tasks;
    std::atomic<bool> stopRequested{false};
    QObject* receiver;
    std::function<void()> onWake; // set once by the loop before any post

  private:
    void wakeLocked() {
        if (wakePending || receiver == nullptr) {
            return;
        }
        wakePending = true;
        QMetaObject::invokeMethod(receiver, onWake, Qt::QueuedConnection);
    }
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
class SignalRegistration;

struct TimerKey {
    Clock::TimePoint deadline;
    std::uint64_t sequence;
    TimerRegistration* timer;

    bool operator<(const TimerKey& other) const {
        return std::tie(deadline, sequence) < std::tie(other.deadline, other.sequence);
    }
};

// The write ends of the loops' signal pipes by signal number, plus one (zero where no loop
// watches, so that the table starts out right without running any code). Read by the signal
// handler, so lock-free atomics and nothing else.
std::array<std::atomic<int>, NSIG> signalPipes{};

extern "C" void relaySignalToPipe(int signalNumber) {
    const int savedErrno = errno;
    const int pipe = signalPipes[static_cast<std::size_t>(signalNumber)].load() - 1;
    if (pipe >= 0) {
        const unsigned char number = static_cast<unsigned char>(signalNumber);
        // A full pipe already holds a wake-up for this loop; the byte may be dropped.
        [[maybe_unused]] const ssize_t written = ::write(pipe, &number, 1);
    }
    errno = savedErrno;
}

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

    // The write end of the loop's signal pipe, made at the first signal source.
    int signalPipe();

    bool hasSources() const;
    void assertOnOwnerThread(CallSite where = CallSite::current()) const { affinity.check(where); }

    const std::shared_ptr<Clock> clock;
    std::shared_ptr<Mailbox> mailbox;

  private:
    void onWakeup();
    void runPostedTasks();
    void insertTimer(TimerRegistration& timer, Clock::TimePoint deadline);
    void fireDueTimers();
    void updateTimerWatch();
    void deliverSignals();

    const ThreadAffinity affinity;
    // Made first so that the thread has Qt's event dispatcher before any notifier or timer.
    std::unique_ptr<QEventLoop> eventLoop;
    // Receives the queued calls of post(), stop() and clock advances.
    std::unique_ptr<QObject> receiver;
    std::unordered_set<Registration*> registrations;
    std::set<TimerKey> timers;
    std::uint64_t lastSequence = 0;
    // One Qt timer, set for the earliest deadline, stands for all of the loop's timers, so that
    // their order and due times follow the loop's clock rather than Qt's.
    std::unique_ptr<QTimer> timerWatch;
    int signalPipeRead = -1;
    int signalPipeWrite = -1;
    std::unique_ptr<QSocketNotifier> signalNotifier;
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
        : Registration(loop), fd_(fd), callback_(std::move(callback)) {
        readNotifier_ = makeNotifier(QSocketNotifier::Read);
        writeNotifier_ = makeNotifier(QSocketNotifier::Write);
        setEvents(events);
    }

    void setEvents(IoEvents events) {
        loop_->assertOnOwnerThread();
        events_ = events;
        readNotifier_->setEnabled(has(events, IoEvents::Readable));
        writeNotifier_->setEnabled(has(events, IoEvents::Writable));
    }

    bool isActive() const override { return events_ != IoEvents::None; }

  protected:
    // Notifiers belong to the loop's thread: they go now, while its dispatcher is there.
    void stopWatching() override {
        events_ = IoEvents::None;
        readNotifier_.reset();
        writeNotifier_.reset();
    }

  private:
    std::unique_ptr<QSocketNotifier> makeNotifier(QSocketNotifier::Type type) {
        auto notifier = std::make_unique<QSocketNotifier>(fd_, type);
        notifier->setEnabled(false);
        QObject::connect(notifier.get(), &QSocketNotifier::activated, notifier.get(),
                         [this, type] { onReady(type); });
        return notifier;
    }

    // Qt reports one direction per activation; the callback hears every watched event that is
    // ready, as on the libev loop, so a socket ready both ways is served in one call.
    void onReady(QSocketNotifier::Type type) {
        const std::shared_ptr<Registration> keepAlive = shared_from_this();
        IoEvents ready = readyNow();
        if (ready == IoEvents::None) {
            ready = type == QSocketNotifier::Read ? IoEvents::Readable : IoEvents::Writable;
        }
        invokeGuarded("an fd source callback", [&] { callback_(ready); });
    }

    IoEvents readyNow() const {
        pollfd entry{fd_, 0, 0};
        entry.events = static_cast<short>((has(events_, IoEvents::Readable) ? POLLIN : 0) |
                                          (has(events_, IoEvents::Writable) ? POLLOUT : 0));
        if (::poll(&entry, 1, 0) != 1) {
            return IoEvents::None;
        }
        IoEvents ready = IoEvents::None;
        if ((entry.revents & (POLLIN | POLLHUP | POLLERR)) != 0 &&
            has(events_, IoEvents::Readable)) {
            ready = ready | IoEvents::Readable;
        }
        if ((entry.revents & (POLLOUT | POLLERR)) != 0 && has(events_, IoEvents::Writable)) {
            ready = ready | IoEvents::Writable;
        }
        return ready;
    }

    const int fd_;
    std::function<void(IoEvents)> callback_;
    IoEvents events_ = IoEvents::None;
    std::unique_ptr<QSocketNotifier> readNotifier_;
    std::unique_ptr<QSocketNotifier> writeNotifier_;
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

// A signal's disposition is the process's: one loop at a time may own it.
class SignalOwners {
  public:
    static SignalOwners& instance() {
        static SignalOwners owners;
        return owners;
    }

    void claim(int signalNumber, const Loop& loop, int pipe) {
        std::lock_guard lock(mutex_);
        Entry& entry = entries_.at(static_cast<std::size_t>(signalNumber));
        if (entry.owner != nullptr && entry.owner != &loop) {
            throw std::logic_error("RunLoop: signal " + std::to_string(signalNumber) +
                                   " is watched by another run loop");
        }
        if (entry.owner == nullptr) {
            signalPipes[static_cast<std::size_t>(signalNumber)].store(pipe + 1);
            struct sigaction action {};
            action.sa_handler = relaySignalToPipe;
            sigemptyset(&action.sa_mask);
            action.sa_flags = SA_RESTART;
            if (::sigaction(signalNumber, &action, nullptr) != 0) {
                signalPipes[static_cast<std::size_t>(signalNumber)].store(0);
                throw std::runtime_error("RunLoop: cannot handle signal " +
                                         std::to_string(signalNumber));
            }
        }
        entry.owner = &loop;
        ++entry.sources;
    }

    void release(int signalNumber) {
        std::lock_guard lock(mutex_);
        Entry& entry = entries_.at(static_cast<std::size_t>(signalNumber));
        if (--entry.sources == 0) {
            entry.owner = nullptr;
            ::signal(signalNumber, SIG_DFL);
            signalPipes[static_cast<std::size_t>(signalNumber)].store(0);
        }
    }

  private:
    struct Entry {
        const Loop* owner = nullptr;
        int sources = 0;
    };
    std::mutex mutex_; // guards entries_ and the dispositions it hands out
    std::array<Entry, NSIG> entries_{};
};

class SignalRegistration final : public Registration {
  public:
    SignalRegistration(Loop& loop, int signalNumber, std::function<void(int)> callback)
        : Registration(loop), signalNumber(signalNumber), callback_(std::move(callback)) {
        SignalOwners::instance().claim(signalNumber, loop, loop.signalPipe());
    }

    bool isActive() const override { return true; }

    void deliver() {
        const std::shared_ptr<Registration> keepAlive = shared_from_this();
        invokeGuarded("a signal callback", [&] { callback_(signalNumber); });
    }

    const int signalNumber;

  protected:
    void stopWatching() override { SignalOwners::instance().release(signalNumber); }

  private:
    std::function<void(int)> callback_;
};

Loop::Loop(std::shared_ptr<Clock> clockToUse) : clock(std::move(clockToUse)) {
    if (QCoreApplication::instance() == nullptr) {
        throw std::runtime_error("RunLoop: the Qt run loop needs a QCoreApplication first");
    }
    eventLoop = std::make_unique<QEventLoop>();
    receiver = std::make_unique<QObject>();
    timerWatch = std::make_unique<QTimer>();
    timerWatch->setSingleShot(true);
    timerWatch->setTimerType(Qt::PreciseTimer);
    QObject::connect(timerWatch.get(), &QTimer::timeout, receiver.get(),
                     [this] { fireDueTimers(); });
    mailbox = std::make_shared<Mailbox>(receiver.get());
    mailbox->onWake = [this] { onWakeup(); };
    clock->addObserver(*this);
}

Loop::~Loop() {
    clock->removeObserver(*this);
    mailbox->close();
    for (Registration* registration : std::exchange(registrations, {})) {
        registration->detach();
    }
    signalNotifier.reset();
    if (signalPipeRead >= 0) {
        ::close(signalPipeRead);
        ::close(signalPipeWrite);
    }
    timerWatch.reset();
    receiver.reset();
    eventLoop.reset();
}

Loop::Outcome Loop::run(std::optional<Clock::Duration> slice, const std::function<bool()>* done) {
    assertOnOwnerThread();
    const bool onePass = slice && *slice <= Clock::Duration::zero();
    bool sliceEnded = false;
    QTimer sliceEnd;
    sliceEnd.setSingleShot(true);
    sliceEnd.setTimerType(Qt::PreciseTimer);
    QObject::connect(&sliceEnd, &QTimer::timeout, [&sliceEnded] { sliceEnded = true; });
    if (slice && !onePass) {
        sliceEnd.start(toTimerMilliseconds(*slice));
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
        if (sliceEnded) {
            return Outcome::SliceEnded;
        }
        if (onePass) {
            eventLoop->processEvents(QEventLoop::AllEvents);
            sliceEnded = true;
        } else {
            eventLoop->processEvents(QEventLoop::WaitForMoreEvents);
        }
    }
}

void Loop::onWakeup() {
    mailbox->wakeArrived();
    runPostedTasks();
    fireDueTimers();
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
    if (timerWatch == nullptr) {
        return; // the loop is being destroyed
    }
    if (timers.empty()) {
        timerWatch->stop();
        return;
    }
    // Recomputed every time rather than kept: under a manual clock the same deadline maps to
    // a different real wait after each advance.
    timerWatch->start(toTimerMilliseconds(timers.begin()->deadline - clock->now()));
}

int Loop::signalPipe() {
    if (signalPipeWrite >= 0) {
        return signalPipeWrite;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw std::runtime_error("RunLoop: cannot make the signal pipe");
    }
    signalPipeRead = fds[0];
    signalPipeWrite = fds[1];
    signalNotifier = std::make_unique<QSocketNotifier>(signalPipeRead, QSocketNotifier::Read);
    QObject::connect(signalNotifier.get(), &QSocketNotifier::activated, receiver.get(),
                     [this] { deliverSignals(); });
    return signalPipeWrite;
}

void Loop::deliverSignals() {
    unsigned char numbers[64];
    const ssize_t count = ::read(signalPipeRead, numbers, sizeof numbers);
    if (count <= 0) {
        return;
    }
    std::vector<std::shared_ptr<Registration>> watchers;
    for (Registration* registration : registrations) {
        if (dynamic_cast<SignalRegistration*>(registration) != nullptr) {
            watchers.push_back(registration->shared_from_this());
        }
    }
    for (ssize_t index = 0; index < count; ++index) {
        for (const std::shared_ptr<Registration>& watcher : watchers) {
            auto& signal = static_cast<SignalRegistration&>(*watcher);
            // A callback may have removed this source, or ended the loop's interest in it.
            if (signal.loop() == this && signal.signalNumber == numbers[index]) {
                signal.deliver();
            }
        }
    }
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
