// Calls sent without waiting (Proxy::sendAsync): replies matched to their calls in whatever order
// the peer answers, completions on the run loop and never inside a call, time-outs, a peer that
// goes, and a proxy that goes first. The client's loop runs on a manual clock, so that time-outs
// pass without waiting.
#include "platform/ipc/connection.h"
#include "platform/ipc/exception.h"
#include "platform/ipc/proxy.h"
#include "platform/ipc/tests/server_thread.h"
#include "platform/ipc/tests/test_protocol.h"
#include "platform/runloop/serving_thread.h"
#include "platform/testsupport/child_process.h"
#include "platform/testsupport/testsupport.h"

#include <atomic>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tavrel::ipc {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

constexpr auto kPatience = 20s;

// hold:(key) is answered only when release:(key) comes, with "answer to key"; echo:(x) at once.
class HoldingService final : public DistantObject {
  public:
    Argument invoke(const std::string& selector, Arguments arguments,
                    const CallContext& context) override {
        const std::string key = arguments.empty() ? "" : arguments.at(0).value().stringOr("");
        if (selector == "echo:") {
            return arguments.at(0);
        }
        std::lock_guard lock(mutex_);
        if (selector == "hold:") {
            held_[key] = context.deferReply();
            return {};
        }
        if (selector == "release:") {
            const auto held = held_.find(key);
            if (held == held_.end()) {
                return false;
            }
            held->second->reply("answer to " + key);
            held_.erase(held);
            return true;
        }
        throw ns::Exception(ns::NSInvalidArgumentException, selector);
    }

  private:
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<DeferredReply>> held_;
};

// What a call's completion was given; nothing while it has not run.
struct Completed {
    std::optional<CallOutcome> outcome;

    std::string text() const {
        if (!outcome) {
            return "(not completed)";
        }
        return outcome->exception ? outcome->exception->name
                                  : outcome->result.value().stringOr("(not text)");
    }
};

class AsyncCallTest : public ::testing::Test {
  protected:
    void SetUp() override {
        server_ = std::make_unique<testing::ServerThread>(name_, service_);
        ASSERT_EQ(server_->error(), "");
        connection_ = Connection::connectWithRegisteredName(name_);
        ASSERT_NE(connection_, nullptr);
        connection_->scheduleOn(loop_);
        proxy_ = connection_->rootProxy();
    }

    // Sends hold:(key) without waiting; its outcome lands in completed_[key], and its key in
    // order_ when it lands.
    void hold(const std::string& key, std::optional<Timeout> timeout = std::nullopt) {
        proxy_->sendAsync(
            "hold:", {key},
            [this, key](CallOutcome outcome) {
                completed_[key].outcome = std::move(outcome);
                order_.push_back(key);
            },
            timeout);
    }
    bool release(const std::string& key) {
        return proxy_->call("release:", {key}).value().boolOr(false);
    }
    bool completed(const std::string& key) {
        return loop_.runUntil([&] { return completed_[key].outcome.has_value(); }, kPatience);
    }

    tavrel::testing::ScopedRoot root_;
    std::string name_ = tavrel::testing::uniqueServiceName("com.tavrel.Async");
    std::shared_ptr<HoldingService> service_ = std::make_shared<HoldingService>();
    std::unique_ptr<testing::ServerThread> server_;
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    RunLoop loop_{clock_};
    std::shared_ptr<Connection> connection_;
    std::shared_ptr<Proxy> proxy_;
    std::map<std::string, Completed> completed_;
    std::vector<std::string> order_;
};

TEST_F(AsyncCallTest, RepliesReachTheirOwnCallsInTheOrderThePeerAnswers) {
    for (const char* key : {"a", "b", "c"}) {
        hold(key);
    }
    // Waiting calls made on the loop's thread read the replies that come meanwhile, but the
    // completions run only from the loop.
    for (const char* key : {"c", "a", "b"}) {
        ASSERT_TRUE(release(key)) << key;
    }
    EXPECT_TRUE(order_.empty()) << "a completion ran inside a waiting call";
    ASSERT_TRUE(completed("b"));
    EXPECT_THAT(order_, ElementsAre("c", "a", "b"));
    for (const char* key : {"a", "b", "c"}) {
        EXPECT_EQ(completed_[key].text(), std::string("answer to ") + key);
    }
    EXPECT_TRUE(connection_->isValid());
}

#ifndef NDEBUG
// A thread that serves others may send without waiting; a call that waits for its reply there
// stops a debug build, named.
TEST_F(AsyncCallTest, OnAServingThreadOnlyACallThatWaitsAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    {
        const ServingThreadMark serving("test loop");
        hold("a");
    }
    ASSERT_TRUE(release("a"));
    ASSERT_TRUE(completed("a"));
    EXPECT_DEATH(
        {
            const ServingThreadMark serving("test loop");
            release("a");
        },
        "blocking call two-way call \\(release:\\) waits up to [0-9]+ ms on the test loop");
}
#endif

TEST_F(AsyncCallTest, ACallWithoutAReplyInTimeFailsAloneAndItsLateReplyIsDropped) {
    hold("slow", 2s);
    hold("patient", 60s);
    clock_->advance(3s);
    ASSERT_TRUE(completed("slow"));
    EXPECT_EQ(completed_["slow"].text(), ns::NSPortTimeoutException);
    EXPECT_FALSE(completed_["patient"].outcome.has_value());

    // The late reply is known by its number and dropped; the connection and the other call
    // stay.
    ASSERT_TRUE(release("slow"));
    ASSERT_TRUE(release("patient"));
    ASSERT_TRUE(completed("patient"));
    EXPECT_EQ(completed_["patient"].text(), "answer to patient");
    EXPECT_THAT(order_, ElementsAre("slow", "patient"));
    EXPECT_TRUE(connection_->isValid());
    EXPECT_EQ(proxy_->call("echo:", {"still"}), Argument("still"));
}

TEST_F(AsyncCallTest, APeerThatGoesCompletesEveryOutstandingCallWithAnError) {
    hold("a");
    hold("b");
    server_.reset();
    ASSERT_TRUE(completed("a"));
    ASSERT_TRUE(completed("b"));
    EXPECT_EQ(completed_["a"].text(), ns::NSInvalidReceivePortException);
    EXPECT_EQ(completed_["b"].text(), ns::NSInvalidReceivePortException);
    EXPECT_FALSE(connection_->isValid());
    // A call on the dead connection raises at once and completes nothing.
    EXPECT_EQ(testing::exceptionName([&] { hold("c"); }), ns::NSInvalidSendPortException);
    loop_.runFor(0s);
    EXPECT_FALSE(completed_["c"].outcome.has_value());
}

TEST_F(AsyncCallTest, NoCompletionRunsOnceItsProxyIsGone) {
    auto owner = std::make_shared<int>(0);
    std::weak_ptr<int> watched = owner;
    bool ran = false;
    proxy_->sendAsync("hold:", {"orphan"}, [&ran, owner](CallOutcome) { ran = true; });
    owner.reset();
    proxy_.reset();
    EXPECT_TRUE(watched.expired()) << "the completion was kept after its proxy went";

    proxy_ = connection_->rootProxy();
    ASSERT_TRUE(release("orphan"));
    // Its reply came before this one and was dropped; the connection goes on.
    EXPECT_EQ(proxy_->call("echo:", {"after"}), Argument("after"));
    loop_.runFor(0s);
    EXPECT_FALSE(ran);
    EXPECT_TRUE(connection_->isValid());
}

// Calls sent together from another thread while the loop serves the connection too: the loop
// takes only a few messages per pass, and replies it leaves in the connection's reader must still
// reach the waiting thread, which has no more bytes on the socket to wake it.
TEST_F(AsyncCallTest, CallsSentTogetherAreEachAnsweredInOrderWhicheverThreadReadsTheReplies) {
    connection_->setReplyTimeout(3s);
    for (int round = 0; round < 20; ++round) {
        std::vector<Invocation> calls;
        for (int i = 0; i < 32; ++i) {
            calls.push_back({"echo:", {std::to_string(i)}});
        }
        calls[16] = {"unknown:", {"x"}};
        std::vector<CallOutcome> outcomes;
        std::atomic<bool> done{false};
        std::thread caller([&] {
            outcomes = proxy_->sendAll(std::move(calls));
            done = true;
            loop_.post([] {});
        });
        loop_.runUntil([&] { return done.load(); }, kPatience);
        caller.join();
        ASSERT_EQ(outcomes.size(), 32u);
        for (int i = 0; i < 32; ++i) {
            const std::string expected =
                i == 16 ? ns::NSInvalidArgumentException : std::to_string(i);
            const std::string got = outcomes[i].exception ? outcomes[i].exception->name
                                                          : outcomes[i].result.value().stringOr("");
            ASSERT_EQ(got, expected) << "round " << round << ", call " << i;
        }
    }
    EXPECT_TRUE(connection_->isValid());
}

// A batching connection holds a pass's calls until the pass ends: a call made while they wait
// must not overtake them, and a burst larger than one batch still goes out whole and in order.
TEST_F(AsyncCallTest, ABatchingConnectionKeepsItsCallsInOrderAndSendsEveryOne) {
    connection_->setBatchesCallsSentWithoutWaiting(true);
    for (const char* key : {"a", "b", "c"}) {
        hold(key);
    }
    EXPECT_TRUE(release("b")) << "the waiting call overtook the calls queued before it";
    ASSERT_TRUE(completed("b"));
    EXPECT_TRUE(release("a"));
    EXPECT_TRUE(release("c"));
    ASSERT_TRUE(completed("a") && completed("c"));
    EXPECT_THAT(order_, ElementsAre("b", "a", "c"));

    const std::string kibibyte(1024, 'x');
    std::vector<std::string> echoed;
    for (int i = 0; i < 200; ++i) {
        proxy_->sendAsync("echo:", {std::to_string(i) + kibibyte}, [&echoed](CallOutcome outcome) {
            echoed.push_back(outcome.result.value().stringOr("(failed)").substr(0, 3));
        });
    }
    ASSERT_TRUE(loop_.runUntil([&] { return echoed.size() == 200; }, kPatience));
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(echoed[i], (std::to_string(i) + kibibyte).substr(0, 3)) << "call " << i;
    }
    EXPECT_TRUE(connection_->isValid());
}

TEST_F(AsyncCallTest, OneWayMethodsAndOtherThreadsAreRefused) {
    proxy_->setProtocolForProxy(&testing::testProtocol());
    EXPECT_EQ(testing::exceptionName([&] { proxy_->sendAsync("setValue:", {1}, {}); }),
              ns::NSInvalidArgumentException);
    EXPECT_EQ(testing::exceptionName([&] { proxy_->sendAsync("secret", {}, {}); }),
              ns::NSInvalidArgumentException);
    bool refused = false;
    std::thread([&] {
        try {
            proxy_->sendAsync("echo:", {1}, {});
        } catch (const std::logic_error&) {
            refused = true;
        }
    }).join();
    EXPECT_TRUE(refused);
}

} // namespace
} // namespace tavrel::ipc
