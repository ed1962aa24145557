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

#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;

namespace tavrel::web {
namespace {

constexpr auto kPatience = 30s;

// The demo's rule: the reference server logs the query name of a lookup of bad.example/payload
// as this key.
constexpr const char* kBlockedUrl = "http://bad.example/payload";
constexpr const char* kBlockedUrlQueryName = "1.cnlybnq.onq.rknzcyr.w";

class Answers final : public ZTKFilterRequestBrokerDelegateProtocol {
  public:
    void filterRequestBrokerDidReceiveScanResultForRequestToken(ProxyRequestBroker&,
                                                                const pl::Value* result,
                                                                const std::string& token) override {
        record(token, result);
    }
    void filterRequestBrokerDidReceiveNQXResultForRequestToken(ProxyRequestBroker&,
                                                               const pl::Value* result,
                                                               const std::string& token) override {
        record(token, result);
    }
    // The answer delivered for the token: a dictionary, null for a nil answer, nullopt before.
    std::optional<pl::Value> answerFor(const std::string& token) const {
        const auto found = answers_.find(token);
        return found != answers_.end() ? std::optional(found->second) : std::nullopt;
    }

  private:
    void record(const std::string& token, const pl::Value* result) {
        answers_[token] = result != nullptr ? *result : pl::Value();
    }
    std::map<std::string, pl::Value> answers_;
};

std::string fileText(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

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
        std::filesystem::create_directories(root().path() + "/Library/Tavrel Anti-Virus");
        loop(); // the broker's clients observe on it
        broker_ = std::make_unique<ZTKFilterRequestBroker>();
    }
    void TearDown() override {
        // Every answer came with its service's announcement, none by the pulse.
        for (const std::string& message : capture_.messages()) {
            EXPECT_EQ(message.find("handling stale request"), std::string::npos) << message;
        }
        broker_.reset();
        children_.clear();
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
    std::string at(const std::string& path) const { return root().path() + "/" + path; }

    // Starts argv with its output appended to the log file; stopped at the end of the test.
    void start(std::vector<std::string> argv, const std::string& logPath) {
        std::vector<std::string> command = {
            "/bin/sh", "-c", "log=$1; shift; exec \"$@\" >>\"$log\" 2>&1", "sh", logPath};
        command.insert(command.end(), argv.begin(), argv.end());
        children_.push_back(tavrel::testing::ChildProcess::start(command));
        ASSERT_NE(children_.back(), nullptr) << argv[0];
    }
    // For conditions no event of this loop announces (a log line, a registered name).
    bool eventually(const std::function<bool()>& condition) {
        Timer look = loop().addRepeatingTimer(20ms, [] {});
        return loop().runUntil(condition, kPatience);
    }
    bool serves(const char* name) {
        return eventually(
            [&] { return ipc::Connection::connectWithRegisteredName(name) != nullptr; });
    }
    std::optional<pl::Value> waitForAnswer(const std::string& token) {
        loop().runUntil([&] { return answers_->answerFor(token).has_value(); }, kPatience);
        return answers_->answerFor(token);
    }

    log::ScopedLogCapture capture_;
    std::unique_ptr<ZTKFilterRequestBroker> broker_;
    std::shared_ptr<Answers> answers_ = std::make_shared<Answers>();
    std::vector<std::unique_ptr<tavrel::testing::ChildProcess>> children_;
};

TEST_F(RealServicesTest, ALookupAnsweredHighRiskByTheServerReachesTheRequester) {
    const std::string serverLog = at("nqx-reference-server.log");
    pl::Dictionary script{
        {"domain", pl::Value("nqx.test")},
        {"address", pl::Value("127.0.0.1")},
        {"rules",
         pl::Value(pl::Dictionary{{kBlockedUrlQueryName, pl::Value("w h 0 12 1f Trojan.Web")}})}};
    const pl::EncodeResult scriptFile = pl::encode(pl::Value(script), pl::Format::Xml);
    ASSERT_TRUE(scriptFile) << scriptFile.error;
    tavrel::testing::writeFileWithOwner(
        at("nqx-reference-server.plist"),
        std::string(scriptFile.bytes->begin(), scriptFile.bytes->end()), 0, 0644);
    start({TAVREL_NQX_REFERENCE_SERVER, at("nqx-reference-server.plist")}, serverLog);
    int dnsPort = 0;
    ASSERT_TRUE(eventually([&] {
        std::istringstream lines(fileText(serverLog));
        std::string word;
        return lines >> word >> dnsPort && word == "dns";
    })) << fileText(serverLog);

    pl::Dictionary configuration{{"NQXTopLevelDomain", pl::Value("nqx.test")},
                                 {"NQXDNSServers", pl::Value(pl::Array{pl::Value("127.0.0.1")})},
                                 {"NQXDNSPort", pl::Value(std::int64_t{dnsPort})}};
    const pl::EncodeResult configurationFile =
        pl::encode(pl::Value(configuration), pl::Format::Xml);
    ASSERT_TRUE(configurationFile) << configurationFile.error;
    tavrel::testing::writeFileWithOwner(
        at("Library/Tavrel Anti-Virus/com.tavrel.nqx.plist"),
        std::string(configurationFile.bytes->begin(), configurationFile.bytes->end()), 0, 0644);
    start({TAVREL_NQXD_PATH}, at("nqxd.log"));
    ASSERT_TRUE(serves(kZTKNQXServiceName)) << fileText(at("nqxd.log"));

    const auto token = broker_->requestNQXLookup(
        pl::Value(pl::Dictionary{
            {kFilterRequestInfoQueryTypeKey, pl::Value(std::int64_t{kNqxQueryTypeUrl})},
            {kFilterRequestInfoDestinationKey, pl::Value(kBlockedUrl)}}),
        answers_);
    ASSERT_TRUE(token) << fileText(at("nqxd.log"));
    const std::optional<pl::Value> answer = waitForAnswer(*token);
    ASSERT_TRUE(answer);
    EXPECT_EQ(stringFor(*answer, kNqxReturnCode), "0");
    EXPECT_EQ(stringFor(*answer, kNqxRiskLevel), "h");
    EXPECT_EQ(stringFor(*answer, kNqxRuleUriId), "1f");
    EXPECT_EQ(stringFor(*answer, kNqxThreatName), "Trojan.Web");
    // The server logs a query after it has answered it.
    EXPECT_TRUE(eventually([&] {
        return fileText(serverLog).find(std::string(" ") + kBlockedUrlQueryName + "\n") !=
               std::string::npos;
    })) << fileText(serverLog);
}

TEST_F(RealServicesTest, TheStandardTestFileIsFoundAndACleanMegabyteIsNot) {
    orvex::dataset::Description description;
    description.files.push_back(
        {"main.jdf", "", "", {orvex::dataset::standardTestFileSignature()}});
    std::string error;
    ASSERT_TRUE(orvex::dataset::writeDataSet(description, root().path(), &error)) << error;
    start({TAVREL_CONFIGD_PATH}, at("configd.log"));
    ASSERT_TRUE(serves("com.tavrel.CommonPreferences")) << fileText(at("configd.log"));
    start({TAVREL_SCAND_PATH}, at("scand.log"));
    ASSERT_TRUE(serves(scand::kWebScanPoolName)) << fileText(at("scand.log"));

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
        ASSERT_TRUE(answer) << c.what << "\n" << fileText(at("scand.log"));
        EXPECT_EQ(stringFor(*answer, scand::kScanResultKey), c.result) << c.what;
        EXPECT_EQ(stringFor(*answer, scand::kScanThreatKey), c.threat) << c.what;
    }
}

} // namespace
} // namespace tavrel::web
