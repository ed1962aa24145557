// The request broker and its two clients against stand-in services over the real
// distributed-objects layer and real distributed notifications, on a manual clock: delivery by
// announcement, by a scan's reply or by pulse, exactly once; the pulse only while requests pend;
// announcements of other jobs, of other clients and of other users ignored; an absent scanning
// service refused at once; the lookup daemon's refusals counted and delivered at once; a lookup
// daemon that stops answering holds no call and no page past the pulse.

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

pl::Value lookupInfo(const std::string& destination, std::int64_t type = kNqxQueryTypeUrl) {
    return pl::Value(pl::Dictionary{{kFilterRequestInfoQueryTypeKey, pl::Value(type)},
                                    {kFilterRequestInfoDestinationKey, pl::Value(destination)}});
}

pl::Value scanInfo(const std::string& bytes, const std::string& url) {
    return pl::Value(pl::Dictionary{
        {kFilterRequestInfoScanDataKey, pl::Value(pl::Data(bytes.begin(), bytes.end()))},
        {kFilterRequestInfoScanURLStringKey, pl::Value(url)}});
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
    // A lookup's filter request token, and its job at the daemon once the start is answered.
    struct Lookup {
        std::string token;
        std::string job;
    };
    // A lookup whose start the daemon has answered.
    Lookup lookup(const std::string& destination) {
        const auto token = broker_->requestNQXLookup(lookupInfo(destination), recorder());
        EXPECT_TRUE(token) << destination;
        return started(token.value_or(""));
    }
    Lookup started(const std::string& token) {
        EXPECT_TRUE(loop().runUntil([&] { return broker_->jobOfRequest(token).has_value(); }, 10s))
            << token;
        return {token, broker_->jobOfRequest(token).value_or("")};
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

TEST_F(BrokerTest, UnannouncedLookupsArePulsedOutOneEachThenTheTimerStopsAndLateNewsIsIgnored) {
    auto daemon = testing::startFakeNqxDaemon();
    ASSERT_EQ(daemon->error(), "");
    EXPECT_FALSE(broker_->hasPulseTimer());

    const Lookup first = lookup("http://first.example/");
    EXPECT_TRUE(broker_->hasPulseTimer());
    advance(1s);
    const Lookup second = lookup("http://second.example/");
    EXPECT_NE(first.token, first.job);
    (*daemon)->setResult(first.job, lookupResult("h"));

    advance(1500ms); // 2.5 s: the first is overdue, the second is not
    ASSERT_TRUE(waitForDelivery(first.token));
    ASSERT_EQ(deliveries_.size(), 1u);
    ASSERT_TRUE(deliveries_[0].answer);
    EXPECT_EQ(deliveries_[0].answer->at(kNqxRiskLevel).stringOr(""), "h");
    EXPECT_TRUE(broker_->hasPulseTimer());

    advance(2500ms); // 5 s: the second, unfinished at the service, goes as nil
    ASSERT_TRUE(waitForDelivery(second.token));
    ASSERT_EQ(deliveries_.size(), 2u);
    EXPECT_FALSE(deliveries_[1].answer);
    EXPECT_FALSE(broker_->hasPulseTimer());
    EXPECT_EQ(broker_->pendingRequestCount(), 0u);

    // News of the first after the pulse: the broker no longer holds it and fetches nothing.
    const int fetches = (*daemon)->fetches();
    const Lookup third = lookup("http://third.example/");
    EXPECT_TRUE(broker_->hasPulseTimer()); // a new timer for a new request
    announceLookup(first.job);
    announceLookup(third.job);
    ASSERT_TRUE(waitForDelivery(third.token));
    EXPECT_EQ(count(first.token), 1);
    EXPECT_EQ((*daemon)->fetches(), fetches + 1);
    EXPECT_FALSE(broker_->hasPulseTimer());
}

TEST_F(BrokerTest, AnAnnouncedAnswerIsDeliveredOnceAndNeverAgainByThePulse) {
    auto daemon = testing::startFakeNqxDaemon();
    const Lookup job = lookup("http://announced.example/");
    (*daemon)->setResult(job.job, lookupResult("l"));
    announceLookup(job.job);
    ASSERT_TRUE(waitForDelivery(job.token));
    ASSERT_TRUE(deliveries_[0].answer);
    EXPECT_EQ(deliveries_[0].answer->at(kNqxRiskLevel).stringOr(""), "l");
    EXPECT_FALSE(broker_->hasPulseTimer());

    advance(5s);
    announceLookup(job.job); // again: ignored
    const Lookup marker = lookup("http://marker.example/");
    announceLookup(marker.job);
    ASSERT_TRUE(waitForDelivery(marker.token));
    EXPECT_EQ(count(job.token), 1);
    EXPECT_EQ((*daemon)->fetches(), 2);
}

TEST_F(BrokerTest, AnnouncementsOfOtherClientsAndOfAPlainUserAreIgnored) {
    auto daemon = testing::startFakeNqxDaemon();
    auto pool = testing::startFakeScanPool();
    const Lookup pending = lookup("http://pending.example/");
    (*daemon)->setResult(pending.job, lookupResult("h"));

    // A file scan of another client, a job this broker never asked for, and the pending job
    // announced by somebody who is neither root nor this process's user.
    announceScan("Scan-of-another-client");
    announceLookup("job-of-another-client");
    const tavrel::testing::ProgramRun forged =
        tavrel::testing::runProgram(tavrel::testing::asPlainUser(
            {TAVREL_NOTIFY_HELPER, "post", kNqxResponseNotification, kNqxNotificationObject,
             std::string(kNqxJobId) + "=" + pending.job}));
    ASSERT_EQ(forged.status, 0) << forged.errors;

    // Whatever came before this marker has been handled when the marker is.
    const Lookup marker = lookup("http://marker.example/");
    announceLookup(marker.job);
    ASSERT_TRUE(waitForDelivery(marker.token));
    EXPECT_FALSE(delivered(pending.token));
    EXPECT_EQ((*pool)->fetches(), 0);
    EXPECT_EQ((*daemon)->fetches(), 1); // the marker's

    announceLookup(pending.job); // from root: heard
    ASSERT_TRUE(waitForDelivery(pending.token));
    ASSERT_TRUE(deliveries_.back().answer);
}

// What the old blocking start did to every connection: a daemon that takes a start and never
// answers held the caller until the reply time-out.
TEST_F(BrokerTest, AStalledLookupDaemonHoldsNoCallAndItsLookupGoesAsNilByThePulse) {
    auto daemon = testing::startFakeNqxDaemon();
    (*daemon)->holdAnswers();
    const auto stalled =
        broker_->requestNQXLookup(lookupInfo("http://stalled.example/"), recorder());
    ASSERT_TRUE(stalled) << "returned only after its time-out, without a job";
    ASSERT_TRUE(eventually([&] { return (*daemon)->jobs().size() == 1; }));
    EXPECT_FALSE(broker_->jobOfRequest(*stalled));

    advance(2500ms); // no job to fetch: nil at once
    ASSERT_TRUE(delivered(*stalled));
    EXPECT_FALSE(deliveries_.back().answer);
    EXPECT_EQ(broker_->pendingRequestCount(), 0u);
    EXPECT_FALSE(broker_->hasPulseTimer());

    // The late start's job is nobody's: its announcement fetches nothing.
    (*daemon)->setResult("job-1", lookupResult("h"));
    (*daemon)->releaseHeldAnswers();
    announceLookup("job-1");
    const Lookup marker = lookup("http://marker.example/");
    announceLookup(marker.job);
    ASSERT_TRUE(waitForDelivery(marker.token));
    EXPECT_EQ(count(*stalled), 1);
    EXPECT_EQ((*daemon)->fetches(), 1); // the marker's
}

TEST_F(BrokerTest, AFetchTheDaemonLeavesUnansweredGoesAsNilByThePulse) {
    auto daemon = testing::startFakeNqxDaemon();
    const Lookup job = lookup("http://fetched.example/");
    (*daemon)->setResult(job.job, lookupResult("h"));
    (*daemon)->holdAnswers();
    announceLookup(job.job);
    ASSERT_TRUE(eventually([&] { return (*daemon)->fetches() == 1; }));
    EXPECT_FALSE(delivered(job.token));

    advance(2500ms);
    ASSERT_TRUE(delivered(job.token));
    EXPECT_FALSE(deliveries_.back().answer);
    (*daemon)->releaseHeldAnswers(); // the late answer: not delivered again
    const Lookup marker = lookup("http://marker.example/");
    announceLookup(marker.job);
    ASSERT_TRUE(waitForDelivery(marker.token));
    EXPECT_EQ(count(job.token), 1);
}

// The daemon may announce a job (a cached answer) before its answer to the start arrives.
TEST_F(BrokerTest, AnAnnouncementBeforeItsStartsAnswerIsKeptUntilTheAnswerNamesTheJob) {
    auto daemon = testing::startFakeNqxDaemon();
    std::vector<std::string> heard;
    // Observed after the broker's observer, so heard after the broker heard it.
    auto observation = notify::DistributedNotificationCenter::defaultCenter().addObserver(
        kNqxResponseNotification, kNqxNotificationObject,
        [&](const notify::DistributedNotification& notification) {
            heard.push_back(notification.userInfo.at(kNqxJobId).stringOr(""));
        });
    (*daemon)->holdAnswers();
    const auto early = broker_->requestNQXLookup(lookupInfo("http://early.example/"), recorder());
    ASSERT_TRUE(early);
    ASSERT_TRUE(eventually([&] { return (*daemon)->jobs().size() == 1; }));
    const std::string job = (*daemon)->jobs().front();
    (*daemon)->setResult(job, lookupResult("h"));
    announceLookup("job-of-another-client");
    announceLookup(job);
    ASSERT_TRUE(loop().runUntil([&] { return heard.size() == 2; }, 10s));
    loop().runFor(0s);
    EXPECT_FALSE(delivered(*early));
    EXPECT_EQ((*daemon)->fetches(), 0);

    (*daemon)->releaseHeldAnswers();      // the start's answer names the job: its answer is fetched
    ASSERT_TRUE(waitForDelivery(*early)); // the clock stands still: not the pulse
    ASSERT_TRUE(deliveries_.back().answer);
    EXPECT_EQ(deliveries_.back().answer->at(kNqxRiskLevel).stringOr(""), "h");
    EXPECT_EQ((*daemon)->fetches(), 1);
}

pl::Dictionary threatResult() {
    return {{scand::kScanResultKey, pl::Value(std::int64_t{4})},
            {scand::kScanThreatKey, pl::Value("Test-File/Standard")}};
}

TEST_F(BrokerTest, AWebScanGoesWholeAndItsResultComesWithItsReplyWithoutAFetch) {
    auto daemon = testing::startFakeNqxDaemon();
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

    // The service announces the result too: nothing more to deliver or fetch.
    announceScan(*token);
    const Lookup marker = lookup("http://marker.example/");
    announceLookup(marker.job);
    ASSERT_TRUE(waitForDelivery(marker.token));
    EXPECT_EQ(count(*token), 1);
    EXPECT_EQ((*pool)->fetches(), 0);
}

TEST_F(BrokerTest, AScanAnnouncedBeforeItsReplyWaitsForTheReplysResult) {
    auto daemon = testing::startFakeNqxDaemon();
    auto pool = testing::startFakeScanPool();
    (*pool)->answerEveryScanWith(threatResult());
    (*pool)->holdScans();
    const auto token =
        broker_->requestWebContentScan(scanInfo("abc", "http://early.example/"), recorder());
    ASSERT_TRUE(token);
    announceScan(*token);
    const Lookup marker = lookup("http://marker.example/");
    announceLookup(marker.job);
    ASSERT_TRUE(waitForDelivery(marker.token));
    EXPECT_FALSE(delivered(*token)) << "delivered nil on the announcement";

    (*pool)->releaseHeldScans();
    ASSERT_TRUE(waitForDelivery(*token));
    ASSERT_TRUE(deliveries_.back().answer);
    EXPECT_EQ(deliveries_.back().answer->at(scand::kScanResultKey).integerOr(0), 4);
    EXPECT_EQ((*pool)->fetches(), 0);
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

std::size_t linesContaining(const log::ScopedLogCapture& capture, const std::string& text) {
    const auto messages = capture.messages();
    return static_cast<std::size_t>(
        std::count_if(messages.begin(), messages.end(), [&](const std::string& message) {
            return message.find(text) != std::string::npos;
        }));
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

    {
        auto pool = testing::startFakeScanPool();
        EXPECT_TRUE(
            broker_->requestWebContentScan(scanInfo("abc", "http://a.example/"), recorder()));
    }
    // The pool went away: a second outage, a second line.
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
    EXPECT_EQ((*daemon)->fetches(), 0);

    (*daemon)->setRefusing(false);
    lookup("http://taken.example/");
    (*daemon)->setRefusing(true);
    refuse();
    EXPECT_EQ(broker_->refusedLookupCount(), 6u);
    EXPECT_EQ(linesContaining(capture, "TavrelNQXD refused"), 2u);
}

TEST_F(BrokerTest, ARequesterWhoseOwnerLetGoLivesUntilItsAnswerIsDelivered) {
    log::ScopedLogCapture capture;
    auto daemon = testing::startFakeNqxDaemon();
    auto requester = recorder();
    std::weak_ptr<Recorder> watch = requester;
    const auto token =
        broker_->requestNQXLookup(lookupInfo("http://orphan.example/"), std::move(requester));
    ASSERT_TRUE(token);
    started(*token);
    EXPECT_FALSE(watch.expired()); // the pending entry holds it
    advance(2500ms);
    ASSERT_TRUE(waitForDelivery(*token));
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(linesContaining(capture, "handlePulseTimer: handling stale request:" + *token), 1u);
}

TEST_F(BrokerTest, TheQueryTypeAndDestinationReachTheDaemonAndMalformedInfoAsksNobody) {
    auto daemon = testing::startFakeNqxDaemon();
    auto pool = testing::startFakeScanPool();
    const auto address =
        broker_->requestNQXLookup(lookupInfo("192.0.2.7", kNqxQueryTypeIp), recorder());
    ASSERT_TRUE(address);
    started(*address);
    EXPECT_EQ((*daemon)->addresses(), std::vector<std::string>{"2 192.0.2.7"});

    const pl::Value malformed[] = {
        pl::Value("not a dictionary"),
        pl::Value(pl::Dictionary{{kFilterRequestInfoDestinationKey, pl::Value("a.example")}}),
        pl::Value(pl::Dictionary{{kFilterRequestInfoQueryTypeKey, pl::Value("1")},
                                 {kFilterRequestInfoDestinationKey, pl::Value("a.example")}}),
        pl::Value(pl::Dictionary{{kFilterRequestInfoQueryTypeKey, pl::Value(std::int64_t{1})}}),
        pl::Value(pl::Dictionary{{kFilterRequestInfoScanURLStringKey, pl::Value("http://a/")}}),
        pl::Value(pl::Dictionary{{kFilterRequestInfoScanDataKey, pl::Value("text, not data")},
                                 {kFilterRequestInfoScanURLStringKey, pl::Value("http://a/")}}),
    };
    for (const pl::Value& info : malformed) {
        EXPECT_FALSE(broker_->requestNQXLookup(info, recorder()));
        EXPECT_FALSE(broker_->requestWebContentScan(info, recorder()));
    }
    // Calls on the one connection are served in order: the marker's comes right after the first.
    lookup("http://marker.example/");
    EXPECT_EQ((*daemon)->addresses(),
              (std::vector<std::string>{"2 192.0.2.7", "1 http://marker.example/"}));
    EXPECT_TRUE((*pool)->requests().empty());
    EXPECT_EQ(broker_->refusedLookupCount(), 0u);
}

TEST_F(BrokerTest, CancelledRequestsAreForgottenUndeliveredAndTheirSenderLetGo) {
    auto daemon = testing::startFakeNqxDaemon();
    auto cancelled = recorder();
    std::weak_ptr<Recorder> watch = cancelled;
    const auto first = broker_->requestNQXLookup(lookupInfo("http://one.example/"), cancelled);
    const auto second = broker_->requestNQXLookup(lookupInfo("http://two.example/"), cancelled);
    ASSERT_TRUE(first && second);
    const std::string firstJob = started(*first).job;
    const Lookup kept = lookup("http://kept.example/");

    broker_->cancelRequestsOfSender(*cancelled);
    cancelled.reset();
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(broker_->pendingRequestCount(), 1u);
    EXPECT_TRUE(broker_->hasPulseTimer());

    announceLookup(firstJob);
    announceLookup(kept.job);
    ASSERT_TRUE(waitForDelivery(kept.token));
    advance(5s);
    EXPECT_FALSE(delivered(*first));
    EXPECT_FALSE(delivered(*second));
    EXPECT_FALSE(broker_->hasPulseTimer());
}

} // namespace
} // namespace tavrel::web
