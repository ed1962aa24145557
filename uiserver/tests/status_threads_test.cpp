// The agent's status threads against scripted on-access and update services: when a lost
// service counts as not running, what each reply is handed over as, the hand-off under a burst,
// and the threads' end at quit.
#include "clients/onaccess/vg_request.h"
#include "desktop/testsupport/scripted_listener.h"
#include "platform/runloop/run_loop.h"
#include "platform/testsupport/eventually.h"
#include "platform/testsupport/testsupport.h"
#include "uiserver/status_threads.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

namespace tavrel::uiserver {
namespace {

using namespace std::chrono_literals;
using namespace autoupdate;
using app::testing::ScriptedListener;
namespace listener = app::testing;

constexpr int kLimit = 300;

struct Recorder : StatusReceiver {
    void updateVGStatus(int status) override { vg.push_back(status); }
    void updateGWStatus(const GWStatusRecord& record) override { gw.push_back(record.state); }
    std::vector<int> vg;
    std::vector<int> gw;
};

// An on-access service that answers each status request with the next reply of `replies`, then
// parks the next request as the daemon does, until the service goes.
ScriptedListener::Script vigimon(std::vector<std::uint32_t> replies) {
    return [replies](int fd, const std::atomic<bool>& going) {
        for (std::uint32_t reply : replies) {
            onaccess::VigimonRequest request{};
            if (!listener::exchangeAll(fd, &request, sizeof request, false, going) ||
                request.command != 5 ||
                !listener::exchangeAll(fd, &reply, sizeof reply, true, going)) {
                return;
            }
        }
        onaccess::VigimonRequest parked{};
        while (!going && listener::exchangeAll(fd, &parked, sizeof parked, false, going)) {
        }
    };
}

ScriptedListener::Script autoUpdate(std::vector<std::int32_t> states) {
    return [states](int fd, const std::atomic<bool>& going) {
        for (std::int32_t state : states) {
            GWMessage message{};
            if (!listener::exchangeAll(fd, &message, sizeof message, false, going) ||
                message.word != kGWGetStatus) {
                return;
            }
            message.word = kGWAccepted;
            message.status.state = state;
            if (!listener::exchangeAll(fd, &message, sizeof message, true, going)) {
                return;
            }
        }
        GWMessage parked{};
        while (!going && listener::exchangeAll(fd, &parked, sizeof parked, false, going)) {
        }
    };
}

class StatusThreadsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        options_.onAccessSocket = dir_ / "vg";
        options_.updateSocket = dir_ / "gw";
        options_.onAccessBundle = dir_ / "Vigimon.app";
        options_.updateBundle = dir_ / "TavrelAutoUpdate.app";
        options_.failureLimit = kLimit;
        // The pause runs at full speed and counts the failed attempts; a test may hold it.
        options_.pause = [this](std::stop_token stop) {
            ++pauses_;
            ++threadPauses;
            {
                std::unique_lock lock(pauseMutex_);
                unpaused_.wait(lock, stop, [this] { return !paused_; });
            }
            std::this_thread::sleep_for(100us);
            return !stop.stop_requested();
        };
    }
    void start() {
        handOff_ = std::make_unique<StatusHandOff>(
            [this](std::function<void()> task) {
                std::lock_guard lock(postsMutex_);
                pausesAtPost_.push_back(threadPauses);
                return loop_.post(std::move(task));
            },
            &recorder_);
        threads_ = std::make_unique<StatusThreads>(*handOff_, options_);
    }
    void TearDown() override {
        threads_.reset();
        handOff_.reset();
    }
    // Runs the loop in short slices, so that a condition met by another thread is seen too.
    bool runUntil(const std::function<bool()>& done, std::chrono::seconds patience = 30s) {
        return tavrel::testing::eventually(done, patience, [&] { loop_.runFor(2ms); });
    }
    void installBundles() {
        std::filesystem::create_directories(options_.onAccessBundle);
        std::filesystem::create_directories(options_.updateBundle);
    }

    tavrel::testing::ScopedTempDir dir_;
    RunLoop loop_;
    Recorder recorder_;
    StatusThreadOptions options_;
    std::atomic<int> pauses_{0};
    // The pauses the posting thread had made when it asked for each delivery.
    static thread_local int threadPauses;
    std::mutex postsMutex_;
    std::vector<int> pausesAtPost_;
    // Set through setPaused, so that a held pause wakes when it is lifted.
    void setPaused(bool paused) {
        {
            std::lock_guard lock(pauseMutex_);
            paused_ = paused;
        }
        unpaused_.notify_all();
    }
    std::mutex pauseMutex_;
    std::condition_variable_any unpaused_;
    bool paused_ = false; // under pauseMutex_
    std::unique_ptr<StatusHandOff> handOff_;
    std::unique_ptr<StatusThreads> threads_;
};

thread_local int StatusThreadsTest::threadPauses = 0;

// Both services down at start: nothing is reported before the limit; with the bundles installed
// each is reported not running once after it, without them never.
TEST_F(StatusThreadsTest, ServicesDownAtStartCountAsNotRunningOnlyAfterTheLimitWithTheirBundle) {
    for (bool installed : {true, false}) {
        SCOPED_TRACE(installed);
        std::filesystem::remove_all(options_.onAccessBundle);
        std::filesystem::remove_all(options_.updateBundle);
        if (installed) {
            installBundles();
        }
        recorder_ = {};
        pauses_ = 0;
        pausesAtPost_.clear();
        start();
        if (installed) {
            ASSERT_TRUE(runUntil([&] { return !recorder_.vg.empty() && !recorder_.gw.empty(); }));
            ASSERT_TRUE(runUntil([&] { return pauses_ > 4 * kLimit; }));
            tavrel::testing::runToShowNothingHappens(loop_, 1ms);
            EXPECT_EQ(recorder_.vg, std::vector<int>{kOnAccessNotRunning});
            EXPECT_EQ(recorder_.gw, std::vector<int>{kGWStateUnknown});
            std::lock_guard lock(postsMutex_);
            for (int pauses : pausesAtPost_) {
                EXPECT_EQ(pauses, kLimit - 1); // the 300th attempt failed, no pause after it yet
            }
        } else {
            ASSERT_TRUE(runUntil([&] { return pauses_ > 4 * kLimit; }));
            tavrel::testing::runToShowNothingHappens(loop_, 1ms);
            EXPECT_TRUE(recorder_.vg.empty());
            EXPECT_TRUE(recorder_.gw.empty());
        }
        threads_.reset();
    }
}

TEST_F(StatusThreadsTest, AttemptsBeforeTheLimitReportNothing) {
    installBundles();
    setPaused(true);
    start();
    ASSERT_TRUE(runUntil([&] { return pauses_ >= 2; }));
    tavrel::testing::runToShowNothingHappens(loop_, 20ms);
    EXPECT_TRUE(recorder_.vg.empty());
    EXPECT_TRUE(recorder_.gw.empty());
}

struct LossCase {
    const char* name;
    std::vector<std::uint32_t> vgReplies; // before the service goes
    std::vector<std::int32_t> gwStates;
    bool reported; // shown as not running while gone
};

// A service that announced its stop and comes back within the limit is never shown as not
// running; one that vanished unannounced is, at once (while the first pause still waits).
// Deliveries carry the latest value, so only the values that must be seen are checked.
TEST_F(StatusThreadsTest, LossOfAServiceByHowItWent) {
    installBundles();
    const LossCase cases[] = {
        {"clean stop, back", {0, 2}, {0, kGWStateStopped}, false},
        {"killed, back", {0}, {4}, true},
    };
    for (const LossCase& loss : cases) {
        SCOPED_TRACE(loss.name);
        recorder_ = {};
        pauses_ = 0;
        setPaused(true);
        {
            ScriptedListener vg(options_.onAccessSocket, vigimon(loss.vgReplies));
            ScriptedListener gw(options_.updateSocket, autoUpdate(loss.gwStates));
            ASSERT_TRUE(vg.bound() && gw.bound());
            start();
            const int lastVG = loss.vgReplies.back() == 0 ? kOnAccessOn : kOnAccessOff;
            ASSERT_TRUE(runUntil([&] {
                return !recorder_.vg.empty() && recorder_.vg.back() == lastVG &&
                       !recorder_.gw.empty() && recorder_.gw.back() == loss.gwStates.back();
            }));
        }
        if (loss.reported) {
            ASSERT_TRUE(runUntil([&] {
                return recorder_.vg.back() == kOnAccessNotRunning &&
                       recorder_.gw.back() == kGWStateUnknown;
            }));
            EXPECT_LE(pauses_, 2); // the first pause of each thread is still held
        } else {
            loop_.runFor(50ms);
        }
        ScriptedListener vg(options_.onAccessSocket, vigimon({0}));
        ScriptedListener gw(options_.updateSocket, autoUpdate({0}));
        setPaused(false);
        ASSERT_TRUE(runUntil([&] {
            return recorder_.vg.back() == kOnAccessOn && recorder_.gw.back() == kGWStateUpToDate;
        }));
        EXPECT_EQ(std::count(recorder_.vg.begin(), recorder_.vg.end(), kOnAccessNotRunning),
                  loss.reported ? 1 : 0);
        EXPECT_EQ(std::count(recorder_.gw.begin(), recorder_.gw.end(), kGWStateUnknown),
                  loss.reported ? 1 : 0);
        EXPECT_LT(pauses_, kLimit);
        threads_.reset();
    }
}

// A service that answers once and then drops every connection unanswered (as one going down, or
// at its bound of clients, does): not running once, and each new attempt waits a pause.
TEST_F(StatusThreadsTest, AServiceThatDropsConnectionsIsNotAskedAtFullSpeed) {
    installBundles();
    std::atomic<int> connections{0};
    ScriptedListener vg(options_.onAccessSocket, [&](int fd, const std::atomic<bool>& going) {
        if (connections++ > 0) {
            return; // closed at once
        }
        onaccess::VigimonRequest request{};
        std::uint32_t on = 0;
        listener::exchangeAll(fd, &request, sizeof request, false, going);
        listener::exchangeAll(fd, &on, sizeof on, true, going);
    });
    ASSERT_TRUE(vg.bound());
    setPaused(true);
    start();
    ASSERT_TRUE(runUntil([&] {
        return std::count(recorder_.vg.begin(), recorder_.vg.end(), kOnAccessNotRunning) == 1;
    })) << ::testing::PrintToString(recorder_.vg);
    // With the pauses held, one more connection at most before the thread waits in one.
    tavrel::testing::runToShowNothingHappens(loop_, 50ms);
    EXPECT_LE(connections.load(), 2);
    setPaused(false);
    ASSERT_TRUE(runUntil([&] { return connections.load() > 20; }));
    tavrel::testing::runToShowNothingHappens(loop_, 20ms);
    EXPECT_EQ(std::count(recorder_.vg.begin(), recorder_.vg.end(), kOnAccessNotRunning), 1);
    EXPECT_EQ(recorder_.vg.back(), kOnAccessNotRunning);
}

// A clean stop that lasts past the limit: not running after it, once.
TEST_F(StatusThreadsTest, AnnouncedStopPastTheLimitIsNotRunning) {
    installBundles();
    {
        ScriptedListener vg(options_.onAccessSocket, vigimon({2}));
        ScriptedListener gw(options_.updateSocket, autoUpdate({kGWStateStopped}));
        setPaused(true);
        start();
        ASSERT_TRUE(runUntil([&] { return !recorder_.vg.empty() && !recorder_.gw.empty(); }));
    }
    setPaused(false);
    ASSERT_TRUE(runUntil([&] {
        return recorder_.vg.back() == kOnAccessNotRunning && recorder_.gw.back() == kGWStateUnknown;
    })) << ::testing::PrintToString(recorder_.vg)
        << ::testing::PrintToString(recorder_.gw);
    EXPECT_EQ(recorder_.vg, (std::vector<int>{1, kOnAccessNotRunning}));
    EXPECT_EQ(recorder_.gw, (std::vector<int>{kGWStateStopped, kGWStateUnknown}));
    EXPECT_GE(pauses_, kLimit);
}

// Each request carries what the thread last saw, so a daemon that parks it answers only changes.
TEST_F(StatusThreadsTest, RequestsCarryTheLastKnownState) {
    std::vector<std::uint32_t> seen;
    std::mutex mutex;
    ScriptedListener vg(options_.onAccessSocket, [&](int fd, const std::atomic<bool>& going) {
        for (std::uint32_t reply : {1u, 0u}) {
            onaccess::VigimonRequest request{};
            if (!listener::exchangeAll(fd, &request, sizeof request, false, going)) {
                return;
            }
            {
                std::lock_guard lock(mutex);
                seen.push_back(request.argument);
            }
            listener::exchangeAll(fd, &reply, sizeof reply, true, going);
        }
        onaccess::VigimonRequest parked{};
        listener::exchangeAll(fd, &parked, sizeof parked, false, going);
        {
            std::lock_guard lock(mutex);
            seen.push_back(parked.argument);
        }
        going.wait(false); // holds the connection until the listener goes
    });
    start();
    ASSERT_TRUE(
        runUntil([&] {
            std::lock_guard lock(mutex);
            return seen.size() == 3;
        }) &&
        runUntil([&] { return !recorder_.vg.empty() && recorder_.vg.back() == kOnAccessOn; }));
    EXPECT_EQ(seen, (std::vector<std::uint32_t>{3, 1, 0}));
    EXPECT_EQ(recorder_.vg.back(), kOnAccessOn);
}

// Half a second, where a thread that slept out the standard pause would take a second, and one
// left in its long poll or a held pause would not end at all.
TEST_F(StatusThreadsTest, ThreadsEndWithinHalfASecondWhateverTheyWaitOn) {
    installBundles();
    // The update thread parks in a long poll, the on-access one pauses between attempts.
    ScriptedListener gw(options_.updateSocket, autoUpdate({0}));
    setPaused(true);
    start();
    ASSERT_TRUE(runUntil([&] { return !recorder_.gw.empty() && pauses_ > 0; }));
    const auto began = std::chrono::steady_clock::now();
    threads_->stop();
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_LT(took, 500ms);
    std::printf("threads ended in %lld us\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
    // And with the standard pause.
    options_.pause = StatusThreadOptions::standard().pause;
    threads_.reset();
    start();
    std::this_thread::yield();
    const auto again = std::chrono::steady_clock::now();
    threads_.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - again, 500ms);
}

// 1,000 changes in a burst: the GUI thread sees the last one, never has two deliveries queued,
// and never runs one inside another.
TEST_F(StatusThreadsTest, ABurstDeliversTheLastValueOneDeliveryAtATime) {
    std::atomic<int> queued{0};
    int mostQueued = 0;
    int deliveries = 0;
    bool inside = false;
    bool nested = false;
    struct Watch : StatusReceiver {
        std::function<void(int)> onVG;
        void updateVGStatus(int status) override { onVG(status); }
        void updateGWStatus(const GWStatusRecord&) override {}
    } watch;
    int last = -1;
    watch.onVG = [&](int status) {
        nested = nested || inside;
        inside = true;
        ++deliveries;
        last = status;
        loop_.runFor(0ms); // a nested turn, as a menu or panel makes
        inside = false;
    };
    StatusHandOff handOff(
        [&](std::function<void()> task) {
            mostQueued = std::max(mostQueued, ++queued);
            return loop_.post([&queued, task = std::move(task)] {
                --queued;
                task();
            });
        },
        &watch);
    std::thread burst([&] {
        for (int value = 0; value < 1000; ++value) {
            handOff.publishVGStatus(value);
        }
    });
    ASSERT_TRUE(runUntil([&] { return last == 999; }));
    burst.join();
    tavrel::testing::runToShowNothingHappens(loop_, 10ms);
    EXPECT_EQ(last, 999);
    EXPECT_LE(mostQueued, 1);
    EXPECT_FALSE(nested);
    EXPECT_LE(deliveries, 1000);
}

// While a modal panel holds the hand-off, nothing is delivered; its release delivers the latest.
TEST_F(StatusThreadsTest, HeldDeliveriesWaitForTheRelease) {
    StatusHandOff handOff([&](std::function<void()> task) { return loop_.post(std::move(task)); },
                          &recorder_);
    handOff.hold();
    handOff.publishVGStatus(kOnAccessNotRunning);
    handOff.publishVGStatus(kOnAccessNotRunning);
    tavrel::testing::runToShowNothingHappens(loop_, 10ms);
    EXPECT_TRUE(recorder_.vg.empty());
    handOff.release();
    ASSERT_TRUE(runUntil([&] { return !recorder_.vg.empty(); }));
    tavrel::testing::runToShowNothingHappens(loop_, 10ms);
    EXPECT_EQ(recorder_.vg, std::vector<int>{kOnAccessNotRunning});
}

} // namespace
} // namespace tavrel::uiserver
