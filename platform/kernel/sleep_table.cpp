/*
 * Puts threads to sleep on an address and wakes them through records that live on the sleepers'
 * own stacks. A sleeping call links its Sleeper into the list, releases the caller's mutex, and
 * ends in waitAndLeave, which waits, unlinks the record and takes the caller's mutex again. Wakers
 * find records by channel and mark them under the table's mutex, so a record is never touched once
 * its sleeper has left. sleepWorking adds a stretch of the caller's own work before the wait, with
 * an eventfd to interrupt it.
 */
#include "platform/kernel/sleep_table.h"

#include "platform/posix/unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

namespace tavrel::kernel {

std::chrono::nanoseconds SteadySleepClock::now() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
}

void SteadySleepClock::waitUntil(std::condition_variable& condition,
                                 std::unique_lock<std::mutex>& lock,
                                 std::chrono::nanoseconds deadline) {
    // The deadline counts from the steady clock's own epoch, as now() does, so it converts
    // straight back to a time point.
    condition.wait_until(
        lock, std::chrono::steady_clock::time_point(
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(deadline)));
}

void SteadySleepClock::pause(std::chrono::nanoseconds duration) {
    std::this_thread::sleep_for(duration);
}

int SleepTable::sleep(const void* channel, Mutex& mutex, std::chrono::nanoseconds timeout,
                      std::string_view waitMessage) {
    std::unique_lock lock(mutex_);
    Sleeper sleeper(channel, waitMessage);
    // Listed before the caller's mutex is released: a waker that takes that mutex next already
    // finds this sleeper.
    sleepers_.push_back(&sleeper);
    changed_.notify_all();
    mutex.unlock();

    return waitAndLeave(sleeper, lock, mutex, clock_.now() + timeout);
}

int SleepTable::waitAndLeave(Sleeper& sleeper, std::unique_lock<std::mutex>& lock, Mutex& mutex,
                             std::chrono::nanoseconds deadline) {
    // Notifications also come from timeChanged and may be spurious, so only the flag and the clock
    // end the wait. With a timeout of 0 the deadline is already reached, and the loop is skipped.
    while (!sleeper.woken && clock_.now() < deadline) {
        clock_.waitUntil(sleeper.condition, lock, deadline);
    }
    // The lock is held from the last check until the record is unlinked, so a wake-up spent on
    // this sleeper always answers 0, even if the deadline has passed as well.
    const bool woken = sleeper.woken;
    sleepers_.remove(&sleeper);
    changed_.notify_all();
    lock.unlock();

    // Retaking the caller's mutex after the table's keeps the one lock order.
    mutex.lock();
    return woken ? 0 : EWOULDBLOCK;
}

int SleepTable::sleepWorking(const void* channel, Mutex& mutex, std::chrono::nanoseconds timeout,
                             std::string_view waitMessage,
                             const std::function<void(const Work&)>& work) {
    // One eventfd per thread, kept: accessing threads sleep again and again. It is empty
    // between sleeps: a sleep whose waker wrote it drains it once it has left the table.
    thread_local UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    std::unique_lock lock(mutex_);
    Sleeper sleeper(channel, waitMessage);
    sleeper.wakeFd = wake.get();
    sleeper.thread = std::this_thread::get_id();
    sleepers_.push_back(&sleeper);
    changed_.notify_all();
    mutex.unlock();

    // Fixed before the work starts, so time spent working counts: with a timeout of 10 s and 4 s
    // of work, 6 s are left to wait.
    const std::chrono::nanoseconds deadline = clock_.now() + timeout;
    // Without an eventfd the work is skipped and the call becomes an ordinary sleep.
    if (wake) {
        lock.unlock();
        work(Work{deadline,
                  [this, &sleeper] {
                      // The flag is written by other threads under the table's mutex, so the work
                      // has to read it under that mutex too, which is why the lock is released
                      // before the work starts.
                      std::lock_guard guard(mutex_);
                      return sleeper.woken;
                  },
                  wake.get()});
        lock.lock();
    }
    const int result = waitAndLeave(sleeper, lock, mutex, deadline);
    if (sleeper.wakeWritten) { // out of the table: nobody writes it any more
        std::uint64_t count = 0;
        // One read resets the counter to zero however many writes it holds. A count left behind
        // would make the next sleep's descriptor readable at once.
        static_cast<void>(::read(wake.get(), &count, sizeof count));
    }
    return result;
}

void SleepTable::wakeLocked(Sleeper& sleeper) {
    sleeper.woken = true;
    sleeper.condition.notify_one();
    // A working sleeper that wakes itself (it ran the callback that woke it) needs no signal.
    if (sleeper.wakeFd >= 0 && sleeper.thread != std::this_thread::get_id()) {
        const std::uint64_t one = 1;
        static_cast<void>(::write(sleeper.wakeFd, &one, sizeof one));
        sleeper.wakeWritten = true;
    }
}

void SleepTable::wakeup(const void* channel) {
    std::lock_guard lock(mutex_);
    for (Sleeper* sleeper : sleepers_) {
        // A woken sleeper stays listed until its thread runs again. Skipping it lets two quick
        // wakeupOne calls wake two sleepers instead of the same one twice.
        if (sleeper->channel == channel && !sleeper->woken) {
            wakeLocked(*sleeper);
        }
    }
}

void SleepTable::wakeupOne(const void* channel) {
    std::lock_guard lock(mutex_);
    for (Sleeper* sleeper : sleepers_) {
        if (sleeper->channel == channel && !sleeper->woken) {
            wakeLocked(*sleeper);
            return;
        }
    }
}

void SleepTable::timeChanged() {
    std::lock_guard lock(mutex_);
    for (Sleeper* sleeper : sleepers_) {
        sleeper->condition.notify_one();
    }
}

std::size_t SleepTable::countLocked(std::string_view waitMessage) const {
    return static_cast<std::size_t>(
        std::count_if(sleepers_.begin(), sleepers_.end(), [&](const Sleeper* sleeper) {
            // Sleepers already woken but not yet unlinked are not counted.
            return !sleeper->woken && sleeper->waitMessage == waitMessage;
        }));
}

std::size_t SleepTable::sleeperCount(std::string_view waitMessage) const {
    std::lock_guard lock(mutex_);
    return countLocked(waitMessage);
}

bool SleepTable::waitForSleepers(std::string_view waitMessage, std::size_t count,
                                 std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // The count can rise only when a sleeper joins, and each joining notifies changed_. The limit
    // runs in real time, whatever clock the table uses.
    return changed_.wait_for(lock, limit, [&] { return countLocked(waitMessage) >= count; });
}

} // namespace tavrel::kernel
