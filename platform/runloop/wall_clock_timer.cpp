#include "platform/runloop/wall_clock_timer.h"

#include "platform/paths/paths.h"
#include "platform/posix/unique_fd.h"
#include "platform/runloop/thread_affinity.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <sys/timerfd.h>
#include <unistd.h>

namespace tavrel {
namespace wall_clock_detail {
namespace {

using TimePoint = WallClock::TimePoint;

// Where the clock-change source parks its kernel timer: far enough to never fire, below the
// kernel's limit for absolute CLOCK_REALTIME dates (year 2262).
constexpr std::time_t kNeverSeconds = 9'000'000'000;

timespec toTimespec(TimePoint date) {
    const auto sinceEpoch =
        std::chrono::duration_cast<std::chrono::nanoseconds>(date.time_since_epoch());
    if (sinceEpoch.count() <= 0) {
        // An all-zero value would disarm the timer: a date before 1970 has passed, fire now.
        return timespec{0, 1};
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch);
    const auto nanoseconds = sinceEpoch - seconds;
    if (seconds.count() >= kNeverSeconds) {
        return timespec{kNeverSeconds, 0};
    }
    return timespec{static_cast<std::time_t>(seconds.count()),
                    static_cast<long>(nanoseconds.count())};
}

} // namespace

// One source on a loop that fires at a date, or (clockChangesOnly) whenever the clock is set.
// Shared with tasks posted by a manual clock's observer, which find it expired once it is gone.
class Source final : public WallClockObserver, public std::enable_shared_from_this<Source> {
  public:
    enum class Kind { Timer, ClockChange };

    Source(RunLoop& loop, std::shared_ptr<WallClock> clock, Kind kind,
           std::function<void()> callback)
        : loop_(loop.ref()), clock_(std::move(clock)), kind_(kind), callback_(std::move(callback)) {
    }

    void start(RunLoop& loop) {
        if (clock_->isMachineClock()) {
            timer_ = UniqueFd(::timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC));
            if (!timer_) {
                throw std::runtime_error(std::string("timerfd_create: ") + std::strerror(errno));
            }
            source_ = loop.watchFd(timer_.get(), IoEvents::Readable,
                                   [this](IoEvents) { onTimerReadable(); });
            if (kind_ == Kind::ClockChange) {
                armKernelTimer(TimePoint(std::chrono::seconds(kNeverSeconds)));
            }
        } else {
            clock_->addObserver(*this);
            observing_ = true;
        }
    }

    ~Source() {
        affinity_.check();
        if (observing_) {
            clock_->removeObserver(*this);
        }
        source_.remove();
    }

    void setFireDate(TimePoint date) {
        affinity_.check();
        fireDate_ = date;
        if (timer_) {
            armKernelTimer(date);
        } else {
            postCheck();
        }
    }

    void cancel() {
        affinity_.check();
        fireDate_.reset();
        if (timer_) {
            const itimerspec disarmed{};
            ::timerfd_settime(timer_.get(), 0, &disarmed, nullptr);
        }
    }

    std::optional<TimePoint> fireDate() const { return fireDate_; }

    void wallClockMoved(WallClockMove move) override {
        if (kind_ == Kind::ClockChange) {
            if (move == WallClockMove::Set) {
                std::weak_ptr<Source> weak = weak_from_this();
                loop_.post([weak] {
                    if (auto self = weak.lock()) {
                        self->callback_();
                    }
                });
            }
            return;
        }
        postCheck();
    }

  private:
    // Cancel-on-set: a set clock makes the next read fail with ECANCELED, whatever the date.
    // When the clock was set since the timer was last armed and before anything read it, the
    // kernel arms the timer all the same but answers ECANCELED: the new date is in force, on the
    // clock as it now reads, which is what a set asks of a timer. A clock-change source is armed
    // only as it starts and as it reports a set, so it misses no set either way.
    void armKernelTimer(TimePoint date) {
        const itimerspec value{{0, 0}, toTimespec(date)};
        if (::timerfd_settime(timer_.get(), TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &value,
                              nullptr) != 0 &&
            errno != ECANCELED) {
            throw std::runtime_error(std::string("timerfd_settime: ") + std::strerror(errno));
        }
    }

    void onTimerReadable() {
        std::uint64_t expirations = 0;
        const ssize_t got = ::read(timer_.get(), &expirations, sizeof expirations);
        if (got < 0 && errno == ECANCELED) {
            onClockSet();
            return;
        }
        if (got != static_cast<ssize_t>(sizeof expirations) || kind_ == Kind::ClockChange) {
            return;
        }
        fire();
    }

    // The kernel forgets nothing of the date, but the timer must be armed again to hear the next
    // set; an armed timer whose date has passed now fires at once.
    void onClockSet() {
        if (kind_ == Kind::ClockChange) {
            armKernelTimer(TimePoint(std::chrono::seconds(kNeverSeconds)));
            callback_();
        } else if (fireDate_) {
            armKernelTimer(*fireDate_);
        }
    }

    void postCheck() {
        std::weak_ptr<Source> weak = weak_from_this();
        loop_.post([weak] {
            if (auto self = weak.lock();
                self && self->fireDate_ && self->clock_->now() >= *self->fireDate_) {
                self->fire();
            }
        });
    }

    void fire() {
        fireDate_.reset();
        // The callback may arm the timer again, or destroy it: nothing of this object is used
        // after the call.
        const std::function<void()> callback = callback_;
        callback();
    }

    ThreadAffinity affinity_;
    RunLoopRef loop_;
    std::shared_ptr<WallClock> clock_;
    Kind kind_;
    std::function<void()> callback_;
    UniqueFd timer_;
    FdSource source_;
    bool observing_ = false;
    std::optional<TimePoint> fireDate_;
};

} // namespace wall_clock_detail

WallClockTimer::WallClockTimer(RunLoop& loop, std::shared_ptr<WallClock> clock,
                               std::function<void()> fired)
    : source_(std::make_shared<wall_clock_detail::Source>(
          loop, std::move(clock), wall_clock_detail::Source::Kind::Timer, std::move(fired))) {
    source_->start(loop);
}

WallClockTimer::~WallClockTimer() = default;

void WallClockTimer::setFireDate(WallClock::TimePoint date) {
    source_->setFireDate(date);
}

void WallClockTimer::cancel() {
    source_->cancel();
}

bool WallClockTimer::isArmed() const {
    return source_->fireDate().has_value();
}

std::optional<WallClock::TimePoint> WallClockTimer::fireDate() const {
    return source_->fireDate();
}

ClockChangeSource::ClockChangeSource(RunLoop& loop, std::shared_ptr<WallClock> clock,
                                     std::function<void()> changed)
    : source_(std::make_shared<wall_clock_detail::Source>(
          loop, std::move(clock), wall_clock_detail::Source::Kind::ClockChange,
          std::move(changed))) {
    source_->start(loop);
}

ClockChangeSource::~ClockChangeSource() = default;

std::string TimeZoneWatch::timeZoneFile() {
    return paths::resolve("/etc/localtime");
}

std::unique_ptr<TimeZoneWatch> TimeZoneWatch::start(RunLoop& loop, std::function<void()> changed,
                                                    std::string* error) {
    auto watch = FileWatch::start(
        loop, {timeZoneFile()},
        [changed = std::move(changed)](std::size_t) {
            // The C library keeps the zone it read; have it read the file again first.
            ::tzset();
            changed();
        },
        error);
    if (!watch) {
        return nullptr;
    }
    return std::unique_ptr<TimeZoneWatch>(new TimeZoneWatch(std::move(watch)));
}

} // namespace tavrel
