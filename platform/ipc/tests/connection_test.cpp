// In-process tests of connections: a server on a thread of its own, or a raw socket pair.
#include "platform/ipc/connection.h"
#include "platform/ipc/exception.h"
#include "platform/ipc/protocol_checker.h"
#include "platform/ipc/proxy.h"
#include "platform/ipc/server.h"
#include "platform/ipc/tests/server_thread.h"
#include "platform/ipc/tests/test_protocol.h"
#include "platform/notify/local_center.h"
#include "platform/testsupport/child_process.h"
#include "platform/testsupport/testsupport.h"

#include <future>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/socket.h>
#include <thread>

namespace tavrel::ipc {
namespace {

using tavrel::UniqueFd;

using namespace std::chrono_literals;
using testing::exceptionName;
using testing::ServerThread;

// Answers answer:(x) with "answer to x".
class Answerer final : public DistantObject {
  public:
    Argument invoke(const std::string& selector, Arguments arguments, const CallContext&) override {
        if (selector != "answer:") {
            throw ns::Exception(ns::NSInvalidArgumentException, "unexpected " + selector);
        }
        // Counts only calls that pass the selector check, so a test that compares it knows how
        // often answer: was handled here.
        ++calls;
        return "answer to " + arguments.at(0).value().stringOr("?");
    }
    std::atomic<int> calls{0};
};

// A client and a server in one process, the server on its own thread behind a ProtocolChecker. The
// client's connection is never put on a run loop, so calls the service makes back to this side are
// handled while a call from here waits for its reply.
class ConnectionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        service_ = std::make_shared<testing::TestService>();
        server_ = std::make_unique<ServerThread>(
            name_, std::make_shared<ProtocolChecker>(service_, testing::testProtocol()));
        // Checked before connecting, so that a failed registration shows its own error text
        // instead of a null connection further down.
        ASSERT_EQ(server_->error(), "");
        connection_ = Connection::connectWithRegisteredName(name_);
        ASSERT_NE(connection_, nullptr);
        proxy_ = connection_->rootProxy();
        proxy_->setProtocolForProxy(&testing::testProtocol());
    }

    // Members are destroyed from the last to the first: the proxy and the connection go before the
    // server, the server before the service, and root_ outlives them all.
    tavrel::testing::ScopedRoot root_;
    std::string name_ = tavrel::testing::uniqueServiceName("com.tavrel.InProcess");
    std::shared_ptr<testing::TestService> service_;
    std::unique_ptr<ServerThread> server_;
    std::shared_ptr<Connection> connection_;
    std::shared_ptr<Proxy> proxy_;
};

TEST_F(ConnectionTest, ValuesOfEveryKindAndNilRoundTrip) {
    // Includes the edges of the kinds: nil, a negative number, the bytes 0 and 255, a mixed array
    // and an empty array nested in a dictionary.
    const std::vector<Argument> values = {
        Argument(),
        Argument(true),
        Argument(-42),
        Argument(2.5),
        Argument("text"),
        Argument(pl::Data{0, 255}),
        Argument(pl::Date{12345.5}),
        Argument(pl::Array{1, "two"}),
        Argument(pl::Dictionary{{"key", pl::Array{}}}),
    };
    for (const Argument& value : values) {
        EXPECT_EQ(proxy_->call("echo:", {value}), value);
    }
}

TEST_F(ConnectionTest, HandlerExceptionsReachTheCallerByNameAndReason) {
    try {
        proxy_->call("raise:", {"because"});
        // Leaves the test at once if the call returns; otherwise the checks in the catch block
        // would be passed over in silence.
        FAIL() << "no exception";
    } catch (const ns::Exception& exception) {
        EXPECT_EQ(exception.name, "TestException");
        EXPECT_EQ(exception.reason, "because");
    }
    // The connection stays usable.
    EXPECT_EQ(proxy_->call("add:to:", {2, 3}), Argument(5));
}

TEST_F(ConnectionTest, ObjectPassedByReferenceIsLetGoWhenThePeerDropsItsProxy) {
    auto answerer = std::make_shared<Answerer>();
    std::weak_ptr<Answerer> watched = answerer;
    // The text is made by Answerer::invoke on this side: the service calls answer: on the object
    // it was handed while this call still waits, then returns what it got.
    EXPECT_EQ(proxy_->call("ask:about:", {answerer, "life"}), Argument("answer to life"));
    EXPECT_EQ(answerer->calls, 1);
    answerer.reset();
    // Nothing runs between the call's return and this check, so the connection must have dropped
    // its own reference by the time the reply was delivered.
    EXPECT_TRUE(watched.expired());
}

TEST_F(ConnectionTest, NilPassesForAByReferenceArgument) {
    // Nil passes the proxy's check of a by-reference argument; a text in the same place is
    // refused, as UndeclaredSelectorIsRefusedBeforeAnyTraffic shows.
    EXPECT_TRUE(proxy_->call("ask:about:", {Argument(), "x"}).isNil());
}

TEST_F(ConnectionTest, DeathIsPostedOnceAndLaterCallsRaise) {
    std::vector<const void*> deaths;
    auto observation = notify::LocalNotificationCenter::defaultCenter().addObserver(
        NSConnectionDidDieNotification, connection_.get(),
        [&deaths](const notify::LocalNotification& notification) {
            deaths.push_back(notification.object);
        });
    // The second call must post nothing. No loop runs before the check, so the one notification
    // has to arrive before invalidate() returns.
    connection_->invalidate();
    connection_->invalidate();
    EXPECT_THAT(deaths, ::testing::ElementsAre(connection_.get()));
    EXPECT_FALSE(connection_->isValid());
    // A connection that is already dead raises the send-port exception; one that dies while a call
    // waits raises the receive-port exception instead.
    EXPECT_EQ(exceptionName([&] { proxy_->call("echo:", {1}); }), ns::NSInvalidSendPortException);
}

// A keeper holds a client's object and calls it from a worker thread later, while the client is
// not in any call: its connection must be served by its run loop.
class Keeper final : public DistantObject {
  public:
    // The worker uses answer_, so it must end before the members go; destroying a thread that is
    // still joinable would also terminate the process.
    ~Keeper() override {
        if (worker_.joinable()) {
            worker_.join();
        }
    }
    Argument invoke(const std::string& selector, Arguments arguments, const CallContext&) override {
        if (selector == "keep:") {
            kept_ = arguments.at(0).object();
            return true;
        }
        if (selector == "callKeptFromWorker:") {
            // The worker takes its own reference to the kept object, and the handler returns nil
            // without waiting for it. Needs a keep: before it, and works once per Keeper: the
            // promise takes one value, and assigning over a joinable thread terminates.
            worker_ = std::thread([kept = kept_, question = arguments.at(0), this] {
                try {
                    answer_.set_value(kept->call("answer:", {question}).value().stringOr(""));
                } catch (const ns::Exception& exception) {
                    // Handed over as the answer, so that the test's comparison shows the name; an
                    // exception leaving the thread would terminate the process.
                    answer_.set_value(exception.name);
                }
            });
            return {};
        }
        throw ns::Exception(ns::NSInvalidArgumentException, selector);
    }
    // May be called once: a promise gives out a single future.
    std::future<std::string> answer() { return answer_.get_future(); }

  private:
    std::shared_ptr<DistantObject> kept_;
    std::promise<std::string> answer_;
    std::thread worker_;
};

TEST(ConnectionThreadsTest, ServerWorkerCallsBackIntoAClientServedByItsRunLoop) {
    tavrel::testing::ScopedRoot root;
    const std::string name = tavrel::testing::uniqueServiceName("com.tavrel.Keeper");
    auto keeper = std::make_shared<Keeper>();
    std::future<std::string> answer = keeper->answer();
    ServerThread server(name, keeper);
    ASSERT_EQ(server.error(), "");

    RunLoop loop;
    std::shared_ptr<Connection> connection = Connection::connectWithRegisteredName(name);
    ASSERT_NE(connection, nullptr);
    // Without this nothing would read the worker's call, since the client has no call of its own
    // waiting when it comes.
    connection->scheduleOn(loop);
    auto answerer = std::make_shared<Answerer>();
    EXPECT_EQ(connection->rootProxy()->call("keep:", {answerer}), Argument(true));
    EXPECT_TRUE(connection->rootProxy()->call("callKeptFromWorker:", {"worker"}).isNil());
    EXPECT_TRUE(loop.runUntil([&] { return answerer->calls == 1; }, 20s));
    // The loop stops as soon as the handler has counted the call; the worker may still be reading
    // the reply then, so its answer is waited for separately.
    ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(answer.get(), "answer to worker");
}

// Calls the object kept by keepCalling: every few milliseconds for a while, then answers.
class PersistentCaller final : public DistantObject {
  public:
    Argument invoke(const std::string& selector, Arguments arguments, const CallContext&) override {
        if (selector != "keepCalling:") {
            throw ns::Exception(ns::NSInvalidArgumentException, selector);
        }
        // Ten times the caller's 300 ms limit: if each incoming call restarted that limit, the
        // caller would get the text below instead of a time-out.
        const auto until = std::chrono::steady_clock::now() + 3s;
        while (std::chrono::steady_clock::now() < until) {
            arguments.at(0).object()->call("answer:", {"still here"});
            std::this_thread::sleep_for(20ms);
        }
        return "answered at last";
    }
};

TEST(ConnectionThreadsTest, APeerThatKeepsCallingDoesNotExtendTheReplyTimeOut) {
    tavrel::testing::ScopedRoot root;
    const std::string name = tavrel::testing::uniqueServiceName("com.tavrel.Persistent");
    ServerThread server(name, std::make_shared<PersistentCaller>());
    ASSERT_EQ(server.error(), "");
    std::shared_ptr<Connection> connection = Connection::connectWithRegisteredName(name);
    ASSERT_NE(connection, nullptr);
    connection->setReplyTimeout(300ms);
    auto answerer = std::make_shared<Answerer>();
    EXPECT_EQ(exceptionName([&] { connection->rootProxy()->call("keepCalling:", {answerer}); }),
              ns::NSPortTimeoutException);
    // With pauses of 20 ms at most about 15 calls fit into 300 ms; more than one is enough to show
    // that the wait was interrupted repeatedly.
    EXPECT_GT(answerer->calls.load(), 1) << "the peer called while the caller waited";
    // A waiting call that times out takes its connection down, unlike a call sent with sendAsync,
    // which fails alone.
    EXPECT_FALSE(connection->isValid());
}

// Holds the answer to hold until release: gives it; drop defers and lets the answer go.
class LaterAnswerer final : public DistantObject {
  public:
    Argument invoke(const std::string& selector, Arguments arguments,
                    const CallContext& context) override {
        if (selector == "hold") {
            std::lock_guard lock(mutex_);
            // Once the reply is deferred the handler's return value is ignored, which is why it
            // reads "not sent": a test would see that text if it did go out.
            held_ = context.deferReply();
            return "not sent";
        }
        if (selector == "release:") {
            std::shared_ptr<DeferredReply> held;
            {
                std::lock_guard lock(mutex_);
                // Moving leaves held_ null, so a second release: returns false, and the reply is
                // given outside the lock.
                held = std::move(held_);
            }
            if (held == nullptr) {
                return false;
            }
            // From another thread, as a handler's worker would.
            std::thread([held, answer = arguments.at(0)] { held->reply(answer); }).join();
            return true;
        }
        // The deferred reply is destroyed at the end of its statement without an answer; the
        // caller then gets NSGenericException rather than waiting for its time-out.
        if (selector == "drop") {
            (void)context.deferReply();
            return "not sent";
        }
        throw ns::Exception(ns::NSInvalidArgumentException, selector);
    }

  private:
    std::mutex mutex_;
    std::shared_ptr<DeferredReply> held_;
};

TEST(ConnectionThreadsTest, AHandlerAnswersLaterWhileItsThreadServesOtherCalls) {
    tavrel::testing::ScopedRoot root;
    const std::string name = tavrel::testing::uniqueServiceName("com.tavrel.Later");
    ServerThread server(name, std::make_shared<LaterAnswerer>());
    ASSERT_EQ(server.error(), "");
    std::shared_ptr<Connection> waiting = Connection::connectWithRegisteredName(name);
    std::shared_ptr<Connection> other = Connection::connectWithRegisteredName(name);
    ASSERT_NE(waiting, nullptr);
    ASSERT_NE(other, nullptr);
    // Needs a thread of its own because the call blocks until the release. With a deferred launch
    // it would start only at get(), and the loop below would never find anything to release.
    auto held =
        std::async(std::launch::async, [&] { return waiting->rootProxy()->call("hold").value(); });
    // The release may come before the hold is dispatched: then it finds nothing and is retried.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!other->rootProxy()->call("release:", {"given later"}).value().boolOr(false)) {
        ASSERT_LT(std::chrono::steady_clock::now(), until);
        std::this_thread::yield();
    }
    EXPECT_EQ(held.get(), pl::Value("given later"));
    EXPECT_EQ(exceptionName([&] { other->rootProxy()->call("drop"); }), ns::NSGenericException);
    EXPECT_TRUE(waiting->isValid());
    EXPECT_TRUE(other->isValid());
}

TEST(ConnectionSocketPairTest, UndeclaredSelectorIsRefusedBeforeAnyTraffic) {
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    UniqueFd peer(ends[1]);
    std::shared_ptr<Connection> connection = Connection::withSocket(UniqueFd(ends[0]));
    ASSERT_NE(connection, nullptr);
    std::shared_ptr<Proxy> proxy = connection->rootProxy();
    proxy->setProtocolForProxy(&testing::testProtocol());

    // One case for each check: a selector the protocol lacks, too few arguments, and a text where
    // an object is expected.
    const std::vector<std::pair<std::string, Arguments>> refused = {
        {"secret", {}},
        {"echo:", {}},
        {"ask:about:", {"not an object", 1}},
    };
    for (const auto& [selector, arguments] : refused) {
        EXPECT_EQ(exceptionName([&] { proxy->call(selector, arguments); }),
                  ns::NSInvalidArgumentException)
            << selector;
    }
    // Reading without waiting tells the outcomes apart: 1 would mean that something was sent, 0
    // that the connection was closed, and -1 with EAGAIN that it is open and silent.
    char byte = 0;
    EXPECT_EQ(recv(peer.get(), &byte, 1, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_TRUE(connection->isValid());
}

TEST(ConnectionSocketPairTest, PeerClosingWhileACallWaitsRaisesAndKillsTheConnection) {
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    UniqueFd peer(ends[1]);
    std::shared_ptr<Connection> connection = Connection::withSocket(UniqueFd(ends[0]));
    ASSERT_NE(connection, nullptr);
    // The peer has to act from another thread, as the call below blocks this one. Its blocking
    // read makes sure the request was sent before the socket closes, so the call fails while
    // waiting and not while sending.
    std::thread closer([&peer] {
        char buffer[256];
        // Wait for the request, then hang up without answering.
        EXPECT_GT(recv(peer.get(), buffer, sizeof buffer, 0), 0);
        peer.reset();
    });
    EXPECT_EQ(exceptionName([&] { connection->rootProxy()->call("echo:", {1}); }),
              ns::NSInvalidReceivePortException);
    closer.join();
    EXPECT_FALSE(connection->isValid());
}

#ifndef NDEBUG
// A server lives on its loop's thread: a call from any other aborts in debug builds, naming the
// place, instead of racing with the loop over its connection list.
TEST(ServerDeathTest, UseOffTheLoopThreadAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    tavrel::testing::ScopedRoot root;
    const std::string name = tavrel::testing::uniqueServiceName("com.tavrel.Affinity");
    // The loop and the server are created inside the statement, so they exist only in the child
    // process. If registration fails there, the child ends without aborting and the test fails
    // instead of using a null server.
    EXPECT_DEATH(
        {
            RunLoop loop;
            std::unique_ptr<Server> server =
                Server::registerName(loop, name, std::make_shared<Answerer>());
            if (server != nullptr) {
                std::thread([&] { (void)server->connectionCount(); }).join();
            }
        },
        "called off its thread");
}
#endif

} // namespace
} // namespace tavrel::ipc
