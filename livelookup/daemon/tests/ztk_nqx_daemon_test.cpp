// The daemon object over the facade with a recording fake of the lookup library, a fake network
// configuration and scripted settings, under a temporary root: configuration and retries, the
// unique id, the job requests and who may make them, and the tear-down order.

#include "clients/livelookup/nqx_protocol.h"
#include "foundation/distantobject/distant_object.h"
#include "livelookup/daemon/ztk_nqx_daemon.h"
#include "livelookup/facade/tests/recording_nqx_library.h"
#include "livelookup/lib/pmv/log/pmv_return.h"
#include "platform/testsupport/child_process.h"
#include "platform/testsupport/eventually.h"
#include "platform/testsupport/testsupport.h"

#include <algorithm>
#include <future>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace tavrel {
namespace {

using testing::RecordingNQXLibrary;

constexpr std::uint32_t kUniqueIdAttribute = 101;

class NqxDaemonTest : public ::testing::Test {
  protected:
    std::shared_ptr<ZTKNQXDaemon> makeDaemon() {
        auto network = std::make_unique<netconfig::FakeNetworkConfiguration>();
        network_ = network.get();
        network_->setDnsServerAddresses(dns_);
        ZTKNQXDaemon::Dependencies dependencies;
        dependencies.library = std::make_unique<RecordingNQXLibrary>(library_);
        dependencies.network = std::move(network);
        dependencies.clock = clock_;
        dependencies.serviceName = serviceName_;
        dependencies.readSetting = [this](const std::string& key) -> std::optional<std::string> {
            ++settingReads_;
            const auto found = settings_.find(key);
            if (found == settings_.end()) {
                return std::nullopt;
            }
            return found->second;
        };
        return ZTKNQXDaemon::init(loop_, std::move(dependencies));
    }

    std::vector<std::string> calls() {
        std::lock_guard lock(library_->mutex);
        return library_->calls;
    }

    bool called(const std::string& call) {
        const std::vector<std::string> all = calls();
        return std::find(all.begin(), all.end(), call) != all.end();
    }

    static ipc::CallContext callerWithUid(uid_t uid) {
        ipc::CallContext context = ipc::CallContext::local();
        context.caller.uid = uid;
        return context;
    }

    // `call` over the daemon's socket, from a client thread, while the loop serves it.
    pl::Value overTheSocket(const std::string& selector, ipc::Arguments arguments) {
        ZTKNQXProtocol();
        auto answer = std::async(std::launch::async, [&] {
            TavrelDistantObject client(serviceName_, kZTKNQXProtocolName, std::nullopt);
            return client.forward(selector, std::move(arguments)).value();
        });
        loop_.runUntil([&] { return answer.wait_for(0s) == std::future_status::ready; }, 10s);
        return answer.get();
    }

    std::size_t timesCalled(const std::string& call) {
        const std::vector<std::string> all = calls();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), call));
    }

    // Once the fake library is asked for `request` again (its lookup has then been admitted and
    // is running), every later check answers `answer`.
    std::thread answerOnceRequested(const std::string& request, std::string answer) {
        return std::thread(
            [this, request, before = timesCalled(request), answer = std::move(answer)] {
                EXPECT_TRUE(testing::eventually([&] { return timesCalled(request) > before; }));
                std::lock_guard lock(library_->mutex);
                library_->checkCode = 0;
                library_->checkAnswer = answer;
            });
    }

    static pl::Value pair(std::int64_t type, pl::Value address) {
        return pl::Value(pl::Array{pl::Value(type), std::move(address)});
    }

    // Runs the jobs (on the loop) and polls for the job's result for up to five seconds.
    pl::Value resultOf(ZTKNQXDaemon& daemon, const pl::Value& jobId) {
        for (int i = 0; i < 500; ++i) {
            ipc::Argument result = daemon.getNqxQueryJobResults(jobId, ipc::CallContext::local());
            if (!result.value().isNull()) {
                return result.value();
            }
            loop_.runFor(10ms);
        }
        return {};
    }

    testing::ScopedRoot root_;
    RunLoop loop_;
    // Every daemon of a test asks for the same name.
    std::string serviceName_ = testing::uniqueServiceName("nqx");
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    std::shared_ptr<RecordingNQXLibrary::Shared> library_ =
        std::make_shared<RecordingNQXLibrary::Shared>();
    netconfig::FakeNetworkConfiguration* network_ = nullptr;
    std::vector<std::string> dns_ = {"192.0.2.53"};
    std::map<std::string, std::string> settings_;
    int settingReads_ = 0;
};

TEST_F(NqxDaemonTest, ADnsChangeWhileNotStartedRerunsTheConfiguration) {
    dns_.clear();
    auto daemon = makeDaemon();
    daemon->configure();
    EXPECT_FALSE(daemon->nqxStarted());
    EXPECT_FALSE(daemon->isAccepting());
    EXPECT_EQ(daemon->configurationAttempts(), 1);

    network_->setDnsServerAddresses({"192.0.2.1", "192.0.2.2"});
    EXPECT_EQ(daemon->configurationAttempts(), 2);
    EXPECT_TRUE(daemon->nqxStarted());
    EXPECT_TRUE(daemon->isAccepting());
    EXPECT_TRUE(called("s103=192.0.2.1"));
    EXPECT_TRUE(called("s96=nqx.invalid")); // no configuration file: the placeholder domain

    // Once started, a change is applied, not configured again.
    network_->setDnsServerAddresses({"192.0.2.3"});
    EXPECT_EQ(daemon->configurationAttempts(), 2);
    EXPECT_TRUE(called("s103=192.0.2.3"));
    EXPECT_EQ(daemon->dnsAddresses(), std::vector<std::string>{"192.0.2.3"});
}

TEST_F(NqxDaemonTest, AFailedSetUpIsNotAnnouncedAndServesNothing) {
    library_->initCode = PMV_RETURN_ERROR_ALLOC;
    auto daemon = makeDaemon();
    daemon->configure();
    EXPECT_FALSE(daemon->nqxStarted());
    EXPECT_FALSE(daemon->isAccepting());
}

TEST_F(NqxDaemonTest, AFailedRegistrationIsNotAnnouncedAndStopsTheDaemonWithTheReason) {
    auto first = makeDaemon();
    first->configure();
    ASSERT_TRUE(first->isAccepting());
    loop_.runFor(200ms); // the first one's ".started" is heard before the observer below
    // The second daemon asks for the name the first holds.
    auto second = makeDaemon();
    notify::DistributedNotificationCenter::Registration started;
    int heard = 0;
    started = notify::DistributedNotificationCenter::defaultCenter().addObserver(
        kNqxStartedNotification, kNqxNotificationObject,
        [&](const notify::DistributedNotification&) { ++heard; });
    EXPECT_FALSE(second->registrationFailure().has_value());
    second->configure();
    EXPECT_TRUE(second->nqxStarted());
    EXPECT_FALSE(second->isAccepting());
    ASSERT_TRUE(second->registrationFailure().has_value());
    EXPECT_NE(second->registrationFailure()->find("registered by another process"),
              std::string::npos)
        << *second->registrationFailure();
    EXPECT_TRUE(loop_.runFor(0s)) << "the daemon did not stop its run loop";
    tavrel::testing::runToShowNothingHappens(loop_, 200ms);
    EXPECT_EQ(heard, 0);
}

TEST_F(NqxDaemonTest, UniqueIdFromTheTwoSettings) {
    const std::string forty(40, 'c');
    const std::string thirtyTwo(32, 'm');
    EXPECT_EQ(nqxUniqueIdFrom(forty, thirtyTwo), (forty + thirtyTwo).substr(0, 64));
    EXPECT_EQ(nqxUniqueIdFrom("c", "m"), "cm");
    EXPECT_EQ(nqxUniqueIdFrom("c", ""), ZTKNQX_DEFAULT_UNIQUE_ID);
    EXPECT_EQ(nqxUniqueIdFrom(std::nullopt, "m"), ZTKNQX_DEFAULT_UNIQUE_ID);
}

TEST_F(NqxDaemonTest, OnlyTheTwoIdKeysRefreshTheUniqueId) {
    settings_ = {{"NimbrelCustomerID", "c1"}, {"NimbrelMachineID", "m1"}};
    auto daemon = makeDaemon();
    daemon->configure();
    EXPECT_EQ(daemon->nqxUniqueId(), "c1m1");
    EXPECT_TRUE(called("s101=c1m1"));

    settings_["NimbrelMachineID"] = "m2";
    const int reads = settingReads_;
    notify::DistributedNotification other;
    other.userInfo["KVQGlobalSettingsKeyModified"] = pl::Value("WebProtectionFilteringEnabled");
    daemon->handleGlobalSettingsDidChange(other);
    EXPECT_EQ(settingReads_, reads);
    EXPECT_EQ(daemon->nqxUniqueId(), "c1m1");

    notify::DistributedNotification machine;
    machine.userInfo["KVQGlobalSettingsKeyModified"] = pl::Value("NimbrelMachineID");
    daemon->handleGlobalSettingsDidChange(machine);
    EXPECT_EQ(daemon->nqxUniqueId(), "c1m2");
    EXPECT_TRUE(called("s101=c1m2"));
}

TEST_F(NqxDaemonTest, JobsAnswerOnceAndOnlyTrustedCallers) {
    library_->checkCode = 0;
    library_->checkAnswer = "w0 l x 7";
    auto daemon = makeDaemon();
    daemon->configure();
    ASSERT_TRUE(daemon->isAccepting());
    const ipc::CallContext local = ipc::CallContext::local();

    const pl::Value jobId =
        daemon->startNqxQueryJobOfType(kNqxQueryTypeUrl, pl::Value("a.example/x"), local).value();
    ASSERT_NE(jobId.ifString(), nullptr);
    const pl::Value result = resultOf(*daemon, jobId);
    ASSERT_NE(result.ifDictionary(), nullptr);
    EXPECT_EQ(result.ifDictionary()->at(kNqxRiskLevel).stringOr(""), "l");
    EXPECT_EQ(result.ifDictionary()->at(kNqxCategory).stringOr(""), "7");
    EXPECT_TRUE(called("url a.example /x"));
    // A second fetch finds nothing.
    EXPECT_TRUE(daemon->getNqxQueryJobResults(jobId, local).value().isNull());

    const struct {
        const char* name;
        std::int32_t type;
        pl::Value address;
        uid_t uid;
    } refused[] = {
        {"empty address", kNqxQueryTypeIp, pl::Value(""), 0},
        {"no address", kNqxQueryTypeIp, pl::Value(), 0},
        {"invalid type", 3, pl::Value("192.0.2.1"), 0},
        {"plain user", kNqxQueryTypeIp, pl::Value("192.0.2.1"), testing::kPlainUserId},
    };
    for (const auto& entry : refused) {
        EXPECT_TRUE(
            daemon->startNqxQueryJobOfType(entry.type, entry.address, callerWithUid(entry.uid))
                .value()
                .isNull())
            << entry.name;
    }
    EXPECT_EQ(daemon->runningJobs(), 0u);

    // A plain user cannot fetch somebody's result either.
    const pl::Value second =
        daemon->startNqxQueryJobOfType(kNqxQueryTypeIp, pl::Value("192.0.2.1"), local).value();
    loop_.runUntil([&] { return daemon->queryResults().size() != 0; }, 30s);
    EXPECT_TRUE(daemon->getNqxQueryJobResults(second, callerWithUid(testing::kPlainUserId))
                    .value()
                    .isNull());
    EXPECT_FALSE(resultOf(*daemon, second).isNull());
}

// The one-round-trip road: the reply is the result, at once or when the lookup ends, nothing is
// left in the table, and it refuses what the job road refuses.
TEST_F(NqxDaemonTest, TheOneCallRoadRepliesWithTheResultItself) {
    library_->checkCode = 0;
    library_->checkAnswer = "w0 l x 7";
    auto daemon = makeDaemon();
    daemon->configure();
    ASSERT_TRUE(daemon->isAccepting());

    const pl::Value atHand =
        overTheSocket(kRunNqxQueryJobSelector,
                      {pl::Value(std::int64_t{kNqxQueryTypeUrl}), pl::Value("a.example/x")});
    ASSERT_NE(atHand.ifDictionary(), nullptr);
    EXPECT_EQ(atHand.ifDictionary()->at(kNqxRiskLevel).stringOr(""), "l");
    EXPECT_EQ(atHand.ifDictionary()->at(kNQXQueryType).ifInteger(), kNqxQueryTypeUrl);

    // A lookup still running answers when it ends.
    {
        std::lock_guard lock(library_->mutex);
        library_->checkCode = PMV_RETURN_IN_PROGRESS;
        library_->checkAnswer.clear(); // a saved answer would be taken as the result
    }
    std::thread answer = answerOnceRequested("ip 192.0.2.1", "w0 m");
    const pl::Value later =
        overTheSocket(kRunNqxQueryJobSelector,
                      {pl::Value(std::int64_t{kNqxQueryTypeIp}), pl::Value("192.0.2.1")});
    answer.join();
    ASSERT_NE(later.ifDictionary(), nullptr);
    EXPECT_EQ(later.ifDictionary()->at(kNqxRiskLevel).stringOr(""), "m");

    // A batch answers each pair in its place; pairs that start no job get an empty dictionary.
    const pl::Value batch = overTheSocket(
        kRunNqxQueryJobsSelector,
        {pl::Value(pl::Array{pair(kNqxQueryTypeIp, pl::Value("192.0.2.2")),
                             pair(3, pl::Value("192.0.2.3")), pl::Value("not a pair"),
                             pair(kNqxQueryTypeUrl, pl::Value("")),
                             pl::Value(pl::Array{pl::Value(std::int64_t{kNqxQueryTypeIp})}),
                             pair(kNqxQueryTypeUrl, pl::Value("b.example"))})});
    ASSERT_NE(batch.ifArray(), nullptr);
    ASSERT_EQ(batch.ifArray()->size(), 6u);
    for (const std::size_t index : {0, 5}) {
        const pl::Dictionary* result = (*batch.ifArray())[index].ifDictionary();
        ASSERT_NE(result, nullptr) << index;
        EXPECT_EQ(result->at(kNqxRiskLevel).stringOr(""), "m") << index;
    }
    for (const std::size_t index : {1, 2, 3, 4}) {
        const pl::Dictionary* result = (*batch.ifArray())[index].ifDictionary();
        ASSERT_NE(result, nullptr) << index;
        EXPECT_TRUE(result->empty()) << index;
    }
    EXPECT_EQ(daemon->queryResults().size(), 0u);
    EXPECT_EQ(daemon->runningJobs(), 0u);

    pl::Array tooMany(kMaxNqxBatch + 1, pair(kNqxQueryTypeIp, pl::Value("192.0.2.4")));
    const struct {
        const char* name;
        const char* selector;
        ipc::Arguments arguments;
        uid_t uid;
    } refused[] = {
        {"empty address",
         kRunNqxQueryJobSelector,
         {pl::Value(std::int64_t{kNqxQueryTypeIp}), pl::Value("")},
         0},
        {"invalid type",
         kRunNqxQueryJobSelector,
         {pl::Value(std::int64_t{3}), pl::Value("192.0.2.1")},
         0},
        {"plain user",
         kRunNqxQueryJobSelector,
         {pl::Value(std::int64_t{kNqxQueryTypeIp}), pl::Value("192.0.2.1")},
         testing::kPlainUserId},
        {"batch of a plain user",
         kRunNqxQueryJobsSelector,
         {pl::Value(pl::Array{pair(kNqxQueryTypeIp, pl::Value("192.0.2.1"))})},
         testing::kPlainUserId},
        {"batch too long", kRunNqxQueryJobsSelector, {pl::Value(tooMany)}, 0},
        {"batch not an array", kRunNqxQueryJobsSelector, {pl::Value("192.0.2.1")}, 0},
    };
    for (const auto& entry : refused) {
        EXPECT_TRUE(daemon->invoke(entry.selector, entry.arguments, callerWithUid(entry.uid))
                        .value()
                        .isNull())
            << entry.name;
    }
    EXPECT_EQ(daemon->runningJobs(), 0u);
}

// The one-call road counts against the same bound as the job road: with every place taken, a
// batch gets only empty dictionaries, and it may not take more places than are free.
TEST_F(NqxDaemonTest, BatchesShareTheJobBound) {
    library_->checkCode = PMV_RETURN_IN_PROGRESS;
    auto daemon = makeDaemon();
    daemon->configure();
    const ipc::CallContext local = ipc::CallContext::local();
    for (std::size_t i = 0; i + 1 < kMaxNqxJobs; ++i) {
        ASSERT_FALSE(daemon->startNqxQueryJobOfType(kNqxQueryTypeIp, pl::Value("192.0.2.1"), local)
                         .value()
                         .isNull());
    }
    std::thread answer = answerOnceRequested("ip 192.0.2.5", "w0 n");
    const pl::Value batch =
        overTheSocket(kRunNqxQueryJobsSelector,
                      {pl::Value(pl::Array(3, pair(kNqxQueryTypeIp, pl::Value("192.0.2.5"))))});
    answer.join();
    ASSERT_NE(batch.ifArray(), nullptr);
    ASSERT_EQ(batch.ifArray()->size(), 3u);
    EXPECT_EQ((*batch.ifArray())[0].ifDictionary()->at(kNqxRiskLevel).stringOr(""), "n");
    EXPECT_TRUE((*batch.ifArray())[1].ifDictionary()->empty());
    EXPECT_TRUE((*batch.ifArray())[2].ifDictionary()->empty());
}

TEST_F(NqxDaemonTest, The41stConcurrentJobGetsNilAndUnfetchedResultsExpire) {
    library_->checkCode = PMV_RETURN_IN_PROGRESS;
    auto daemon = makeDaemon();
    daemon->configure();
    const ipc::CallContext local = ipc::CallContext::local();
    std::vector<pl::Value> jobs;
    for (std::size_t i = 0; i < kMaxNqxJobs; ++i) {
        jobs.push_back(
            daemon->startNqxQueryJobOfType(kNqxQueryTypeIp, pl::Value("192.0.2.1"), local).value());
        ASSERT_FALSE(jobs.back().isNull()) << i;
    }
    EXPECT_TRUE(daemon->startNqxQueryJobOfType(kNqxQueryTypeIp, pl::Value("192.0.2.1"), local)
                    .value()
                    .isNull());
    {
        std::lock_guard lock(library_->mutex);
        library_->checkCode = 0;
        library_->checkAnswer = "w";
    }
    loop_.runUntil([&] { return daemon->queryResults().size() >= kMaxNqxJobs; }, 30s);
    ASSERT_EQ(daemon->queryResults().size(), kMaxNqxJobs);
    EXPECT_EQ(daemon->runningJobs(), 0u);
    // Ended jobs free their places.
    const pl::Value another =
        daemon->startNqxQueryJobOfType(kNqxQueryTypeIp, pl::Value("192.0.2.1"), local).value();
    ASSERT_FALSE(another.isNull());
    EXPECT_FALSE(resultOf(*daemon, another).isNull());
    clock_->advance(kNqxResultLifetime + 1s);
    // The keep-alive timer sweeps.
    ASSERT_TRUE(loop_.runUntil([&] { return daemon->queryResults().size() == 0; }, 10s));
    EXPECT_EQ(daemon->queryResults().size(), 0u);
    EXPECT_TRUE(daemon->getNqxQueryJobResults(jobs[0], local).value().isNull());
}

TEST_F(NqxDaemonTest, TeardownStopsAcceptingEndsTheJobsThenStopsTheService) {
    library_->checkCode = PMV_RETURN_IN_PROGRESS;
    auto daemon = makeDaemon();
    daemon->configure();
    ASSERT_FALSE(daemon
                     ->startNqxQueryJobOfType(kNqxQueryTypeIp, pl::Value("192.0.2.1"),
                                              ipc::CallContext::local())
                     .value()
                     .isNull());
    // The job is still running, unanswered, when the tear-down begins.
    daemon->teardown();
    EXPECT_FALSE(daemon->isAccepting());
    EXPECT_EQ(daemon->runningJobs(), 0u);
    const std::vector<std::string> all = calls();
    const auto lastCheck = std::find_if(all.rbegin(), all.rend(), [](const std::string& call) {
        return call.starts_with("check ");
    });
    const auto stop = std::find(all.rbegin(), all.rend(), "stop");
    ASSERT_NE(lastCheck, all.rend());
    ASSERT_NE(stop, all.rend());
    EXPECT_LT(stop, lastCheck); // reversed: the stop came after the job's last check
    EXPECT_TRUE(daemon
                    ->startNqxQueryJobOfType(kNqxQueryTypeIp, pl::Value("192.0.2.1"),
                                             ipc::CallContext::local())
                    .value()
                    .isNull());
}

} // namespace
} // namespace tavrel
