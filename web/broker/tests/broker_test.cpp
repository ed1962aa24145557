// The request broker and its two clients against stand-in services over the real
// distributed-objects layer and real distributed notifications, on a manual clock: delivery with
// the service's reply or by pulse, exactly once; the pulse only while requests pend;
// announcements, forged or not, deliver nothing; an absent scanning
// service refused at once; the lookup daemon's refusals counted and delivered at once; a lookup
// daemon that stops answering holds no call and no page past the pulse, and one that goes
// releases its lookups at once.

#include "platform/log/capture.h"
#include "platform/notify/distributed_center.h"
#include "platform/runloop/clock.h"
#include "platform/runloop/run_loop.h"
#include "platform/testsupport/eventually.h"
#include "platform/testsupport/program_run.h"
#include "platform/testsupport/testsupport.h"
#include "web/broker/filter_request_broker.h"
#include "web/broker/tests/fake_services.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;

namespace tavrel::web {
namespace {

using testing::FakeNqxDaemon;
using testing::FakeScanPool;
using testing::FakeService;

struct Delivery {
    std::string token;
    bool scan = false;
    std::optional<pl::Dictionary> answer;
};

// A requester that writes down what it hears, and tells when it is freed.
class Recorder final : public ZTKFilterRequestBrokerDelegateProtocol {
  public:
    explicit Recorder(std::vector<Delivery>& deliveries) : deliveries_(deliveries) {}
    void filterRequestBrokerDidReceiveScanResultForRequestToken(ProxyRequestBroker&,
                                                                const pl::Value* result,
                                                                const std::string& token) override {
        record(token, true, result);
    }
    void filterRequestBrokerDidReceiveNQXResultForRequestToken(ProxyRequestBroker&,
                                                               const pl::Value* result,
                                                               const std::string& token) override {
        record(token, false, result);
    }

  private:
    void record(const std::string& token, bool scan, const pl::Value* result) {
        const pl::Dictionary* answer = result != nullptr ? result->ifDictionary() : nullptr;
        deliveries_.push_back(
            {token, scan, answer != nullptr ? std::optional(*answer) : std::nullopt});
    }
    std::vector<Delivery>& deliveries_;
};

FilterLookupRequest lookupInfo(const std::string& destination,
                               std::int32_t type = kNqxQueryTypeUrl) {
    return {type, destination};
}

FilterScanRequest scanInfo(const std::string& bytes, const std::string& url) {
    return {pl::Data(bytes.begin(), bytes.end()), url};
}

pl::Dictionary lookupResult(const std::string& risk) {
    return {{kNqxReturnCode, pl::Value("0")}, {kNqxRiskLevel, pl::Value(risk)}};
}

class BrokerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(::geteuid(), 0u) << "the broker's peers run as root";
        // The plain user's post must reach the notification folder under the root.
        ::chmod(root().path().c_str(), 0755);
        broker_ = std::make_unique<ZTKFilterRequestBroker>();
    }
    void TearDown() override {
        broker_.reset();
        // Announcements still on their way belong to this test only.
        loop().runFor(0s);
    }

    // One main run loop and one root for the whole program: the default notification centre
    // keeps the socket it made in the first root's notification folder.
    static const std::shared_ptr<ManualClock>& clockHandle() {
        static auto* manual = new std::shared_ptr<ManualClock>(std::make_shared<ManualClock>());
        return *manual;
    }
    static ManualClock& clock() { return *clockHandle(); }
    static RunLoop& loop() {
        static auto* mainLoop = new RunLoop(clockHandle());
        return *mainLoop;
    }
    static tavrel::testing::ScopedRoot& root() {
        static tavrel::testing::ScopedRoot shared;
        return shared;
    }

    // Moves the manual clock and fires what became due.
    void advance(Clock::Duration by) {
        clock().advance(by);
        loop().runFor(0s);
    }
    bool delivered(const std::string& token) {
        return std::any_of(deliveries_.begin(), deliveries_.end(),
                           [&](const Delivery& delivery) { return delivery.token == token; });
    }
    // For what the stand-in services do on their own threads, which no event of the loop tells.
    bool eventually(const std::function<bool()>& condition) {
        return tavrel::testing::eventually(condition, tavrel::testing::kEventuallyDeadline,
                                           [] { loop().runFor(10ms); });
    }
    bool waitForDelivery(const std::string& token) {
        return loop().runUntil([&] { return delivered(token); }, 10s);
    }
    void announceLookup(const std::string& job) {
        ASSERT_TRUE(notify::DistributedNotificationCenter::defaultCenter().post(
            kNqxResponseNotification, kNqxNotificationObject, {{kNqxJobId, pl::Value(job)}}));
    }
    void announceScan(const std::string& scanId) {
        ASSERT_TRUE(notify::DistributedNotificationCenter::defaultCenter().post(
            scand::kScanResultsNotification, {}, {{scand::kScanIdKey, pl::Value(scanId)}}));
    }
    // Whatever was announced before has reached this process once this returns: a last
    // announcement comes after it.
    void settleAnnouncements() {
        bool heard = false;
        auto observation = notify::DistributedNotificationCenter::defaultCenter().addObserver(
            scand::kScanResultsNotification, {},
            [&](const notify::DistributedNotification& notification) {
                heard = heard || notification.userInfo.at(scand::kScanIdKey).stringOr("") ==
                                     "settle-announcements";
            });
        announceScan("settle-announcements");
        ASSERT_TRUE(loop().runUntil([&] { return heard; }, 10s));
    }
    // A lookup's filter request token.
    std::string ask(const std::string& destination, std::int64_t type = kNqxQueryTypeUrl) {
        const auto token = broker_->requestNQXLookup(lookupInfo(destination, type), recorder());
        EXPECT_TRUE(token) << destination;
        return token.value_or("");
    }
    // A lookup's token once it was delivered.
    std::string answered(const std::string& destination, std::int64_t type = kNqxQueryTypeUrl) {
        const std::string token = ask(destination, type);
        EXPECT_TRUE(waitForDelivery(token)) << destination;
        return token;
    }
    std::shared_ptr<Recorder> recorder() { return std::make_shared<Recorder>(deliveries_); }
    int count(const std::string& token) {
        return static_cast<int>(
            std::count_if(deliveries_.begin(), deliveries_.end(),
                          [&](const Delivery& delivery) { return delivery.token == token; }));
    }

    RunLoop& loop_ = loop();
    std::vector<Delivery> deliveries_;
    std::unique_ptr<ZTKFilterRequestBroker> broker_;
};

std::size_t linesContaining(const log::ScopedLogCapture& capture, const std::string& text) {
    const auto messages = capture.messages();
    return static_cast<std::size_t>(
        std::count_if(messages.begin(), messages.end(), [&](const std::string& message) {
            return message.find(text) != std::string::npos;
        }));
}

TEST_F(BrokerTest, UnansweredLookupsArePulsedOutOneEachThenTheTimerStopsAndLateAnswersAreIgnored) {
    auto daemon = testing::startFakeNqxDaemon();
    ASSERT_EQ(daemon->error(), "");
    EXPECT_FALSE(broker_->hasPulseTimer());
    (*daemon)->holdAnswers();

    const std::string first = ask("http://first.example/");
    EXPECT_TRUE(broker_->hasPulseTimer());
    advance(1s);
    const std::string second = ask("http://second.example/");
    ASSERT_TRUE(eventually([&] { return (*daemon)->addresses().size() == 2; }));

    advance(1500ms); // 2.5 s: the first is overdue, the second is not
    ASSERT_EQ(deliveries_.size(), 1u);
    EXPECT_EQ(deliveries_[0].token, first);
    EXPECT_FALSE(deliveries_[0].answer);
    EXPECT_TRUE(broker_->hasPulseTimer());

    advance(2500ms); // 5 s: the second goes as nil too
    ASSERT_EQ(deliveries_.size(), 2u);
    EXPECT_EQ(deliveries_[1].token, second);
    EXPECT_FALSE(deliveries_[1].answer);
    EXPECT_FALSE(broker_->hasPulseTimer());
    EXPECT_EQ(broker_->pendingRequestCount(), 0u);

    // Their late answers come before the third's on the one connection, and deliver nothing.
    (*daemon)->releaseHeldAnswers();
    const std::string third = ask("http://third.example/");
    EXPECT_TRUE(broker_->hasPulseTimer()); // a new timer for a new request
    ASSERT_TRUE(waitForDelivery(third));
    ASSERT_TRUE(deliveries_.back().answer);
    EXPECT_EQ(count(first), 1);
    EXPECT_EQ(count(second), 1);
    EXPECT_FALSE(broker_->hasPulseTimer());
    EXPECT_EQ(broker_->refusedLookupCount(), 0u);
}

TEST_F(BrokerTest, AnAnswerComesWithItsReplyOnceAndNeverAgainByThePulse) {
    auto daemon = testing::startFakeNqxDaemon();
    (*daemon)->setResult("http://answered.example/", lookupResult("l"));
    const std::string token = ask("http://answered.example/");
    EXPECT_FALSE(delivered(token)) << "answered inside the request";
    ASSERT_TRUE(waitForDelivery(token)); // the clock stands still: not the pulse
    ASSERT_TRUE(deliveries_[0].answer);
    EXPECT_EQ(deliveries_[0].answer->at(kNqxRiskLevel).stringOr(""), "l");
    EXPECT_FALSE(broker_->hasPulseTimer());

    advance(5s);
    EXPECT_EQ(count(token), 1);
    EXPECT_EQ((*daemon)->addresses().size(), 1u); // one call, no fetch
}

TEST_F(BrokerTest, LookupsAnsweredTogetherReachEachItsOwnRequesterWithItsOwnAnswer) {
    auto daemon = testing::startFakeNqxDaemon();
    (*daemon)->setResult("http://high.example/", lookupResult("h"));
    (*daemon)->setResult("http://low.example/", lookupResult("l"));
    (*daemon)->holdAnswers();
    const std::string high = ask("http://high.example/");
    const std::string low = ask("http://low.example/");
    ASSERT_TRUE(eventually([&] { return (*daemon)->addresses().size() == 2; }));
    EXPECT_TRUE(deliveries_.empty());

    (*daemon)->releaseHeldAnswers();
    ASSERT_TRUE(loop().runUntil([&] { return delivered(high) && delivered(low); }, 10s));
    for (const Delivery& delivery : deliveries_) {
        ASSERT_TRUE(delivery.answer) << delivery.token;
        EXPECT_EQ(delivery.answer->at(kNqxRiskLevel).stringOr(""),
                  delivery.token == high ? "h" : "l");
    }
}

// Lookups are answered with their calls' replies: no announcement, forged or not, delivers one.
TEST_F(BrokerTest, AnnouncementsOfOtherClientsAndOfAPlainUserAreIgnored) {
    auto daemon = testing::startFakeNqxDaemon();
    (*daemon)->setResult("http://pending.example/", lookupResult("h"));
    (*daemon)->holdAnswers();
    const std::string pending = ask("http://pending.example/");

    // A file scan of another client, a job this broker never asked for, a scan announced under
    // the lookup's token, and a response announced by somebody who is neither root nor this
    // process's user.
    announceScan("Scan-of-another-client");
    announceLookup("job-of-another-client");
    announceScan(pending);
    const tavrel::testing::ProgramRun forged =
        tavrel::testing::runProgram(tavrel::testing::asPlainUser(
            {TAVREL_NOTIFY_HELPER, "post", kNqxResponseNotification, kNqxNotificationObject,
             std::string(kNqxJobId) + "=" + pending}));
    ASSERT_EQ(forged.status, 0) << forged.errors;

    settleAnnouncements();
    EXPECT_FALSE(delivered(pending));

    (*daemon)->releaseHeldAnswers();
    ASSERT_TRUE(waitForDelivery(pending));
    ASSERT_TRUE(deliveries_.back().answer);
    EXPECT_EQ(count(pending), 1);
}

// What the old blocking start did to every connection: a daemon that takes a lookup and never
// answers held the caller until the reply time-out.
TEST_F(BrokerTest, AStalledLookupDaemonHoldsNoCallAndItsLookupGoesAsNilByThePulse) {
    auto daemon = testing::startFakeNqxDaemon();
    (*daemon)->holdAnswers();
    const auto stalled =
        broker_->requestNQXLookup(lookupInfo("http://stalled.example/"), recorder());
    ASSERT_TRUE(stalled) << "returned only after its time-out, without an answer";
    ASSERT_TRUE(eventually([&] { return (*daemon)->addresses().size() == 1; }));
    EXPECT_FALSE(delivered(*stalled));

    advance(2500ms);
    ASSERT_TRUE(delivered(*stalled));
    EXPECT_FALSE(deliveries_.back().answer);
    EXPECT_EQ(broker_->pendingRequestCount(), 0u);
    EXPECT_FALSE(broker_->hasPulseTimer());

    // The late answer is nobody's.
    (*daemon)->releaseHeldAnswers();
    answered("http://marker.example/");
    EXPECT_EQ(count(*stalled), 1);
    EXPECT_EQ(broker_->refusedLookupCount(), 0u);
}

TEST_F(BrokerTest, ALookupDaemonThatGoesMidLookupReleasesTheLookupAtOnceAndRefusedNothing) {
    log::ScopedLogCapture capture;
    auto daemon = testing::startFakeNqxDaemon();
    (*daemon)->holdAnswers();
    const std::string token = ask("http://gone.example/");
    ASSERT_TRUE(eventually([&] { return (*daemon)->addresses().size() == 1; }));
    daemon.reset();
    ASSERT_TRUE(waitForDelivery(token)); // no pulse: the clock stands still
    EXPECT_FALSE(deliveries_.back().answer);
    EXPECT_EQ(broker_->pendingRequestCount(), 0u);
    EXPECT_EQ(broker_->refusedLookupCount(), 0u);
    EXPECT_EQ(linesContaining(capture, "TavrelNQXD refused"), 0u);
}

pl::Dictionary threatResult() {
    return {{scand::kScanResultKey, pl::Value(std::int64_t{4})},
            {scand::kScanThreatKey, pl::Value("Test-File/Standard")}};
}

TEST_F(BrokerTest, AWebScanGoesWholeAndItsResultComesWithItsReplyWithoutAFetch) {
    auto pool = testing::startFakeScanPool();
    ASSERT_EQ(pool->error(), "");
    (*pool)->answerEveryScanWith(threatResult());
    const std::string bytes(1024, 'x');
    const auto token = broker_->requestWebContentScan(
        scanInfo(bytes, "http://downloads.example/file.bin"), recorder());
    ASSERT_TRUE(token);
    EXPECT_TRUE(token->starts_with("Scan-"));
    EXPECT_EQ(token->size(), 5u + 36u);
    EXPECT_FALSE(delivered(*token)) << "answered inside the request";

    ASSERT_TRUE(waitForDelivery(*token));
    ASSERT_TRUE(deliveries_[0].scan);
    ASSERT_TRUE(deliveries_[0].answer);
    EXPECT_EQ(deliveries_[0].answer->at(scand::kScanThreatKey).stringOr(""), "Test-File/Standard");
    const auto requests = (*pool)->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].scanID, *token);
    EXPECT_EQ(requests[0].fileName, "http://downloads.example/file.bin");
    EXPECT_EQ(requests[0].scanType, scand::kScanTypeBuffer);
    EXPECT_EQ(requests[0].networkBuffer, pl::Data(bytes.begin(), bytes.end()));

    // The service announces the result too: nothing more to deliver.
    announceScan(*token);
    settleAnnouncements();
    EXPECT_EQ(count(*token), 1);
}

TEST_F(BrokerTest, AnOverdueScanGoesAsNilByThePulseAndItsLateResultIsIgnored) {
    auto pool = testing::startFakeScanPool();
    (*pool)->answerEveryScanWith(threatResult());
    (*pool)->holdScans();
    const auto late =
        broker_->requestWebContentScan(scanInfo("abc", "http://late.example/"), recorder());
    ASSERT_TRUE(late);
    advance(2500ms);
    ASSERT_TRUE(delivered(*late));
    EXPECT_FALSE(deliveries_.back().answer);

    // The late reply comes before the next scan's on the one connection.
    (*pool)->releaseHeldScans();
    const auto next =
        broker_->requestWebContentScan(scanInfo("abc", "http://next.example/"), recorder());
    ASSERT_TRUE(next);
    ASSERT_TRUE(waitForDelivery(*next));
    EXPECT_EQ(count(*late), 1);
    EXPECT_FALSE(broker_->hasPulseTimer());
}

TEST_F(BrokerTest, AScanningServiceThatGoesMidScanReleasesTheScanAtOnce) {
    auto pool = testing::startFakeScanPool();
    (*pool)->holdScans();
    const auto token =
        broker_->requestWebContentScan(scanInfo("abc", "http://gone.example/"), recorder());
    ASSERT_TRUE(token);
    pool.reset();
    ASSERT_TRUE(waitForDelivery(*token)); // no pulse: the clock stands still
    EXPECT_FALSE(deliveries_.back().answer);
    EXPECT_EQ(broker_->pendingRequestCount(), 0u);
}

TEST_F(BrokerTest, AnAbsentScanningServiceRefusesAtOnceWithOneLinePerOutage) {
    log::ScopedLogCapture capture;
    const std::string outage = std::string(scand::kWebScanPoolName) + " is not running";
    for (int scan = 0; scan < 3; ++scan) {
        EXPECT_FALSE(
            broker_->requestWebContentScan(scanInfo("abc", "http://a.example/"), recorder()));
    }
    EXPECT_EQ(broker_->pendingRequestCount(), 0u);
    EXPECT_FALSE(broker_->hasPulseTimer());
    EXPECT_EQ(linesContaining(capture, outage), 1u);

    std::optional<std::string> sentBeforeTheOutage;
    {
        auto pool = testing::startFakeScanPool();
        sentBeforeTheOutage =
            broker_->requestWebContentScan(scanInfo("abc", "http://a.example/"), recorder());
    }
    // The pool went away before the loop wrote the scan: it fails there and is released as nil
    // at once (no pulse: the clock stands still). Then a second outage, a second line.
    ASSERT_TRUE(sentBeforeTheOutage);
    ASSERT_TRUE(waitForDelivery(*sentBeforeTheOutage));
    EXPECT_FALSE(deliveries_.back().answer);
    EXPECT_FALSE(broker_->requestWebContentScan(scanInfo("abc", "http://a.example/"), recorder()));
    EXPECT_FALSE(broker_->requestWebContentScan(scanInfo("abc", "http://a.example/"), recorder()));
    EXPECT_EQ(linesContaining(capture, outage), 2u);
}

TEST_F(BrokerTest, RefusedLookupsAreCountedWithOneLinePerBurstAndAnAbsentDaemonIsNoRefusal) {
    log::ScopedLogCapture capture;
    EXPECT_FALSE(broker_->requestNQXLookup(lookupInfo("http://a.example/"), recorder()));
    EXPECT_EQ(broker_->refusedLookupCount(), 0u); // nobody serves: not a refusal

    auto daemon = testing::startFakeNqxDaemon();
    (*daemon)->setRefusing(true);
    // Each refusal is delivered as nil when it comes, not by the pulse: the clock stands still.
    auto refuse = [&] {
        const auto token =
            broker_->requestNQXLookup(lookupInfo("http://busy.example/"), recorder());
        ASSERT_TRUE(token);
        ASSERT_TRUE(waitForDelivery(*token));
        EXPECT_FALSE(deliveries_.back().answer);
    };
    for (int refused = 0; refused < 5; ++refused) {
        refuse();
    }
    EXPECT_EQ(broker_->pendingRequestCount(), 0u);
    EXPECT_FALSE(broker_->hasPulseTimer());
    EXPECT_EQ(broker_->refusedLookupCount(), 5u);
    EXPECT_EQ(linesContaining(capture, "TavrelNQXD refused"), 1u);
    EXPECT_EQ((*daemon)->addresses().size(), 5u); // one call each, nothing fetched

    (*daemon)->setRefusing(false);
    answered("http://taken.example/");
    (*daemon)->setRefusing(true);
    refuse();
    EXPECT_EQ(broker_->refusedLookupCount(), 6u);
    EXPECT_EQ(linesContaining(capture, "TavrelNQXD refused"), 2u);
}

TEST_F(BrokerTest, ARequesterWhoseOwnerLetGoLivesUntilItsAnswerIsDelivered) {
    log::ScopedLogCapture capture;
    auto daemon = testing::startFakeNqxDaemon();
    (*daemon)->holdAnswers();
    auto requester = recorder();
    std::weak_ptr<Recorder> watch = requester;
    const auto token =
        broker_->requestNQXLookup(lookupInfo("http://orphan.example/"), std::move(requester));
    ASSERT_TRUE(token);
    ASSERT_TRUE(eventually([&] { return (*daemon)->addresses().size() == 1; }));
    EXPECT_FALSE(watch.expired()); // the pending entry holds it
    advance(2500ms);
    ASSERT_TRUE(waitForDelivery(*token));
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(linesContaining(capture, "handlePulseTimer: handling stale request:" + *token), 1u);
}

TEST_F(BrokerTest, TheQueryTypeAndDestinationReachTheDaemonInOrder) {
    auto daemon = testing::startFakeNqxDaemon();
    auto pool = testing::startFakeScanPool();
    answered("192.0.2.7", kNqxQueryTypeIp);
    EXPECT_EQ((*daemon)->addresses(), std::vector<std::string>{"2 192.0.2.7"});
    // Calls on the one connection are served in order: the marker's comes right after the first.
    answered("http://marker.example/");
    EXPECT_EQ((*daemon)->addresses(),
              (std::vector<std::string>{"2 192.0.2.7", "1 http://marker.example/"}));
    EXPECT_TRUE((*pool)->requests().empty());
    EXPECT_EQ(broker_->refusedLookupCount(), 0u);
}

TEST_F(BrokerTest, CancelledRequestsAreForgottenUndeliveredAndTheirSenderLetGo) {
    auto daemon = testing::startFakeNqxDaemon();
    (*daemon)->holdAnswers();
    auto cancelled = recorder();
    std::weak_ptr<Recorder> watch = cancelled;
    const auto first = broker_->requestNQXLookup(lookupInfo("http://one.example/"), cancelled);
    const auto second = broker_->requestNQXLookup(lookupInfo("http://two.example/"), cancelled);
    ASSERT_TRUE(first && second);
    const std::string kept = ask("http://kept.example/");
    ASSERT_TRUE(eventually([&] { return (*daemon)->addresses().size() == 3; }));

    broker_->cancelRequestsOfSender(*cancelled);
    cancelled.reset();
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(broker_->pendingRequestCount(), 1u);
    EXPECT_TRUE(broker_->hasPulseTimer());

    (*daemon)->releaseHeldAnswers();
    ASSERT_TRUE(waitForDelivery(kept));
    advance(5s);
    EXPECT_FALSE(delivered(*first));
    EXPECT_FALSE(delivered(*second));
    EXPECT_FALSE(broker_->hasPulseTimer());
}

} // namespace
} // namespace tavrel::web
