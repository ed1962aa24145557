#include "desktop/common/authorization_lock.h"
#include "desktop/common/tests/scripted_backend.h"
#include "platform/runloop/clock.h"

#include <chrono>
#include <gtest/gtest.h>
#include <unistd.h>

namespace tavrel::app {
namespace {

using namespace std::chrono_literals;
using security::AuthorizationStatus;
using security::Interaction;
using testing::ScriptedBackend;

constexpr auto kPatience = 30s;

class AuthorizationLockTest : public ::testing::Test {
  protected:
    AuthorizationLock::Delegate recorder() {
        return {[this] { events_ += "A"; }, [this] { events_ += "D"; }};
    }

    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    RunLoop loop_{clock_};
    std::shared_ptr<ScriptedBackend> backend_ = std::make_shared<ScriptedBackend>();
    std::string events_;
};

TEST_F(AuthorizationLockTest, FirstStatusOnceThenOnlyChangesAndALossRelocks) {
    backend_->setQuietAnswer(AuthorizationStatus::Success);
    AuthorizationLock lock(loop_, backend_, "com.tavrel.preferences", recorder());
    lock.start();
    ASSERT_TRUE(loop_.runUntil([&] { return !events_.empty(); }, kPatience));
    EXPECT_EQ(events_, "A");

    // Still held at the re-check: nothing to report.
    clock_->advance(AuthorizationLock::kRecheckInterval);
    ASSERT_TRUE(loop_.runUntil([&] { return backend_->asked() == 2; }, kPatience));
    loop_.runFor(0s);
    EXPECT_EQ(events_, "A");

    // Lost: the next re-check relocks, once.
    backend_->setQuietAnswer(AuthorizationStatus::Denied);
    clock_->advance(AuthorizationLock::kRecheckInterval);
    ASSERT_TRUE(loop_.runUntil([&] { return events_.size() == 2; }, kPatience));
    EXPECT_EQ(events_, "AD");
    EXPECT_FALSE(lock.isAuthorized());
    clock_->advance(AuthorizationLock::kRecheckInterval);
    ASSERT_TRUE(loop_.runUntil([&] { return backend_->asked() == 4; }, kPatience));
    loop_.runFor(0s);
    EXPECT_EQ(events_, "AD");
    EXPECT_EQ(backend_->interactive(), 0);
}

TEST_F(AuthorizationLockTest, ADeniedFirstStatusIsReportedOnce) {
    AuthorizationLock lock(loop_, backend_, "com.tavrel.preferences", recorder());
    lock.start();
    ASSERT_TRUE(loop_.runUntil([&] { return !events_.empty(); }, kPatience));
    clock_->advance(AuthorizationLock::kRecheckInterval);
    ASSERT_TRUE(loop_.runUntil([&] { return backend_->asked() == 2; }, kPatience));
    loop_.runFor(0s);
    EXPECT_EQ(events_, "D");
}

// A click asks the user on the worker: the loop goes on serving (here: a posted task) while the
// dialog is open, and the answer unlocks; a second click locks again.
TEST_F(AuthorizationLockTest, ClickUnlocksByAskingOffTheLoopAndLocksAgain) {
    AuthorizationLock lock(loop_, backend_, "com.tavrel.preferences", recorder());
    lock.start();
    ASSERT_TRUE(loop_.runUntil([&] { return !events_.empty(); }, kPatience));
    ASSERT_EQ(events_, "D");

    backend_->holdInteractive(AuthorizationStatus::Success);
    lock.click();
    lock.click(); // a second click while the dialog is open changes nothing
    bool served = false;
    loop_.post([&served] { served = true; });
    ASSERT_TRUE(loop_.runUntil([&] { return served; }, kPatience));
    ASSERT_TRUE(backend_->waitForInteractiveAsk());
    EXPECT_EQ(events_, "D"); // the dialog is still open
    backend_->release();
    ASSERT_TRUE(loop_.runUntil([&] { return lock.isAuthorized(); }, kPatience));
    EXPECT_EQ(events_, "DA");

    lock.click();
    EXPECT_FALSE(lock.isAuthorized());
    EXPECT_EQ(events_, "DAD");
    EXPECT_EQ(backend_->interactive(), 1);
}

// Closing a window while the user's dialog is open does not wait for the dialog: the asker goes
// at once, and the answer that comes later is dropped.
TEST_F(AuthorizationLockTest, AnAskerGoesWithoutWaitingForAnOpenDialog) {
    backend_->holdInteractive(AuthorizationStatus::Success);
    bool answered = false;
    {
        AuthorizationAsker asker(loop_, backend_);
        asker.ask("com.tavrel.cleanup", {::getpid(), ::getuid(), ::getgid()}, Interaction::Allowed,
                  [&answered](AuthorizationStatus) { answered = true; });
        ASSERT_TRUE(backend_->waitForInteractiveAsk());
    } // the dialog is still open here
    backend_->release();
    bool served = false;
    loop_.post([&served] { served = true; });
    ASSERT_TRUE(loop_.runUntil([&] { return served; }, kPatience));
    EXPECT_FALSE(answered);
}

} // namespace
} // namespace tavrel::app
