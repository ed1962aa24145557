/*
 * Drives the distant-object proxy through its public calls against real server processes, and
 * checks answers, kept exceptions, connection state and log records. Most cases start a child
 * server under a fresh name, make a proxy for that name and forward selectors of the test
 * protocol. Cases that judge the log open a ScopedLogCapture after the setup and before the calls
 * in question. Cases that depend on a notification or an asynchronous answer own a RunLoop and
 * pump it until a condition holds or kPatience runs out.
 */
#include "foundation/distantobject/distant_object.h"
#include "foundation/distantobject/profile_data.h"
#include "foundation/logger/logger.h"
#include "platform/ipc/tests/test_protocol.h"
#include "platform/log/capture.h"
#include "platform/runloop/run_loop.h"
#include "platform/testsupport/child_process.h"
#include "platform/testsupport/testsupport.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

using tavrel::clientProfileData;
using tavrel::KVQProfileDataForBootTime;
using tavrel::KVQProfileKind;
using tavrel::systemBootTime;
using tavrel::TavrelDistantObject;

namespace {

using namespace std::chrono_literals;
using tavrel::RunLoop;
using tavrel::ipc::Argument;
using tavrel::ipc::Connection;
using tavrel::ipc::testing::testProtocol;
using tavrel::ipc::testing::TokenDelegate;
using tavrel::log::ScopedLogCapture;
using tavrel::testing::ChildProcess;
using tavrel::testing::uniqueServiceName;

// Bounds the wait of a failing test; passing tests never come near it.
constexpr auto kPatience = 20s;

// The exact record expected for one failed attempt, with attempts counted from 1. The older form
// of the proxy logs no "Retrying" tail, so its test builds its own text.
std::string failureRecord(const std::string& exceptionName, int attempt) {
    return "An exception was encountered while messaging the server: " + exceptionName +
           ". Retrying: " + std::to_string(attempt) + " attempt(s)";
}

// Both helpers read `service` when they are called, so a test that walks through a table must
// assign the new name before it starts that row's server or makes its proxy.
class DistantObjectTest : public ::testing::Test {
  protected:
    DistantObjectTest() {
        // One root for the whole process: the default distributed centre keeps the socket it
        // made in the root of its first observer.
        static const tavrel::testing::ScopedRoot root;
        // The result is dropped: the call is made for its side effect, since the proxies name
        // their protocol only by the string "IPCTestProtocol".
        testProtocol();
    }

    // Returns once the child has printed "ready", which it does after registering its name and
    // posting any requested notification, so a proxy can connect at once. A failed start is
    // recorded as a test failure and answered with null.
    std::unique_ptr<ChildProcess> startServer(std::vector<std::string> options = {}) {
        std::vector<std::string> argv = {std::string(TAVREL_DISTANTOBJECT_TEST_SERVER), service};
        argv.insert(argv.end(), options.begin(), options.end());
        std::unique_ptr<ChildProcess> server = ChildProcess::start(argv);
        if (server == nullptr || !server->waitForLine("ready", kPatience)) {
            ADD_FAILURE() << "the test server did not start";
            return nullptr;
        }
        return server;
    }

    // `startUp` names the distributed notification that tells the proxy its service has started
    // anew; left empty, the proxy is given none.
    std::unique_ptr<TavrelDistantObject> makeProxy(std::optional<std::string> startUp = {}) {
        return std::make_unique<TavrelDistantObject>(service, "IPCTestProtocol",
                                                     std::move(startUp));
    }

    // Unique for each fixture object, so that a test cannot reach a server started by another one.
    std::string service = uniqueServiceName("com.tavrel.test.distantobject");
};

TEST_F(DistantObjectTest, DeclaredSelectorReachesTheServiceInAnotherProcess) {
    auto server = startServer();
    auto proxy = makeProxy();
    ScopedLogCapture capture;

    EXPECT_EQ(proxy->forward("echo:", {"hello"}), Argument("hello"));
    EXPECT_EQ(proxy->forward("serverPid", {}), Argument(server->pid()));
    // A real answer of 0 must come back as a filled optional. forward gives an empty Argument when
    // nobody answers, and forwardIfAnswered gives nullopt.
    EXPECT_EQ(proxy->forwardIfAnswered("echo:", {0}), Argument(0));
    EXPECT_FALSE(proxy->recentException().has_value());
    EXPECT_TRUE(capture.records().empty());
}

// The service itself would answer "secret", so a refusal here has to come from the proxy.
TEST_F(DistantObjectTest, UndeclaredSelectorRaisesWithoutAnyTraffic) {
    auto server = startServer();
    auto proxy = makeProxy();

    EXPECT_FALSE(proxy->respondsToSelector("secret"));
    try {
        proxy->forward("secret", {});
        FAIL() << "an undeclared selector went through";
    } catch (const ns::Exception& exception) {
        EXPECT_EQ(exception.name, ns::NSInvalidArgumentException);
        EXPECT_EQ(exception.reason,
                  "-[TavrelDistantObject secret]: unrecognized selector sent to instance");
    }
    // A null connection alone would not rule out one that was opened and dropped again; the
    // server's count below does.
    EXPECT_EQ(proxy->connection(), nullptr) << "the proxy connected for an undeclared selector";
    // The first connection the server ever saw is the one made now.
    EXPECT_EQ(proxy->forward("acceptedConnections", {}), Argument(1));
}

TEST_F(DistantObjectTest, ArgumentsThatDoNotFitRaiseBeforeConnecting) {
    auto server = startServer();
    auto proxy = makeProxy();

    // "echo:" takes one argument and gets none. The connection that is still null afterwards shows
    // that the check is made on the client's side.
    EXPECT_THROW(proxy->forward("echo:", {}), ns::Exception);
    EXPECT_EQ(proxy->connection(), nullptr);
}

TEST_F(DistantObjectTest, OneWayWritesAndReadsStayInOrder) {
    auto server = startServer();
    auto proxy = makeProxy();

    for (int value = 0; value < 50; ++value) {
        // A one-way call answers an empty Argument. The read after it must see that very write: at
        // value 7, a read that overtook the write would answer 6.
        EXPECT_EQ(proxy->forward("setValue:", {value}), Argument());
        ASSERT_EQ(proxy->forward("value", {}), Argument(value));
    }
}

// No server is started, so the name is unregistered. That counts as no answer rather than as a
// failure: no exception is kept and no record is written.
TEST_F(DistantObjectTest, AbsentServiceAnswersZeroAndLogsNothing) {
    auto proxy = makeProxy();
    ScopedLogCapture capture;

    EXPECT_EQ(proxy->forward("echo:", {"hello"}), Argument());
    EXPECT_EQ(proxy->forwardIfAnswered("echo:", {"hello"}), std::nullopt);
    EXPECT_EQ(proxy->forward("setValue:", {1}), Argument());
    EXPECT_FALSE(proxy->recentException().has_value());
    EXPECT_EQ(proxy->rootProxy(), nullptr);
    EXPECT_TRUE(capture.records().empty());
}

TEST_F(DistantObjectTest, TimeOutIsLoggedKeptAndClosesTheConnection) {
    auto server = startServer();
    auto proxy = makeProxy();
    // Asking for the root proxy makes the connection, which has to exist before its time-out can
    // be changed.
    ASSERT_NE(proxy->rootProxy(), nullptr);
    // Held here too, so that its validity can still be asked after the proxy has let it go.
    const std::shared_ptr<Connection> timedOut = proxy->connection();
    // The server sleeps for 1000 ms against this limit of 100 ms, so the client gives up long
    // before a reply can be sent.
    timedOut->setReplyTimeout(100ms);
    ScopedLogCapture capture;

    EXPECT_EQ(proxy->forwardIfAnswered("sleepFor:", {1000}), std::nullopt);

    const std::vector<tavrel::log::Entry> records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, failureRecord(ns::NSPortTimeoutException, 1));
    EXPECT_EQ(records[0].identity, "Tavrel Distant Object");
    EXPECT_EQ(records[0].facility, "com.tavrel.tervola");
    EXPECT_EQ(records[0].level, tavrel::log::Level::Notice);
    ASSERT_TRUE(proxy->recentException().has_value());
    EXPECT_EQ(proxy->recentException()->name, ns::NSPortTimeoutException);
    EXPECT_FALSE(timedOut->isValid());
    // With no connection kept, the next forward has to open a new one.
    EXPECT_EQ(proxy->connection(), nullptr);

    // The late reply (YES) must not be taken for this call's.
    EXPECT_EQ(proxy->forward("echo:", {"after"}), Argument("after"));
    EXPECT_FALSE(proxy->recentException().has_value()) << "a successful call clears it";
}

TEST_F(DistantObjectTest, AProxysOwnTimeOutBoundsItsCallsAndNoOtherProxys) {
    auto server = startServer();
    auto quick = makeProxy();
    // Given in seconds: 0.2 becomes 200 ms for both the request and the reply limit of the
    // connection made later.
    quick->setTimeout(0.2);
    auto plain = makeProxy();
    ASSERT_NE(plain->rootProxy(), nullptr);
    ASSERT_NE(quick->rootProxy(), nullptr);

    EXPECT_EQ(quick->connection()->replyTimeout(), 200ms);
    EXPECT_EQ(quick->connection()->requestTimeout(), 200ms);
    EXPECT_EQ(plain->connection()->replyTimeout(), 10s);
    // A sleep of 3000 ms is far over this proxy's 200 ms but well under the other's 10 s, so it is
    // the proxy's own limit that ends the call.
    EXPECT_EQ(quick->forwardIfAnswered("sleepFor:", {3000}), std::nullopt);
    EXPECT_EQ(quick->recentException()->name, ns::NSPortTimeoutException);
}

TEST_F(DistantObjectTest, AProxyAdoptsAnotherProxysConnectionAfterThatOneIsGone) {
    auto server = startServer();
    // Declared outside the block so that the connection outlives the proxy that made it.
    std::shared_ptr<Connection> shared;
    {
        auto first = makeProxy();
        ASSERT_EQ(first->forward("echo:", {"one"}), Argument("one"));
        shared = first->connection();
    }
    auto second = makeProxy();
    ASSERT_TRUE(second->adoptConnection(shared));
    EXPECT_EQ(second->connection(), shared);
    EXPECT_EQ(second->forward("echo:", {"two"}), Argument("two"));
    EXPECT_FALSE(second->recentException().has_value());

    // An ended connection must be turned down, with false as the answer.
    shared->invalidate();
    EXPECT_FALSE(makeProxy()->adoptConnection(shared));
}

TEST_F(DistantObjectTest, NextCallAfterStartUpNotificationReachesTheNewServer) {
    // Stands before the proxy is made and is pumped below, because the notification arrives
    // through the loop.
    RunLoop loop;
    const std::string startUp = service + ".didStart";
    auto proxy = makeProxy(startUp);
    auto first = startServer();
    ASSERT_EQ(proxy->forward("serverPid", {}), Argument(first->pid()));

    // The first server must be gone before the second registers the same name.
    first->kill();
    auto second = startServer({"--post", startUp});
    ASSERT_TRUE(loop.runUntil([&] { return proxy->connection() == nullptr; }, kPatience))
        << "the start-up notification did not drop the connection";

    // Opened only after the old connection is dropped: an empty log then shows that the call went
    // straight to the new server, with no failed attempt first.
    ScopedLogCapture capture;
    EXPECT_EQ(proxy->forward("serverPid", {}), Argument(second->pid()));
    EXPECT_TRUE(capture.records().empty());
}

// The server posts its start-up notice once it serves, so a client may connect and call before
// the notice reaches it; the notice of the server it already talks to must not cost the call.
TEST_F(DistantObjectTest, StartUpNoticeOfTheConnectedServerKeepsTheCallOnItsWay) {
    RunLoop loop;
    const std::string startUp = service + ".didStart";
    auto proxy = makeProxy(startUp);
    // The notice is posted before this returns, but the loop has not run yet. It can therefore be
    // handled in runUntil below, while the 300 ms sleep still holds the call open.
    auto server = startServer({"--post", startUp});

    std::optional<tavrel::ipc::CallOutcome> outcome;
    ASSERT_TRUE(proxy->forwardAsync("sleepFor:", {300},
                                    [&](tavrel::ipc::CallOutcome answer) { outcome = answer; }));
    const std::shared_ptr<Connection> connection = proxy->connection();
    ASSERT_TRUE(loop.runUntil([&] { return outcome.has_value(); }, kPatience))
        << "the call's answer was lost";
    EXPECT_TRUE(outcome->succeeded());
    EXPECT_EQ(outcome->result, Argument(true));
    // Comparing the pointers shows that the connection was kept, not replaced by an equally good
    // one.
    EXPECT_EQ(proxy->connection(), connection);
}

// Each call sent without waiting ends once, with a failure, as soon as the connection it went on
// is let go, whatever lets it go. The server sleeps through every call and the calls' own
// time-out is longer than the test's patience, so only the connection's end can finish them.
TEST_F(DistantObjectTest, CallsSentWithoutWaitingFailOnceWhenTheirConnectionGoes) {
    using tavrel::ipc::CallOutcome;
    constexpr std::size_t kCalls = 3;
    constexpr int kServerSleepMilliseconds = 60'000;
    RunLoop loop;
    // Refers to the locals of one table row, so that the actions defined ahead of the loop can
    // work on them. It must not outlive that row.
    struct Scene {
        const std::string& service;
        TavrelDistantObject& proxy;
        ChildProcess& server;
        const std::string& startUp;
    };
    // What happens while the calls wait; answers a process to keep until the case ends.
    using Meanwhile = std::function<std::unique_ptr<ChildProcess>(Scene&)>;
    // Registers under another name because the old server still holds the service's own, yet posts
    // the notification that the proxy listens for.
    const Meanwhile restart = [](Scene& scene) {
        // Another instance announces its start while the old one still holds the calls: a
        // restart whose notice comes before the client has seen the old connection end.
        auto next = ChildProcess::start({std::string(TAVREL_DISTANTOBJECT_TEST_SERVER),
                                         scene.service + ".next", "--post", scene.startUp});
        EXPECT_TRUE(next != nullptr && next->waitForLine("ready", kPatience));
        return next;
    };
    // Returns a bare nullptr, which std::function turns into an empty unique_ptr: there is no
    // process to keep.
    const Meanwhile serverGoes = [](Scene& scene) {
        scene.server.kill();
        return nullptr;
    };
    // Makes a blocking call on the connection that the sleeping calls share. The server is still
    // asleep, so 200 ms pass without an answer, the connection is closed, and the earlier calls
    // must end with the same time-out exception.
    const Meanwhile waitingCallTimesOut = [](Scene& scene) {
        scene.proxy.connection()->setReplyTimeout(200ms);
        EXPECT_EQ(scene.proxy.forwardIfAnswered("echo:", {"waits"}), std::nullopt);
        return nullptr;
    };
    const Meanwhile nothing = [](Scene&) { return nullptr; };
    const struct {
        const char* name;
        // The rows with 60 s cannot reach that limit within the 20 s of kPatience. The last row
        // uses 0.3 s so that the limit itself ends the calls.
        double callTimeoutSeconds;
        Meanwhile meanwhile;
        // The first failure's completion sends a new call, as a caller that retries does.
        bool callAgainOnFailure;
        std::string failure;
    } cases[] = {
        {"the service restarts", 60, restart, false, ns::NSInvalidReceivePortException},
        {"the server goes, a completion calls again", 60, serverGoes, true,
         ns::NSInvalidReceivePortException},
        {"a waiting call times out and closes the connection", 60, waitingCallTimesOut, false,
         ns::NSPortTimeoutException},
        {"no answer within the calls' own time-out", 0.3, nothing, false,
         ns::NSPortTimeoutException},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // A new name for each row keeps it apart from the previous row's server, which may be
        // killed or still asleep.
        service = uniqueServiceName("com.tavrel.test.distantobject");
        const std::string startUp = service + ".didStart";
        auto proxy = makeProxy(startUp);
        // Set before the first call, which is what makes the connection.
        proxy->setTimeout(test.callTimeoutSeconds);
        auto server = startServer();
        ASSERT_NE(server, nullptr);
        // A list for each call rather than a flag, so that a second completion is kept and can be
        // counted.
        std::vector<std::vector<CallOutcome>> outcomes(kCalls);
        bool calledAgain = false;
        for (std::size_t call = 0; call < kCalls; ++call) {
            ASSERT_TRUE(proxy->forwardAsync(
                "sleepFor:", {kServerSleepMilliseconds}, [&, call](CallOutcome outcome) {
                    outcomes[call].push_back(std::move(outcome));
                    // std::exchange hands back the old value: false for the first failure, which
                    // sends the extra call, and true for the later ones. The new call thus starts
                    // from inside a completion, while other calls may still be waiting to fail.
                    if (test.callAgainOnFailure && !std::exchange(calledAgain, true)) {
                        proxy->forwardAsync("echo:", {"again"}, [](CallOutcome) {});
                    }
                }));
        }
        Scene scene{service, *proxy, *server, startUp};
        const std::unique_ptr<ChildProcess> kept = test.meanwhile(scene);

        // True once each call has at least one outcome; whether it has too many is checked after
        // the flush.
        const auto ended = [&] {
            return std::ranges::all_of(outcomes, [](const auto& call) { return !call.empty(); });
        };
        EXPECT_TRUE(loop.runUntil(ended, kPatience));
        // Whatever was already on its way to the loop arrives before this.
        bool flushed = false;
        loop.post([&] { flushed = true; });
        loop.runUntil([&] { return flushed; }, kPatience);
        for (std::size_t call = 0; call < kCalls; ++call) {
            SCOPED_TRACE("call " + std::to_string(call));
            // After the flush a lost completion shows as 0 and a repeated one as 2.
            EXPECT_EQ(outcomes[call].size(), 1u) << "completions of one call";
            for (const CallOutcome& outcome : outcomes[call]) {
                EXPECT_EQ(outcome.exception.value_or(ns::Exception("(none)", "")).name,
                          test.failure);
            }
        }
    }
}

TEST_F(DistantObjectTest, ProxyMadeWithoutAMainRunLoopStillWorks) {
    auto server = startServer();
    // No RunLoop exists on this thread or on the test's own, yet the proxy is given a start-up
    // name to listen for. The join keeps `server` and the fixture alive for the lambda, which
    // holds them by reference.
    std::thread([&] {
        auto proxy = makeProxy(service + ".didStart");
        EXPECT_EQ(proxy->forward("echo:", {"off main"}), Argument("off main"));
    }).join();
}

TEST_F(DistantObjectTest, DeadConnectionIsDroppedBeforeTheNextCall) {
    auto server = startServer();
    auto proxy = makeProxy();
    ASSERT_EQ(proxy->forward("acceptedConnections", {}), Argument(1));

    // Ended from outside the proxy, which must then answer null rather than hand out a dead
    // connection.
    proxy->connection()->invalidate();
    EXPECT_EQ(proxy->connection(), nullptr);
    ScopedLogCapture capture;
    // The server's count going from 1 to 2 shows exactly one new connection.
    EXPECT_EQ(proxy->forward("acceptedConnections", {}), Argument(2));
    EXPECT_TRUE(capture.records().empty()) << "the call went to the dead connection first";
}

// Servers the client must not trust: one of a user it was not told to trust, and ones that
// answer without the suite's reply token.
TEST_F(DistantObjectTest, ClientRefusesServersItCannotTrust) {
    // The child runs under the test's own user, so adding 4242 to the effective uid gives a list
    // without a match. The other two rows fail on the reply's token instead, and all three must
    // end in the same exception.
    const struct {
        const char* name;
        std::vector<std::string> serverOptions;
        std::vector<uid_t> trustedUids;
    } cases[] = {
        {"untrusted user", {}, {geteuid() + 4242}},
        {"request kind of token", {"--tokens", "wrong-kind"}, {}},
        {"token of another boot time", {"--tokens", "other-boot"}, {}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        service = uniqueServiceName("com.tavrel.test.distantobject");
        auto server = startServer(test.serverOptions);
        auto proxy = makeProxy();
        proxy->setTrustedServerUids(test.trustedUids);
        ScopedLogCapture capture;

        EXPECT_EQ(proxy->forwardIfAnswered("echo:", {"x"}), std::nullopt);
        ASSERT_TRUE(proxy->recentException().has_value());
        EXPECT_EQ(proxy->recentException()->name, ns::NSFailedAuthenticationException);
        // Exactly one record, numbered 1: without the retry option the proxy does not try again.
        EXPECT_EQ(capture.messages(),
                  std::vector{failureRecord(ns::NSFailedAuthenticationException, 1)});
    }
}

TEST_F(DistantObjectTest, ServerOfAUserNamedTrustedIsServed) {
    auto server = startServer();
    auto proxy = makeProxy();
    // The matching uid stands second, so the proxy has to look past the first entry.
    proxy->setTrustedServerUids({geteuid() + 4242, geteuid()});
    EXPECT_EQ(proxy->forward("echo:", {"x"}), Argument("x"));
}

// A client of the suite's server that sends anything but the request token is refused.
TEST_F(DistantObjectTest, SuiteServerRefusesRequestsWithoutTheRequestToken) {
    auto server = startServer();
    // One second off is enough to give a different token, even of the right kind.
    const double otherBoot = systemBootTime() + 1;
    const struct {
        const char* name;
        pl::Data token;
    } cases[] = {
        {"reply kind", clientProfileData()},
        {"other boot time", KVQProfileDataForBootTime(KVQProfileKind::System, otherBoot)},
        {"none", {}},
    };
    for (const auto& tokens : cases) {
        SCOPED_TRACE(tokens.name);
        // Connects without the proxy, which would send the right token by itself.
        const std::shared_ptr<Connection> connection =
            Connection::connectWithRegisteredName(service);
        ASSERT_NE(connection, nullptr);
        // The first token goes out with requests and the second is the one wanted on replies. The
        // second is right in each row, so only the sent token can cause the refusal.
        auto delegate = std::make_shared<TokenDelegate>(tokens.token, clientProfileData());
        connection->setDelegate(delegate);
        try {
            connection->rootProxy()->call("echo:", {"x"});
            ADD_FAILURE() << "the server answered";
        } catch (const ns::Exception& exception) {
            EXPECT_EQ(exception.name, ns::NSFailedAuthenticationException);
        }
    }
}

TEST_F(DistantObjectTest, RetryingProxyMakesFiveAttempts) {
    // Replies with the wrong token fail each attempt alike, so the proxy has to use up its whole
    // allowance.
    auto server = startServer({"--tokens", "wrong-kind"});
    // Built directly because makeProxy has no parameter for the retry choice.
    TavrelDistantObject proxy(service, "IPCTestProtocol", std::nullopt,
                              TavrelDistantObject::RetryAfterException::Yes);
    EXPECT_TRUE(proxy.retryAfterException());
    EXPECT_EQ(TavrelDistantObject::processTimeout(), 60.0);
    ScopedLogCapture capture;

    // When the last attempt has failed, the caller gets an empty Argument, not an exception.
    EXPECT_EQ(proxy.forward("echo:", {"x"}), Argument());

    std::vector<std::string> expected;
    for (int attempt = 1; attempt <= 5; ++attempt) {
        expected.push_back(failureRecord(ns::NSFailedAuthenticationException, attempt));
    }
    EXPECT_EQ(capture.messages(), expected);
    EXPECT_TRUE(proxy.recentException().has_value());
}

TEST_F(DistantObjectTest, PersistConnectionChoosesBetweenOneConnectionAndOnePerCall) {
    // `accepted` lists the server's connection count as seen by three calls in a row: it stays at
    // 1 when the connection is kept and climbs 1, 2, 3 when each call makes its own.
    const struct {
        bool persist;
        std::vector<Argument> accepted;
    } cases[] = {
        {true, {1, 1, 1}},
        {false, {1, 2, 3}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.persist);
        service = uniqueServiceName("com.tavrel.test.distantobject");
        // A new server for each row starts the count from zero again.
        auto server = startServer();
        auto proxy = makeProxy();
        EXPECT_TRUE(proxy->shouldPersistConnection());
        proxy->setPersistConnection(test.persist);
        std::vector<Argument> accepted;
        for (int call = 0; call < 3; ++call) {
            accepted.push_back(proxy->forward("acceptedConnections", {}));
            // Without persistence the connection is already gone when forward returns.
            EXPECT_EQ(proxy->connection() != nullptr, test.persist);
        }
        EXPECT_EQ(accepted, test.accepted);
    }
}

TEST_F(DistantObjectTest, UnconfiguredObjectRecognisesNothing) {
    // Each row lacks one thing the proxy needs; in the last, both names are given but the protocol
    // is not a registered one.
    const struct {
        const char* name;
        std::optional<std::string> service;
        std::optional<std::string> protocol;
    } cases[] = {
        {"init", std::nullopt, std::nullopt},
        {"no service name", std::nullopt, "IPCTestProtocol"},
        {"unknown protocol", "com.tavrel.test.unknown", "NoSuchProtocol"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        TavrelDistantObject proxy(test.service, test.protocol, std::nullopt);
        EXPECT_FALSE(proxy.isConfigured());
        // A configured proxy answers true here by default.
        EXPECT_FALSE(proxy.shouldPersistConnection());
        EXPECT_EQ(proxy.rootProxy(), nullptr);
        EXPECT_EQ(proxy.poser(), nullptr);
        // Unlike a service that is merely absent, which gives an empty answer, an unconfigured
        // object raises.
        EXPECT_THROW(proxy.forward("echo:", {"x"}), ns::Exception);
    }
}

// The older form: one attempt, the program's own log without an attempt count, no logger
// reference, and the exception kept past a successful call.
TEST_F(DistantObjectTest, OlderFormLogsThroughTheProgramAndKeepsTheException) {
    auto server = startServer();
    // A failing ASSERT in here leaves the lambda, not the test body.
    std::thread([&] {
        TavrelDistantObject proxy(service, "IPCTestProtocol", std::nullopt,
                                  TavrelDistantObject::Form::Older);
        EXPECT_EQ(tavrellogger_getclient()->identity(), kTavrelLoggerDefaultIdentity);
        ASSERT_NE(proxy.rootProxy(), nullptr);
        proxy.connection()->setReplyTimeout(100ms);
        ScopedLogCapture capture;

        EXPECT_EQ(proxy.forwardIfAnswered("sleepFor:", {1000}), std::nullopt);

        const std::vector<tavrel::log::Entry> records = capture.records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].message, "An exception was encountered while messaging the server: " +
                                          std::string(ns::NSPortTimeoutException));
        // glibc's short program name, where the newer form uses its own identity; the level is
        // also Warning instead of Notice.
        EXPECT_EQ(records[0].identity, program_invocation_short_name);
        EXPECT_EQ(records[0].level, tavrel::log::Level::Warning);
        EXPECT_EQ(proxy.connection(), nullptr);
        EXPECT_EQ(proxy.forward("echo:", {"after"}), Argument("after"));
        ASSERT_TRUE(proxy.recentException().has_value());
        EXPECT_EQ(proxy.recentException()->name, ns::NSPortTimeoutException);
    }).join();
}

TEST_F(DistantObjectTest, ProxyHoldsOneLoggerReferenceForItsLifetime) {
    std::thread([&] {
        {
            auto proxy = makeProxy();
            EXPECT_EQ(tavrellogger_getclient()->identity(), "Tavrel Distant Object");
            EXPECT_EQ(tavrellogger_getclient()->facility(),
                      "com.tavrel.tervola.libTavrelDistantObject");
        }
        EXPECT_EQ(tavrellogger_getclient()->identity(), kTavrelLoggerDefaultIdentity);
    }).join();
}

} // namespace
