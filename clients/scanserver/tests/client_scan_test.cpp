// ClientScan against a scan server played by the test: a listening socket under a temporary root,
// whose accepted connections record what the client sends.
#include "clients/scanserver/client_scan.h"
#include "clients/scanserver/tests/test_scan_server.h"
#include "outside/scankit/scan_archive.h"
#include "outside/scankit/scan_keys.h"
#include "platform/log/capture.h"
#include "platform/paths/paths.h"
#include "platform/security/rights_database.h"
#include "platform/testsupport/eventually.h"
#include "platform/testsupport/testsupport.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace std::chrono_literals;
using tavrel::RunLoop;
using tavrel::UniqueFd;
using tavrel::scanclient::ClientScan;
using tavrel::scanclient::IPCConnection;
using tavrel::scanclient::IPCConnectionDelegate;
using tavrel::scanclient::testing::TestServer;

namespace {

using tavrel::scanclient::testing::kSocketName;
using tavrel::scanclient::testing::textOf;

// Gives each test its own temporary root, the two scanning rights and a socket name to be resolved
// under that root. The members are built before SetUp runs, so the root and the admin group
// setting are in place when the rights are written.
class ClientScanTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // startSentAs runs clients under other uids. They need search permission on the root to
        // reach the socket inside it, so group and others get read and search.
        ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
        // The two rights take the two forms a right can have here: the passive one names a rule by
        // a string, the destructive one spells out a dictionary for users in the group admin.
        ASSERT_EQ(tavrel::security::setRight("com.tavrel.scanning.passive", pl::Value("is-admin")),
                  tavrel::security::RightsStatus::Success);
        ASSERT_EQ(tavrel::security::setRight(
                      "com.tavrel.scanning.destructive",
                      pl::Value(pl::Dictionary{{"class", "user"}, {"group", "admin"}})),
                  tavrel::security::RightsStatus::Success);
        IPCConnection::setSocketPath(kSocketName);
    }
    // The socket path is static state of IPCConnection, so it outlives the fixture. Without this,
    // whatever runs next in the process would keep the test's name.
    void TearDown() override { IPCConnection::setSocketPath("/var/run/com.tavrel.kvq.scan"); }

    tavrel::testing::ScopedRoot root_;
    // Makes nogroup stand for the admin group, which is why TheFormFollowsTheCaller can use gid
    // 65534 as its administrator without touching the machine's groups.
    tavrel::testing::ScopedEnv admin_{"TAVREL_ADMIN_GROUP", "nogroup"};
};

// The "ScanStart" a client running as uid/gid sends, read by a plain listener.
std::optional<pl::Dictionary> startSentAs(uid_t uid, gid_t gid) {
    // The listener exists before the fork, so the child's connect lands in the backlog however
    // late the parent accepts. The mask 0 leaves the socket file open to every user, including the
    // unprivileged uids the child takes.
    UniqueFd listener = IPCConnection::serverSocketForPath(tavrel::paths::resolve(kSocketName), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        // The order matters: changing groups needs root, so setuid comes last. Clearing the
        // supplementary groups keeps root's own memberships from deciding whether the caller
        // counts as an administrator.
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
            // The child always leaves with _exit, so it never returns into the test runner or runs
            // the exit handlers it shares with the parent.
            _exit(3);
        }
        RunLoop loop;
        auto scan = ClientScan::create();
        scan->setIdentifier("FORM-SCAN");
        scan->setName("Form scan");
        const bool started = scan->start();
        // Sending only queues the message. Without the flush, _exit could end the process before
        // the frame is written and the parent would read a cut-off stream.
        const bool flushed = scan->connection() && scan->connection()->flushOutput();
        _exit(started && flushed ? 0 : 4);
    }
    pollfd ready{listener.get(), POLLIN, 0};
    std::optional<pl::Dictionary> start;
    // The ten second limit covers a child that fails before it connects, such as one that exits
    // with 3. A plain accept would then wait forever; here the result stays empty.
    if (::poll(&ready, 1, 10000) == 1) {
        UniqueFd accepted(::accept(listener.get(), nullptr, nullptr));
        tavrel::ipc::FrameDecoder decoder;
        std::vector<std::uint8_t> buffer(65536);
        pl::Value value;
        for (;;) {
            // The decoder is asked before each read, as a frame may need several reads to
            // complete. The first whole frame ends the loop, and anything sent after it is
            // ignored.
            const auto status = decoder.next(&value);
            if (status == tavrel::ipc::FrameDecoder::Status::Frame) {
                start = *value.ifDictionary();
                break;
            }
            if (status == tavrel::ipc::FrameDecoder::Status::Malformed) {
                break;
            }
            const ssize_t got = ::read(accepted.get(), buffer.data(), buffer.size());
            // 0 means the child closed its end before a whole frame came, a negative count means
            // the read failed. Both return no message.
            if (got <= 0) {
                break;
            }
            decoder.feed(
                std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(got)));
        }
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // The raw wait status is printed on failure, with the exit code in its second byte: 3 (could
    // not change user) shows as 768, 4 (could not start or flush) as 1024.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return start;
}

TEST_F(ClientScanTest, TheFormFollowsTheCaller) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to start clients as other users";
    }
    struct Case {
        const char* caller;
        uid_t uid;
        gid_t gid;
        bool sendsForm;
    };
    // Only the middle case is expected to send a form. Its gid 65534 is nogroup on Debian-like
    // systems, the group the fixture names as admin; uid and gid 1 belong to no such group, and
    // root is expected to send none although it may do anything.
    for (const Case& each : {Case{"root", 0, 0, false}, Case{"admin group", 65534, 65534, true},
                             Case{"other user", 1, 1, false}}) {
        SCOPED_TRACE(each.caller);
        const auto start = startSentAs(each.uid, each.gid);
        // Must stop the test here, since the lines below dereference the message.
        ASSERT_TRUE(start);
        EXPECT_EQ(textOf(*start, "MessageType"), "ScanStart");
        EXPECT_EQ(textOf(*start, "ScanIdentifier"), "FORM-SCAN");
        const auto form = start->find("AuthorizationExternalForm");
        EXPECT_EQ(form != start->end(), each.sendsForm);
        if (form != start->end()) {
            ASSERT_TRUE(form->second.isData());
            EXPECT_EQ(form->second.ifData()->size(), 32u);
        }
    }
}

TEST_F(ClientScanTest, TheArchiveDecodesAsQDMIPCScanWithTheLanguages) {
    // The list is split at colons. de_CH.UTF-8 loses its codeset and takes a hyphen, giving de-CH;
    // fr passes as it is; ../x is no language name and is dropped, which leaves two entries.
    tavrel::testing::ScopedEnv language("LANGUAGE", "de_CH.UTF-8:fr:../x");
    auto scan = ClientScan::create();
    scan->setName("Archived");
    scankit::QDMKeyedUnarchiver unarchiver;
    // The archive carries a class name, and the unarchiver builds whatever this factory returns
    // for it. Registering only the base class shows that a reader can decode the scan without
    // knowing ClientScan.
    unarchiver.setClassForClassName(
        "QDMIPCScan", [] { return std::make_shared<tavrel::scanclient::QDMIPCScan>(); });
    std::string className;
    const auto decoded = unarchiver.decodeRootObject(scan->encodeAsServerScan(), &className);
    EXPECT_EQ(className, "QDMIPCScan");
    EXPECT_EQ(decoded->requestedLocalizations(), (std::vector<std::string>{"de-CH", "fr"}));
    EXPECT_EQ(decoded->identifier(), scan->identifier());
    EXPECT_EQ(scan->className(), "QDMIPCScan") << "ClientScan archives as its base";
}

TEST_F(ClientScanTest, StartProgressThreatsAndStop) {
    RunLoop loop;
    TestServer server(loop);
    auto scan = ClientScan::create();
    scan->setName("Progress");
    std::vector<std::string> announced;
    auto observation =
        scan->addObserver("", [&](std::string_view key, const pl::Value&, const pl::Value&) {
            announced.emplace_back(key);
        });

    ASSERT_TRUE(scan->start());
    ASSERT_TRUE(loop.runUntil([&] { return server.of("ScanStart").size() == 1; }, 30s));
    EXPECT_TRUE(scan->isRunning());
    EXPECT_TRUE(scan->start()) << "start while running answers yes";
    // An unwanted second ScanStart would need loop turns to arrive. Checking the count at once
    // would pass even if one had been sent.
    tavrel::testing::runToShowNothingHappens(loop, 100ms);
    EXPECT_EQ(server.of("ScanStart").size(), 1u) << "and sends nothing";

    const std::string id = scan->identifier();
    // The message carries only the two counts, 5 scanned and 5 remaining. The scan has to work out
    // for itself that the completed amount changed and announce that key too.
    pl::Dictionary progress{{"MessageType", "ScanProgress"},
                            {"ScanIdentifier", id},
                            {std::string(scankit::QDMScanFilesScannedKey), 5},
                            {std::string(scankit::QDMScanFilesRemainingKey), 5}};
    // Starting the scan has already announced keys; they are dropped so that the search below can
    // only find one caused by the progress message.
    announced.clear();
    server.send(progress);
    ASSERT_TRUE(loop.runUntil([&] { return scan->filesScanned() == 5; }, 30s));
    EXPECT_NE(std::find(announced.begin(), announced.end(), scankit::QDMScanAmountCompletedKey),
              announced.end());
    announced.clear();
    server.send(progress);
    tavrel::testing::runToShowNothingHappens(loop, 200ms);
    EXPECT_TRUE(announced.empty()) << "a repeated progress announces nothing";

    // This list must be ignored. If 77 were taken, either the count would reach 2 and the wait for
    // 1 could time out, or the wait would end on 77 and the removal below would leave it behind.
    server.send({{"MessageType", "ThreatList"},
                 {"ScanIdentifier", "another scan"},
                 {"ThreatIdentifiers", pl::Array{pl::Value(std::uint64_t{77})}}});
    // The identifier lies above the largest signed 64-bit number; read as signed it would be -16.
    // Using it here and in the removal shows that identifiers keep all their bits both ways.
    server.send(
        {{"MessageType", "ThreatList"},
         {"ScanIdentifier", id},
         {"ThreatIdentifiers", pl::Array{pl::Value(std::uint64_t{0xFFFFFFFFFFFFFFF0ULL})}}});
    ASSERT_TRUE(loop.runUntil([&] { return scan->threatIDsCount() == 1; }, 30s));
    tavrel::notify::LocalNotificationCenter::defaultCenter().post(
        "ThreatIDs removed from QM notification", nullptr,
        {{"ThreatIdentifiers", pl::Array{pl::Value(std::uint64_t{0xFFFFFFFFFFFFFFF0ULL})}}});
    // No loop turn comes between the post and this check, so the removal has to be done by the
    // time post returns.
    EXPECT_EQ(scan->threatIDsCount(), 0u);

    std::vector<pl::Dictionary> serverErrors;
    auto errorObservation = tavrel::notify::LocalNotificationCenter::defaultCenter().addObserver(
        "ClientScanServerError", scan.get(),
        [&](const tavrel::notify::LocalNotification& n) { serverErrors.push_back(n.userInfo); });
    // This error carries no scan identifier, yet the scan is expected to pass it on under its own
    // name. It is sent before ScanStopped, so once the scan has stopped the error has been
    // handled.
    server.send({{"MessageType", "ScanError"},
                 {"ScanError", "ScanServer cancelScan sent by different client"}});
    server.send({{"MessageType", "ScanStopped"}, {"ScanIdentifier", id}, {"ScanComplete", 1}});
    ASSERT_TRUE(loop.runUntil([&] { return !scan->isRunning(); }, 30s));
    // The last progress left 5 files remaining; stopping has to bring the count to 0 without a
    // further progress message.
    EXPECT_EQ(scan->filesRemaining(), 0u);
    ASSERT_EQ(serverErrors.size(), 1u);
    EXPECT_EQ(textOf(serverErrors[0], "ScanError"),
              "ScanServer cancelScan sent by different client");
    // The connection is given up while the server and the loop still exist, so the server's end is
    // not taken for a lost connection, which would set off an error and reconnecting.
    scan->setConnection(nullptr);
}

// The server relays the worker's error events without a message type; those of this scan that
// name an item are announced one each, so that a client can say what could not be scanned.
TEST_F(ClientScanTest, EachItemTheScanCouldNotScanIsAnnounced) {
    RunLoop loop;
    TestServer server(loop);
    auto scan = ClientScan::create();
    scan->setName("Errors");
    ASSERT_TRUE(scan->start());
    ASSERT_TRUE(loop.runUntil([&] { return server.of("ScanStart").size() == 1; }, 30s));
    const std::string id = scan->identifier();
    std::vector<std::string> announced;
    // Observing with the scan as the sender means an announcement posted for another object would
    // not be recorded.
    auto observation = tavrel::notify::LocalNotificationCenter::defaultCenter().addObserver(
        "ClientScanFileError", scan.get(), [&](const tavrel::notify::LocalNotification& n) {
            announced.push_back(textOf(n.userInfo, "EventFilePath") + ": " +
                                textOf(n.userInfo, "EventReason"));
        });
    struct Case {
        const char* what;
        std::string scan, severity, path;
        bool announced;
    };
    // An event is announced when three things hold: it carries this scan's id, its severity is one
    // of the two error kinds, and it names a path. Each of the last three cases breaks just one of
    // them, so a missing check shows up as an extra entry.
    const Case cases[] = {
        {"an error on a file of this scan", id, "Error", "/data/locked", true},
        {"one the user is told of", id, "ErrorNotifyingUser", "/data/missing", true},
        {"another scan's error", "another scan", "Error", "/data/theirs", false},
        {"an error naming no item (a fatal one)", id, "ErrorNotifyingUser", "", false},
        {"a note", id, "Info", "/data/note", false},
    };
    for (const Case& test : cases) {
        pl::Dictionary event{{"EventSeverity", test.severity},
                             {"EventCategory", "System"},
                             {"EventReason", "The file could not be read."},
                             {"ScanIdentifier", test.scan}};
        // A case without a path leaves the key out altogether instead of sending it empty.
        if (!test.path.empty()) {
            event["EventFilePath"] = test.path;
        }
        server.send(event);
    }
    // The stop message closes the series. Messages arrive in order, so when the scan is no longer
    // running all five events have been handled, and those not announced were really passed over.
    server.send({{"MessageType", "ScanStopped"}, {"ScanIdentifier", id}, {"ScanComplete", 1}});
    ASSERT_TRUE(loop.runUntil([&] { return !scan->isRunning(); }, 30s));
    std::vector<std::string> expected;
    for (const Case& test : cases) {
        if (test.announced) {
            expected.push_back(test.path + ": The file could not be read.");
        }
    }
    // Comparing whole lists checks order and number as well: /data/locked, then /data/missing,
    // each once.
    EXPECT_EQ(announced, expected);
    scan->setConnection(nullptr);
}

// A relayed fatal error of this scan is why its run stopped: the scan keeps the reason until a new
// run begins, its own start or one another client started; a run said complete ran to its end.
TEST_F(ClientScanTest, AFatalErrorIsWhyTheRunStopped) {
    RunLoop loop;
    TestServer server(loop);
    auto scan = ClientScan::create();
    scan->setName("Stops");
    const std::string id = scan->identifier();
    struct Case {
        const char* what;
        std::string scan;                  // the fatal event's; "" sends none
        std::optional<std::string> reason; // the fatal event's reason, if it has one
        int complete;
        std::string stopReason;
        bool ranToItsEnd;
    };
    // The reason follows only from a fatal event with this scan's id, and ranToItsEnd only from
    // ScanComplete. An event without a reason gets a general sentence, while a cancelled run has
    // neither a reason nor an end, which is how it differs from a failed one.
    const Case cases[] = {
        {"virus data", id, "The virus data is corrupt or missing.", 0,
         "The virus data is corrupt or missing.", false},
        {"another scan's fatal error", "another scan", "The virus data is corrupt or missing.", 1,
         "", true},
        {"a fatal error without a reason", id, std::nullopt, 0,
         "An error occurred running the scan.", false},
        {"a run cancelled", "", std::nullopt, 0, "", false},
    };
    // The server keeps every message and the scan is reused, so ScanStart messages pile up. The
    // third case, for instance, waits for a total of 3.
    std::size_t starts = 0;
    for (const Case& test : cases) {
        ASSERT_TRUE(scan->start()) << test.what;
        ASSERT_TRUE(
            loop.runUntil([&] { return server.of("ScanStart").size() == starts + 1; }, 30s));
        ++starts;
        EXPECT_EQ(scan->stopReason(), "") << test.what << ": a start clears the last reason";
        if (!test.scan.empty()) {
            // The FatalError value is 0 in each of these events, and they still have to count as
            // fatal. The number must not be read as a yes or no.
            pl::Dictionary event{{"EventSeverity", "ErrorNotifyingUser"},
                                 {"EventCategory", "System"},
                                 {"FatalError", 0},
                                 {"ScanIdentifier", test.scan}};
            if (test.reason) {
                event["EventReason"] = *test.reason;
            }
            server.send(event);
        }
        // Sent after the fatal event, so the reason is already stored when isRunning turns false
        // and the checks run.
        server.send({{"MessageType", "ScanStopped"},
                     {"ScanIdentifier", id},
                     {"ScanComplete", test.complete}});
        ASSERT_TRUE(loop.runUntil([&] { return !scan->isRunning(); }, 30s)) << test.what;
        EXPECT_EQ(scan->stopReason(), test.stopReason) << test.what;
        EXPECT_EQ(scan->ranToItsEnd(), test.ranToItsEnd) << test.what;
    }
    // A run another client started clears it too, as its first status arrives.
    server.send({{"EventSeverity", "ErrorNotifyingUser"},
                 {"EventCategory", "System"},
                 {"FatalError", 0},
                 {"EventReason", "The virus data is corrupt or missing."},
                 {"ScanIdentifier", id}});
    // The scan is idle at this point and still takes the reason, which gives the progress message
    // below something to clear.
    ASSERT_TRUE(loop.runUntil([&] { return !scan->stopReason().empty(); }, 30s));
    // No start is called here. A progress message with ExecutionState 1 is enough to turn an idle
    // scan into a running one, and that change has to drop the old reason.
    server.send({{"MessageType", "ScanProgress"}, {"ScanIdentifier", id}, {"ExecutionState", 1}});
    ASSERT_TRUE(loop.runUntil([&] { return scan->isRunning(); }, 30s));
    EXPECT_EQ(scan->stopReason(), "");
    scan->setConnection(nullptr);
}

TEST_F(ClientScanTest, ALostServerFailsTheRunAndTheClientReconnects) {
    RunLoop loop;
    // Held by pointer so that the test can end the server in the middle of a run and later put a
    // new one on the same path.
    auto server = std::make_unique<TestServer>(loop);
    auto scan = ClientScan::create();
    scan->setName("Reconnect");
    std::vector<const void*> errors;
    // No sender is given, so errors from any object are collected; the check on errors[0] then
    // shows that the scan itself posted it.
    auto observation = tavrel::notify::LocalNotificationCenter::defaultCenter().addObserver(
        "ClientScanError", nullptr,
        [&](const tavrel::notify::LocalNotification& n) { errors.push_back(n.object); });
    ASSERT_TRUE(scan->start());
    ASSERT_TRUE(loop.runUntil([&] { return server->of("ScanStart").size() == 1; }, 30s));

    server.reset(); // the server goes away during the scan
    ASSERT_TRUE(loop.runUntil([&] { return !scan->connection(); }, 30s));
    EXPECT_FALSE(scan->isRunning());
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], scan.get());

    server = std::make_unique<TestServer>(loop);
    const auto restarted = std::chrono::steady_clock::now();
    // After a reconnect the client sends ScanConnect with its old identifier, not a new ScanStart:
    // it joins the scan again without beginning another run. The time limit below shows that it
    // keeps trying at short intervals.
    ASSERT_TRUE(loop.runUntil([&] { return server->of("ScanConnect").size() == 1; }, 30s));
    EXPECT_LT(std::chrono::steady_clock::now() - restarted, 1500ms);
    EXPECT_EQ(textOf(server->of("ScanConnect")[0], "ScanIdentifier"), scan->identifier());
    scan->setConnection(nullptr);
}

TEST_F(ClientScanTest, AServerGoneForGoodIsTriedElevenTimes) {
    // With a manual clock the retry timers fire when the test moves time on, so the fifteen
    // seconds below cost almost nothing.
    auto clock = std::make_shared<tavrel::ManualClock>();
    RunLoop loop(clock);
    auto server = std::make_unique<TestServer>(loop);
    auto scan = ClientScan::create();
    scan->connect();
    ASSERT_TRUE(loop.runUntil([&] { return server->of("ScanConnect").size() == 1; }, 30s));
    server.reset();
    ASSERT_TRUE(loop.runUntil([&] { return !scan->connection(); }, 30s));

    tavrel::log::ScopedLogCapture capture;
    // Fifteen steps go past the eleventh attempt, so a client that kept trying would show it by a
    // different count or a second line. The empty run after each step lets timers that have become
    // due fire.
    for (int second = 0; second < 15; ++second) {
        clock->advance(1s);
        loop.runFor(0s);
    }
    std::vector<std::string> failures;
    for (const auto& line : capture.messages()) {
        // Only lines that begin with these words count; other log output during the retries does
        // not matter.
        if (line.rfind("Failed to reconnect", 0) == 0) {
            failures.push_back(line);
        }
    }
    EXPECT_EQ(failures,
              std::vector<std::string>{"Failed to reconnect to server after 11 attempts."});
}

} // namespace

namespace {

TEST_F(ClientScanTest, StartAndCancelCarryTheFormTheCallerGot) {
    RunLoop loop;
    TestServer server(loop);
    auto scan = ClientScan::create();
    // The 32 bytes of value 7 are not a real authorization. They only have to come out at the
    // server byte for byte as they went in.
    const pl::Data form(32, 7);
    ASSERT_TRUE(scan->startWithAuthorizationForm(form));
    scan->cancelWithAuthorizationForm(form);
    // A plain cancel right after one with a form must not reuse that form, as the last check
    // shows.
    scan->cancel();
    // Waiting for the second cancel is enough for all checks below: messages arrive in order, so
    // the start and the first cancel are there too.
    ASSERT_TRUE(loop.runUntil([&] { return server.of("ScanCancel").size() == 2; }, 30s));
    EXPECT_EQ(server.of("ScanStart").at(0).at("AuthorizationExternalForm"), pl::Value(form));
    EXPECT_EQ(server.of("ScanCancel").at(0).at("AuthorizationExternalForm"), pl::Value(form));
    EXPECT_FALSE(server.of("ScanCancel").at(1).contains("AuthorizationExternalForm"));
}

} // namespace
