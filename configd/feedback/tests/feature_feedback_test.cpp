/*
 * Drives the feedback object through its timers, setting changes and direct sends, and judges it
 * by the names a fake resolver records. A manual clock lets hours of schedule pass at once; the
 * main loop runs on the test's thread while the start-up and the look-ups run on others, and
 * waitFor() bridges them. A test calls makeFeedback() first, then startFeedbackThread() if it
 * needs the timers, then advanceTo(). To show that nothing was sent, namesAfterSentinel() pushes a
 * marked report through the same queue and returns the other names.
 */
#include "configd/feedback/feature_feedback.h"
#include "configd/feedback/tests/fake_name_resolver.h"
#include "configd/feedback/tests/feedback_test_fixture.h"
#include "configd/service/settings_service.h"
#include "foundation/settingsclient/settings_client.h"
#include "platform/log/capture.h"
#include "platform/notify/distributed_center.h"
#include "platform/runloop/clock.h"
#include "platform/runloop/run_loop.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thread>

namespace tavrel::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Bounds the waits of a failing test; a passing one never comes near.
constexpr auto kPatience = 30s;
constexpr std::string_view kFeedbackDomain = "feedback.example";
constexpr std::string_view kGui = "com.tavrel.component.gui";

class FeatureFeedbackTest : public FeedbackGroupsTest {
  protected:
    void SetUp() override {
        FeedbackGroupsTest::SetUp();
        setDomain(kFeedbackDomain);
    }

    void setDomain(std::string_view domain) {
        store(*common_, KVQFeatureFeedback::kFeatureFeedbackDomainKey, pl::Value(domain));
    }

    // The random number sets the delay of the hand-over; 599 makes it 600 s. Call this before
    // startFeedbackThread(), because the thread is given a reference to the object that is
    // replaced here. A null group means the fixture's own.
    KVQFeatureFeedback& makeFeedback(std::uint32_t random = 599,
                                     std::shared_ptr<KVQGlobalSettings> common = nullptr) {
        KVQFeatureFeedbackEnvironment environment;
        environment.mainLoop = loop_.ref();
        environment.clock = clock_;
        environment.random = [random] { return random; };
        environment.resolver = resolver_;
        environment.system = snowLeopard64();
        feedback_ =
            std::make_unique<KVQFeatureFeedback>(common ? common : common_, deviceControl_,
                                                 appControl_, update_, std::move(environment));
        return *feedback_;
    }

    // Runs the main loop until `done`. Other threads change what `done` looks at without
    // waking the loop, so it runs in short slices.
    bool waitFor(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            loop_.runFor(10ms);
        }
        return true;
    }

    // Starts the feedback thread and waits until the first timers are armed.
    void startFeedbackThread() {
        thread_ = std::make_unique<KVQFeatureFeedbackThread>(*feedback_);
        ASSERT_TRUE(waitFor([this] { return feedback_->initializationTimer().isArmed(); }));
    }

    // Moves the clock to `since` after start and lets the main loop fire what is due.
    void advanceTo(std::chrono::seconds since) {
        // The time counts from the start of the test, not from the last call: after 59 s, a call
        // with 60 s moves the clock by 1 s. Within a test the times must therefore not go down.
        clock_->advance(start_ + since - clock_->now());
        loop_.runFor(0s);
    }

    bool waitForNames(std::size_t count) {
        return waitFor([&] { return resolver_->names().size() >= count; });
    }

    // Sends one report of its own and waits for it, then answers the other names looked up so
    // far: every look-up asked for before it has been made by then, as look-ups go in order.
    std::vector<std::string> namesAfterSentinel() {
        const auto isSentinel = [](const std::string& name) {
            return name.ends_with(".sentinel.example");
        };
        const auto sentinels = [&] {
            const std::vector<std::string> names = resolver_->names();
            return std::count_if(names.begin(), names.end(), isSentinel);
        };
        // Sentinels of earlier calls stay in the resolver's list, so the wait is for one more than
        // before. The direct send does not depend on the stored switch for timed reports, so this
        // works while they are turned off.
        const auto sentBefore = sentinels();
        setDomain("sentinel.example");
        feedback_->sendFeatureFeedback();
        EXPECT_TRUE(waitFor([&] { return sentinels() > sentBefore; }));
        // Later reports must not be taken for sentinels, so the fixture's domain goes back in,
        // whatever domain the test had stored.
        setDomain(kFeedbackDomain);
        std::vector<std::string> names = resolver_->names();
        std::erase_if(names, isSentinel);
        return names;
    }

    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    const Clock::TimePoint start_ = clock_->now();
    RunLoop loop_{clock_};
    std::shared_ptr<FakeNameResolver> resolver_ = std::make_shared<FakeNameResolver>();
    std::unique_ptr<KVQFeatureFeedback> feedback_;
    // Declared after the feedback object and the loop, so it is destroyed while both still exist.
    std::unique_ptr<KVQFeatureFeedbackThread> thread_;
};

// The timeline is 60 s for the first report, 600 s for the hand-over, 3600 s for the ID refresh,
// and 21600 s and 43200 s for the repeating reports. That makes three names in all, which the last
// line confirms.
TEST_F(FeatureFeedbackTest, ReportsAtSixtySecondsAndEverySixHoursRefreshingTheIdOnceAtAnHour) {
    makeFeedback(599);
    startFeedbackThread();
    EXPECT_TRUE(feedback_->customerIdRefreshTimer().isArmed());

    advanceTo(59s);
    EXPECT_TRUE(feedback_->initializationTimer().isArmed());
    advanceTo(60s);
    EXPECT_FALSE(feedback_->initializationTimer().isArmed());
    ASSERT_TRUE(waitForNames(1));
    EXPECT_EQ(labelsOf(resolver_->names()[0])[0], "1006084090006");
    EXPECT_TRUE(resolver_->names()[0].ends_with(".feedback.example"));

    // The repeating timer comes over to the main loop 600 s after start (random 599).
    advanceTo(599s);
    EXPECT_FALSE(thread_->hasFinished());
    advanceTo(600s);
    ASSERT_TRUE(waitFor([this] { return thread_->hasFinished(); }));
    ASSERT_TRUE(waitFor([this] { return feedback_->feedbackTimer().isArmed(); }));

    // A customer file delivered meanwhile is taken in by the refresh at one hour.
    const std::string path = paths::resolve(paths::kCustomerIdFile);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << "00112233445566778899AABBCCDDEEFF";
    // Dropping what earlier steps posted leaves the refresh as the only source for the comparison
    // at 3600 s.
    clearPosted();
    advanceTo(3599s);
    EXPECT_TRUE(posted().empty());
    advanceTo(3600s);
    EXPECT_EQ(posted(),
              (std::vector<PostedNotification>{changeOf(
                  "NimbrelCustomerID", KVQModificationType::Modified, "com.tavrel.customerid")}));
    EXPECT_FALSE(feedback_->customerIdRefreshTimer().isArmed());

    advanceTo(21599s);
    advanceTo(21600s);
    ASSERT_TRUE(waitForNames(2));
    // The file holds the ID in upper case; the name must carry it in lower case.
    EXPECT_THAT(resolver_->names()[1], HasSubstr(".00112233445566778899aabbccddeeff."));
    advanceTo(43199s);
    advanceTo(43200s);
    ASSERT_TRUE(waitForNames(3));
    EXPECT_EQ(namesAfterSentinel().size(), 3u);
}

TEST_F(FeatureFeedbackTest, TheHandOverComesOneTo600SecondsAfterStart) {
    // The delay is the random number modulo 600, plus one second: 599 gives 600 s, 600 wraps round
    // to 1 s, and 0xFFFFFFFF leaves 495 and so gives 496 s.
    const std::pair<std::uint32_t, std::chrono::seconds> cases[] = {
        {0, 1s}, {1, 2s}, {599, 600s}, {600, 1s}, {0xFFFFFFFF, 496s}};
    for (const auto& [random, delay] : cases) {
        EXPECT_EQ(KVQFeatureFeedback::handOverDelay(random), delay) << random;
    }

    // However early it comes, the first repeating report stays six hours after start.
    makeFeedback(0);
    startFeedbackThread();
    advanceTo(1s);
    ASSERT_TRUE(waitFor([this] { return thread_->hasFinished(); }));
    ASSERT_TRUE(waitFor([this] { return feedback_->feedbackTimer().isArmed(); }));
    advanceTo(60s);
    ASSERT_TRUE(waitForNames(1));
    advanceTo(21599s);
    EXPECT_EQ(namesAfterSentinel().size(), 1u);
    advanceTo(21600s);
    // Three names, because the list also holds the sentinel sent at 21599 s, between the reports
    // at 60 s and 21600 s.
    ASSERT_TRUE(waitForNames(3));
}

TEST_F(FeatureFeedbackTest, StoppingTheStartUpEndsTheThreadWithoutHandOver) {
    makeFeedback(599);
    startFeedbackThread();
    // The thread object goes at 0 s, long before the hand-over due at 600 s, so its destruction
    // must not wait for a clock that nobody moves. The loop then runs once, so that a hand-over
    // queued all the same would arm the timer and be seen.
    thread_.reset();
    loop_.runFor(0s);
    EXPECT_FALSE(feedback_->feedbackTimer().isArmed());
}

TEST_F(FeatureFeedbackTest, AStoredNoSuppressesTheTimedReports) {
    struct Case {
        const char* what;
        std::optional<pl::Value> stored;
        bool reports;
    };
    const Case cases[] = {
        {"not stored", std::nullopt, true}, {"YES", pl::Value(true), true},
        {"NO", pl::Value(false), false},    {"number 0", pl::Value(0), false},
        {"number 1", pl::Value(1), true},   {"text", pl::Value("YES"), false},
    };
    makeFeedback();
    // The helper returns all ordinary reports since the test began, so each case is measured by
    // the growth. The totals run 1, 2, 2, 2, 3, 3.
    std::size_t before = 0;
    for (const Case& setting : cases) {
        if (setting.stored) {
            store(*common_, KVQFeatureFeedback::kFeatureFeedbackEnabledKey, *setting.stored);
        } else {
            common_->setObjectForKeyChangeTypeSender(pl::Value(),
                                                     KVQFeatureFeedback::kFeatureFeedbackEnabledKey,
                                                     KVQModificationType::Removed, std::nullopt);
        }
        feedback_->featureFeedbackQuery();
        const std::size_t reported = namesAfterSentinel().size();
        EXPECT_EQ(reported - before, setting.reports ? 1u : 0u) << setting.what;
        before = reported;
    }
}

TEST_F(FeatureFeedbackTest, TheFirstTimedReportIsSuppressedByNo) {
    store(*common_, KVQFeatureFeedback::kFeatureFeedbackEnabledKey, pl::Value(false));
    makeFeedback();
    startFeedbackThread();
    advanceTo(60s);
    EXPECT_FALSE(feedback_->initializationTimer().isArmed());
    EXPECT_TRUE(namesAfterSentinel().empty());
}

TEST_F(FeatureFeedbackTest, WritingYesSendsAReportAtOnce) {
    notify::DistributedNotificationCenter center(loop_);
    KVQSettingsEnvironment distributed{
        std::make_shared<DistributedNotificationPoster>(center), credentials_, {}};
    auto common = std::make_shared<KVQCommonPreferences>(distributed);
    makeFeedback(599, common);
    ASSERT_TRUE(feedback_->startObserving(center));

    int delivered = 0;
    auto counting =
        center.addObserver(std::string(KVQGlobalSettingsDidChangeNotification), {},
                           [&](const notify::DistributedNotification&) { ++delivered; });

    // Neither another key nor a NO sends anything; the report after YES is the first one. (A
    // handler reads the key when the notification arrives, so each write is delivered first.)
    common->setBoolForKeySender(self_, false, "AutoLaunch", kGui);
    common->setBoolForKeySender(self_, false, KVQFeatureFeedback::kFeatureFeedbackEnabledKey, kGui);
    ASSERT_TRUE(waitFor([&] { return delivered == 2; }));
    store(*common, "InArchives", pl::Value(true));
    common->setBoolForKeySender(self_, true, KVQFeatureFeedback::kFeatureFeedbackEnabledKey, kGui);
    ASSERT_TRUE(waitForNames(1));
    // The second label is six on-access digits, 010001, followed by three application-control
    // digits, 000.
    EXPECT_EQ(labelsOf(resolver_->names()[0])[1], "010001000");
    EXPECT_EQ(namesAfterSentinel().size(), 1u);
}

TEST_F(FeatureFeedbackTest, WithoutAUsableDomainNothingIsSentAndThatIsLoggedOnce) {
    log::ScopedLogCapture capture;
    makeFeedback();
    store(*common_, KVQFeatureFeedback::kFeatureFeedbackDomainKey, pl::Value(""));
    feedback_->sendFeatureFeedback();
    feedback_->sendFeatureFeedback();
    EXPECT_EQ(feedback_->featureFeedback(), std::nullopt);
    std::vector<std::string> logged = capture.messages();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_THAT(logged[0], HasSubstr("no feedback domain is configured"));

    // A space, an empty label and a non-ASCII letter each make a domain unusable. The three
    // together add a single message, so logging is once for this kind of problem and not once for
    // each value.
    for (const char* unusable : {"two words.example", "dots..example", "héllo.example"}) {
        store(*common_, KVQFeatureFeedback::kFeatureFeedbackDomainKey, pl::Value(unusable));
        feedback_->sendFeatureFeedback();
    }
    logged = capture.messages();
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_THAT(logged[1], HasSubstr("is not a host name"));
    EXPECT_TRUE(namesAfterSentinel().empty());
}

TEST_F(FeatureFeedbackTest, ANameThatIsNotAsciiIsNotSent) {
    log::ScopedLogCapture capture;
    makeFeedback();
    std::string accented;
    for (int index = 0; index < 32; ++index) {
        accented += "\xc3\xa9";
    }
    store(*common_, "NimbrelMachineID", pl::Value(accented));
    feedback_->sendFeatureFeedback();
    ASSERT_EQ(capture.messages().size(), 1u);
    EXPECT_THAT(capture.messages()[0], HasSubstr("not ASCII"));
    // The sentinel report carries the machine ID too. With the accented ID it would be dropped as
    // well, and namesAfterSentinel() would wait until its patience ran out.
    store(*common_, "NimbrelMachineID", pl::Value(std::string(32, 'a')));
    EXPECT_TRUE(namesAfterSentinel().empty());
}

TEST_F(FeatureFeedbackTest, ASettingsReadIsAnsweredWhileTheResolverTakesItsTime) {
    KVQSettingsService service(common_);
    ASSERT_TRUE(service.publishService(loop_, *poster_));
    makeFeedback();
    resolver_->close();
    feedback_->sendFeatureFeedback();
    ASSERT_TRUE(waitFor([this] { return resolver_->started() == 1; }));

    std::atomic<bool> answered = false;
    std::optional<std::string> action;
    // The service is published on the main loop, which runs only inside waitFor(), so the blocking
    // client needs a thread of its own.
    std::thread reader([&] {
        KVQGlobalSettingsClient client{std::string(KVQCommonPreferences::kServiceName)};
        action = client.stringForKey("NonDisinfectAction");
        answered = true;
    });
    const bool served = waitFor([&] { return answered.load(); });
    // Sampled before open(), so an empty list shows that the look-up was still held when the
    // answer came. The fake lets go by itself only after 60 s, longer than the 30 s this wait may
    // take.
    const bool stillResolving = resolver_->names().empty();
    resolver_->open();
    // If the read was not served in time, the loop runs again with the resolver open. Otherwise
    // join() could block for ever on a client whose request nobody handles.
    if (!served) {
        waitFor([&] { return answered.load(); });
    }
    reader.join();
    EXPECT_TRUE(served);
    EXPECT_TRUE(stillResolving);
    EXPECT_EQ(action, "N");
}

#ifndef NDEBUG
// The timers and reports belong to the main thread; a report sent from another thread aborts in
// debug builds rather than racing with the main loop over the timers and the logged state.
TEST_F(FeatureFeedbackTest, AReportSentOffTheMainThreadAborts) {
    // The threadsafe style runs the test again in a new process up to the dying statement. The
    // fast style only forks, which is unreliable once other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    makeFeedback();
    EXPECT_DEATH(std::thread([this] { feedback_->sendFeatureFeedback(); }).join(),
                 "called off its thread");
}
#endif

} // namespace
} // namespace tavrel::testing
