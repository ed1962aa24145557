// The request broker against the real services, started as children under a temporary root:
// TavrelNQXD pointed at the reference lookup server (through the live-lookup configuration file,
// as scripts/demo does), and TavrelScanD beside TavrelConfigD on a virus-data set of ours. A
// connection proxy's lookup and two scans go the whole way: the engine's request, the broker,
// the service's reply with its answer, and the proxy's ScanResults back to the engine.

#include "outside/orvex/dataset/standard_test_file.h"
#include "platform/log/capture.h"
#include "platform/runloop/run_loop.h"
#include "platform/testsupport/testsupport.h"
#include "web/broker/filter_request_broker.h"
#include "web/broker/tests/real_services.h"
#include "web/engine/scan_services.h"

#include <chrono>
#include <cstdint>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;

namespace tavrel::web {
namespace {

constexpr auto kPatience = 30s;

using testing::kBlockedUrl;
using testing::kBlockedUrlQueryName;

class RealServicesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(::geteuid(), 0u) << "the services run as root, as the broker requires";
        loop(); // the broker's clients observe on it
        broker_ = std::make_unique<ZTKFilterRequestBroker>();
        proxy_ = std::make_unique<testing::ProxyWithRecordedAnswers>(*broker_);
    }
    void TearDown() override {
        // Every answer came with its service's reply, none by the pulse.
        for (const std::string& message : capture_.messages()) {
            EXPECT_TRUE(!everyAnswerReplied_ ||
                        message.find("handling stale request") == std::string::npos)
                << message;
        }
        proxy_.reset();
        broker_.reset();
        services_.reset();
    }

    // One main run loop and one root for the whole program: the default notification centre
    // keeps the socket it made in the first root's notification folder.
    static RunLoop& loop() {
        static auto* mainLoop = new RunLoop();
        return *mainLoop;
    }
    static tavrel::testing::ScopedRoot& root() {
        static tavrel::testing::ScopedRoot shared;
        return shared;
    }

    std::optional<testing::EngineAnswer> waitForAnswer(std::uint32_t token) {
        loop().runUntil(
            [&] { return testing::ProxyWithRecordedAnswers::answerFor(token).has_value(); },
            kPatience);
        return testing::ProxyWithRecordedAnswers::answerFor(token);
    }

    log::ScopedLogCapture capture_;
    bool everyAnswerReplied_ = true;
    std::unique_ptr<testing::RealServices> services_ = std::make_unique<testing::RealServices>(
        root().path(),
        testing::ServicePrograms{TAVREL_NQXD_PATH, TAVREL_NQX_REFERENCE_SERVER, TAVREL_SCAND_PATH,
                                 TAVREL_CONFIGD_PATH},
        loop());
    std::unique_ptr<ZTKFilterRequestBroker> broker_;
    std::unique_ptr<testing::ProxyWithRecordedAnswers> proxy_;
};

TEST_F(RealServicesTest, AUrlTheServerRatesHighRiskIsBlockedWithItsRule) {
    ASSERT_EQ(services_->startLookupService(
                  {{kBlockedUrlQueryName, pl::Value("w h 0 12 1f Trojan.Web")}}),
              "");

    const std::optional<std::uint32_t> token = proxy_->lookUpUrl(kBlockedUrl);
    ASSERT_TRUE(token) << services_->logText("nqxd.log");
    const std::optional<testing::EngineAnswer> answer = waitForAnswer(*token);
    ASSERT_TRUE(answer) << services_->logText("nqxd.log");
    EXPECT_EQ(answer->kind, ZTK::kScanKindURL);
    EXPECT_FALSE(answer->allowed);
    EXPECT_EQ(answer->ruleId, 31);
    EXPECT_EQ(answer->risk, "h");
    EXPECT_EQ(answer->threat, "Trojan.Web");
    // The server logs a query after it has answered it.
    EXPECT_TRUE(services_->eventually([&] {
        return services_->logText("nqx-reference-server.log")
                   .find(std::string(" ") + kBlockedUrlQueryName + "\n") != std::string::npos;
    })) << services_->logText("nqx-reference-server.log");
}

TEST_F(RealServicesTest, PastItsFortyJobsTheDaemonRefusesAndTheLookupPassesWithOneLine) {
    // Slow answers keep every job running while the next is asked for; some may come after
    // the broker's pulse has let their lookups pass.
    everyAnswerReplied_ = false;
    ASSERT_EQ(services_->startLookupService(
                  {{kBlockedUrlQueryName,
                    pl::Value(pl::Dictionary{{"answer", pl::Value("w l")},
                                             {"delayMs", pl::Value(std::int64_t{1500})}})}}),
              "");
    std::vector<std::uint32_t> jobs;
    for (int job = 0; job < 40; ++job) {
        const std::optional<std::uint32_t> token = proxy_->lookUpUrl(kBlockedUrl);
        ASSERT_TRUE(token) << job;
        jobs.push_back(*token);
    }
    // A refusal comes back as an allowed answer when it arrives: before the broker's time-out
    // has passed, so not by its pulse.
    for (int refused = 0; refused < 3; ++refused) {
        const auto asked = std::chrono::steady_clock::now();
        const std::optional<std::uint32_t> token = proxy_->lookUpUrl(kBlockedUrl);
        ASSERT_TRUE(token) << refused;
        const std::optional<testing::EngineAnswer> answer = waitForAnswer(*token);
        ASSERT_TRUE(answer) << refused;
        EXPECT_TRUE(answer->allowed) << refused;
        EXPECT_LT(std::chrono::steady_clock::now() - asked, kZTKFilterRequestTimeout) << refused;
    }
    EXPECT_EQ(broker_->refusedLookupCount(), 3u);
    std::size_t lines = 0;
    for (const std::string& message : capture_.messages()) {
        lines += message.find("TavrelNQXD refused") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(lines, 1u);
    for (const std::uint32_t token : jobs) {
        const std::optional<testing::EngineAnswer> answer = waitForAnswer(token);
        ASSERT_TRUE(answer) << token;
        EXPECT_TRUE(answer->allowed) << token;
    }
}

TEST_F(RealServicesTest, TheStandardTestFileIsBlockedAndACleanMegabyteAllowed) {
    ASSERT_EQ(services_->startScanService(), "");
    struct Case {
        const char* what;
        std::string content;
        bool allowed;
        std::string threat;
    } cases[] = {
        {"the standard test file", orvex::dataset::standardTestFile(), false, "Test-File/Standard"},
        {"a clean megabyte", std::string(1 << 20, 'a'), true, ""},
    };
    for (const Case& c : cases) {
        const std::optional<std::uint32_t> token =
            proxy_->scan(c.content, "http://downloads.example/file");
        ASSERT_TRUE(token) << c.what;
        const std::optional<testing::EngineAnswer> answer = waitForAnswer(*token);
        ASSERT_TRUE(answer) << c.what << "\n" << services_->logText("scand.log");
        EXPECT_EQ(answer->kind, ZTK::kScanKindContent) << c.what;
        EXPECT_EQ(answer->allowed, c.allowed) << c.what;
        EXPECT_EQ(answer->threat, c.threat) << c.what;
    }
}

} // namespace
} // namespace tavrel::web
