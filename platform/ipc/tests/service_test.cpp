// Multi-process tests: the test server runs as a child process under a temporary root and this
// process talks to it as a client would.
#include "platform/ipc/connection.h"
#include "platform/ipc/exception.h"
#include "platform/ipc/frame.h"
#include "platform/ipc/message.h"
#include "platform/ipc/name_registry.h"
#include "platform/ipc/proxy.h"
#include "platform/ipc/tests/raw_client.h"
#include "platform/ipc/tests/service_fixture.h"
#include "platform/ipc/tests/test_protocol.h"
#include "platform/notify/local_center.h"
#include "platform/paths/paths.h"
#include "platform/testsupport/child_process.h"
#include "platform/testsupport/eventually.h"
#include "platform/testsupport/testsupport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavrel::ipc {
namespace {

using tavrel::UniqueFd;

using namespace std::chrono_literals;
using tavrel::testing::ChildProcess;
using testing::callFrame;
using testing::exceptionName;
using testing::rawConnection;
using testing::readMessage;
using testing::sendAll;
using testing::serverClosed;

// Answers answer:(x) with "answer to x".
class ServiceAnswerer final : public DistantObject {
  public:
    Argument invoke(const std::string& selector, Arguments arguments, const CallContext&) override {
        // The selector keeps its colon, so "answer:" with "x" gives "answer: x". A value that is
        // no string becomes "?", and a call without arguments throws from at().
        return selector + " " + arguments.at(0).value().stringOr("?");
    }
};

// countDown:(n) asks the server to count n - 1 down through this object again.
class Counter final : public DistantObject, public std::enable_shared_from_this<Counter> {
  public:
    // The weak pointer does not keep the proxy alive, so the test has to hold the proxy for as
    // long as callbacks may arrive.
    explicit Counter(std::weak_ptr<Proxy> server) : server_(std::move(server)) {}
    Argument invoke(const std::string& selector, Arguments arguments, const CallContext&) override {
        if (selector != "countDown:") {
            throw ns::Exception(ns::NSInvalidArgumentException, selector);
        }
        // Counted on entry and never lowered, so after the call it holds the total number of
        // callbacks. As each callback calls the server before it returns, that is also how deep
        // they were nested.
        ++depth;
        // shared_from_this needs the counter to be owned by a shared_ptr already, so it is made
        // with make_shared.
        return server_.lock()->call("countDown:with:",
                                    {arguments.at(0).value().integerOr(0) - 1, shared_from_this()});
    }
    int depth = 0;

  private:
    std::weak_ptr<Proxy> server_;
};

class ServiceTest : public testing::ServiceFixture {};

TEST_F(ServiceTest, DeclaredSelectorsAnswerAndHandlersSeeTheCallersCredentials) {
    auto server = startServer();
    std::shared_ptr<Proxy> proxy = connect();
    ASSERT_NE(proxy, nullptr);
    EXPECT_EQ(proxy->call("add:to:", {40, 2}), Argument(42));
    EXPECT_EQ(proxy->connection()->peerCredentials().pid, server->pid());
    const pl::Value caller = proxy->call("whoAmI").value();
    // The fallback of -1 turns a value that is not an integer into a failed comparison.
    EXPECT_EQ(caller.find("uid")->integerOr(-1), static_cast<std::int64_t>(geteuid()));
    EXPECT_EQ(caller.find("gid")->integerOr(-1), static_cast<std::int64_t>(getegid()));
    EXPECT_EQ(caller.find("pid")->integerOr(-1), static_cast<std::int64_t>(getpid()));
}

TEST_F(ServiceTest, RawCallOfAnUndeclaredSelectorGetsAnExceptionReplyFromTheChecker) {
    struct Case {
        std::vector<std::string> options;
        MessageKind expected;
    };
    // Behind the protocol checker the service's own "secret" is unreachable; vended bare, it
    // answers.
    const std::vector<Case> cases = {{{}, MessageKind::ExceptionReply},
                                     {{"--no-checker"}, MessageKind::Reply}};
    for (const Case& test : cases) {
        auto server = startServer(test.options);
        // A raw socket skips the Proxy, which knows the protocol on the client's side, so the
        // answer shows what the server alone does with the selector.
        UniqueFd socket = rawConnection(name_);
        ASSERT_TRUE(socket);
        ASSERT_TRUE(sendAll(socket.get(), callFrame(1, "secret", {})));
        std::optional<Message> reply = readMessage(socket.get());
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->kind, test.expected);
        // The reply has to carry the sequence number of the call it answers, here 1.
        EXPECT_EQ(reply->sequence, 1u);
        if (test.expected == MessageKind::ExceptionReply) {
            EXPECT_EQ(reply->exceptionName, ns::NSInvalidArgumentException);
        }
        // Both cases register the same name, so this server has to end before the next one starts.
        EXPECT_EQ(server->terminate(), 0);
    }
}

TEST_F(ServiceTest, OneWayWritesAreSeenByTheNextReadInOrder) {
    auto server = startServer();
    std::shared_ptr<Proxy> proxy = connect();
    ASSERT_NE(proxy, nullptr);
    for (int round = 0; round < 20; ++round) {
        // A one-way call returns nil without a result from the server. Only the two-way read below
        // shows whether both writes were handled, and in order: round 3 writes 3, then 30, and has
        // to read 30.
        EXPECT_TRUE(proxy->call("setValue:", {round}).isNil());
        EXPECT_TRUE(proxy->call("setValue:", {round * 10}).isNil());
        EXPECT_EQ(proxy->call("value"), Argument(round * 10));
    }
}

TEST_F(ServiceTest, OneWayWriteFollowedByDisconnectIsNotLost) {
    auto server = startServer();
    {
        std::shared_ptr<Proxy> writer = connect();
        ASSERT_NE(writer, nullptr);
        writer->call("setValue:", {"last words"});
        // Closes directly after the one-way call, with no two-way call between them that would
        // prove the write had arrived.
        writer->connection()->invalidate();
    }
    // Connections are served independently, so the reader may come first: ask until the write
    // shows (a lost write never does).
    std::shared_ptr<Proxy> reader = connect();
    ASSERT_NE(reader, nullptr);
    Argument seen;
    // The last value is kept outside the lambda, so a failure below prints what the server really
    // held.
    tavrel::testing::eventually([&] {
        seen = reader->call("value");
        return seen == Argument("last words");
    });
    EXPECT_EQ(seen, Argument("last words"));
}

TEST_F(ServiceTest, AbsentServiceAnswersNothingWithoutException) {
    std::shared_ptr<Connection> connection;
    // An absent service is an ordinary answer, nullptr, so callers test the pointer and need no
    // handler for this case.
    EXPECT_NO_THROW(connection = Connection::connectWithRegisteredName("com.tavrel.Nobody"));
    EXPECT_EQ(connection, nullptr);
}

TEST_F(ServiceTest, TimeOutRaisesClosesTheConnectionAndTheNextCallUsesANewOne) {
    auto server = startServer();
    std::shared_ptr<Proxy> proxy = connect();
    ASSERT_NE(proxy, nullptr);
    std::shared_ptr<Connection> connection = proxy->connection();
    std::vector<const void*> deaths;
    // Observes this one connection only, so the death of another would not be counted.
    auto observation = notify::LocalNotificationCenter::defaultCenter().addObserver(
        NSConnectionDidDieNotification, connection.get(),
        [&deaths](const notify::LocalNotification& notification) {
            deaths.push_back(notification.object);
        });
    // Well below the 1500 ms the server is told to sleep, so the time-out comes first.
    connection->setReplyTimeout(200ms);

    EXPECT_EQ(exceptionName([&] { proxy->call("sleepFor:", {1500}); }), ns::NSPortTimeoutException);
    EXPECT_FALSE(connection->isValid());
    // Exactly one notification, and it has been delivered by the time the failed call has thrown.
    EXPECT_EQ(deaths, std::vector<const void*>{connection.get()});
    // A call on the closed connection fails with a different exception from the time-out, so a
    // caller can tell a slow service from a dead connection.
    EXPECT_EQ(exceptionName([&] { proxy->call("echo:", {"late"}); }),
              ns::NSInvalidSendPortException);

    // The late reply to sleepFor: went to the closed socket, never to this call.
    std::shared_ptr<Proxy> fresh = connect();
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->call("echo:", {"after"}), Argument("after"));
}

TEST_F(ServiceTest, RestartedServerIsReachedByANewConnection) {
    auto first = startServer();
    std::shared_ptr<Proxy> old = connect();
    ASSERT_NE(old, nullptr);
    EXPECT_EQ(old->call("serverPid"), Argument(first->pid()));
    first->kill(); // leaves its socket file behind, as a crash does

    const std::string name = exceptionName([&] { old->call("serverPid"); });
    // Both names are accepted because the break may show while sending or while waiting for the
    // reply.
    EXPECT_TRUE(name == ns::NSInvalidReceivePortException || name == ns::NSInvalidSendPortException)
        << name;
    EXPECT_FALSE(old->connection()->isValid());

    // Uses the same name as the killed server, so it has to get past the socket file left behind.
    auto second = startServer();
    std::shared_ptr<Proxy> fresh = connect();
    ASSERT_NE(fresh, nullptr);
    // The process id shows that the new process answers, not something left of the old one.
    EXPECT_EQ(fresh->call("serverPid"), Argument(second->pid()));
}

TEST_F(ServiceTest, AuthenticationDataIsCheckedBothWays) {
    auto server = startServer({"--token-out", "from-server", "--token-in", "from-client"});
    struct Case {
        const char* what;
        const char* sends; // nullptr: no delegate
        const char* expects;
        const char* exception; // "" for success
        bool staysValid;
    };
    // Which side refuses decides whether the connection lives. In the second and fourth cases the
    // server refuses the client's token or lack of one, and the client's connection stays valid.
    // In the third the client sends the right token but rejects the server's, and the connection
    // is closed.
    const std::vector<Case> cases = {
        {"right tokens", "from-client", "from-server", "", true},
        {"client sends the server's kind", "from-server", "from-server",
         ns::NSFailedAuthenticationException, true},
        {"client expects its own kind", "from-client", "from-client",
         ns::NSFailedAuthenticationException, false},
        {"no delegate, no token", nullptr, nullptr, ns::NSFailedAuthenticationException, true},
    };
    for (const Case& test : cases) {
        // A new connection for each case, since one case leaves its connection closed and each
        // needs its own delegate setting.
        std::shared_ptr<Proxy> proxy = connect();
        ASSERT_NE(proxy, nullptr);
        // Declared outside the if, so this reference to the delegate lasts until the checks of the
        // round are done.
        std::shared_ptr<testing::TokenDelegate> delegate;
        if (test.sends != nullptr) {
            delegate = std::make_shared<testing::TokenDelegate>(
                testing::tokenFromText(test.sends), testing::tokenFromText(test.expects));
            proxy->connection()->setDelegate(delegate);
        }
        EXPECT_EQ(exceptionName([&] { proxy->call("echo:", {1}); }), test.exception) << test.what;
        EXPECT_EQ(proxy->connection()->isValid(), test.staysValid) << test.what;
    }
}

TEST_F(ServiceTest, ServerCallsBackIntoAnObjectPassedByReferenceWhileTheClientWaits) {
    auto server = startServer({"--token-out", "from-server", "--token-in", "from-client"});
    std::shared_ptr<Proxy> proxy = connect();
    ASSERT_NE(proxy, nullptr);
    auto delegate = std::make_shared<testing::TokenDelegate>(testing::tokenFromText("from-client"),
                                                             testing::tokenFromText("from-server"));
    proxy->connection()->setDelegate(delegate);
    // The server needs the answer from ServiceAnswerer before it can reply, so this client has to
    // serve that call while its own is still waiting. Tokens are required in both directions
    // throughout.
    EXPECT_EQ(proxy->call("ask:about:", {std::make_shared<ServiceAnswerer>(), "x"}),
              Argument("answer: x"));
}

TEST_F(ServiceTest, NestedCallbacksGoBackAndForthToAnyDepth) {
    auto server = startServer();
    std::shared_ptr<Proxy> proxy = connect();
    ASSERT_NE(proxy, nullptr);
    auto counter = std::make_shared<Counter>(proxy);
    // Starting from 6 gives six callbacks, each subtracting 1 and calling the server again before
    // it returns. None of the outer calls can finish until the innermost has, so both sides have
    // to serve new calls while they wait.
    EXPECT_EQ(proxy->call("countDown:with:", {6, counter}), Argument(6));
    EXPECT_EQ(counter->depth, 6);
}

TEST_F(ServiceTest, MisbehavingClientsDisturbNeitherTheServerNorItsOtherClients) {
    auto server = startServer();
    std::shared_ptr<Proxy> steady = connect();
    ASSERT_NE(steady, nullptr);
    // Shows that this client works before any trouble starts, so a later failure can be put down
    // to the bad input.
    ASSERT_EQ(steady->call("echo:", {"before"}), Argument("before"));

    // A valid call, whose first 9 bytes serve as the unfinished frame in two of the cases.
    const std::vector<std::uint8_t> good =
        callFrame(1, "echo:", {encodeOperand(Operand::byCopy(1))});
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        bool hangUp;       // close right after sending
        bool serverCloses; // the server must drop the connection
    };
    // Bytes that can't become a message get the connection closed. An unfinished frame might still
    // be completed, so there the server is not expected to hang up.
    const std::vector<Case> cases = {
        {"garbage", {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P'}, false, true},
        {"huge length", {0xff, 0xff, 0xff, 0xff, 0, 0}, false, true},
        {"frame that is no message", encodeFrame(pl::Value("hello")).value(), false, true},
        {"half a frame, then gone", std::vector<std::uint8_t>(good.begin(), good.begin() + 9), true,
         false},
        {"half a frame, then silence", std::vector<std::uint8_t>(good.begin(), good.begin() + 9),
         false, false},
    };
    // Keeps silent clients connected until the test ends; left in raw, their sockets would close
    // at the end of the round and they would no longer be silent.
    std::vector<UniqueFd> lingering;
    for (const Case& test : cases) {
        UniqueFd raw = rawConnection(name_);
        ASSERT_TRUE(raw) << test.what;
        ASSERT_TRUE(sendAll(raw.get(), test.bytes)) << test.what;
        if (test.serverCloses) {
            EXPECT_TRUE(serverClosed(raw.get())) << test.what;
        }
        if (!test.hangUp) {
            lingering.push_back(std::move(raw));
        }
        // Each round asks through the old connection and through a new one, to show that the
        // server still serves existing clients and still accepts others.
        EXPECT_EQ(steady->call("echo:", {test.what}), Argument(test.what)) << test.what;
        std::shared_ptr<Proxy> newcomer = connect();
        ASSERT_NE(newcomer, nullptr) << test.what;
        EXPECT_EQ(newcomer->call("add:to:", {1, 1}), Argument(2)) << test.what;
    }
}

TEST_F(ServiceTest, ClientThatStopsReadingIsDroppedWithoutDisturbingOthers) {
    auto server = startServer();
    std::shared_ptr<Proxy> steady = connect();
    ASSERT_NE(steady, nullptr);
    UniqueFd greedy = rawConnection(name_);
    ASSERT_TRUE(greedy);
    const pl::Data megabyte(1024 * 1024, 0x5a);
    // The server echoes the data, so each request of about 1 MiB asks for a reply of about the
    // same size, which this client never reads.
    const std::vector<std::uint8_t> request =
        callFrame(1, "echo:", {encodeOperand(Operand::byCopy(megabyte))});
    // Replies pile up unread until the server gives this client up; then writing fails.
    bool dropped = false;
    // At most 100 requests, and the send limit set by rawConnection keeps a single blocked send
    // from waiting beyond 20 s. sendAll uses MSG_NOSIGNAL, so writing to a closed socket returns
    // an error instead of ending the test process with SIGPIPE.
    for (int call = 0; call < 100 && !dropped; ++call) {
        dropped = !sendAll(greedy.get(), request);
    }
    EXPECT_TRUE(dropped);
    EXPECT_EQ(steady->call("echo:", {"still here"}), Argument("still here"));
}

TEST_F(ServiceTest, ClientRefusesAServerRunningAsAnUntrustedUser) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to start a server as another user";
    }
    constexpr uid_t kNobody = 65534;
    // The unprivileged server must reach the do folder under the temporary root.
    ASSERT_EQ(chmod(root_.path().c_str(), 0755), 0);
    // Made in advance and writable by all, because the server runs as a user who could not create
    // the folder under a root owned by someone else.
    ASSERT_NE(paths::ensureDirectory(registeredNameDirectory(), 0, 0, 01777),
              paths::CreateResult::Failed);
    auto server = startServer({"--user-id", std::to_string(kNobody)});
    ASSERT_NE(server, nullptr);

    // The refusal comes from connecting itself, before any call is sent, and as an exception
    // rather than the nullptr of an absent service.
    EXPECT_EQ(exceptionName([&] { connect(); }), ns::NSFailedAuthenticationException);
    // The same running server is accepted once its user id is named in the options, so the refusal
    // above was about the user and nothing else.
    std::shared_ptr<Proxy> trusting = connect(ConnectOptions{{kNobody}, std::nullopt});
    ASSERT_NE(trusting, nullptr);
    EXPECT_EQ(trusting->connection()->peerCredentials().uid, kNobody);
    EXPECT_EQ(trusting->call("echo:", {"hi"}), Argument("hi"));
}

} // namespace
} // namespace tavrel::ipc
