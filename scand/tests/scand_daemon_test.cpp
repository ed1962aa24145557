// The real TavrelScanD under a temporary root, with the real settings service, reached over its
// real services.
#include "foundation/distantobject/profile_data.h"
#include "foundation/settingsclient/settings_client.h"
#include "outside/orvex/dataset/data_set_damage.h"
#include "outside/orvex/dataset/standard_test_file.h"
#include "outside/orvex/tests/zip_builder.h"
#include "platform/ipc/proxy.h"
#include "platform/testsupport/eventually.h"
#include "platform/testsupport/program_run.h"
#include "scand/pool_manager.h"
#include "scand/tests/scand_fixture.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <grp.h>
#include <optional>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tavrel::scand::testing {
namespace {

using namespace std::chrono_literals;

// How long a hostile requester keeps calling before it tells the test the pool still held on.
constexpr std::chrono::seconds kGiveUp{30};

std::int64_t resultCode(const pl::Dictionary& result) {
    const auto found = result.find(kScanResultKey);
    return found == result.end() ? -1 : found->second.integerOr(-1);
}

std::string threatText(const pl::Dictionary& result) {
    const auto found = result.find(kScanThreatKey);
    return found == result.end() ? "<none>" : found->second.stringOr("<not text>");
}

// Runs `body` in a child process as the plain user; its exit status.
int asPlainUser(const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 ||
            ::setresgid(tavrel::testing::kPlainUserId, tavrel::testing::kPlainUserId,
                        tavrel::testing::kPlainUserId) ||
            ::setresuid(tavrel::testing::kPlainUserId, tavrel::testing::kPlainUserId,
                        tavrel::testing::kPlainUserId) != 0) {
            ::_exit(90);
        }
        int status = 91;
        try {
            status = body();
        } catch (...) {
            status = 92;
        }
        ::_exit(status);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

struct PlainTokens final : ipc::ConnectionDelegate {
    pl::Data authenticationDataForComponents() override { return systemProfileData(); }
};

// A connection to a pool with the suite's client tokens, neither scheduled nor read by anyone
// but the threads that wait in calls on it: what a requester without a run loop has.
std::shared_ptr<ipc::Connection> plainConnection(const char* pool) {
    auto connection = ipc::Connection::connectWithRegisteredName(pool);
    if (connection != nullptr) {
        static const auto tokens = std::make_shared<PlainTokens>();
        connection->setDelegate(tokens);
    }
    return connection;
}

using SteadyClock = std::chrono::steady_clock;

std::int64_t millisecondsSince(SteadyClock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start)
        .count();
}

// Tells the test a line on `fd`.
void tell(int fd, const std::string& line) {
    const std::string text = line + "\n";
    (void)!::write(fd, text.data(), text.size());
}

// A requester's object that never answers: the call it gets waits until the process ends.
class SilentObject final : public ipc::DistantObject {
  public:
    explicit SilentObject(std::function<void()> asked) : asked_(std::move(asked)) {}
    ipc::Argument invoke(const std::string& /*selector*/, ipc::Arguments /*arguments*/,
                         const ipc::CallContext& /*context*/) override {
        asked_();
        for (;;) {
            ::pause();
        }
    }

  private:
    std::function<void()> asked_;
};

std::shared_ptr<SilentObject> silentTelling(int told) {
    return std::make_shared<SilentObject>([told] { tell(told, "asked"); });
}

// A requester's object whose first call waits until the process ends; it answers nil to the
// others, which the daemon may send before that first answer, so that a thread of the requester
// that serves them goes on with its own calls.
class FirstCallSilentObject final : public ipc::DistantObject {
  public:
    explicit FirstCallSilentObject(int told) : told_(told) {}
    ipc::Argument invoke(const std::string& /*selector*/, ipc::Arguments /*arguments*/,
                         const ipc::CallContext& /*context*/) override {
        if (asked_.exchange(true)) {
            return {};
        }
        tell(told_, "asked");
        for (;;) {
            ::pause();
        }
    }

  private:
    int told_;
    std::atomic<bool> asked_{false};
};

// A hostile requester: `body` runs in a child as the plain user and tells the test lines on
// the descriptor it is given. The child is killed when this goes.
class PlainRequester {
  public:
    explicit PlainRequester(const std::function<void(int told)>& body) {
        int lines[2];
        if (::pipe2(lines, O_CLOEXEC) != 0) {
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(lines[0]);
            if (::setgroups(0, nullptr) != 0 ||
                ::setresgid(tavrel::testing::kPlainUserId, tavrel::testing::kPlainUserId,
                            tavrel::testing::kPlainUserId) != 0 ||
                ::setresuid(tavrel::testing::kPlainUserId, tavrel::testing::kPlainUserId,
                            tavrel::testing::kPlainUserId) != 0) {
                ::_exit(90);
            }
            try {
                body(lines[1]);
            } catch (const std::exception& error) {
                tell(lines[1], std::string("failed: ") + error.what());
            }
            ::_exit(0);
        }
        ::close(lines[1]);
        told_ = lines[0];
    }
    ~PlainRequester() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (told_ >= 0) {
            ::close(told_);
        }
    }
    PlainRequester(const PlainRequester&) = delete;
    PlainRequester& operator=(const PlainRequester&) = delete;

    // The next line the child told, or "" when none came within `patience`.
    std::string nextLine(std::chrono::milliseconds patience) {
        const auto until = SteadyClock::now() + patience;
        std::string line;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now());
            pollfd readable{told_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) != 1) {
                return "";
            }
            char byte = 0;
            if (::read(told_, &byte, 1) != 1) {
                return "";
            }
            if (byte == '\n') {
                return line;
            }
            line.push_back(byte);
        }
    }

  private:
    pid_t pid_ = -1;
    int told_ = -1;
};

// Submits a scan: whose request object never answers its properties.
void submitSilentRequest(const char* pool, int told) {
    auto connection = plainConnection(pool);
    if (connection == nullptr) {
        tell(told, "no connection");
        return;
    }
    auto proxy = connection->rootProxy();
    proxy->call(kScanSelector, {ipc::Argument(silentTelling(told))});
}

class ScanDaemon : public ScanDaemonTest {
  protected:
    using Travel = ScanDaemonTest::Travel;

    void SetUp() override {
        ScanDaemonTest::SetUp();
        writeDataSet(root_.path(), "1.0.0");
    }
};

// ps shows the program's name; its log lines keep the scan service's designed identity.
TEST_F(ScanDaemon, GoesByItsProgramNameInPsAndByItsLogIdentityInItsLog) {
    startScanD({}, 0);
    EXPECT_EQ(tavrel::testing::processName(scand_->pid()), "TavrelScanD");
    const std::string firstLine = tavrel::testing::firstLine(scanLog());
    EXPECT_TRUE(firstLine.starts_with("scanserver[" + std::to_string(scand_->pid()) + "] <"))
        << firstLine;
}

TEST_F(ScanDaemon, WebPoolAnswersEachKindOfContent) {
    startScanD({}, 4);
    auto connection = connect(kWebScanPoolName);
    ASSERT_NE(connection, nullptr);
    auto web = pool(connection);
    const std::string testFile = orvex::dataset::standardTestFile();
    struct Case {
        const char* id;
        std::string bytes;
        std::int64_t code;
        std::string text;
    } cases[] = {
        {"clean", "just some page text", 0, ""},
        {"eicar", testFile, 4, "EICAR-Test-File"},
        {"empty", "", 0, ""},
        {"encrypted", orvex::testing::buildZip({{"secret.txt", "hidden", true, true}}), 2,
         "encrypted file"},
        {"bomb", orvex::testing::overlappingZip({"data.bin", std::string(4096, 'a')}, 3), 3,
         "scan aborted, possible zip bomb"},
        {"corrupt", "prefix " + corruptTrigger(), 1, "corrupted file"},
        {"odd", "prefix " + unlistedTrigger(), 0x40224, "internal error"},
    };
    for (const Travel travel : {Travel::Whole, Travel::ByReference}) {
        for (const Case& c : cases) {
            const std::string id =
                std::string(c.id) + (travel == Travel::Whole ? "-whole" : "-by-reference");
            const pl::Dictionary result = scanBuffer(*web, id, c.bytes, travel);
            EXPECT_EQ(resultCode(result), c.code) << id;
            if (std::string(c.id) == "eicar") {
                EXPECT_FALSE(threatText(result).empty()) << id;
            } else {
                EXPECT_EQ(threatText(result), c.text) << id;
            }
            EXPECT_EQ(result.at(kScanIdKey).stringOr(""), id);
            EXPECT_EQ(fetch(*web, id), std::nullopt) << "a result is fetched once: " << id;
        }
    }
}

// A plain user's request sent whole that no requester of ours would send is refused and ends
// its connection; the daemon goes on serving.
TEST_F(ScanDaemon, MalformedWholeRequestsOfAPlainUserEndTheirConnection) {
    startScanD({"-noFilePool"}, 2);
    const auto valid = [] {
        ZTKScanRequest request;
        request.scanID = "valid";
        request.scanType = kScanTypeBuffer;
        request.networkBuffer = {'x'};
        return request.propertyList();
    };
    const auto with = [&valid](const char* key, pl::Value value) {
        pl::Dictionary properties = valid();
        if (value.isNull()) {
            properties.erase(key);
        } else {
            properties[key] = std::move(value);
        }
        return pl::Value(std::move(properties));
    };
    struct Case {
        const char* name;
        const char* selector;
        pl::Value properties;
    };
    const Case cases[] = {
        {"not a dictionary", kScanSelector, pl::Value("scan me")},
        {"nil", kScanSelector, pl::Value()},
        {"array", kScanSelector, pl::Value(pl::Array{pl::Value(valid())})},
        {"no fileHandle", kScanSelector, with("fileHandle", {})},
        {"no scanType", kScanSelector, with("scanType", {})},
        {"scanType beyond 32 bits", kScanSelector,
         with("scanType", pl::Value(std::int64_t{1} << 40))},
        {"fileHandle as text", kScanSelector, with("fileHandle", pl::Value("7"))},
        {"scanID as number", kScanSelector, with("scanID", pl::Value(5))},
        {"fileName as data", kScanSelector, with("fileName", pl::Value(pl::Data{'u'}))},
        {"networkBuffer as text", kScanSelector, with("networkBuffer", pl::Value("bytes"))},
        {"scanOptions as array", kScanSelector, with("scanOptions", pl::Value(pl::Array{}))},
        {"waiting, networkBuffer as text", kScanForResultsSelector,
         with("networkBuffer", pl::Value("bytes"))},
        {"waiting, nil", kScanForResultsSelector, pl::Value()},
    };
    for (const Case& c : cases) {
        const int status = asPlainUser([&c] {
            auto connection = plainConnection(kWebScanPoolName);
            if (connection == nullptr) {
                return 10;
            }
            auto web = connection->rootProxy();
            try {
                web->call(c.selector, {ipc::Argument(c.properties)});
                return 11; // taken
            } catch (const ns::Exception&) {
            }
            try {
                web->call(kGetScanResultsSelector, {std::string("valid")});
                return 12; // still heard
            } catch (const ns::Exception&) {
            }
            return 0;
        });
        EXPECT_EQ(status, 0) << c.name;
    }
    auto web = pool(connect(kWebScanPoolName));
    EXPECT_EQ(resultCode(scanBuffer(*web, "after", orvex::dataset::standardTestFile())), 4);
    EXPECT_EQ(announced(), std::vector<std::string>{"after"}) << "a malformed request was scanned";
}

TEST_F(ScanDaemon, ARequesterThatWaitsGetsItsResultInTheAnswerAndNothingIsStoredOrAnnounced) {
    // One worker scans in order, so an announcement of the waited scan would come before the
    // next one's.
    startScanD({"-noFilePool", "-t1"}, 1);
    auto web = pool(connect(kWebScanPoolName));
    ZTKScanRequest request;
    request.scanID = "waited";
    request.scanType = kScanTypeBuffer;
    const std::string testFile = orvex::dataset::standardTestFile();
    request.networkBuffer.assign(testFile.begin(), testFile.end());
    const ipc::Argument answer =
        web->call(kScanForResultsSelector, {pl::Value(request.propertyList())});
    const pl::Dictionary* result = answer.value().ifDictionary();
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(resultCode(*result), 4);
    EXPECT_EQ(result->at(kScanIdKey).stringOr(""), "waited");
    EXPECT_EQ(fetch(*web, "waited"), std::nullopt) << "a result is handed out once";
    submitBuffer(*web, "next", orvex::dataset::standardTestFile());
    ASSERT_TRUE(waitForResult("next"));
    EXPECT_EQ(announced(), std::vector<std::string>{"next"});
}

// A request sent whole may be scanned at once with the engine of the idle worker; the worker,
// given its engine back, goes on taking the queue, whichever way the requests came.
TEST_F(ScanDaemon, OneWorkerServesRequestsSentWholeAndByReferenceInTurn) {
    startScanD({"-noFilePool", "-t1"}, 1);
    auto web = pool(connect(kWebScanPoolName));
    const std::string testFile = orvex::dataset::standardTestFile();
    std::vector<std::pair<std::string, std::int64_t>> expected;
    for (int i = 0; i < 12; ++i) {
        const bool threat = i % 3 == 0;
        const std::string id = "turn-" + std::to_string(i);
        submitBuffer(*web, id, threat ? testFile : "plain page text", std::nullopt,
                     i % 2 == 0 ? Travel::Whole : Travel::ByReference);
        expected.emplace_back(id, threat ? 4 : 0);
    }
    for (const auto& [id, code] : expected) {
        ASSERT_TRUE(waitForResult(id)) << id;
        const std::optional<pl::Dictionary> result = fetch(*web, id);
        ASSERT_TRUE(result.has_value()) << id;
        EXPECT_EQ(resultCode(*result), code) << id;
    }
    ZTKScanRequest waited;
    waited.scanID = "waited";
    waited.scanType = kScanTypeBuffer;
    waited.networkBuffer.assign(testFile.begin(), testFile.end());
    const ipc::Argument answer =
        web->call(kScanForResultsSelector, {pl::Value(waited.propertyList())});
    ASSERT_NE(answer.value().ifDictionary(), nullptr);
    EXPECT_EQ(resultCode(*answer.value().ifDictionary()), 4);
}

TEST_F(ScanDaemon, ResultsBelongToTheUidThatAskedForThem) {
    startScanD({"-noFilePool"}, 2);
    auto connection = connect(kWebScanPoolName);
    ASSERT_NE(connection, nullptr);
    auto web = pool(connection);
    submitBuffer(*web, "mine", orvex::dataset::standardTestFile());
    ASSERT_TRUE(waitForResult("mine"));

    // The plain user asks for root's result under the same id, and may not reload the data.
    const int status = asPlainUser([] {
        auto other = ipc::Connection::connectWithRegisteredName(kWebScanPoolName);
        if (other == nullptr) {
            return 10;
        }
        struct Tokens final : ipc::ConnectionDelegate {
            pl::Data authenticationDataForComponents() override { return systemProfileData(); }
        };
        auto tokens = std::make_shared<Tokens>();
        other->setDelegate(tokens);
        auto proxy = other->rootProxy();
        const ipc::Argument result = proxy->call(kGetScanResultsSelector, {std::string("mine")});
        if (!result.isNil()) {
            return 11;
        }
        if (proxy->call(kUpdateDataSelector).value().boolOr(true)) {
            return 12;
        }
        return 0;
    });
    EXPECT_EQ(status, 0);
    const auto result = fetch(*web, "mine");
    ASSERT_TRUE(result.has_value()) << "the plain user's fetch took nothing";
    EXPECT_EQ(resultCode(*result), 4);
    EXPECT_EQ(countInLog("updateData refused for uid 65534"), 1);
}

TEST_F(ScanDaemon, FilePoolReadsTheRequesterAcrossChunks) {
    startScanD({"-noWebPool", "-t1"}, 1);
    auto connection = connect(kOnDemandScanPoolName);
    ASSERT_NE(connection, nullptr);
    auto files = pool(connection);

    std::string infected(20000, 'x');
    infected.replace(8000 - 10, chunkMarker().size(), chunkMarker()); // straddles a chunk edge
    struct Case {
        const char* id;
        std::string content;
        std::uint32_t extraLength;
        bool errorFlag;
        std::int64_t code;
    } cases[] = {
        {"clean", std::string(24001, 'c'), 0, false, 0},
        // Long enough that the daemon's loop and the worker share the requester's connection
        // for many exchanges.
        {"large", std::string(4 << 20, 'l'), 0, false, 0},
        {"infected", infected, 0, false, 4},
        // The requester claims more than was asked: a read error, nothing copied beyond.
        {"oversized", std::string(9000, 'o'), 5000, false, 0x80040210},
        {"error-flag", std::string(100, 'e'), 0, true, 0x80040210},
    };
    for (const Case& c : cases) {
        auto requester = std::make_shared<FileRequester>(c.content);
        requester->extraLength = c.extraLength;
        requester->setErrorFlag = c.errorFlag;
        submitFile(*files, c.id, requester);
        ASSERT_TRUE(waitForResult(c.id)) << c.id;
        const auto result = fetch(*files, c.id);
        ASSERT_TRUE(result.has_value()) << c.id;
        EXPECT_EQ(resultCode(*result), c.code) << c.id;
        EXPECT_GT(requester->reads, 0) << c.id;
    }
    EXPECT_EQ(countInLog("requester delivered 13000 bytes for 8000 asked"), 1) << scanLog();
}

TEST_F(ScanDaemon, FileRequestOfAGoneRequesterIsDropped) {
    startScanD({"-noWebPool", "-t1"}, 1);
    auto first = connect(kOnDemandScanPoolName);
    ASSERT_NE(first, nullptr);
    auto slow = std::make_shared<FileRequester>(std::string(100, 's'));
    slow->delay = 300ms; // holds the only worker while the second request waits
    submitFile(*pool(first), "slow", slow);

    auto second = connect(kOnDemandScanPoolName);
    ASSERT_NE(second, nullptr);
    submitFile(*pool(second), "gone", std::make_shared<FileRequester>("bytes"));
    second->invalidate();
    second.reset();

    ASSERT_TRUE(waitForResult("slow"));
    auto third = connect(kOnDemandScanPoolName);
    submitFile(*pool(third), "after", std::make_shared<FileRequester>("later bytes"));
    ASSERT_TRUE(waitForResult("after"));
    EXPECT_EQ(std::count(announced().begin(), announced().end(), "gone"), 0);
}

TEST_F(ScanDaemon, OneWorkerServesRequestsInTheOrderTheyCame) {
    startScanD({"-noFilePool", "-t1"}, 1);
    auto web = pool(connect(kWebScanPoolName));
    for (const char* id : {"a", "b", "c", "d", "e"}) {
        submitBuffer(*web, id, std::string(200000, *id));
    }
    ASSERT_TRUE(waitForResult("e"));
    EXPECT_EQ(announced(), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
}

TEST_F(ScanDaemon, RequestsSentBeforeTheWorkersStartAreAnswered) {
    startScanD({"-t1"}, 0);
    auto web = pool(connect(kWebScanPoolName));
    EXPECT_EQ(resultCode(scanBuffer(*web, "early", orvex::dataset::standardTestFile())), 4);
    EXPECT_EQ(resultCode(scanBuffer(*web, "small", "abc")), 0);
}

TEST_F(ScanDaemon, NoWorkersQueueRequestsWithoutAnswering) {
    startScanD({"-t0"}, 0);
    auto web = pool(connect(kWebScanPoolName));
    submitBuffer(*web, "waiting", "content");
    EXPECT_FALSE(waitForResult("waiting", 1500ms));
    EXPECT_EQ(countInLog("starting up"), 0);
}

TEST_F(ScanDaemon, APlainUserMayQueueALimitedNumberOfRequests) {
    startScanD({"-t0"}, 0);
    const int status = asPlainUser([] {
        auto connection = plainConnection(kWebScanPoolName);
        if (connection == nullptr) {
            return 10;
        }
        auto web = connection->rootProxy();
        // The daemon reads each request on a fetching thread, at most a few at a time per user,
        // and this unscheduled connection answers those reads only while it waits in a call: a
        // request refused because the fetches of the earlier ones are still open is sent again,
        // which also serves their reads.
        const auto sent = [&](std::size_t i) {
            auto request = std::make_shared<ZTKScanRequest>();
            request->scanID = std::to_string(i);
            request->scanType = kScanTypeBuffer;
            request->networkBuffer = {'x'};
            try {
                web->call(kScanSelector, {ipc::Argument(request)});
                return true;
            } catch (const ns::Exception&) {
                return false;
            }
        };
        for (std::size_t i = 0; i < kMaxQueuedRequestsPerUser; ++i) {
            if (!tavrel::testing::eventually([&] { return sent(i); })) {
                return 11; // refused below the share
            }
        }
        // The first over the share stays refused once every fetch is done, by reference or whole.
        for (int attempt = 0; attempt < 20; ++attempt) {
            if (sent(kMaxQueuedRequestsPerUser)) {
                return 12;
            }
        }
        ZTKScanRequest whole;
        whole.scanID = "whole";
        whole.scanType = kScanTypeBuffer;
        try {
            web->call(kScanSelector, {ipc::Argument(pl::Value(whole.propertyList()))});
            return 13;
        } catch (const ns::Exception&) {
        }
        return 0;
    });
    EXPECT_EQ(status, 0);
    // Root is not bound by the plain user's share.
    auto connection = connect(kWebScanPoolName);
    ASSERT_NE(connection, nullptr) << scanLog();
    auto web = pool(connection);
    submitBuffer(*web, "root", "x");
}

TEST_F(ScanDaemon, AtMostSixteenWorkersOfAPoolRun) {
    startScanD({"-noFilePool", "-t20"}, 16);
    EXPECT_FALSE(
        loop_->runUntil([&] { return countInLog("starting up") > 16; }, 1500ms, kLookAgain))
        << countInLog("starting up");
    auto web = pool(connect(kWebScanPoolName));
    // Sixteen workers load the data at once: on a loaded machine the first answer takes a while.
    submitBuffer(*web, "busy", orvex::dataset::standardTestFile());
    ASSERT_TRUE(waitForResult("busy", 4 * kPatience));
    EXPECT_EQ(resultCode(fetch(*web, "busy").value_or(pl::Dictionary{})), 4);
}

TEST_F(ScanDaemon, WebPoolLoadsTheDataWithoutAFilePool) {
    startScanD({"-noFilePool"}, 2);
    ASSERT_TRUE(loop_->runUntil([&] { return !orvexVersion().empty(); }, kPatience, kLookAgain));
    const pl::Dictionary version = orvexVersion();
    EXPECT_EQ(version.at("DataVersion").stringOr(""), "1.0.0");
    EXPECT_EQ(version.at("DataReleaseDate").stringOr(""), "2024-06-01");
    EXPECT_EQ(version.at("JDFChecksum").stringOr("").size(), 32u);
    EXPECT_EQ(countInLog("JDFs: "), 1) << "one worker of the daemon loads the data";
}

TEST_F(ScanDaemon, BothPoolsOffWarnsAndExits) {
    auto daemon = std::make_unique<ChildProcess>(
        std::vector<std::string>{TAVREL_SCAND_PATH, "-noFilePool", "-noWebPool"}, logPath_);
    EXPECT_EQ(daemon->waitForExit(kPatience), 0);
    EXPECT_EQ(countInLog("scan pools disabled, server not started!"), 1);
    EXPECT_EQ(countInLog("Scan server initialization failed"), 1);
}

// Without virus data it cannot scan: it says where it looked, and its exit says it failed.
TEST_F(ScanDaemon, FailedEngineSetUpStopsTheDaemon) {
    std::filesystem::remove_all(root_.path() + "/Library/Tavrel Anti-Virus/VDB");
    auto daemon =
        std::make_unique<ChildProcess>(std::vector<std::string>{TAVREL_SCAND_PATH}, logPath_);
    EXPECT_EQ(daemon->waitForExit(kPatience), 1);
    EXPECT_EQ(countInLog("worker init failed... shutting down"), 1) << scanLog();
    EXPECT_EQ(countInLog("no virus data could be loaded from " + root_.path() +
                         "/Library/Tavrel Anti-Virus/VDB"),
              1)
        << scanLog();
    EXPECT_EQ(countInLog("Server stopped"), 1);
}

TEST_F(ScanDaemon, UpdateDataUnderContinuousLoadReloads) {
    startScanD({"-noFilePool", "-t1"}, 1);
    ASSERT_TRUE(loop_->runUntil([&] { return !orvexVersion().empty(); }, kPatience, kLookAgain));
    auto web = pool(connect(kWebScanPoolName));
    bool reloadAnnounced = false;
    auto versionObserver = center_->addObserver(
        KVQGlobalSettingsDidChangeNotification, {},
        [&](const notify::DistributedNotification& posted) {
            const auto key = posted.userInfo.find(KVQGlobalSettingsKeyModified);
            reloadAnnounced =
                reloadAnnounced ||
                (key != posted.userInfo.end() && key->second.stringOr("") == kOrvexVersionKey &&
                 orvexVersion()["DataVersion"].stringOr("") == "2.0.0");
        });
    writeDataSet(root_.path(), "2.0.0");
    // Requests keep coming before the reload is asked for and go on until the new version is
    // announced, so a reload that waited for the load to end would not come within the bound.
    // How many results were out at the announcement is left open: an idle worker lends its
    // engine to a request at once and the reload is quick, so every request sent may already
    // be answered by then.
    constexpr int kMostRequests = 5000;
    int submitted = 0;
    const auto submitLoad = [&](int count) {
        for (const int last = submitted + count; submitted < last; ++submitted) {
            submitBuffer(*web, "load" + std::to_string(submitted), std::string(300000, 'l'));
        }
    };
    submitLoad(10);
    EXPECT_TRUE(web->call(kUpdateDataSelector).value().boolOr(false));
    while (!reloadAnnounced && submitted < kMostRequests) {
        submitLoad(1);
        loop_->runFor(std::chrono::milliseconds(0));
    }
    ASSERT_TRUE(reloadAnnounced) << "not reloaded while " << submitted << " requests came";
    EXPECT_EQ(orvexVersion()["DataVersion"].stringOr(""), "2.0.0");
    // Requests after the reload are served with the new data.
    submitLoad(10);
    ASSERT_TRUE(waitForResult("load" + std::to_string(submitted - 1)));
    EXPECT_EQ(countInLog("updating virus data"), 1);
}

// A reload onto data the engine cannot load leaves the data in force: both pools answer NO, the
// daemon goes on finding threats with the data it had, and data that loads is taken later.
TEST_F(ScanDaemon, AReloadOntoDataItCannotLoadKeepsTheDataInForce) {
    startScanD({}, 4);
    ASSERT_TRUE(loop_->runUntil([&] { return !orvexVersion().empty(); }, kPatience, kLookAgain));
    auto files = pool(connect(kOnDemandScanPoolName));
    auto web = pool(connect(kWebScanPoolName));
    int scans = 0;
    for (const auto& c : ::orvex::dataset::unloadableChanges()) {
        writeDataSet(root_.path(), "2.0.0");
        std::string error;
        ASSERT_TRUE(
            orvex::dataset::appendToDataFile(root_.path(), "main.jdf", c.line, c.checksum, &error))
            << error;
        EXPECT_FALSE(files->call(kUpdateDataSelector).value().boolOr(true)) << c.what;
        EXPECT_FALSE(web->call(kUpdateDataSelector).value().boolOr(true)) << c.what;
        const pl::Dictionary result =
            scanBuffer(*web, "after" + std::to_string(scans++), "a " + chunkMarker() + " inside");
        EXPECT_EQ(resultCode(result), 4) << c.what;
        EXPECT_EQ(threatText(result), "Chunk.Pattern") << c.what;
        EXPECT_EQ(orvexVersion()["DataVersion"].stringOr(""), "1.0.0") << c.what;
    }
    EXPECT_EQ(countInLog("LoadVirusData failed: 0x8004022f"), 4) << scanLog();
    EXPECT_EQ(countInLog("could not be loaded; scans go on with the data in force"), 4);

    writeDataSet(root_.path(), "2.0.0");
    EXPECT_TRUE(files->call(kUpdateDataSelector).value().boolOr(false));
    ASSERT_TRUE(
        loop_->runUntil([&] { return orvexVersion()["DataVersion"].stringOr("") == "2.0.0"; },
                        kPatience, kLookAgain));
    EXPECT_EQ(resultCode(scanBuffer(*web, "new data", chunkMarker())), 4);
    EXPECT_EQ(countInLog("worker init failed"), 0);
}

TEST_F(ScanDaemon, NimbrelChangeReachesWorkersBetweenRequests) {
    startScanD({"-noFilePool", "-t1"}, 1);
    auto web = pool(connect(kWebScanPoolName));
    const bool held =
        KVQGlobalSettingsClient("com.tavrel.CommonPreferences").boolForKey("NimbrelEnabled");
    setCommonSetting("SomeOtherKey", pl::Value(true));
    setCommonSetting("NimbrelEnabled", pl::Value(held)); // the value the pool holds
    submitBuffer(*web, "before", "text");
    ASSERT_TRUE(waitForResult("before"));
    EXPECT_EQ(countInLog("Nimbrel is now"), 0);

    // A busy worker applies the change before a later request, once. The change and a request
    // reach the daemon on different sockets, in either order, and an idle worker's engine scans
    // a small request at once: requests go on until one is scanned after the daemon heard it.
    submitBuffer(*web, "busy", std::string(2000000, 's'));
    setCommonSetting("NimbrelEnabled", pl::Value(!held));
    const std::string applied = held ? "Nimbrel is now off" : "Nimbrel is now on";
    for (int next = 0; next < 200 && countInLog(applied) == 0; ++next) {
        const std::string id = "next" + std::to_string(next);
        submitBuffer(*web, id, "text");
        ASSERT_TRUE(waitForResult(id));
    }
    EXPECT_EQ(countInLog(applied), 1) << scanLog();
}

// The daemon's replies to a requester are due within kRequesterReplyTimeout; the figures below
// are measured against it.
TEST_F(ScanDaemon, ARequestObjectThatNeverAnswersDelaysNoOtherClient) {
    startScanD({}, 4);
    PlainRequester stalled([](int told) { submitSilentRequest(kOnDemandScanPoolName, told); });
    ASSERT_EQ(stalled.nextLine(kPatience), "asked");

    auto web = pool(connect(kWebScanPoolName));
    const auto start = SteadyClock::now();
    EXPECT_EQ(resultCode(scanBuffer(*web, "meanwhile", orvex::dataset::standardTestFile())), 4);
    const std::int64_t delay = millisecondsSince(start);
    RecordProperty("other_client_scan_ms", std::to_string(delay));
    EXPECT_LT(delay, std::chrono::milliseconds(kRequesterReplyTimeout).count() / 2);
}

TEST_F(ScanDaemon, ARequesterThatKeepsCallingDoesNotExtendTheWaitForItsRequest) {
    startScanD({"-noWebPool"}, 2);
    PlainRequester stalled([](int told) {
        auto connection = plainConnection(kOnDemandScanPoolName);
        if (connection == nullptr) {
            tell(told, "no connection");
            return;
        }
        auto proxy = connection->rootProxy();
        proxy->setProtocolForProxy(&ZTKScanProtocol());
        // Calls the pool every 2 s while the pool waits for its request's properties; tells
        // how long the pool kept the connection open after it first asked.
        std::thread caller([connection, proxy, told] {
            const auto start = SteadyClock::now();
            while (SteadyClock::now() - start < kGiveUp) {
                std::this_thread::sleep_for(2s);
                try {
                    proxy->call(kGetScanResultsSelector, {std::string("none")});
                } catch (const ns::Exception&) {
                    tell(told, "closed after " + std::to_string(millisecondsSince(start)));
                    return;
                }
            }
            tell(told, "still open");
        });
        caller.detach();
        proxy->call(kScanSelector, {ipc::Argument(std::make_shared<FirstCallSilentObject>(told))});
    });
    ASSERT_EQ(stalled.nextLine(kPatience), "asked");
    const std::string outcome = stalled.nextLine(kGiveUp + kPatience);
    RecordProperty("outcome", outcome);
    ASSERT_TRUE(outcome.starts_with("closed after ")) << outcome;
    const long held = std::stol(outcome.substr(std::string("closed after ").size()));
    // The caller notices at its next call, at most 2 s after the pool closed the connection.
    EXPECT_LE(held, std::chrono::milliseconds(kRequesterReplyTimeout + 3s).count()) << outcome;
}

TEST_F(ScanDaemon, OneUsersStalledRequestsLeaveAWorkerForOthers) {
    startScanD({"-noWebPool", "-t2"}, 2);
    constexpr int kStalled = 8;
    // Each request on a connection of its own, whose requester never serves its reads: every
    // one holds the worker that takes it for the whole reply time-out.
    PlainRequester stalled([](int told) {
        // A request is queued once its scan: returns, or once a worker asks its requester
        // before that (the submitting thread then stays in the silent call).
        std::atomic<int> queued{0};
        const auto countQueued = [&queued, told] {
            if (queued.fetch_add(1) + 1 == kStalled) {
                tell(told, "queued");
            }
        };
        for (int i = 0; i < kStalled; ++i) {
            std::thread([i, countQueued, told] {
                auto connection = plainConnection(kOnDemandScanPoolName);
                if (connection == nullptr) {
                    tell(told, "no connection");
                    return;
                }
                auto request = std::make_shared<ZTKScanRequest>();
                request->scanID = "stalled" + std::to_string(i);
                request->fileName = request->scanID;
                request->scanType = kScanTypeStream;
                request->proxy = std::make_shared<SilentObject>(countQueued);
                connection->rootProxy()->call(kScanSelector, {ipc::Argument(request)});
                countQueued();
                for (;;) {
                    ::pause();
                }
            }).detach();
        }
        for (;;) {
            ::pause();
        }
    });
    ASSERT_EQ(stalled.nextLine(kPatience), "queued");

    auto files = pool(connect(kOnDemandScanPoolName));
    const auto start = SteadyClock::now();
    submitFile(*files, "root", std::make_shared<FileRequester>("root's own bytes"));
    ASSERT_TRUE(waitForResult("root", 4 * kPatience));
    const std::int64_t delay = millisecondsSince(start);
    RecordProperty("root_scan_ms", std::to_string(delay));
    EXPECT_LT(delay, std::chrono::milliseconds(kRequesterReplyTimeout).count() / 2);
}

} // namespace
} // namespace tavrel::scand::testing
