/*
 * Runs the configuration daemon and the scan daemon as child processes and plays their client from
 * the test process. SetUp() builds the run loop, the notification center and the result waiter
 * before a daemon exists, and startScanD() then launches the children and blocks until their
 * services or log lines show they are up. A test connects to a pool, submits a buffer or a file
 * request, runs the loop until the scan id is announced, and fetches the result by that id. For
 * file requests the content is served from this process, by FileRequester::invoke(). The waits run
 * the shared loop_, because announcements are seen only while it runs.
 */
#include "scand/tests/scand_fixture.h"

#include "foundation/distantobject/profile_data.h"
#include "foundation/settingsclient/settings_client.h"
#include "outside/orvex/dataset/data_set_writer.h"
#include "platform/ipc/proxy.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

// POSIX leaves this declaration to the program. Handing it to posix_spawn gives each child the
// test's whole environment.
extern char** environ;

namespace tavrel::scand::testing {
namespace {

using namespace std::chrono_literals;

// The two directions use different tokens: this side presents the system profile data and accepts
// a peer only if it presents the client profile data.
class ClientTokens final : public ipc::ConnectionDelegate {
  public:
    pl::Data authenticationDataForComponents() override { return systemProfileData(); }
    bool authenticateComponentsWithData(const pl::Data& data) override {
        return data == clientProfileData();
    }
};

} // namespace

std::string chunkMarker() {
    return std::string("TAVREL-CHUNK") + "-MARKER-0042";
}
std::string unlistedTrigger() {
    return std::string("TAVREL-ODD") + "-ANSWER-TRIGGER";
}
std::string corruptTrigger() {
    return std::string("TAVREL-BROKEN") + "-CONTENT-TRIGGER";
}

// ASSERT_TRUE returns from this helper only, so a test that must stop on a failed write has to
// check HasFatalFailure() itself.
void writeDataSet(const std::string& root, const std::string& version) {
    orvex::dataset::Description description;
    description.dataVersion = version;
    description.files.push_back(
        {"main.jdf",
         "",
         "",
         {orvex::dataset::standardTestFileSignature(),
          "threat|Chunk.Pattern|pattern:" + orvex::dataset::hex(chunkMarker()) + "|type=1",
          "error|Odd.Trigger|pattern:" + orvex::dataset::hex(unlistedTrigger()) + "|code=0x40224",
          "error|Corrupt.Trigger|pattern:" + orvex::dataset::hex(corruptTrigger()) +
              "|code=0x8004021a"}});
    std::string error;
    ASSERT_TRUE(orvex::dataset::writeDataSet(description, root, &error)) << error;
}

// ---- ChildProcess ----

ChildProcess::ChildProcess(std::vector<std::string> argv, const std::string& logPath) {
    // The pointers refer to the strings of the by-value argv, which outlives the spawn call. The
    // list must end in a null pointer.
    std::vector<char*> arguments;
    for (std::string& argument : argv) {
        arguments.push_back(argument.data());
    }
    arguments.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // O_APPEND without O_TRUNC means a second child with the same log path adds to what the first
    // one wrote.
    posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    // File actions run in the order they were added, so descriptor 1 is already the log when it is
    // duplicated to 2.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // posix_spawn does no PATH search, so argv[0] must be a usable path. After a failure the pid
    // is unspecified, hence the reset to -1 that started() relies on.
    if (posix_spawn(&pid_, arguments[0], &actions, nullptr, arguments.data(), environ) != 0) {
        pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
}

// Asks with SIGTERM first; waitForExit() turns to SIGKILL after 20 seconds. A child that needed
// killing fails the test without aborting the cleanup.
ChildProcess::~ChildProcess() {
    if (pid_ > 0) {
        signal(SIGTERM);
        if (!waitForExit(20s)) {
            ADD_FAILURE() << "child " << pid_ << " did not end";
        }
    }
}

// The guard matters: kill() with pid -1 would signal every process the test is allowed to reach.
void ChildProcess::signal(int number) {
    if (pid_ > 0) {
        ::kill(pid_, number);
    }
}

std::optional<int> ChildProcess::waitForExit(std::chrono::seconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // The pid is reaped and may be reused by the system, so signal() and the destructor
            // must not touch it again.
            pid_ = -1;
            // Death by signal is reported as the shell does it: SIGKILL (9) gives 137.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        std::this_thread::sleep_for(20ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return std::nullopt;
}

// ---- FileRequester ----

ipc::Argument FileRequester::invoke(const std::string& selector, ipc::Arguments arguments,
                                    const ipc::CallContext&) {
    if (selector != kSendRequestSelector || arguments.size() != 1) {
        throw ns::Exception(ns::NSInvalidArgumentException, "unexpected " + selector);
    }
    const pl::Data* data = arguments[0].value().ifData();
    std::optional<ZTKStreamBlock> block = data ? decodeStreamBlock(*data) : std::nullopt;
    // A block that cannot be decoded gets an empty answer and is not counted in reads.
    if (!block) {
        return {};
    }
    if (delay.count() > 0) {
        std::this_thread::sleep_for(delay);
    }
    // Counts length requests too: one length request and two data requests make 3.
    ++reads;
    if (block->request == kStreamRequestFileLength) {
        block->fileLength = content_.size();
    } else if (setErrorFlag) {
        block->error = 1;
    } else {
        // Both ends are clamped to the content. With 10 bytes, offset 8 and length 4 deliver 2
        // bytes; offset 20 becomes 10 and delivers 0.
        const std::uint64_t offset = std::min<std::uint64_t>(block->offset, content_.size());
        const std::uint32_t length = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(block->length, content_.size() - offset));
        std::copy_n(content_.data() + offset, length, block->data);
        // Only the reported length grows: with extraLength 5, a block holding 2 copied bytes
        // claims 7.
        block->length = length + extraLength;
    }
    return pl::Value(encodeStreamBlock(*block));
}

// ---- ScanDaemonTest ----

void ScanDaemonTest::SetUp() {
    // Other users (the plain-user tests) must reach the run folder below the root.
    ::chmod(root_.path().c_str(), 0755);
    loop_ = std::make_unique<RunLoop>();
    center_ = std::make_unique<notify::DistributedNotificationCenter>(*loop_);
    std::string error;
    // Observing starts before any daemon runs, so no announcement can come too early to be seen.
    results_ = std::make_unique<ZTKScanResultWaiter>(*center_, &error);
    ASSERT_TRUE(results_->isObserving()) << error;
    logPath_ = root_.path() + "/scand.log";
    std::filesystem::create_directories(root_.path() + "/Library/Tavrel Anti-Virus");
}

void ScanDaemonTest::TearDown() {
    // Each reset blocks until that child has ended, so the scan daemon is gone before its
    // configuration service stops.
    scand_.reset();
    configd_.reset();
}

void ScanDaemonTest::startScanD(std::vector<std::string> arguments, int workers) {
    if (configd_ == nullptr) {
        configd_ = std::make_unique<ChildProcess>(std::vector<std::string>{TAVREL_CONFIGD_PATH},
                                                  root_.path() + "/configd.log");
        ASSERT_TRUE(configd_->started());
        ASSERT_TRUE(loop_->runUntil(
            [] {
                return ipc::Connection::connectWithRegisteredName("com.tavrel.CommonPreferences") !=
                       nullptr;
            },
            kPatience, kLookAgain));
    }
    arguments.insert(arguments.begin(), TAVREL_SCAND_PATH);
    scand_ = std::make_unique<ChildProcess>(arguments, logPath_);
    ASSERT_TRUE(scand_->started());
    if (workers > 0) {
        ASSERT_TRUE(waitForLog("starting up", workers)) << scanLog();
    } else {
        ASSERT_TRUE(waitForLog("server started!")) << scanLog();
    }
}

std::string ScanDaemonTest::scanLog() const {
    std::ifstream file(logPath_);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Counts cover the whole log, including lines from a daemon started earlier in the same test.
// Overlapping matches count too: "aa" occurs twice in "aaa".
int ScanDaemonTest::countInLog(const std::string& text) const {
    const std::string log = scanLog();
    int count = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
        ++count;
    }
    return count;
}

bool ScanDaemonTest::waitForLog(const std::string& text, int count) {
    return loop_->runUntil([&] { return countInLog(text) >= count; }, kPatience, kLookAgain);
}

std::shared_ptr<ipc::Connection> ScanDaemonTest::connect(const char* pool) {
    auto connection = ipc::Connection::connectWithRegisteredName(pool);
    if (connection == nullptr) {
        return nullptr;
    }
    auto delegate = std::make_shared<ClientTokens>();
    // Keeps the delegate alive as long as the fixture, independent of how the connection holds it.
    delegates_.push_back(delegate);
    connection->setDelegate(delegate);
    connection->scheduleOn(*loop_);
    return connection;
}

// The connection must not be null, though connect() returns null when the pool is not registered.
std::shared_ptr<ipc::DistantObject>
ScanDaemonTest::pool(const std::shared_ptr<ipc::Connection>& connection) {
    auto proxy = connection->rootProxy();
    proxy->setProtocolForProxy(&ZTKScanProtocol());
    return proxy;
}

void ScanDaemonTest::submitBuffer(ipc::DistantObject& pool, const std::string& id,
                                  const std::string& bytes, std::optional<pl::Dictionary> options,
                                  Travel travel) {
    auto request = std::make_shared<ZTKScanRequest>();
    request->scanID = id;
    request->fileName = "http://example.test/" + id;
    request->scanType = kScanTypeBuffer;
    request->networkBuffer.assign(bytes.begin(), bytes.end());
    request->scanOptions = std::move(options);
    // Whole sends the request as a property list value; ByReference passes the request object
    // itself.
    pool.call(kScanSelector,
              {travel == Travel::Whole ? ipc::Argument(pl::Value(request->propertyList()))
                                       : ipc::Argument(request)});
}

void ScanDaemonTest::submitFile(ipc::DistantObject& pool, const std::string& id,
                                std::shared_ptr<FileRequester> requester, std::int32_t handle) {
    auto request = std::make_shared<ZTKScanRequest>();
    request->scanID = id;
    request->fileName = id;
    request->scanType = kScanTypeStream;
    request->fileHandle = handle;
    request->proxy = std::move(requester);
    pool.call(kScanSelector, {ipc::Argument(request)});
}

// An earlier announcement of the same id also satisfies the search, so give each scan its own id.
bool ScanDaemonTest::waitForResult(const std::string& id, std::chrono::milliseconds patience) {
    return loop_->runUntil(
        [&] { return std::find(announced().begin(), announced().end(), id) != announced().end(); },
        patience, kLookAgain);
}

std::optional<pl::Dictionary> ScanDaemonTest::fetch(ipc::DistantObject& pool,
                                                    const std::string& id) {
    const ipc::Argument answer = pool.call(kGetScanResultsSelector, {id});
    if (const pl::Dictionary* result = answer.value().ifDictionary()) {
        return *result;
    }
    return std::nullopt;
}

pl::Dictionary ScanDaemonTest::scanBuffer(ipc::DistantObject& pool, const std::string& id,
                                          const std::string& bytes, Travel travel) {
    submitBuffer(pool, id, bytes, std::nullopt, travel);
    std::optional<pl::Dictionary> result = results_->fetchWhenReady(*loop_, pool, id, kPatience);
    // A fatal ASSERT needs a void function, so a missing result is recorded here and the caller
    // goes on with an empty dictionary.
    EXPECT_TRUE(result) << id;
    return result.value_or(pl::Dictionary{});
}

// Needs the preferences service that startScanD() brings up. A value that is not a dictionary
// comes back as an empty one.
pl::Dictionary ScanDaemonTest::orvexVersion() {
    KVQGlobalSettingsClient client("com.tavrel.CommonPreferences");
    const pl::Value version = client.objectForKey("OrvexVersion");
    if (const pl::Dictionary* dictionary = version.ifDictionary()) {
        return *dictionary;
    }
    return {};
}

void ScanDaemonTest::setCommonSetting(const std::string& key, const pl::Value& value) {
    KVQGlobalSettingsClient client("com.tavrel.CommonPreferences");
    client.setObjectForKeySender(value, key, "com.tavrel.test");
    // Writes are one-way: a read behind it on the same connection waits for it.
    (void)client.objectForKey(key);
}

} // namespace tavrel::scand::testing
