// The Qt implementation of the run loop: what the GUI programs run (see qt_run_loop.h).
#include "platform/runloop/qt/qt_run_loop.h"

#include "platform/runloop/loop_core.h"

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
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <unistd.h>

namespace tavrel::runloop_detail {
namespace {

// QTimer counts whole milliseconds: round up, so that a timer never fires before its deadline.
int toTimerMilliseconds(Clock::Duration duration) {
    const auto milliseconds =
        std::chrono::ceil<std::chrono::milliseconds>(std::max(duration, Clock::Duration::zero()));
    return static_cast<int>(std::min<std::int64_t>(milliseconds.count(), INT_MAX));
}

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

class FdRegistration;
class SignalRegistration;

class QtLoop final : public LoopWith<FdRegistration, SignalRegistration> {
  public:
    explicit QtLoop(std::shared_ptr<Clock> clock);
    ~QtLoop() override;

    Outcome run(std::optional<Clock::Duration> slice, const std::function<bool()>* done) override;

    // The write end of the loop's signal pipe, made at the first signal source.
    int signalPipe();

  private:
    void onWakeup();
    void updateTimerWatch() override;
    void deliverSignals();

    // Made first so that the thread has Qt's event dispatcher before any notifier or timer.
    std::unique_ptr<QEventLoop> eventLoop_;
    // Receives the queued calls of post(), stop() and clock advances.
    std::unique_ptr<QObject> receiver_;
    // One queued call at a time drains everything; set under the mailbox's lock.
    std::atomic<bool> wakePending_{false};
    // One Qt timer, set for the earliest deadline, stands for all of the loop's timers, so that
    // their order and due times follow the loop's clock rather than Qt's.
    std::unique_ptr<QTimer> timerWatch_;
    int signalPipeRead_ = -1;
    int signalPipeWrite_ = -1;
    std::unique_ptr<QSocketNotifier> signalNotifier_;
};

class FdRegistration final : public Registration {
  public:
    FdRegistration(LoopCore& loop, int fd, IoEvents events, std::function<void(IoEvents)> callback)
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

class SignalRegistration final : public Registration {
  public:
    SignalRegistration(LoopCore& loop, int signalNumber, std::function<void(int)> callback)
        : Registration(loop), signalNumber(signalNumber), callback_(std::move(callback)) {
        const int pipe = static_cast<QtLoop&>(loop).signalPipe();
        SignalOwners::instance().claim(signalNumber, loop, [signalNumber, pipe] {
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
        });
    }

    bool isActive() const override { return true; }

    void deliver() {
        const std::shared_ptr<Registration> keepAlive = shared_from_this();
        invokeGuarded("a signal callback", [&] { callback_(signalNumber); });
    }

    const int signalNumber;

  protected:
    void stopWatching() override {
        SignalOwners::instance().release(signalNumber, [this] {
            ::signal(signalNumber, SIG_DFL);
            signalPipes[static_cast<std::size_t>(signalNumber)].store(0);
        });
    }

  private:
    std::function<void(int)> callback_;
};

QtLoop::QtLoop(std::shared_ptr<Clock> clockToUse) : LoopWith(std::move(clockToUse)) {
    if (QCoreApplication::instance() == nullptr) {
        throw std::runtime_error("RunLoop: the Qt run loop needs a QCoreApplication first");
    }
    eventLoop_ = std::make_unique<QEventLoop>();
    receiver_ = std::make_unique<QObject>();
    timerWatch_ = std::make_unique<QTimer>();
    timerWatch_->setSingleShot(true);
    timerWatch_->setTimerType(Qt::PreciseTimer);
    QObject::connect(timerWatch_.get(), &QTimer::timeout, receiver_.get(),
                     [this] { fireDueTimers(); });
    openMailbox([this] {
        if (!wakePending_.exchange(true)) {
            QMetaObject::invokeMethod(
                receiver_.get(), [this] { onWakeup(); }, Qt::QueuedConnection);
        }
    });
}

QtLoop::~QtLoop() {
    shutDown();
    signalNotifier_.reset();
    if (signalPipeRead_ >= 0) {
        ::close(signalPipeRead_);
        ::close(signalPipeWrite_);
    }
    timerWatch_.reset();
    receiver_.reset();
    eventLoop_.reset();
}

LoopCore::Outcome QtLoop::run(std::optional<Clock::Duration> slice,
                              const std::function<bool()>* done) {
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
    return runPasses(done, sliceEnded, [&] {
        if (onePass) {
            eventLoop_->processEvents(QEventLoop::AllEvents);
            sliceEnded = true;
        } else {
            eventLoop_->processEvents(QEventLoop::WaitForMoreEvents);
        }
    });
}

void QtLoop::onWakeup() {
    // Cleared before draining: a post from now on needs a queued call of its own.
    wakePending_ = false;
    runPostedTasks();
    fireDueTimers();
}

void QtLoop::updateTimerWatch() {
    const std::optional<Clock::TimePoint> deadline = nextDeadline();
    if (!deadline) {
        timerWatch_->stop();
        return;
    }
    timerWatch_->start(toTimerMilliseconds(*deadline - clock->now()));
}

int QtLoop::signalPipe() {
    if (signalPipeWrite_ >= 0) {
        return signalPipeWrite_;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw std::runtime_error("RunLoop: cannot make the signal pipe");
    }
    signalPipeRead_ = fds[0];
    signalPipeWrite_ = fds[1];
    signalNotifier_ = std::make_unique<QSocketNotifier>(signalPipeRead_, QSocketNotifier::Read);
    QObject::connect(signalNotifier_.get(), &QSocketNotifier::activated, receiver_.get(),
                     [this] { deliverSignals(); });
    return signalPipeWrite_;
}

void QtLoop::deliverSignals() {
    unsigned char numbers[64];
    const ssize_t count = ::read(signalPipeRead_, numbers, sizeof numbers);
    if (count <= 0) {
        return;
    }
    const auto watchers = registrationsOf<SignalRegistration>();
    for (ssize_t index = 0; index < count; ++index) {
        for (const auto& watcher : watchers) {
            // A callback may have removed this source meanwhile.
            if (watcher->loop() == this && watcher->signalNumber == numbers[index]) {
                watcher->deliver();
            }
        }
    }
}

} // namespace

std::unique_ptr<LoopCore> makeLoop(std::shared_ptr<Clock> clock) {
    return std::make_unique<QtLoop>(std::move(clock));
}

} // namespace tavrel::runloop_detail
