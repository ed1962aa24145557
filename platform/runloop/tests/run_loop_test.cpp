/*
 * Exercises the run loop through its timers, descriptor watches, signals, posted tasks and ways of
 * stopping. Timer tests mostly use a manual clock: they move it and run one pass without waiting,
 * so deadlines are exact. The others run on real time and wait for a condition set by a callback,
 * with a long limit that only a failure reaches. Callbacks run on the thread that runs the loop,
 * so plain variables suffice there, while handles held by the test keep its sources registered.
 */
#include "platform/runloop/run_loop.h"

#include <atomic>
#include <csignal>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tavrel {
namespace {

using namespace std::chrono_literals;

// Long enough never to be reached when the code works; only a broken loop waits this long.
constexpr auto kPatience = 30s;

// Owns both ends of a pipe and closes them on destruction. Copying is disabled because a second
// owner would close the same descriptors again, perhaps after the numbers had been given to
// another file.
class Pipe {
  public:
    Pipe() {
        if (::pipe(fds_) != 0) {
            throw std::runtime_error("pipe failed");
        }
    }
    ~Pipe() {
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    int readEnd() const { return fds_[0]; }
    int writeEnd() const { return fds_[1]; }
    // A fatal assertion returns only from this helper, so the calling test carries on after a
    // failed write.
    void writeByte() const { ASSERT_EQ(::write(fds_[1], "x", 1), 1); }

  private:
    int fds_[2];
};

class ManualClockLoopTest : public ::testing::Test {
  protected:
    // Moves the clock and lets the loop handle what became due, without waiting.
    void advance(Clock::Duration by) {
        clock->advance(by);
        loop.runFor(0s);
    }

    // Declared before the loop because members are initialised in order and the loop's initialiser
    // uses the clock.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    RunLoop loop{clock};
};

// Timers.

TEST_F(ManualClockLoopTest, OneShotTimerFiresOnceWhenTheClockReachesItsDeadline) {
    int fired = 0;
    Timer timer = loop.addTimer(10s, [&] { ++fired; });

    advance(9s);
    EXPECT_EQ(fired, 0);
    EXPECT_TRUE(timer.isArmed());
    advance(1s);
    EXPECT_EQ(fired, 1);
    EXPECT_FALSE(timer.isArmed());
    advance(100s);
    EXPECT_EQ(fired, 1);
}

TEST_F(ManualClockLoopTest, FireTimeCountsFromTheGivenMomentNotFromArming) {
    const Clock::TimePoint start = clock->now();
    int fired = 0;
    // The one-hour delays only create the handles; setFireTime below replaces both deadlines. The
    // callbacks add 1 and 10, so the sum tells which of them fired.
    Timer late = loop.addTimer(1h, [&] { ++fired; });
    Timer due = loop.addTimer(1h, [&] { fired += 10; });

    clock->advance(5s); // the clock moves between taking `start` and arming
    late.setFireTime(start + 8s);
    due.setFireTime(start + 2s); // already past: fires on the next pass
    loop.runFor(0s);
    EXPECT_EQ(fired, 10);
    // The clock is at 7 s here, one short of the late timer's 8 s. Had the 8 s been counted from
    // the arming at 5 s, it would be due at 13 s and the last check would fail.
    advance(2s);
    EXPECT_EQ(fired, 10);
    advance(1s);
    EXPECT_EQ(fired, 11);
}

TEST_F(ManualClockLoopTest, RepeatingTimerFiresEveryIntervalAndSkipsMissedOnesKeepingPhase) {
    int fired = 0;
    Timer timer = loop.addRepeatingTimer(10s, [&] { ++fired; });

    advance(10s); // t = 10
    EXPECT_EQ(fired, 1);
    advance(10s); // t = 20
    EXPECT_EQ(fired, 2);
    advance(35s); // t = 55: the deadlines 30, 40 and 50 give one firing
    EXPECT_EQ(fired, 3);
    advance(4s); // t = 59
    EXPECT_EQ(fired, 3);
    // Restarting the interval from the late firing at 55 would make the next one due at 65, and
    // this step would see nothing.
    advance(1s); // t = 60: still on the original phase
    EXPECT_EQ(fired, 4);
    EXPECT_TRUE(timer.isArmed());
}

TEST_F(ManualClockLoopTest, StoppedTimerDoesNotFire) {
    const std::map<std::string, std::function<void(Timer&)>> ways = {
        {"cancel", [](Timer& timer) { timer.cancel(); }},
        {"remove", [](Timer& timer) { timer.remove(); }},
        {"handle replaced", [](Timer& timer) { timer = Timer(); }},
    };
    for (const auto& [name, stop] : ways) {
        SCOPED_TRACE(name);
        int fired = 0;
        Timer timer = loop.addRepeatingTimer(5s, [&] { ++fired; });
        stop(timer);
        advance(20s);
        EXPECT_EQ(fired, 0);
        EXPECT_FALSE(timer.isArmed());
        // A cancelled timer still has its handle, yet it no longer counts as a source, just like
        // one that was removed.
        EXPECT_FALSE(loop.hasSources());
    }
}

TEST_F(ManualClockLoopTest, SetNextFireRestartsAQuietPeriodAndRearmsAFiredTimer) {
    int fired = 0;
    Timer quiet = loop.addTimer(10s, [&] { ++fired; });

    advance(8s);
    // The new delay replaces the old deadline instead of adding a second one: at t = 13 nothing
    // has fired although t = 10 has passed, and at t = 18 it fires once.
    quiet.setNextFire(10s); // due at t = 18 now
    advance(5s);
    EXPECT_EQ(fired, 0);
    advance(5s);
    EXPECT_EQ(fired, 1);

    quiet.setNextFire(1s);
    advance(1s);
    EXPECT_EQ(fired, 2);

    quiet.cancel();
    // Cancelling does not use up the handle: the same callback can be armed again, here from t =
    // 19 to fire at t = 21.
    quiet.setNextFire(2s);
    advance(2s);
    EXPECT_EQ(fired, 3);
}

TEST_F(ManualClockLoopTest, DueTimersFireInDeadlineOrderTiesInArmingOrder) {
    std::vector<std::string> order;
    Timer late = loop.addTimer(10s, [&] { order.push_back("late"); });
    Timer early = loop.addTimer(5s, [&] { order.push_back("early"); });
    Timer tie = loop.addTimer(5s, [&] { order.push_back("tie"); });

    // One jump makes all three due in the same pass, so the order comes from the deadlines 5, 5
    // and 10 and not from the order of adding, in which the late timer is first.
    advance(20s);
    EXPECT_EQ(order, (std::vector<std::string>{"early", "tie", "late"}));
}

TEST_F(ManualClockLoopTest, TimerMayDestroyItsHandleAndOthersInsideItsCallback) {
    int firstFired = 0;
    int secondFired = 0;
    std::optional<Timer> second;
    // The captured string lives in the callback being run: ASan reports it if the callback dies
    // with its handle.
    Timer first = loop.addRepeatingTimer(1s, [&, text = std::string(64, 'x')] {
        ++firstFired;
        first = Timer();
        // Both timers are due in this same pass and the first was armed earlier, so the second is
        // destroyed when already due and must still not fire.
        second.reset();
        EXPECT_EQ(text.size(), 64U);
    });
    second = loop.addTimer(1s, [&] { ++secondFired; });

    advance(5s);
    EXPECT_EQ(firstFired, 1);
    EXPECT_EQ(secondFired, 0);
}

TEST_F(ManualClockLoopTest, TimerArmedWithZeroDelayInsideACallbackWaitsForTheNextPass) {
    int fired = 0;
    Timer again;
    Timer timer = loop.addTimer(1s, [&] {
        ++fired;
        // Its deadline is the current moment, so it is due at once. Firing it within the same pass
        // would let a callback that keeps arming zero delays hold that pass forever.
        again = loop.addTimer(0s, [&] { ++fired; });
    });

    advance(1s);
    EXPECT_EQ(fired, 1);
    // The next pass fires it at once, without waiting in real time for the old deadline.
    loop.runFor(0s);
    EXPECT_EQ(fired, 2);
}

TEST(ManualClockTest, AdvanceFromAnotherThreadWakesTheLoop) {
    auto clock = std::make_shared<ManualClock>();
    RunLoop loop(clock);
    bool fired = false;
    Timer timer = loop.addTimer(1h, [&] { fired = true; });

    // The advance may come before the loop starts waiting or during the wait; in the second case
    // the clock has to wake it, since an hour of real time never passes.
    std::thread mover([&] { clock->advance(1h); });
    EXPECT_TRUE(loop.runUntil([&] { return fired; }, kPatience));
    mover.join();
}

TEST(SystemClockTest, TimerFiresInRealTime) {
    RunLoop loop;
    bool fired = false;
    Timer timer = loop.addTimer(1ms, [&] { fired = true; });
    EXPECT_TRUE(loop.runUntil([&] { return fired; }, kPatience));
}

TEST(TimerArgumentsTest, RepeatingTimerNeedsAPositiveInterval) {
    RunLoop loop;
    EXPECT_THROW(loop.addRepeatingTimer(0s, [] {}), std::invalid_argument);
    // A zero delay is refused only for repeating timers, which would be due again without end; a
    // missing callback is refused for a one-shot timer too.
    EXPECT_THROW(loop.addTimer(1s, nullptr), std::invalid_argument);
}

// File descriptor sources.

TEST(FdSourceTest, ReportsTheReadyEvents) {
    // One end of a pipe, the events asked for, and the events the callback should get. The last
    // case shows that only what is ready is passed on, not the whole set that was asked for.
    struct Case {
        const char* name;
        bool watchReadEnd;
        IoEvents watched;
        IoEvents expected;
    };
    const Case cases[] = {
        {"readable pipe", true, IoEvents::Readable, IoEvents::Readable},
        {"writable pipe", false, IoEvents::Writable, IoEvents::Writable},
        {"writable pipe watched for both", false, IoEvents::ReadableAndWritable,
         IoEvents::Writable},
    };
    RunLoop loop;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pipe pipe;
        pipe.writeByte();
        std::optional<IoEvents> seen;
        // Declared after the pipe and so destroyed before it: the watch ends before its descriptor
        // is closed, and the next case may get the same descriptor number.
        FdSource source = loop.watchFd(c.watchReadEnd ? pipe.readEnd() : pipe.writeEnd(), c.watched,
                                       [&](IoEvents events) { seen = events; });
        ASSERT_TRUE(loop.runUntil([&] { return seen.has_value(); }, kPatience));
        EXPECT_EQ(*seen, c.expected);
    }
}

TEST(FdSourceTest, SourceRemovedInsideItsCallbackIsNotCalledAgain) {
    RunLoop loop;
    Pipe pipe;
    pipe.writeByte(); // never read, so the pipe stays readable
    int calls = 0;
    // Declared before it is assigned so that the callback can capture the variable and replace it
    // while it is being called.
    FdSource source;
    source = loop.watchFd(pipe.readEnd(), IoEvents::Readable, [&](IoEvents) {
        ++calls;
        source = FdSource();
    });

    ASSERT_TRUE(loop.runUntil([&] { return calls > 0; }, kPatience));
    loop.runFor(0s);
    loop.runFor(0s);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(source.isValid());
}

TEST(FdSourceTest, NoEventsPausesTheSourceUntilEventsAreSetAgain) {
    RunLoop loop;
    Pipe pipe;
    pipe.writeByte();
    int calls = 0;
    // Watching for no events gives a valid handle that does not count as a source of the loop,
    // even though a byte is waiting.
    FdSource source = loop.watchFd(pipe.readEnd(), IoEvents::None, [&](IoEvents) { ++calls; });

    loop.runFor(0s);
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(loop.hasSources());

    source.setEvents(IoEvents::Readable);
    EXPECT_TRUE(loop.hasSources());
    EXPECT_TRUE(loop.runUntil([&] { return calls > 0; }, kPatience));
}

// Signals.

TEST(SignalSourceTest, DeliversDaemonSignalsOnTheLoop) {
    RunLoop loop;
    for (int signalNumber : {SIGHUP, SIGTERM, SIGINT, SIGABRT, SIGUSR1}) {
        SCOPED_TRACE(signalNumber);
        int delivered = 0;
        // The watch has to exist before the raise, because the default action of these signals
        // ends the process. It is dropped at the end of each turn.
        SignalSource source =
            loop.watchSignal(signalNumber, [&](int number) { delivered = number; });
        ASSERT_EQ(::raise(signalNumber), 0);
        EXPECT_TRUE(loop.runUntil([&] { return delivered != 0; }, kPatience));
        EXPECT_EQ(delivered, signalNumber);
    }
}

TEST(SignalSourceTest, ProcessSignalRunsTheCallbackOnTheLoopThread) {
    std::promise<void> watching;
    std::thread::id callbackThread;
    std::thread::id loopThread;
    std::thread worker([&] {
        loopThread = std::this_thread::get_id();
        RunLoop loop;
        bool delivered = false;
        SignalSource source = loop.watchSignal(SIGHUP, [&](int) {
            callbackThread = std::this_thread::get_id();
            delivered = true;
        });
        // Released only once the signal is watched; a SIGHUP sent earlier would end the process by
        // its default action.
        watching.set_value();
        loop.runUntil([&] { return delivered; }, kPatience);
    });
    watching.get_future().wait();
    // Sent to the process, so the kernel may interrupt any thread; the callback must still run
    // on the loop's thread.
    ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
    // Joining first makes both thread ids, written by the worker, readable here without a lock.
    worker.join();
    EXPECT_EQ(callbackThread, loopThread);
}

TEST(SignalSourceTest, OneLoopAtATimeMayWatchASignal) {
    RunLoop loop;
    std::optional<SignalSource> source = loop.watchSignal(SIGUSR2, [](int) {});

    auto watchOnAnotherLoop = [] {
        // A thread can have only one loop, so the second loop gets a thread of its own. Waiting
        // for the result means that the other loop and its watch are gone before the next step.
        return std::async(std::launch::async,
                          [] {
                              RunLoop other;
                              try {
                                  SignalSource taken = other.watchSignal(SIGUSR2, [](int) {});
                                  return true;
                              } catch (const std::logic_error&) {
                                  return false;
                              }
                          })
            .get();
    };
    EXPECT_FALSE(watchOnAnotherLoop());
    source.reset();
    EXPECT_TRUE(watchOnAnotherLoop());
    // SIGKILL cannot be caught by any process, so it is refused as a bad argument and not as a
    // signal already taken.
    EXPECT_THROW(loop.watchSignal(SIGKILL, [](int) {}), std::invalid_argument);
}

// Posting across threads.

TEST(PostTest, TasksFromSeveralThreadsAllArriveInEachThreadsOrder) {
    constexpr int kThreads = 4;
    constexpr int kTasksPerThread = 2000;
    RunLoop loop;
    const RunLoopRef target = loop.ref();
    // Sized before the threads start and changed only by tasks on the loop's thread, so neither
    // the lists nor the total need a lock.
    std::vector<std::vector<int>> received(kThreads);
    int total = 0;

    std::vector<std::thread> posters;
    for (int thread = 0; thread < kThreads; ++thread) {
        posters.emplace_back([&, thread] {
            for (int n = 0; n < kTasksPerThread; ++n) {
                EXPECT_TRUE(target.post([&, thread, n] {
                    received[thread].push_back(n);
                    ++total;
                }));
            }
        });
    }
    EXPECT_TRUE(loop.runUntil([&] { return total == kThreads * kTasksPerThread; }, kPatience));
    for (std::thread& poster : posters) {
        poster.join();
    }
    // Only the order within one poster is promised; tasks of different threads may be interleaved
    // in any way.
    for (int thread = 0; thread < kThreads; ++thread) {
        ASSERT_EQ(received[thread].size(), static_cast<std::size_t>(kTasksPerThread));
        for (int n = 0; n < kTasksPerThread; ++n) {
            ASSERT_EQ(received[thread][n], n) << "thread " << thread;
        }
    }
}

TEST(PostTest, RunNestedInATaskKeepsTheOrderOfLaterTasks) {
    RunLoop loop;
    std::vector<std::string> started;
    bool nestedSawSecond = false;
    loop.post([&] {
        started.push_back("first");
        // The second task must be reachable from inside the first. If the loop set a whole batch
        // aside before running it, this nested run would not find the second task and would wait
        // until its time limit.
        nestedSawSecond = loop.runUntil([&] { return started.size() >= 2; }, kPatience);
    });
    loop.post([&] { started.push_back("second"); });
    loop.post([&] { started.push_back("third"); });

    loop.runUntil([&] { return started.size() == 3; }, kPatience);
    EXPECT_TRUE(nestedSawSecond);
    EXPECT_EQ(started, (std::vector<std::string>{"first", "second", "third"}));
}

TEST(PostTest, ThrowingTaskIsReportedAndTheLoopCarriesOn) {
    RunLoop loop;
    bool later = false;
    loop.post([] { throw std::runtime_error("task failed"); });
    loop.post([&] { later = true; });
    // Capturing starts before the run, since the report is written to stderr while the throwing
    // task is handled.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(loop.runUntil([&] { return later; }, kPatience));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("task failed"), std::string::npos);
}

TEST(PostTest, PostingToADestroyedLoopAnswersFalseAndQueuedTasksAreDropped) {
    auto capture = std::make_shared<int>(0);
    RunLoopRef ref;
    std::thread([&] {
        RunLoop loop;
        ref = loop.ref();
        // The loop is destroyed without ever running: the post is accepted, but the task is
        // dropped with the queue, so the counter stays 0.
        EXPECT_TRUE(ref.post([capture] { ++*capture; }));
    }).join();

    EXPECT_FALSE(ref.post([] {}));
    EXPECT_FALSE(ref.stop());
    EXPECT_EQ(*capture, 0);
    EXPECT_EQ(capture.use_count(), 1); // the dropped task's captures were released
    EXPECT_FALSE(RunLoopRef().post([] {}));
}

TEST(RunLoopTest, MainLoopIsReachableFromOtherThreads) {
    // On Linux the thread id equals the process id only on the main thread, and the loop made here
    // must be the one that RunLoop::main() reaches.
    ASSERT_EQ(::gettid(), ::getpid()) << "tests run on the process's main thread";
    std::thread::id ranOn;
    {
        RunLoop loop;
        EXPECT_EQ(RunLoop::current(), &loop);
        std::thread([] {
            EXPECT_EQ(RunLoop::current(), nullptr);
            // The task runs on the main thread, so current() is the main loop there, although it
            // was null on the thread that posted. Its stop is what makes the runFor below answer
            // true.
            RunLoop::main().post([] { RunLoop::current()->stop(); });
        }).join();
        EXPECT_TRUE(loop.runFor(kPatience));
        loop.post([&] { ranOn = std::this_thread::get_id(); });
        // A default-constructed id stands for no thread, so it serves as the mark that the task
        // has not run yet.
        loop.runUntil([&] { return ranOn != std::thread::id(); }, kPatience);
        EXPECT_THROW(RunLoop second, std::logic_error);
    }
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    // Once the main loop is gone, posting to it is answered with false, and the thread has no
    // current loop.
    EXPECT_FALSE(RunLoop::main().post([] {}));
    EXPECT_EQ(RunLoop::current(), nullptr);
}

// Running and stopping.

// run() returns even when the stop comes before it starts; a watchdog timer bounds the wait, so
// a lost stop fails here instead of hanging until ctest's time-out.
TEST(RunLoopTest, StopFromAnotherThreadEndsRun) {
    RunLoop loop;
    bool watchdogFired = false;
    Timer watchdog = loop.addTimer(kPatience, [&] {
        watchdogFired = true;
        loop.stop();
    });
    std::thread stopper([&loop] { loop.stop(); });
    loop.run();
    stopper.join();
    EXPECT_FALSE(watchdogFired) << "the stop from another thread was lost";
}

TEST(RunLoopTest, RunForAnswersWhetherAStopEndedIt) {
    RunLoop loop;
    EXPECT_FALSE(loop.runFor(10ms));
    loop.post([&] { loop.stop(); });
    EXPECT_TRUE(loop.runFor(kPatience));
}

TEST(RunLoopTest, RunUntilLeavesAStopForTheEnclosingRun) {
    RunLoop loop;
    bool done = false;
    loop.stop();
    loop.post([&] { done = true; });
    // The stop is already pending, yet this run goes on until its condition holds and does not use
    // the stop up; the runFor after it then ends at once with true.
    EXPECT_TRUE(loop.runUntil([&] { return done; }, kPatience));
    EXPECT_TRUE(loop.runFor(kPatience));
    EXPECT_FALSE(loop.runUntil([] { return false; }, 1ms));
}

// A condition that no event of the loop announces (here a flag another thread sets without
// waking the loop) is still seen, by the poll interval's passes, and the interval's timer does
// not outlive the call.
TEST(RunLoopTest, RunUntilWithAPollIntervalSeesConditionsNoEventAnnounces) {
    RunLoop loop;
    std::atomic<bool> looking{false};
    std::atomic<bool> flag{false};
    std::thread setter([&] {
        // Holds the flag back until the loop has begun to look at the condition, so that it is not
        // already set when the run starts.
        while (!looking) {
            std::this_thread::yield();
        }
        flag = true;
    });
    EXPECT_TRUE(loop.runUntil(
        [&] {
            looking = true;
            return flag.load();
        },
        kPatience, 5ms));
    setter.join();
    int passes = 0;
    EXPECT_FALSE(loop.runUntil(
        [&] {
            ++passes;
            return false;
        },
        50ms));
    // Without an interval, the condition is looked at about once at the start and once at the time
    // limit. A leftover 5 ms timer would add around ten passes within the 50 ms.
    EXPECT_LE(passes, 2) << "the poll timer of the call before still wakes the loop";
}

TEST(RunLoopTest, HandlesOutlivingTheirLoopAreInert) {
    Timer timer;
    FdSource source;
    Pipe pipe;
    {
        RunLoop loop;
        timer = loop.addTimer(1s, [] {});
        source = loop.watchFd(pipe.readEnd(), IoEvents::Readable, [](IoEvents) {});
        EXPECT_TRUE(loop.hasSources());
    }
    EXPECT_FALSE(timer.isValid());
    EXPECT_FALSE(source.isValid());
    // Arming a timer or changing events through a handle whose loop is gone must do nothing,
    // neither throw nor touch the destroyed loop.
    timer.setNextFire(1s);
    EXPECT_FALSE(timer.isArmed());
    source.setEvents(IoEvents::Writable);
}

} // namespace
} // namespace tavrel
