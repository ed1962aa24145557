// The real TavrelAVAgent, its end of the worker socket pair on descriptor 3, under a temporary
// root holding a virus data set.
#include "clients/scanserver/client_scan.h"
#include "clients/scanserver/scan_server_constants.h"
#include "outside/orvex/dataset/data_set_writer.h"
#include "outside/orvex/dataset/standard_test_file.h"
#include "outside/scankit/event_keys.h"
#include "outside/scankit/scan_keys.h"
#include "outside/scankit/threat_keys.h"
#include "platform/testsupport/eventually.h"
#include "platform/testsupport/testsupport.h"
#include "scanserver/worker/scan_child.h"

#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using tavrel::RunLoop;
using tavrel::UniqueFd;
using tavrel::scanclient::IPCConnection;
using tavrel::scanclient::IPCConnectionDelegate;

namespace {

// Stands in the data set as a hex pattern and in the scanned files as plain text, so both must
// come from this one constant.
const std::string kTrojanMarker = "TROJAN-MARKER-0001";

// A missing key and a value that is no string both read as "", which is how events, having no
// "MessageType", are matched by an empty type.
std::string textOf(const pl::Dictionary& message, std::string_view key) {
    const auto found = message.find(key);
    return found == message.end() ? std::string() : found->second.stringOr("");
}

// Keeps messages in arrival order and has no lock of its own. In the fixture it is filled while
// the test turns its run loop; a test that reads on another thread has to add the locking.
class Recorder : public IPCConnectionDelegate {
  public:
    void connectionTerminated(IPCConnection&) override { terminated = true; }
    void connectionDidReceiveMessage(IPCConnection&, const pl::Dictionary& message) override {
        messages.push_back(message);
    }
    // Messages of a type ("" for events, which carry none) and scan.
    std::vector<pl::Dictionary> of(std::string_view type, const std::string& scan) const {
        // Returns copies, so a result stays valid when more messages arrive, but a reference into
        // an unnamed result ends with its statement.
        std::vector<pl::Dictionary> found;
        for (const auto& message : messages) {
            if (textOf(message, "MessageType") == type &&
                textOf(message, "ScanIdentifier") == scan) {
                found.push_back(message);
            }
        }
        return found;
    }
    std::vector<pl::Dictionary> messages;
    bool terminated = false;
};

class WorkerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
        // Two signatures: the standard test file, which is disinfected by truncating it, and
        // Trojan.Plain, found by the marker's bytes. The clean-up test relies on the truncation
        // when it expects an empty file at its end.
        orvex::dataset::Description description;
        description.files.push_back(
            {"main.jdf",
             "",
             "",
             {orvex::dataset::standardTestFileSignature() + ";disinfect=truncate",
              "threat|Trojan.Plain|pattern:" + orvex::dataset::hex(kTrojanMarker) + "|"}});
        std::string error;
        ASSERT_TRUE(orvex::dataset::writeDataSet(description, root_.path(), &error)) << error;
        std::filesystem::create_directories(root_.path() + "/scan");
        std::ofstream(root_.path() + "/scan/clean.txt") << "nothing here";
        std::ofstream(root_.path() + "/scan/trojan.bin") << "head " << kTrojanMarker << " tail";
        // Comes last, so the data set and the files to scan are in place before the agent runs.
        startAgent();
    }
    void TearDown() override {
        // The delegate is detached first, so closing cannot call back into the recorder.
        if (connection_) {
            connection_->setDelegate(nullptr);
            connection_->close();
        }
        // Still positive only when no waitForExit reaped the agent; the kill then ends it and the
        // wait leaves no zombie behind.
        if (agent_ > 0) {
            ::kill(agent_, SIGKILL);
            ::waitpid(agent_, nullptr, 0);
        }
    }

    // Starts the agent; the test's end is wrapped in a connection, or kept raw in rawPeer_.
    void startAgent(bool wrap = true) {
        // The agent must end up as the sole holder of its end. The test therefore closes fds[1]
        // after the fork; an open copy here would keep the socket alive after the agent's death
        // and hide its end from the connection.
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        // Built before the fork, because between fork and exec a child of a process with threads
        // may only make async-signal-safe calls, and allocating a string is not one. It becomes
        // the agent's whole environment; nothing is inherited from the test.
        const std::string rootVariable = "TAVREL_ROOT=" + root_.path();
        agent_ = ::fork();
        if (agent_ == 0) {
            ::dup2(fds[1], 3); // dup2 clears close-on-exec on the copy
            char* argv[] = {const_cast<char*>(TAVREL_AV_AGENT), nullptr};
            char* envp[] = {const_cast<char*>(rootVariable.c_str()), nullptr};
            ::execve(TAVREL_AV_AGENT, argv, envp);
            // Reached only if the exec failed. Unlike exit, it runs no exit handlers and flushes
            // no buffers copied from the test process; 127 then fails the checks for status zero.
            _exit(127);
        }
        ::close(fds[1]);
        if (!wrap) {
            rawPeer_.reset(fds[0]);
            return;
        }
        connection_ = IPCConnection::create(UniqueFd(fds[0]), &recorder_);
        ASSERT_TRUE(connection_);
    }

    // A "ScanStart" message as a client sends it.
    pl::Dictionary startMessage(const std::string& identifier,
                                const std::vector<std::string>& paths) {
        // Archived by the real client class, so the worker decodes the same form a client
        // produces, not one imitated here.
        auto scan = tavrel::scanclient::ClientScan::create();
        scan->setIdentifier(identifier);
        scan->setName("Worker test " + identifier);
        for (const auto& path : paths) {
            scan->scope().insertObjectInScanItemsAtIndex(
                scankit::QDMScanItem::scanItemWithPathEnabled(path, true),
                scan->scope().countOfScanItems());
        }
        // The identifier is given twice, in the message and inside the archived scan; the tests
        // look for the worker's answers under this value.
        return {{"MessageType", "ScanStart"},
                {"ScanIdentifier", identifier},
                {"ArchivedScan", scan->encodeAsServerScan()},
                {"StartedByPID", static_cast<std::int64_t>(::getpid())},
                {"TerminateScanOnClientExit", false}};
    }

    // Turning the loop is what delivers messages to the recorder, so a condition on recorded
    // messages can only come true in here, not by sleeping.
    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = 30s) {
        return loop_.runUntil(done, timeout);
    }
    // The agent's exit status, once it ended by itself.
    int waitForExit() {
        // Generous: an agent under the sanitizers on a loaded machine takes seconds to start and
        // end.
        for (int i = 0; i < 1500; ++i) {
            // 1500 rounds of 20 ms give about 30 seconds. The result is the raw wait status, to be
            // read with WIFEXITED and WEXITSTATUS; the -1 of a timeout does not count as a normal
            // exit there, so callers need no separate check.
            int status = 0;
            if (::waitpid(agent_, &status, WNOHANG) == agent_) {
                // The process is reaped, so its number may be reused; forgetting it keeps TearDown
                // from killing a stranger.
                agent_ = -1;
                return status;
            }
            loop_.runFor(20ms);
        }
        return -1;
    }
    // One GiB that is all hole: it takes next to no disk space, yet reading it keeps a scan busy
    // long enough to be cancelled or overlapped. Returns the folder, not the file.
    std::string sparseFile() {
        const std::string path = root_.path() + "/big/sparse.bin";
        std::filesystem::create_directories(root_.path() + "/big");
        UniqueFd file(::open(path.c_str(), O_CREAT | O_WRONLY, 0644));
        EXPECT_EQ(::ftruncate(file.get(), 1024LL * 1024 * 1024), 0);
        return root_.path() + "/big";
    }

    // Members are destroyed in reverse order, so the connection goes before the recorder it
    // reports to and the loop it runs on.
    tavrel::testing::ScopedRoot root_;
    RunLoop loop_;
    Recorder recorder_;
    std::shared_ptr<IPCConnection> connection_;
    pid_t agent_ = -1;
    UniqueFd rawPeer_;
};

TEST_F(WorkerTest, AStartReportsItsLogProgressThreatAndCompletion) {
    connection_->sendMessage(startMessage("SCAN-A", {root_.path() + "/scan"}));
    ASSERT_TRUE(waitFor([&] { return !recorder_.of("ScanStopped", "SCAN-A").empty(); }));
    EXPECT_EQ(recorder_.of("LogCreated", "SCAN-A").size(), 1u);
    EXPECT_FALSE(textOf(recorder_.of("LogCreated", "SCAN-A")[0], "ScanLog").empty());

    const auto progress = recorder_.of("ScanProgress", "SCAN-A");
    ASSERT_FALSE(progress.empty());
    // Starts below zero so that a first count of 0 passes as an increase.
    std::int64_t lastScanned = -1;
    for (const auto& message : progress) {
        // Type and identifier make up two entries, so a third is the least a real change brings.
        EXPECT_GT(message.size(), 2u) << "a progress message changes something";
        if (const auto scanned = message.find(scankit::QDMScanFilesScannedKey);
            scanned != message.end()) {
            EXPECT_GT(scanned->second.integerOr(0), lastScanned) << "only differences are sent";
            lastScanned = scanned->second.integerOr(0);
            EXPECT_TRUE(message.contains(scankit::QDMScanLargeFileNameKey));
        }
    }
    // The scan folder holds clean.txt and trojan.bin, and the last count sent must include both.
    EXPECT_EQ(lastScanned, 2);

    const auto events = recorder_.of("", "SCAN-A");
    // Exactly one event: the trojan's. The clean file must not produce any.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(textOf(events[0], scankit::QDMEventSeverity), scankit::QDMEventSeverityThreat);
    EXPECT_EQ(recorder_.of("ScanStopped", "SCAN-A")[0].at("ScanComplete"), pl::Value(1));
}

TEST_F(WorkerTest, CancelStopsTheScanIncomplete) {
    connection_->sendMessage(startMessage("SCAN-C", {sparseFile()}));
    // Waits for progress, so the cancel meets a scan that is under way rather than one not yet
    // started.
    ASSERT_TRUE(waitFor([&] { return !recorder_.of("ScanProgress", "SCAN-C").empty(); }));
    connection_->sendMessage({{"MessageType", "ScanCancel"}, {"ScanIdentifier", "SCAN-C"}});
    ASSERT_TRUE(waitFor([&] { return !recorder_.of("ScanStopped", "SCAN-C").empty(); }));
    EXPECT_EQ(recorder_.of("ScanStopped", "SCAN-C")[0].at("ScanComplete"), pl::Value(0));
    // A cancel of a scan that has stopped, and of one never started, does nothing.
    connection_->sendMessage({{"MessageType", "ScanCancel"}, {"ScanIdentifier", "SCAN-C"}});
    connection_->sendMessage({{"MessageType", "ScanCancel"}, {"ScanIdentifier", "NOBODY"}});
    // Follows the stray cancels on the same stream, so an exit with status 0 also shows that the
    // worker survived them.
    connection_->sendMessage({{"MessageType", "Quit"}});
    const int status = waitForExit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// ServerScan itself relays threat events only, so this covers the separate way by which error
// events reach every scan running at the time, each copy under that scan's identifier.
TEST_F(WorkerTest, EachRunningScanGetsItsCopyOfAnErrorEvent) {
    connection_->sendMessage(startMessage("LONG", {sparseFile()}));
    // LONG has to be running before MISSING starts, or it would not be there to get a copy of the
    // error.
    ASSERT_TRUE(waitFor([&] { return !recorder_.of("ScanProgress", "LONG").empty(); }));
    connection_->sendMessage(startMessage("MISSING", {root_.path() + "/no/such/folder"}));
    ASSERT_TRUE(waitFor([&] { return !recorder_.of("ScanStopped", "MISSING").empty(); }));
    connection_->sendMessage({{"MessageType", "ScanCancel"}, {"ScanIdentifier", "LONG"}});
    ASSERT_TRUE(waitFor([&] { return !recorder_.of("ScanStopped", "LONG").empty(); }));
    // LONG's own folder is readable and holds no threat, so the error it reports stems from the
    // missing folder of the other scan.
    for (const std::string scan : {"LONG", "MISSING"}) {
        SCOPED_TRACE(scan);
        const auto events = recorder_.of("", scan);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(textOf(events[0], scankit::QDMEventSeverity), scankit::QDMEventSeverityError);
    }
}

TEST_F(WorkerTest, ABadArchiveSendsTheStartFailureAndEndsTheWorker) {
    pl::Dictionary start = startMessage("BAD", {root_.path() + "/scan"});
    // Begins like a binary property list but breaks off after three more bytes. It is still a data
    // value, so it passes the check for scan data and fails only in the decoder.
    start["ArchivedScan"] = pl::Data{'b', 'p', 'l', 'i', 's', 't', '0', '0', 1, 2, 3};
    connection_->sendMessage(start);
    // Waits for the end of the connection, not for the first message, so the count below covers
    // all the worker sent.
    ASSERT_TRUE(waitFor([&] { return recorder_.terminated; }));
    ASSERT_EQ(recorder_.messages.size(), 1u);
    const pl::Dictionary& failure = recorder_.messages[0];
    // The failure belongs to no scan, as the scan could not be built; it is recognised by category
    // and severity instead.
    EXPECT_FALSE(failure.contains("ScanIdentifier"));
    EXPECT_EQ(textOf(failure, scankit::QDMEventCategory), scankit::QDMEventCategorySystem);
    EXPECT_EQ(textOf(failure, scankit::QDMEventSeverity),
              scankit::QDMEventSeverityErrorNotifyingUser);
    EXPECT_EQ(failure.at(std::string(scankit::QDMEventFatalError)), pl::Value(2));
    EXPECT_FALSE(textOf(failure, scankit::QDMEventReason).empty());
    const int status = waitForExit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Three agents one after another, each ended in another way. Each has to be reaped before the next
// start, since agent_ holds a single process.
TEST_F(WorkerTest, QuitGarbageAndAClosedPeerEndTheWorkerWithStatusZero) {
    const auto endsCleanly = [&](const char* how) {
        SCOPED_TRACE(how);
        const int status = waitForExit();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    };
    connection_->sendMessage({{"MessageType", "Quit"}});
    endsCleanly("Quit");

    // The old connection is detached and dropped before its successor is made; otherwise its end
    // could set the terminated flag that is checked for the second agent.
    connection_->setDelegate(nullptr);
    connection_->close();
    connection_.reset();
    recorder_.terminated = false;
    startAgent();
    // Unknown messages and requests this worker does not serve yet are ignored.
    connection_->sendMessage({{"MessageType", "NoSuchMessage"}});
    connection_->sendMessage({{"MessageType", "FileAccessCheck"}, {"Filenames", pl::Array{}}});
    // Pushes the messages out now, so the quiet period that follows is spent with the worker
    // having them to read.
    connection_->flushOutput();
    tavrel::testing::runToShowNothingHappens(loop_, 200ms);
    EXPECT_FALSE(recorder_.terminated);
    int status = 0;
    // With WNOHANG a result of 0 means the child exists and has not ended; the process number
    // would mean that it had.
    EXPECT_EQ(::waitpid(agent_, &status, WNOHANG), 0) << "the worker goes on";
    connection_->setDelegate(nullptr);
    connection_->close(); // the peer vanishes
    connection_.reset();
    endsCleanly("closed peer");

    // Kept raw, because a connection would put its own framing around the bytes and the worker
    // would see a proper message.
    startAgent(false);
    const char garbage[] = "\x00\x00\x00\x05hello";
    // The size less one leaves out the literal's closing zero: nine bytes are written, and the
    // socket stays open, so the worker has to end because of the content and not because the peer
    // closed.
    ASSERT_EQ(::write(rawPeer_.get(), garbage, sizeof garbage - 1),
              static_cast<ssize_t>(sizeof garbage - 1));
    endsCleanly("garbage");
}

// The threat event a scan of the file reports, as the server lists it for a clean-up: no actions.
pl::Dictionary listedThreatOf(const Recorder& recorder, const std::string& scan) {
    // A function that returns a value cannot use ASSERT, so a wrong count is noted and an empty
    // dictionary may come back; the caller's check for the serialisation then stops the test.
    const auto events = recorder.of("", scan);
    EXPECT_EQ(events.size(), 1u);
    pl::Dictionary threat = events.empty() ? pl::Dictionary{} : events[0];
    threat.erase(std::string(scankit::QDMThreatActions));
    threat.erase("ScanIdentifier");
    return threat;
}

TEST_F(WorkerTest, ACleanupRunsItsExecutorThenItsScanAndAnswersOnce) {
    const std::string testFile = root_.path() + "/scan/eicar.com";
    const std::string trojan = root_.path() + "/scan/trojan.bin";
    // Only a name and a component path. Lacking a serialisation, this threat cannot go to the
    // executor and has to be handled by the clean-up scan.
    const pl::Dictionary withoutSerialisation{
        {"ThreatName", "Trojan.Plain"},
        {std::string(scankit::QDMThreatComponents),
         pl::Array{pl::Dictionary{{std::string(scankit::QDMThreatComponentFilePath), trojan}}}}};
    struct Case {
        std::string name;
        bool executorThreat;
        bool scanThreat;
        std::vector<std::vector<std::int64_t>> actions; // of the answer's threats, in order
    };
    // The trojan file is written once in SetUp, so "both" depends on "scan only" having left it
    // detectable. The expected action lists also tell the routes apart: 1 from the executor, 4
    // from the scan.
    const std::vector<Case> cases = {
        {"executor only", true, false, {{1}}},
        {"scan only", false, true, {{4}}},
        {"both", true, true, {{1}, {4}}},
        {"empty list", false, false, {}},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        // The loop variable is a reference into the vector, so its distance from the start is the
        // case's index: "CLEAN-0" to "CLEAN-3". Distinct identifiers keep answers of earlier cases
        // out of the lookups.
        const std::string request = "CLEAN-" + std::to_string(&each - cases.data());
        pl::Array threats;
        if (each.executorThreat) {
            // Written anew for each case that needs it, as the executor empties the file. A real
            // scan then supplies the serialisation, which a test cannot make up by hand.
            std::ofstream(testFile) << orvex::dataset::standardTestFile();
            const std::string finding = "FIND-" + request;
            connection_->sendMessage(startMessage(finding, {testFile}));
            ASSERT_TRUE(waitFor([&] { return !recorder_.of("ScanStopped", finding).empty(); }));
            const pl::Dictionary found = listedThreatOf(recorder_, finding);
            ASSERT_TRUE(found.contains(scankit::QDMThreatSerialisation));
            threats.push_back(found);
        }
        if (each.scanThreat) {
            threats.push_back(withoutSerialisation);
        }
        // Executor events carry no identifier, so only their position tells which request they
        // belong to; everything before this index stems from earlier cases or the finding scan.
        const std::size_t before = recorder_.messages.size();
        connection_->sendMessage({{"MessageType", "CleanupThreats"},
                                  {"ScanIdentifier", request},
                                  {"ThreatInfoList", threats}});
        ASSERT_TRUE(waitFor([&] { return !recorder_.of("CleanupFinished", request).empty(); }));
        // Keeps listening after the answer, since a second "CleanupFinished" would come later than
        // the first and the count below would miss it.
        tavrel::testing::runToShowNothingHappens(loop_, 300ms);
        ASSERT_EQ(recorder_.of("CleanupFinished", request).size(), 1u) << "answered once";

        // What arrived for this request, in order: executor events carry no scan id, the scan's
        // events and its stop carry the request id.
        std::vector<std::string> order;
        for (std::size_t index = before; index < recorder_.messages.size(); ++index) {
            const pl::Dictionary& message = recorder_.messages[index];
            const std::string type = textOf(message, "MessageType");
            const std::string scan = textOf(message, "ScanIdentifier");
            if (scan.empty() && type.empty()) {
                order.push_back("executor event");
            } else if (scan == request && type != "ScanProgress" && type != "LogCreated") {
                order.push_back(type.empty() ? "scan event" : type);
            }
        }
        // For "both" this gives executor event, scan event, "ScanStopped", "CleanupFinished"; for
        // the empty list, "CleanupFinished" alone.
        std::vector<std::string> expected;
        if (each.executorThreat) {
            expected.push_back("executor event");
        }
        if (each.scanThreat) {
            expected.insert(expected.end(), {"scan event", "ScanStopped"});
        }
        expected.push_back("CleanupFinished");
        EXPECT_EQ(order, expected);

        const pl::Dictionary answer = recorder_.of("CleanupFinished", request)[0];
        const pl::Array* handled = answer.at("ThreatInfoList").ifArray();
        ASSERT_NE(handled, nullptr);
        std::vector<std::vector<std::int64_t>> actions;
        for (const pl::Value& threat : *handled) {
            std::vector<std::int64_t> taken;
            for (const pl::Value& action : *threat.find(scankit::QDMThreatActions)->ifArray()) {
                taken.push_back(action.integerOr(-1));
            }
            actions.push_back(taken);
        }
        // The order counts here too: with both threats the executor's {1} must stand before the
        // scan's {4}, as events are collected in the order the two stages run. The empty list must
        // give an empty array, not a missing one.
        EXPECT_EQ(actions, each.actions);
    }
    // Read after the loop; the last case to write this file was "both", so the emptiness shown is
    // that run's work.
    std::ifstream cleaned(testFile);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(cleaned), {}), "")
        << "the executor disinfected the test file";
}

} // namespace

// "FileScanRequest" jobs: scanned one after another in arrival order on the background thread,
// their events tagged with their own identifier, each ended by "ScanStopped" whether it found a
// threat or not, and a job's options last for that job only.
TEST_F(WorkerTest, FileScanRequestsRunInArrivalOrderAndEachEnds) {
    const std::string kept = root_.path() + "/scan/kept.bin";
    std::ofstream(kept) << "head " << kTrojanMarker << " tail";
    // The options key is left out altogether when none are given, so such a job runs on the
    // worker's defaults.
    const auto job = [](const std::string& identifier, const std::vector<std::string>& paths,
                        std::optional<pl::Dictionary> options = std::nullopt) {
        pl::Array names;
        for (const auto& path : paths) {
            names.emplace_back(path);
        }
        pl::Dictionary message{{"MessageType", "FileScanRequest"},
                               {"ScanIdentifier", identifier},
                               {"Filenames", names}};
        if (options) {
            message["QDMScanConfigurationOptions"] = *options;
        }
        return message;
    };
    // A first job that takes the engine a moment, so the others wait behind it.
    const std::string medium = root_.path() + "/scan/medium.bin";
    {
        UniqueFd file(::open(medium.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
        ASSERT_EQ(::ftruncate(file.get(), 32LL * 1024 * 1024), 0);
    }
    connection_->sendMessage(job("JOB-1", {medium}));
    // The only job with options. It sits between jobs without them, so options that leaked would
    // show in JOB-3, which would then delete its file.
    connection_->sendMessage(
        job("JOB-2", {root_.path() + "/scan/trojan.bin"},
            pl::Dictionary{{"ScanType", 0}, {"InfectedFile", true}, {"InfectedFileAction", 1}}));
    connection_->sendMessage(job("JOB-3", {root_.path() + "/scan/clean.txt", kept}));
    connection_->sendMessage(job("JOB-4", {root_.path() + "/scan/clean.txt"}));
    // Waiting for the last job is enough only because jobs run in order; the check of the order
    // below confirms that.
    ASSERT_TRUE(waitFor([&] { return !recorder_.of("ScanStopped", "JOB-4").empty(); }, 60s));

    // Collapses runs of messages with the same identifier. Jobs that interleaved would show up as
    // a repeated name, such as JOB-1, JOB-2, JOB-1, and a message without identifier as an empty
    // one, so both fail the comparison.
    std::vector<std::string> order;
    for (const auto& message : recorder_.messages) {
        const std::string identifier = textOf(message, "ScanIdentifier");
        if (order.empty() || order.back() != identifier) {
            order.push_back(identifier);
        }
        if (textOf(message, "MessageType") == "ScanStopped") {
            EXPECT_EQ(message.at("ScanComplete"), pl::Value(1)) << identifier;
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"JOB-1", "JOB-2", "JOB-3", "JOB-4"}));
    // JOB-2 deleted its threat as its options said; JOB-3 ran with the defaults again and left
    // its threat where it was; the clean jobs reported no threat.
    const auto threatsOf = [&](const std::string& identifier) {
        std::size_t threats = 0;
        for (const auto& event : recorder_.of("", identifier)) {
            threats += textOf(event, scankit::QDMEventSeverity) == scankit::QDMEventSeverityThreat;
        }
        return threats;
    };
    EXPECT_EQ(threatsOf("JOB-1"), 0u);
    EXPECT_EQ(threatsOf("JOB-2"), 1u);
    EXPECT_EQ(threatsOf("JOB-3"), 1u);
    EXPECT_EQ(threatsOf("JOB-4"), 0u);
    EXPECT_FALSE(std::filesystem::exists(root_.path() + "/scan/trojan.bin"));
    EXPECT_TRUE(std::filesystem::exists(kept));

    // Quit while a job runs ends the worker cleanly.
    connection_->sendMessage(job("JOB-5", {sparseFile()}));
    connection_->sendMessage({{"MessageType", "Quit"}});
    const int status = waitForExit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A client may ask for the next run of a scan as soon as it hears the last one stopped, which
// can reach the worker before its main thread has dropped the ended run. The worker runs here
// in this process, its main thread (this one) never turning, so the ended run stays listed; the
// server's end is read on a thread of its own.
TEST_F(WorkerTest, AStartRightAfterTheSameScanStoppedRunsAgain) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // Guards the recorder below, which the server thread fills and the test's thread reads.
    std::mutex mutex;
    Recorder server;
    std::atomic<bool> done{false};
    std::thread serverThread([&] {
        RunLoop loop;
        // Puts the mutex around both callbacks, as Recorder does no locking; the test takes the
        // same mutex whenever it counts.
        struct Locked : IPCConnectionDelegate {
            std::mutex& mutex;
            Recorder& recorder;
            Locked(std::mutex& m, Recorder& r) : mutex(m), recorder(r) {}
            void connectionTerminated(IPCConnection& c) override {
                std::lock_guard lock(mutex);
                recorder.connectionTerminated(c);
            }
            void connectionDidReceiveMessage(IPCConnection& c, const pl::Dictionary& m) override {
                std::lock_guard lock(mutex);
                recorder.connectionDidReceiveMessage(c, m);
            }
        } locked(mutex, server);
        // Created on this thread, whose own loop is turned below, so the server's end is served
        // while the main thread stands still.
        auto end = IPCConnection::create(UniqueFd(fds[1]), &locked);
        // Bounds a failing test only: the scans below are bounded each.
        loop.runUntil([&] { return done.load(); }, 600s);
        end->setDelegate(nullptr);
        end->close();
    });
    const auto stops = [&] {
        std::lock_guard lock(mutex);
        return server.of("ScanStopped", "AGAIN").size();
    };
    const auto waitForStops = [&](std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (stops() < count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms); // polls; the worker's main thread must not turn
        }
        // Counts once more, so a stop that arrived just as the deadline passed still counts.
        return stops() >= count;
    };

    auto child = tavrel::scanworker::ScanChild::create();
    // The connection gets a plain pointer to the child as its delegate, so the child must outlive
    // it; it is declared first and the connection is reset before the end.
    auto connection = IPCConnection::create(UniqueFd(fds[0]), child.get());
    ASSERT_TRUE(connection);
    child->setClient(connection);
    const pl::Dictionary start = startMessage("AGAIN", {root_.path() + "/scan"});
    // Handed over by a direct call, because a message sent through the socket would need the main
    // loop to turn, which is what this test must avoid.
    child->connectionDidReceiveMessage(*connection, start);
    // Failures are only noted from here on: returning early would skip the join, and destroying a
    // thread still joinable ends the whole process.
    EXPECT_TRUE(waitForStops(1));
    // The same message with the same identifier, sent while the first run is still listed; the
    // worker has to see that this run has ended and not ignore the start as a duplicate.
    child->connectionDidReceiveMessage(*connection, start);
    EXPECT_TRUE(waitForStops(2)) << "the second start was taken for a repeat of the first";

    // Only now do the stop notifications reach the main thread; a third start runs as well.
    loop_.runFor(0ms);
    child->connectionDidReceiveMessage(*connection, start);
    EXPECT_TRUE(waitForStops(3));
    // Scans are stopped and the worker's end is released while the server thread still reads. The
    // flag has to be set before the join, which would otherwise wait for the thread's 600 second
    // limit.
    child->stopScans();
    child->setClient(nullptr);
    connection.reset();
    done = true;
    serverThread.join();
}
