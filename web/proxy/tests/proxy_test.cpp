// The connection proxy between a browser (one end of a socket pair) and a loopback origin, with a
// fake request broker that answers from a table: how answers reach the engine, which lookups a
// private destination makes, when the proxy turns invalid, how long it lives, and what an
// engine exception ends.

#include "clients/livelookup/nqx_protocol.h"
#include "clients/scand/scan_protocol.h"
#include "platform/log/capture.h"
#include "platform/runloop/run_loop.h"
#include "platform/testsupport/eventually.h"
#include "platform/testsupport/testsupport.h"
#include "web/proxy/ztk_proxy.h"
#include "web/pump/pump_constants.h"
#include "web/pump/tests/scripted_engine.h"

#include <algorithm>
#include <arpa/inet.h>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <set>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using tavrel::RunLoop;
using tavrel::testing::eventually;
using tavrel::web::ProxyRequestBroker;
using tavrel::web::ZTKFilterRequestBrokerDelegateProtocol;
using tavrel::web::ZTKProxy;
using tavrel::web::testing::ScriptedEngine;

// Answers lookups and scans in the order they were asked, each once, from what the test gives.
class FakeBroker : public ProxyRequestBroker {
  public:
    // One record serves both kinds of request: scan tells which of lookup and content was filled
    // in, and the other stays at its defaults.
    struct Request {
        tavrel::web::FilterLookupRequest lookup; // of a lookup
        tavrel::web::FilterScanRequest content;  // of a scan
        // This shared pointer keeps the proxy alive while its request waits, as the broker's
        // contract demands. The test on freeing an ended connection rests on it.
        std::shared_ptr<ZTKFilterRequestBrokerDelegateProtocol> sender;
        std::string token;
        bool scan;
    };

    std::optional<std::string>
    requestNQXLookup(const tavrel::web::FilterLookupRequest& request,
                     std::shared_ptr<ZTKFilterRequestBrokerDelegateProtocol> sender) override {
        // Lookups and scans share one counter, so tokens differ across both kinds, as in job-1,
        // Scan-2, job-3. The number is taken before add() looks at refuse, so a refused request
        // uses one up too.
        return add({request, {}, std::move(sender), "job-" + std::to_string(++count), false});
    }
    std::optional<std::string>
    requestWebContentScan(tavrel::web::FilterScanRequest request,
                          std::shared_ptr<ZTKFilterRequestBrokerDelegateProtocol> sender) override {
        return add(
            {{}, std::move(request), std::move(sender), "Scan-" + std::to_string(++count), true});
    }
    void cancelRequestsOfSender(const ZTKFilterRequestBrokerDelegateProtocol& sender) override {
        ++cancellations;
        // Senders are compared by address. Erasing an entry also lets go of its shared pointer,
        // and no answer is given.
        std::erase_if(pending,
                      [&](const Request& request) { return request.sender.get() == &sender; });
    }
    // Delivers the oldest pending request's answer (null: the service had none) and lets go of
    // its sender.
    void answerNext(const pl::Value* answer) {
        // The request leaves the queue before the sender is called, because the answer may make
        // the proxy ask again or cancel, and both change pending. The local copy keeps the sender
        // alive during the call and releases it on return. The queue must not be empty here.
        Request request = std::move(pending.front());
        pending.pop_front();
        if (request.scan) {
            request.sender->filterRequestBrokerDidReceiveScanResultForRequestToken(*this, answer,
                                                                                   request.token);
        } else {
            request.sender->filterRequestBrokerDidReceiveNQXResultForRequestToken(*this, answer,
                                                                                  request.token);
        }
    }

    std::deque<Request> pending;
    bool refuse = false;
    int count = 0;
    int cancellations = 0;

  private:
    std::optional<std::string> add(Request request) {
        if (refuse) {
            return std::nullopt;
        }
        // Copied first, since the next line moves the whole request, token included, into the
        // queue.
        std::string token = request.token;
        pending.push_back(std::move(request));
        return token;
    }
};

// One set of approved texts drives both decisions, and an address counts as approved only when its
// whole text matches. Block events fall to the base class, which does nothing with them.
class FakeDecisions : public tavrel::web::ProxyDaemonDecisions {
  public:
    bool shouldCheckReputationForAddress(const std::string& address) override {
        return !approved.contains(address);
    }
    bool shouldScanWebContentForAddress(const std::string& address) override {
        return !approved.contains(address);
    }
    std::set<std::string> approved;
};

// The scripted engine as the proxy's engine; the test keeps it.
tavrel::web::ZTKProxyEngineFactory scriptedFactory(ScriptedEngine& engine) {
    // The lambda captures the engine by reference, so the engine must still exist when a proxy
    // calls the factory. The test can then read on its own object what the proxy told the engine.
    return [&engine] { return std::make_unique<tavrel::web::testing::BorrowedEngine>(engine); };
}

// One end of a connection, driven by the test without blocking.
class Peer {
  public:
    // Takes over the descriptor, which the destructor closes. It is made non-blocking because the
    // test and the proxy's loop share one thread: a read that waited here would keep the proxy
    // from ever sending the bytes.
    explicit Peer(int fd) : fd_(fd) { fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK); }
    ~Peer() { close(fd_); }
    void send(const std::string& bytes) {
        // The whole text must go out in one call, so it has to fit into the socket's free buffer;
        // a short write fails the test. MSG_NOSIGNAL turns a write to a closed connection into an
        // error return instead of a signal that ends the process.
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    // Closes one direction only: the other end reads an end of stream, while this peer can still
    // receive what is on its way.
    void shutDownSending() { shutdown(fd_, SHUT_WR); }
    void receive() {
        char buffer[65536];
        // Reads until the socket has nothing more for now. Once the end was seen, further calls do
        // nothing, so tests may call this in every round of a waiting loop.
        while (!ended_) {
            const ssize_t count = ::recv(fd_, buffer, sizeof buffer, 0);
            if (count > 0) {
                received_.append(buffer, static_cast<std::size_t>(count));
            } else if (count == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                // An orderly end and a broken connection, such as a reset, count alike: a test
                // asks whether the connection is over, not how it ended.
                ended_ = true;
            } else {
                break;
            }
        }
    }
    const std::string& received() const { return received_; }
    bool ended() const { return ended_; }
    int descriptor() const { return fd_; }

  private:
    int fd_;
    std::string received_;
    bool ended_ = false;
};

// A listening loopback socket standing in for the destination.
class Origin {
  public:
    Origin() {
        // Non-blocking, so that peer() can look for a connection again and again without stopping
        // the run loop.
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The port in the address is 0, so bind lets the system choose a free one, and getsockname
        // then writes the chosen port back into the same structure. This keeps tests that run side
        // by side from colliding.
        if (bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            listen(listener_, 8) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("no loopback listener");
        }
        port_ = ntohs(address.sin_port);
    }
    ~Origin() { close(listener_); }
    std::uint16_t port() const { return port_; }
    // The accepted connection, once there is one.
    Peer* peer() {
        // Accepts the first connection and keeps it. Until one has arrived this returns null, so
        // tests call it inside until() before they use the result. The Origin owns the Peer it
        // hands out.
        if (!peer_) {
            const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                peer_ = std::make_unique<Peer>(fd);
            }
        }
        return peer_.get();
    }
    // What the accepted connection has sent so far; nothing before there is one.
    std::string receivedSoFar() {
        Peer* connection = peer();
        if (connection == nullptr) {
            return {};
        }
        connection->receive();
        return connection->received();
    }

  private:
    int listener_;
    std::uint16_t port_ = 0;
    std::unique_ptr<Peer> peer_;
};

// A proxy on the proxy's end of a socket pair whose other end is the browser.
struct Connection {
    Connection(FakeBroker& broker, FakeDecisions& decisions,
               tavrel::web::ZTKProxyEngineFactory engine = nullptr) {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
            throw std::runtime_error("socketpair failed");
        }
        // The browser gets the first descriptor and the proxy the second. What the test writes
        // into one is what the proxy reads from the other.
        browser = std::make_unique<Peer>(fds[0]);
        // A null factory selects the overload that leaves the engine to the proxy, as the tests
        // with real HTTP exchanges do. Tests that watch the engine's calls pass scriptedFactory().
        proxy = engine ? ZTKProxy::initWithLocalConnectionHandle(fds[1], broker, decisions, engine)
                       : ZTKProxy::initWithLocalConnectionHandle(fds[1], broker, decisions);
        // The observer holds a bare pointer to this Connection, so the proxy must not turn invalid
        // after the Connection is gone. A test that drops the Connection early therefore waits for
        // the count to reach 1 first.
        proxy->setValidityObserver([this](ZTKProxy&) { ++invalidations; });
    }
    std::unique_ptr<Peer> browser;
    std::shared_ptr<ZTKProxy> proxy;
    int invalidations = 0;
};

class ProxyTest : public ::testing::Test {
  protected:
    // Runs the loop for 5 ms between two looks at the condition. The proxy works on this same
    // thread, so without these turns nothing would move and the condition could not come true.
    bool until(const std::function<bool()>& condition) {
        return eventually(condition, tavrel::testing::kEventuallyDeadline,
                          [this] { loop.runFor(5ms); });
    }

    RunLoop loop;
    FakeBroker broker;
    FakeDecisions decisions;
    ScriptedEngine engine;
};

pl::Value dictionary(std::initializer_list<std::pair<const char*, pl::Value>> entries) {
    pl::Value value;
    for (const auto& [key, item] : entries) {
        value.set(key, item);
    }
    return value;
}

// Makes a null text visible as "(null)", so that expectations can tell it from an empty one. The
// tables need this: a lookup without a threat gives "", a scan without one gives null.
std::string text(const char* value) {
    return value == nullptr ? "(null)" : value;
}

struct LookupAnswerCase {
    const char* name;
    // An empty optional stands for the null answer a broker gives when the service had none.
    std::optional<pl::Value> answer;
    // 1 for a URL lookup and 2 for an IP lookup; the records of content scans carry 0.
    std::uint32_t kind;
    bool allowed;
    const char* threat;
    std::int64_t ruleId;
    const char* risk;
    const char* result;
    const char* message;
};

TEST_F(ProxyTest, LookupAnswersReachTheEngineAsTheAnswerTableSays) {
    using namespace tavrel;
    // Builds an answer as the service would give it. A null argument leaves its key out
    // altogether, which is a different case from an empty text.
    const auto answer = [](const char* code, const char* risk, const char* rule,
                           const char* threat) {
        pl::Value value = dictionary({{kNqxReturnCode, code},
                                      {kNqxResultString, kNqxLookupSucceeded},
                                      {kNqxMessage, "w h 0 12 1f Trojan.Web"},
                                      {kNQXQueryType, kNqxQueryTypeUrl}});
        if (risk != nullptr) {
            value.set(kNqxRiskLevel, risk);
        }
        if (rule != nullptr) {
            value.set(kNqxRuleUriId, rule);
        }
        if (threat != nullptr) {
            value.set(kNqxThreatName, threat);
        }
        return value;
    };
    pl::Value ipAnswer = answer("0", "h", "1f", "Trojan.Web");
    ipAnswer.set(kNQXQueryType, kNqxQueryTypeIp);
    // An answer blocks only with return code "0" and risk "h" together; otherwise the threat and
    // rule it carried are dropped, as the cases with code "3" and risk "l" show. The rule is read
    // as hexadecimal in either case of letters, so "1f" and "1F" give 31, while "zz" gives 0 and
    // still blocks. The kind follows the answer's query type, not the request's: each case asks
    // for a URL, yet the IP answer and the null one arrive as kind 2.
    const LookupAnswerCase cases[] = {
        {"high risk", answer("0", "h", "1f", "Trojan.Web"), 1, false, "Trojan.Web", 31, "h",
         "nqxLookupSucceeded", "w h 0 12 1f Trojan.Web"},
        {"failed lookup", answer("3", "h", "1f", "Trojan.Web"), 1, true, "", 0, nullptr,
         "nqxLookupSucceeded", "w h 0 12 1f Trojan.Web"},
        {"low risk", answer("0", "l", "1f", "Trojan.Web"), 1, true, "", 0, nullptr,
         "nqxLookupSucceeded", "w h 0 12 1f Trojan.Web"},
        {"no risk level", answer("0", nullptr, nullptr, nullptr), 1, true, "", 0, nullptr,
         "nqxLookupSucceeded", "w h 0 12 1f Trojan.Web"},
        {"rule not hexadecimal", answer("0", "h", "zz", nullptr), 1, false, "", 0, "h",
         "nqxLookupSucceeded", "w h 0 12 1f Trojan.Web"},
        {"rule absent", answer("0", "h", nullptr, "X"), 1, false, "X", 0, "h", "nqxLookupSucceeded",
         "w h 0 12 1f Trojan.Web"},
        {"upper-case rule", answer("0", "h", "1F", "X"), 1, false, "X", 31, "h",
         "nqxLookupSucceeded", "w h 0 12 1f Trojan.Web"},
        {"IP lookup", ipAnswer, 2, false, "Trojan.Web", 31, "h", "nqxLookupSucceeded",
         "w h 0 12 1f Trojan.Web"},
        {"nil answer", std::nullopt, 2, true, "", 0, nullptr, "", ""},
    };
    Connection connection(broker, decisions, scriptedFactory(engine));
    std::uint32_t token = 100;
    for (const LookupAnswerCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new token for each case, starting at 101, so that the token check below cannot pass on
        // what an earlier case left behind.
        ++token;
        ASSERT_TRUE(connection.proxy->nqxUrlLookup(token, "http://www.example.com/", false));
        ASSERT_EQ(broker.pending.size(), 1u);
        // Refers into the queue's first entry, so it may be read only until answerNext() takes
        // that entry out.
        const tavrel::web::FilterLookupRequest& lookup = broker.pending.front().lookup;
        EXPECT_EQ(lookup.queryType, 1);
        EXPECT_EQ(lookup.destination, "http://www.example.com/");
        const std::size_t answersBefore = engine.answers;
        broker.answerNext(c.answer ? &*c.answer : nullptr);
        ASSERT_EQ(engine.answers, answersBefore + 1);
        EXPECT_EQ(engine.answeredToken, token);
        EXPECT_EQ(engine.lastAnswer.kind, c.kind);
        EXPECT_EQ(engine.lastAnswer.allowed, c.allowed);
        EXPECT_EQ(engine.lastThreat, text(c.threat));
        EXPECT_EQ(engine.lastAnswer.ruleId, c.ruleId);
        // The record's texts live only for the call; the scripted engine kept the threat only.
    }
}

TEST_F(ProxyTest, LookupRecordTextsDuringTheCall) {
    // Risk, result and message as the engine sees them inside the call.
    struct Seen {
        std::string risk, result, message;
    };
    // The record's texts are valid only during the call, so this engine copies them into strings
    // on the spot instead of keeping the record.
    struct SeeingEngine : ScriptedEngine {
        void scanResult(std::uint32_t, const ScanResults& results) override {
            seen = {text(results.risk), text(results.result), text(results.message)};
        }
        Seen seen;
    };
    SeeingEngine local;
    Connection connection(broker, decisions, scriptedFactory(local));
    ASSERT_TRUE(connection.proxy->nqxIPLookup(1, "203.0.113.9"));
    // An IP lookup goes out with query type 2, where the URL lookups above had 1.
    EXPECT_EQ(broker.pending.front().lookup.queryType, 2);
    const pl::Value answer = dictionary({{tavrel::kNqxReturnCode, "0"},
                                         {tavrel::kNqxRiskLevel, "h"},
                                         {tavrel::kNqxResultString, "nqxLookupSucceeded"},
                                         {tavrel::kNqxMessage, "message text"}});
    broker.answerNext(&answer);
    EXPECT_EQ(local.seen.risk, "h");
    EXPECT_EQ(local.seen.result, "nqxLookupSucceeded");
    EXPECT_EQ(local.seen.message, "message text");
}

struct ScanAnswerCase {
    const char* name;
    std::optional<pl::Value> answer;
    bool allowed;
    const char* threat;
};

// Only result 4 blocks; content that is corrupted, encrypted or a zip bomb passes. The threat's
// name is handed on either way: the zip bomb is allowed and still carries "Bomb", and a threat
// without a name is blocked with a null text.
TEST_F(ProxyTest, ScanAnswersBlockOnlyForAThreat) {
    using tavrel::scand::kScanResultKey;
    using tavrel::scand::kScanThreatKey;
    const ScanAnswerCase cases[] = {
        {"threat", dictionary({{kScanResultKey, 4}, {kScanThreatKey, "Test-File/Standard"}}), false,
         "Test-File/Standard"},
        {"threat without a name", dictionary({{kScanResultKey, 4}}), false, nullptr},
        {"clean", dictionary({{kScanResultKey, 0}}), true, nullptr},
        {"corrupted", dictionary({{kScanResultKey, 1}}), true, nullptr},
        {"encrypted", dictionary({{kScanResultKey, 2}}), true, nullptr},
        {"zip bomb", dictionary({{kScanResultKey, 3}, {kScanThreatKey, "Bomb"}}), true, "Bomb"},
        {"nil answer", std::nullopt, true, nullptr},
    };
    Connection connection(broker, decisions, scriptedFactory(engine));
    const std::string content = "content bytes";
    for (const ScanAnswerCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(connection.proxy->scanContent(9, content.data(), content.size(),
                                                  "http://www.example.com/file.zip"));
        const tavrel::web::FilterScanRequest& scan = broker.pending.front().content;
        // Compares the bytes themselves, since the request carries its own copy of the content and
        // not the engine's buffer.
        EXPECT_EQ(std::string(scan.scanData.begin(), scan.scanData.end()), content);
        EXPECT_EQ(scan.scanURLString, "http://www.example.com/file.zip");
        broker.answerNext(c.answer ? &*c.answer : nullptr);
        EXPECT_EQ(engine.answeredToken, 9u);
        EXPECT_EQ(engine.lastAnswer.kind, 0u);
        EXPECT_EQ(engine.lastAnswer.allowed, c.allowed);
        EXPECT_EQ(engine.lastThreat, text(c.threat));
        EXPECT_EQ(engine.lastAnswer.ruleId, 0);
    }
}

TEST_F(ProxyTest, RequestsThatAreNotStartedAndAnswersNotAskedFor) {
    Connection connection(broker, decisions, scriptedFactory(engine));
    // The decisions are asked with the text of the request itself: the full URL for URL lookups
    // and scans, the bare address for IP lookups.
    decisions.approved = {"http://approved.example.com/", "203.0.113.9"};
    EXPECT_FALSE(connection.proxy->nqxUrlLookup(1, "http://approved.example.com/", false));
    EXPECT_FALSE(connection.proxy->nqxIPLookup(1, "203.0.113.9"));
    EXPECT_FALSE(connection.proxy->scanContent(1, "x", 1, "http://approved.example.com/"));
    // A null URL is turned down even with the flag set.
    EXPECT_FALSE(connection.proxy->nqxUrlLookup(1, nullptr, true));
    // From here the broker takes nothing. The proxy must report this to the engine as a request
    // that was not started, because no answer will follow.
    broker.refuse = true;
    EXPECT_FALSE(connection.proxy->nqxUrlLookup(1, "http://www.example.com/", false));
    EXPECT_TRUE(broker.pending.empty());

    // An answer under a token the proxy does not hold, or from another broker, is ignored.
    broker.refuse = false;
    ASSERT_TRUE(connection.proxy->nqxIPLookup(5, "198.51.100.1"));
    FakeBroker other;
    connection.proxy->filterRequestBrokerDidReceiveNQXResultForRequestToken(other, nullptr,
                                                                            "job-1");
    connection.proxy->filterRequestBrokerDidReceiveNQXResultForRequestToken(broker, nullptr,
                                                                            "job-unknown");
    EXPECT_EQ(engine.answers, 0u);
    // The genuine answer, under the token the broker gave out, does reach the engine and makes the
    // count 1.
    broker.answerNext(nullptr);
    connection.proxy->filterRequestBrokerDidReceiveNQXResultForRequestToken(
        broker, nullptr, broker.pending.empty() ? "job-1" : "");
    EXPECT_EQ(engine.answers, 1u);
}

TEST_F(ProxyTest, RemotePointInfoWithAPortOutOfRangeIsLoggedAndNotRun) {
    // The two values just outside 0 to 65535. Cut down to 16 bits they would turn into 65535 and
    // 0, both in range, so the check has to look at the full number.
    for (const std::int64_t port : {std::int64_t{-1}, std::int64_t{65536}}) {
        SCOPED_TRACE(port);
        Connection connection(broker, decisions, scriptedFactory(engine));
        // A new capture for each port, so that the comparison below sees exactly one message.
        tavrel::log::ScopedLogCapture capture;
        connection.proxy->runUsingRemotePointInfo(
            dictionary({{tavrel::web::kRemotePointAddressKey, "127.0.0.1"},
                        {tavrel::web::kRemotePointPortKey, port}}));
        // No remote node means that no connect was attempted.
        EXPECT_EQ(connection.proxy->remoteNode(), nullptr);
        EXPECT_EQ(capture.messages(),
                  std::vector<std::string>{"Unable to connect to 127.0.0.1: port " +
                                           std::to_string(port) + " is out of range"});
    }
}

#ifndef NDEBUG
// The engine's requests come on the proxy's run loop thread; one from elsewhere stops a debug
// build.
TEST_F(ProxyTest, EngineRequestOffTheMainThreadAborts) {
    // In this style the death test's child process starts the test program anew instead of going
    // on from a bare fork, which suits a statement that starts a thread of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Connection connection(broker, decisions, scriptedFactory(engine));
    EXPECT_DEATH(std::thread([&] {
                     connection.proxy->nqxUrlLookup(1, "http://www.example.com/", true);
                 }).join(),
                 "called off its thread");
}
#endif

TEST_F(ProxyTest, PrivateDestinationLooksUpUrlsOnlyWhenFlagged) {
    Connection connection(broker, decisions, scriptedFactory(engine));
    // Nothing answers at this address on the port; the connect only has to be under way.
    connection.proxy->runUsingRemotePointAddressAndPort("192.168.1.20", 9);
    ASSERT_NE(connection.proxy->remoteNode(), nullptr);
    EXPECT_TRUE(connection.proxy->isPrivateIP());
    EXPECT_EQ(engine.address, "192.168.1.20");
    // For a private address the proxy offers the engine no IP lookup, while URL lookups and
    // content scans stay on offer.
    EXPECT_FALSE(engine.takes(ZTK::kEngineRequestIPLookup));
    ASSERT_TRUE(engine.takes(ZTK::kEngineRequestURLLookup));
    ASSERT_TRUE(engine.takes(ZTK::kEngineRequestContentScan));
    // Without the flag the proxy declines by itself, and the broker is not asked. The same private
    // destination with the flag set, two lines on, does start a lookup.
    EXPECT_FALSE(engine.callbacks->nqxUrlLookup(1, "http://192.168.1.20/", false));
    EXPECT_TRUE(broker.pending.empty());
    EXPECT_TRUE(engine.callbacks->nqxUrlLookup(2, "http://www.example.com/", true));
    EXPECT_EQ(broker.pending.size(), 1u);

    ScriptedEngine publicEngine;
    Connection publicConnection(broker, decisions, scriptedFactory(publicEngine));
    publicConnection.proxy->runUsingRemotePointAddressAndPort("192.0.2.7", 9);
    EXPECT_FALSE(publicConnection.proxy->isPrivateIP());
    ASSERT_TRUE(publicEngine.takes(ZTK::kEngineRequestIPLookup));
    // The counterpart: the same kind of unflagged URL is looked up when the destination is public.
    EXPECT_TRUE(publicEngine.callbacks->nqxUrlLookup(1, "http://192.0.2.7/", false));
}

TEST_F(ProxyTest, BothSidesClosedTurnsValidNoExactlyOnce) {
    struct Exchange {
        const char* name;
        std::string request;
        std::string answer;
    };
    // The first exchange is no HTTP at all and far larger than the second, so the proxy must carry
    // it unchanged, piece by piece. The second goes through the handling of HTTP, scan included.
    const Exchange exchanges[] = {
        {"not HTTP", "SSH-2.0-client\r\n" + std::string(100000, 'q'),
         "SSH-2.0-server\r\n" + std::string(200000, 'a')},
        {"HTTP", "GET /index.html HTTP/1.1\r\nHost: origin.example.com\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"},
    };
    for (const Exchange& exchange : exchanges) {
        SCOPED_TRACE(exchange.name);
        Origin origin;
        Connection connection(broker, decisions);
        connection.proxy->runUsingRemotePointAddressAndPort("127.0.0.1", origin.port());
        connection.browser->send(exchange.request);
        // Waits by size, which is cheap to repeat; the content is compared once at the end.
        ASSERT_TRUE(
            until([&] { return origin.receivedSoFar().size() == exchange.request.size(); }));
        origin.peer()->send(exchange.answer);
        // Both ends finish sending while the answer may still be on its way. The browser must
        // nevertheless get all of it before it sees the end.
        connection.browser->shutDownSending();
        origin.peer()->shutDownSending();
        ASSERT_TRUE(until([&] {
            // The response waits for its content scan, which the service fails open.
            while (!broker.pending.empty()) {
                broker.answerNext(nullptr);
            }
            connection.browser->receive();
            // Both peers have to be read in every round: an end of stream shows only after the
            // bytes before it have been taken.
            origin.peer()->receive();
            return connection.browser->ended() && origin.peer()->ended() &&
                   connection.invalidations > 0;
        }));
        EXPECT_EQ(connection.browser->received(), exchange.answer);
        EXPECT_EQ(origin.peer()->received(), exchange.request);
        EXPECT_FALSE(connection.proxy->isValid());
        // Keeps the loop turning a little longer, so that a second call of the observer would have
        // the chance to show.
        tavrel::testing::runToShowNothingHappens(loop, 50ms);
        EXPECT_EQ(connection.invalidations, 1);
    }
}

// Three requests sent together, each looked up and its response scanned by the real engine: the
// requests reach the origin at once and in order, and each response reaches the browser once its
// answers allow it, in order, whether the answers come before the responses or after them. A
// blocking answer to the second page's scan gives the browser the block page in its place.
TEST_F(ProxyTest, PipelinedRequestsPassTheirChecksInOrder) {
    using tavrel::scand::kScanResultKey;
    using tavrel::scand::kScanThreatKey;
    enum class Order { AnswersFirst, ResponsesFirst, SecondBlocked };
    const pl::Value clean = dictionary({{kScanResultKey, 0}});
    const pl::Value threat =
        dictionary({{kScanResultKey, 4}, {kScanThreatKey, "Test-File/Standard"}});
    // The block page's texts come from the daemon's bundle, read once for the whole process.
    tavrel::testing::ScopedRoot root;
    const std::string resources =
        root.path() + "/Library/Tavrel Anti-Virus/TavrelWebD.app/Contents/Resources";
    std::filesystem::create_directories(resources);
    std::filesystem::copy(std::string(TAVREL_WEBD_BUNDLE_SOURCE) + "/Contents/Resources", resources,
                          std::filesystem::copy_options::recursive);
    for (const Order order : {Order::AnswersFirst, Order::ResponsesFirst, Order::SecondBlocked}) {
        SCOPED_TRACE(static_cast<int>(order));
        Origin origin;
        Connection connection(broker, decisions);
        connection.proxy->runUsingRemotePointAddressAndPort("127.0.0.1", origin.port());
        std::string requests;
        std::vector<std::string> responses;
        for (int page = 1; page <= 3; ++page) {
            // Named in full, as a browser names them to a proxy: a private destination's URL
            // is looked up then.
            requests += "GET http://www.example.com/page" + std::to_string(page) +
                        " HTTP/1.1\r\nHost: www.example.com\r\n\r\n";
            // The length 6 covers "page 1" to "page 3" exactly, so the three responses follow each
            // other without a gap.
            responses.push_back("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\npage " +
                                std::to_string(page));
        }
        connection.browser->send(requests);
        ASSERT_TRUE(until([&] { return origin.receivedSoFar() == requests; }))
            << "the requests pass before their lookups are answered";
        // Lookups are answered as allowing by a failed call (nil); scans as clean, or the
        // second one as a threat.
        int scans = 0;
        // Loops until the queue is empty rather than over a fixed number, because an answer may
        // lead to further requests. The scan count lives outside and carries on from one call to
        // the next.
        auto answerAll = [&] {
            while (!broker.pending.empty()) {
                // Read before answerNext() removes the entry.
                const bool scan = broker.pending.front().scan;
                scans += scan ? 1 : 0;
                // Every lookup gets null. A scan gets the clean answer, except the second one of
                // the blocked round. The broker answers the oldest request first and scans are
                // asked in the order of the responses, so the second scan is that of page 2.
                broker.answerNext(!scan                                         ? nullptr
                                  : order == Order::SecondBlocked && scans == 2 ? &threat
                                                                                : &clean);
            }
        };
        if (order == Order::AnswersFirst) {
            // One lookup for each of the three pages. No scan can be among them, since the origin
            // has not sent any response yet.
            ASSERT_TRUE(until([&] { return broker.pending.size() == 3; }));
            answerAll();
        }
        for (const std::string& response : responses) {
            origin.peer()->send(response);
        }
        if (order != Order::AnswersFirst) {
            // Three lookups and three scans. All of them wait at the same time, which shows that
            // an unanswered check does not keep the next one from being asked.
            ASSERT_TRUE(until([&] { return broker.pending.size() == 6; }))
                << "every lookup and scan is asked before any is answered";
            connection.browser->receive();
            // With nothing answered, not one byte of a response may have reached the browser.
            EXPECT_EQ(connection.browser->received(), "");
        }
        ASSERT_TRUE(until([&] {
            answerAll();
            connection.browser->receive();
            // The third response is allowed in every round and comes last, so once its body is
            // there, everything before it has arrived too.
            return connection.browser->received().find("page 3") != std::string::npos;
        }));
        const std::string& received = connection.browser->received();
        if (order == Order::SecondBlocked) {
            // The first response passes untouched, and the block page follows directly in the
            // place of the second. The third then arrives whole, so a block neither shifts the
            // order nor ends the connection.
            EXPECT_TRUE(received.starts_with(responses[0] + "HTTP/1.1 403 Forbidden\r\n"))
                << received;
            EXPECT_TRUE(received.ends_with(responses[2])) << received;
            EXPECT_EQ(received.find("page 2"), std::string::npos) << received;
        } else {
            EXPECT_EQ(received, responses[0] + responses[1] + responses[2]);
        }
        EXPECT_EQ(origin.peer()->received(), requests);
        EXPECT_TRUE(connection.proxy->isValid());
    }
}

TEST_F(ProxyTest, EndedConnectionStillGetsItsAnswerAndIsThenFreed) {
    Origin origin;
    auto connection = std::make_unique<Connection>(broker, decisions, scriptedFactory(engine));
    connection->proxy->runUsingRemotePointAddressAndPort("127.0.0.1", origin.port());
    // The proxy's connection must have been accepted before the origin can close its side.
    ASSERT_TRUE(until([&] { return origin.peer() != nullptr; }));
    // The flag is set because the loopback destination is a private one, whose URLs are otherwise
    // not looked up.
    ASSERT_TRUE(engine.callbacks->nqxUrlLookup(3, "http://www.example.com/", true));
    connection->browser->shutDownSending();
    origin.peer()->shutDownSending();
    ASSERT_TRUE(until([&] {
        connection->browser->receive();
        origin.peer()->receive();
        // An orderly end leaves the lookup pending. This differs from a failed connection, whose
        // requests are cancelled.
        return connection->invalidations == 1;
    }));
    // The daemon drops the proxy; the pending request still holds it.
    const std::weak_ptr<ZTKProxy> weak = connection->proxy;
    // Gives up the test's own hold on the proxy. The weak pointer taken before does not count as
    // one, so the broker's queue is now what keeps the proxy alive.
    connection.reset();
    ASSERT_FALSE(weak.expired());
    broker.answerNext(nullptr);
    EXPECT_EQ(engine.answers, 1u);
    EXPECT_EQ(engine.answeredToken, 3u);
    // answerNext() held the last shared pointer in its local request, so the proxy is gone as soon
    // as that call has returned.
    EXPECT_TRUE(weak.expired());
}

TEST_F(ProxyTest, EngineExceptionInAnyCallEndsThatConnectionOnly) {
    // The names of the calls in which the scripted engine can be told to raise. Each is tried on a
    // fresh pair of connections, so no failure carries over to the next round.
    const char* calls[] = {
        "clientNeedsInput", "clientInput", "clientOutput",
        "clientEos",        "clientIsEos", "clientBytesAvailable",
        "serverNeedsInput", "serverInput", "serverOutput",
        "serverEos",        "serverIsEos", "serverBytesAvailable",
        "scan_result",
    };
    for (const char* call : calls) {
        SCOPED_TRACE(call);
        Origin failingOrigin;
        Origin healthyOrigin;
        ScriptedEngine failingEngine;
        ScriptedEngine healthyEngine;
        failingEngine.raiseIn = call;
        Connection failing(broker, decisions, scriptedFactory(failingEngine));
        // A second connection on the same loop and broker, with an engine that does not raise. It
        // shows that the exception stays within the failing connection.
        Connection healthy(broker, decisions, scriptedFactory(healthyEngine));
        failing.proxy->runUsingRemotePointAddressAndPort("127.0.0.1", failingOrigin.port());
        healthy.proxy->runUsingRemotePointAddressAndPort("127.0.0.1", healthyOrigin.port());
        ASSERT_TRUE(until([&] { return failingOrigin.peer() && healthyOrigin.peer(); }));

        // Traffic both ways, a lookup answered, then one peer closes its sending side (the
        // origin for the server's end, else the browser); the other stays open, so only a
        // failure ends the connection.
        ASSERT_TRUE(failingEngine.callbacks->nqxUrlLookup(1, "http://a/", true));
        failing.browser->send("request");
        failingOrigin.peer()->send("answer");
        loop.runFor(20ms);
        // Depending on the call, the exception may have come during the 20 ms already and the
        // request been cancelled with it. answerNext() must not meet an empty queue.
        if (!broker.pending.empty()) {
            broker.answerNext(nullptr);
        }
        if (std::string(call) == "serverEos") {
            failingOrigin.peer()->shutDownSending();
        } else {
            failing.browser->shutDownSending();
        }
        ASSERT_TRUE(until([&] {
            failing.browser->receive();
            failingOrigin.peer()->receive();
            // Both peers have to see the end, so a failure on one side must close the other as
            // well.
            return failing.invalidations == 1 && failing.browser->ended() &&
                   failingOrigin.peer()->ended();
        }));
        EXPECT_FALSE(failing.proxy->isValid());
        // Either the request was answered above or the failure cancelled it. A request left here
        // would keep the failed proxy alive.
        EXPECT_TRUE(broker.pending.empty());

        healthy.browser->send("still going");
        healthyOrigin.peer()->send("and back");
        ASSERT_TRUE(until([&] {
            healthy.browser->receive();
            healthyOrigin.peer()->receive();
            return healthyOrigin.peer()->received() == "still going" &&
                   healthy.browser->received() == "and back";
        }));
        EXPECT_TRUE(healthy.proxy->isValid());
        EXPECT_EQ(healthy.invalidations, 0);
    }
}

} // namespace

// A connection on a manual clock, so that minutes pass at once.
class ProxyTimeOutTest : public ::testing::Test {
  protected:
    bool until(const std::function<bool()>& condition) {
        return eventually(condition, tavrel::testing::kEventuallyDeadline,
                          [this] { loop.runFor(5ms); });
    }
    // Lets `span` pass on the connection's clock, a minute at a time.
    void pass(tavrel::Clock::Duration span) {
        // A span of 150 s passes as 60, 60 and 30. The loop runs after each step, so a timer that
        // is set anew when it fires goes on from that minute and not from the end of one long
        // jump.
        for (tavrel::Clock::Duration done{}; done < span; done += 60s) {
            clock->advance(std::min<tavrel::Clock::Duration>(60s, span - done));
            loop.runFor(0s);
        }
        // One more turn for the socket events that the last step set off, such as a close.
        loop.runFor(5ms);
    }
    bool timeOutLogged() {
        for (const std::string& message : capture.messages()) {
            // Looks through everything logged since the test began, since the capture is a member
            // and exists before the test's body runs.
            if (message.find("closed: no byte either way for ") != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    // Declared before the loop, because members are initialized in this order and the loop takes
    // the clock.
    std::shared_ptr<tavrel::ManualClock> clock = std::make_shared<tavrel::ManualClock>();
    RunLoop loop{clock};
    FakeBroker broker;
    FakeDecisions decisions;
    tavrel::log::ScopedLogCapture capture;
    // Taken from the proxy itself, so the tests keep to its limit when that changes.
    const tavrel::Clock::Duration timeout = ZTKProxy::outstandingTimeout();
};

// The browser's request waits minutes for a server that thinks; a scan in flight holds the
// connection however long; an answered connection with nothing outstanding (a keep-alive
// connection, an upgraded one, a stream between its events) is its peers' to end.
TEST_F(ProxyTimeOutTest, OnlyAConnectionWaitingOnAPeerTimesOutAndSaysWhy) {
    const std::string request = "GET /report HTTP/1.1\r\nHost: origin.example.com\r\n\r\n";
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
    Origin origin;
    Connection connection(broker, decisions);
    connection.proxy->runUsingRemotePointAddressAndPort("127.0.0.1", origin.port());
    connection.browser->send(request);
    ASSERT_TRUE(until([&] { return origin.receivedSoFar() == request; }));

    // One minute short of the limit: a server that takes this long is still waited for.
    pass(timeout - 60s);
    connection.browser->receive();
    EXPECT_FALSE(connection.browser->ended()) << "the server thinks";
    origin.peer()->send(answer);
    // From here the engine holds the response until its scan is answered, so the wait is no longer
    // for a peer.
    ASSERT_TRUE(until([&] { return !broker.pending.empty(); })) << "the answer's scan";
    // Three times the limit, well beyond what would end a connection that waits on a peer.
    pass(timeout * 3);
    connection.browser->receive();
    EXPECT_FALSE(connection.browser->ended()) << "a scan in flight is the engine's hold";
    ASSERT_TRUE(until([&] {
        // Answers whatever is pending, including requests that come up while waiting, until the
        // whole response has reached the browser.
        while (!broker.pending.empty()) {
            broker.answerNext(nullptr);
        }
        connection.browser->receive();
        return connection.browser->received() == answer;
    }));

    pass(timeout * 3);
    connection.browser->receive();
    origin.peer()->receive();
    EXPECT_FALSE(connection.browser->ended()) << "idle after its answer";
    EXPECT_FALSE(origin.peer()->ended());
    EXPECT_FALSE(timeOutLogged());

    connection.browser->send(request);
    ASSERT_TRUE(until([&] {
        while (!broker.pending.empty()) {
            broker.answerNext(nullptr);
        }
        origin.peer()->receive();
        // The origin's text gathers over the whole connection, so the second request shows as the
        // same text twice. This also proves that the idle connection was still usable.
        return origin.peer()->received() == request + request;
    }));
    // Now the full limit passes while the server owes an answer, and this time the connection has
    // to end.
    pass(timeout);
    ASSERT_TRUE(until([&] {
        connection.browser->receive();
        return connection.browser->ended();
    })) << "the second request's server never answered";
    EXPECT_TRUE(timeOutLogged());
    const std::vector<std::string> messages = capture.messages();
    // The message must name the destination with its port and say what was waited for. The two
    // parts are searched separately, so the words between them may change.
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [&](const std::string& message) {
        return message.find("-> 127.0.0.1:" + std::to_string(origin.port()) + " closed") !=
                   std::string::npos &&
               message.find("request waited for the server") != std::string::npos;
    }));
}

// The browser sends a request line and part of a head, stays past the connection's first look,
// then closes; the server waits for the rest of the head and never ends its side. Both sides are
// freed within the abandoned time-out of the browser's close, not at the outstanding time-out.
TEST_F(ProxyTimeOutTest, ABrowserThatClosedWhileItsRequestWaitedFreesTheServersSide) {
    // The head breaks off in the middle of the Host line, without the blank line that ends it, so
    // the request stays incomplete for good.
    const std::string partial = "GET /report HTTP/1.1\r\nHost: orig";
    Origin origin;
    Connection connection(broker, decisions);
    connection.proxy->runUsingRemotePointAddressAndPort("127.0.0.1", origin.port());
    connection.browser->send(partial);
    // Some of the partial head has already reached the server, so the server's side is open and
    // waiting when the browser leaves.
    ASSERT_TRUE(until([&] { return !origin.receivedSoFar().empty(); }));
    // Twice the abandoned time-out with the browser still connected: an unfinished request alone
    // must not count as abandoned.
    pass(tavrel::web::kZTKProxyAbandonedTimeout * 2);
    ASSERT_TRUE(connection.proxy->isValid()) << "the browser is still there";

    // Destroying the Peer closes its descriptor fully, not just the sending side.
    connection.browser.reset();
    // The input stream goes once the proxy has read the browser's end. Waiting for this first
    // makes the time that passes next count as time after the close.
    ASSERT_TRUE(until([&] { return !connection.proxy->localNode()->inputStream(); }));
    pass(tavrel::web::kZTKProxyAbandonedTimeout * 2);
    // The origin has neither sent nor closed anything, so the abandoned time-out is what ends its
    // side.
    EXPECT_TRUE(until([&] { return connection.invalidations == 1; })) << "both sides freed";
    const std::vector<std::string> messages = capture.messages();
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const std::string& message) {
        return message.find("the browser had gone") != std::string::npos;
    }));
}

// The browser posts more than a server that takes nothing lets through, so the proxy stops
// reading it, then closes: its end of the connection is over though no read meets it. Both
// sides are freed within the abandoned time-out of the browser's close, not at the outstanding
// time-out.
TEST_F(ProxyTimeOutTest, ABrowserThatClosedWhileItsUploadWasHeldFreesTheServersSide) {
    // A body of 1,000,000,000 bytes is announced so that the upload cannot complete before the
    // buffers are full.
    const std::string head = "POST /upload HTTP/1.1\r\nHost: origin.example.com\r\n"
                             "Content-Length: 1000000000\r\n\r\n";
    Origin origin;
    Connection connection(broker, decisions);
    connection.proxy->runUsingRemotePointAddressAndPort("127.0.0.1", origin.port());
    connection.browser->send(head);
    // The connection is accepted but receive() is not called on it, which makes this the server
    // that takes nothing.
    ASSERT_TRUE(until([&] { return origin.peer() != nullptr; }));
    // The raw descriptor is used because Peer::send() demands that everything goes out at once,
    // while here short and refused writes are the aim.
    const int browser = connection.browser->descriptor();
    const int proxySide = tavrel::web::ZTKNode::nativeSocketConnectionForStream(
        connection.proxy->localNode()->inputStream().get());
    // Nothing more goes out once the proxy leaves the browser's bytes unread: its socket holds
    // some, and the browser's sends find no room.
    const std::string block(64 * 1024, 'u');
    std::size_t sent = 0;
    ASSERT_TRUE(until([&] {
        while (!broker.pending.empty()) {
            broker.answerNext(nullptr);
        }
        // Fills the browser's side until a send is refused. Partial writes are added up, and the
        // total appears in the failure messages.
        for (;;) {
            const ssize_t count = ::send(browser, block.data(), block.size(), MSG_NOSIGNAL);
            if (count <= 0) {
                break;
            }
            sent += static_cast<std::size_t>(count);
        }
        // Gives the proxy a chance to read on. If it does, room appears again and the next round
        // fills it.
        loop.runFor(5ms);
        int unread = 0;
        // Both signs are needed: bytes lie unread on the proxy's side, and the browser cannot send
        // even one more. Either alone could be a passing moment while the proxy is still reading.
        return ::ioctl(proxySide, FIONREAD, &unread) == 0 && unread > 0 &&
               ::send(browser, block.data(), 1, MSG_NOSIGNAL) < 0;
    })) << sent
        << " bytes sent";
    // A held upload whose browser is still connected must outlast the abandoned time-out.
    pass(tavrel::web::kZTKProxyAbandonedTimeout * 2);
    ASSERT_TRUE(connection.proxy->isValid()) << "the browser is still there";

    // Unlike in the test before, there is no wait for the input stream to go: the unread bytes
    // stand before the end of the stream, and the proxy is not reading, so it has to learn of the
    // close in another way.
    connection.browser.reset();
    pass(tavrel::web::kZTKProxyAbandonedTimeout * 2);
    EXPECT_TRUE(until([&] { return connection.invalidations == 1; }))
        << "both sides freed; " << sent << " bytes sent";
    const std::vector<std::string> messages = capture.messages();
    // The logged reason tells this end apart from the outstanding time-out, which would also have
    // closed both sides, only later.
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const std::string& message) {
        return message.find("the browser had gone") != std::string::npos;
    }));
}
