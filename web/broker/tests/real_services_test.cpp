// The request broker against the real services, started as children under a temporary root:
// TavrelNQXD pointed at the reference lookup server (through the live-lookup configuration file,
// as scripts/demo does), and TavrelScanD beside TavrelConfigD on a virus-data set of ours. A
// lookup and two scans go the whole way: request, announcement, fetch, delivery.

#include "livelookup/daemon/nqx_protocol.h"
#include "outside/orvex/dataset/data_set_writer.h"
#include "outside/orvex/dataset/standard_test_file.h"
#include "platform/ipc/connection.h"
#include "platform/log/capture.h"
#include "platform/plist/codec.h"
#include "platform/runloop/run_loop.h"
#include "platform/testsupport/child_process.h"
#include "platform/testsupport/owned_file.h"
#include "platform/testsupport/testsupport.h"
#include "scand/request/scan_protocol.h"
#include "web/broker/filter_request_broker.h"
#include "web/broker/tests/real_services.h"

#include <chrono>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>

using namespace std::chrono_literals;

namespace tavrel::web {
namespace {

constexpr auto kPatience = 30s;

using testing::kBlockedUrl;
using testing::kBlockedUrlQueryName;

std::string stringFor(const pl::Value& dictionary, const char* key) {
    const pl::Dictionary* entries = dictionary.ifDictionary();
    if (entries == nullptr || !entries->contains(key)) {
        return "(none)";
    }
    const pl::Value& value = entries->at(key);
    if (const auto number = value.ifInteger()) {
        return std::to_string(*number);
    }
    return value.stringOr("(not text)");
}

class RealServicesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(::geteuid(), 0u) << "the services run as root, as the broker requires";
        loop(); // the broker's clients observe on it
        broker_ = std::make_unique<ZTKFilterRequestBroker>();
    }
    void TearDown() override {
        // Every answer came with its service's announcement, none by the pulse.
        for (const std::string& message : capture_.messages()) {
            EXPECT_EQ(message.find("handling stale request"), std::string::npos) << message;
        }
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
        static auto* shared = new tavrel::testing::ScopedRoot;
        return *shared;
    }

    std::optional<pl::Value> waitForAnswer(const std::string& token) {
        loop().runUntil([&] { return answers_->answerFor(token).has_value(); }, kPatience);
        return answers_->answerFor(token);
    }

    log::ScopedLogCapture capture_;
    std::unique_ptr<testing::RealServices> services_ = std::make_unique<testing::RealServices>(
        root().path(),
        testing::ServicePrograms{TAVREL_NQXD_PATH, TAVREL_NQX_REFERENCE_SERVER, TAVREL_SCAND_PATH,
                                 TAVREL_CONFIGD_PATH},
        loop());
    std::unique_ptr<ZTKFilterRequestBroker> broker_;
    std::shared_ptr<testing::AnswerRecorder> answers_ = std::make_shared<testing::AnswerRecorder>();
};

TEST_F(RealServicesTest, ALookupAnsweredHighRiskByTheServerReachesTheRequester) {
    const std::string started = services_->startLookupService(
        {{kBlockedUrlQueryName, pl::Value("w h 0 12 1f Trojan.Web")}});
    ASSERT_EQ(started, "");

    const auto token = broker_->requestNQXLookup(
        pl::Value(pl::Dictionary{
            {kFilterRequestInfoQueryTypeKey, pl::Value(std::int64_t{kNqxQueryTypeUrl})},
            {kFilterRequestInfoDestinationKey, pl::Value(kBlockedUrl)}}),
        answers_);
    ASSERT_TRUE(token) << services_->logText("nqxd.log");
    const std::optional<pl::Value> answer = waitForAnswer(*token);
    ASSERT_TRUE(answer);
    EXPECT_EQ(stringFor(*answer, kNqxReturnCode), "0");
    EXPECT_EQ(stringFor(*answer, kNqxRiskLevel), "h");
    EXPECT_EQ(stringFor(*answer, kNqxRuleUriId), "1f");
    EXPECT_EQ(stringFor(*answer, kNqxThreatName), "Trojan.Web");
    // The server logs a query after it has answered it.
    EXPECT_TRUE(services_->eventually([&] {
        return services_->logText("nqx-reference-server.log")
                   .find(std::string(" ") + kBlockedUrlQueryName + "\n") != std::string::npos;
    })) << services_->logText("nqx-reference-server.log");
}

TEST_F(RealServicesTest, TheStandardTestFileIsFoundAndACleanMegabyteIsNot) {
    ASSERT_EQ(services_->startScanService(), "");
    struct Case {
        const char* what;
        std::string content;
        std::string result;
        std::string threat;
    } cases[] = {
        {"the standard test file", orvex::dataset::standardTestFile(), "4", "Test-File/Standard"},
        {"a clean megabyte", std::string(1 << 20, 'a'), "0", ""},
    };
    for (const Case& c : cases) {
        const auto token = broker_->requestWebContentScan(
            pl::Value(pl::Dictionary{
                {kFilterRequestInfoScanDataKey,
                 pl::Value(pl::Data(c.content.begin(), c.content.end()))},
                {kFilterRequestInfoScanURLStringKey, pl::Value("http://downloads.example/file")}}),
            answers_);
        ASSERT_TRUE(token) << c.what;
        const std::optional<pl::Value> answer = waitForAnswer(*token);
        ASSERT_TRUE(answer) << c.what << "\n" << services_->logText("scand.log");
        EXPECT_EQ(stringFor(*answer, scand::kScanResultKey), c.result) << c.what;
        EXPECT_EQ(stringFor(*answer, scand::kScanThreatKey), c.threat) << c.what;
    }
}

} // namespace
} // namespace tavrel::web
