// The stream pump end to end: a browser and a server socket (the test's ends of two socket
// pairs), the two nodes on the other ends and an engine between them, the real one (carrying a
// connection it does not read as HTTP) or the scripted one. What is checked is what reaches
// each peer, and when the nodes read and write.

#include "platform/runloop/run_loop.h"
#include "platform/testsupport/eventually.h"
#include "web/pump/node_pair.h"
#include "web/pump/pump_constants.h"
#include "web/pump/tests/scripted_engine.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using tavrel::RunLoop;
using tavrel::testing::eventually;
using tavrel::web::ZTKFilterStream;
using tavrel::web::ZTKNode;
using tavrel::web::ZTKNodePair;
using tavrel::web::testing::ScriptedEngine;

enum class EngineKind { Scripted, Real };

// A line that is not HTTP, so that the real engine passes what follows unexamined.
const std::string kGreeting = "SSH-2.0-pump-test\r\n";

// Bytes whose order shows: every 4 bytes hold their own offset.
std::string pattern(std::size_t size, std::uint32_t seed) {
    std::string bytes(size, '\0');
    for (std::size_t offset = 0; offset + 4 <= size; offset += 4) {
        const std::uint32_t value = static_cast<std::uint32_t>(offset) * 2654435761u + seed;
        std::memcpy(&bytes[offset], &value, 4);
    }
    return bytes;
}

class Peer {
  public:
    explicit Peer(int fd) : fd_(fd) { fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK); }
    ~Peer() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    int fd() const { return fd_; }

    void queue(const std::string& bytes) { outgoing_ += bytes; }
    // Sends what it can of the queue; shuts down sending once the queue is empty, if asked.
    void send() {
        while (sent_ < outgoing_.size()) {
            const ssize_t count =
                ::send(fd_, outgoing_.data() + sent_,
                       std::min<std::size_t>(outgoing_.size() - sent_, 65536), MSG_NOSIGNAL);
            if (count <= 0) {
                break;
            }
            sent_ += static_cast<std::size_t>(count);
        }
        if (sent_ == outgoing_.size() && closeWhenSent_ && !shutDown_) {
            shutdown(fd_, SHUT_WR);
            shutDown_ = true;
        }
    }
    void closeWhenSent() { closeWhenSent_ = true; }
    bool allSent() const { return sent_ == outgoing_.size(); }
    std::size_t sent() const { return sent_; }
    void receive() {
        char buffer[65536];
        while (!ended_) {
            const ssize_t count = ::recv(fd_, buffer, sizeof buffer, 0);
            if (count > 0) {
                received_.append(buffer, static_cast<std::size_t>(count));
            } else if (count == 0) {
                ended_ = true;
            } else {
                break;
            }
        }
    }
    const std::string& received() const { return received_; }
    bool ended() const { return ended_; }

  private:
    int fd_;
    std::string outgoing_;
    std::size_t sent_ = 0;
    bool closeWhenSent_ = false;
    bool shutDown_ = false;
    std::string received_;
    bool ended_ = false;
};

std::pair<int, int> socketPair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        throw std::runtime_error("socketpair failed");
    }
    return {fds[0], fds[1]};
}

// One proxied connection without a proxy: the nodes, the engine, and the pair passing activity.
class Connection : public tavrel::web::ZTKFilterStreamDelegate {
  public:
    explicit Connection(EngineKind kind) {
        if (kind == EngineKind::Real) {
            real_ = ZTK::newWebEngine();
        }
        const auto [browserEnd, localEnd] = socketPair();
        const auto [serverEnd, remoteEnd] = socketPair();
        browser = std::make_unique<Peer>(browserEnd);
        server = std::make_unique<Peer>(serverEnd);
        pair.setLocalNode(ZTKNode::initWithNativeSocketHandle(
            localEnd, filterStream(tavrel::web::ZTKFilterStreamType::Client)));
        pair.setRemoteNode(ZTKNode::initWithNativeSocketHandle(
            remoteEnd, filterStream(tavrel::web::ZTKFilterStreamType::Server)));
        local().setTypeId("localNode");
        remote().setTypeId("remoteNode");
        local().open();
        remote().open();
    }
    ~Connection() { pair.releaseNodes(); }

    ZTKNode& local() { return *pair.localNode(); }
    ZTKNode& remote() { return *pair.remoteNode(); }
    // Both peers send and receive what they can.
    void exchange() {
        browser->send();
        server->send();
        browser->receive();
        server->receive();
    }

    void inputActivityDidOccurOnFilterStream(ZTKFilterStream& stream) override {
        pair.handleActionForFilterStream(ZTKNodePair::Action::FeedOutputStream, stream);
    }
    void outputActivityDidOccurOnFilterStream(ZTKFilterStream& stream) override {
        pair.handleActionForFilterStream(ZTKNodePair::Action::FeedFilter, stream);
    }
    void filterStreamDidFail(ZTKFilterStream&) override { ++failures; }

    ScriptedEngine scripted;
    std::unique_ptr<Peer> browser;
    std::unique_ptr<Peer> server;
    ZTKNodePair pair;
    int failures = 0;

  private:
    std::unique_ptr<ZTKFilterStream> filterStream(tavrel::web::ZTKFilterStreamType type) {
        ZTK::Engine* engine = real_ ? real_.get() : &scripted;
        return ZTKFilterStream::initWithWebEngine(engine, type, this);
    }

    std::unique_ptr<ZTK::Engine> real_;
};

class PumpTest : public ::testing::TestWithParam<EngineKind> {
  protected:
    bool until(const std::function<bool()>& condition) {
        return eventually(condition, tavrel::testing::kEventuallyDeadline,
                          [this] { loop.runFor(5ms); });
    }
    RunLoop loop;
};

std::string engineName(const ::testing::TestParamInfo<EngineKind>& info) {
    return info.param == EngineKind::Real ? "RealEngine" : "ScriptedEngine";
}

TEST_P(PumpTest, FastUploaderStopsBeingReadPastTheThresholdAndResumesAfterTheServerReads) {
    Connection connection(GetParam());
    const std::string upload = kGreeting + pattern(4 * 1024 * 1024, 1);
    connection.browser->queue(upload);
    // The server reads nothing: the remote socket fills, then the engine, then the local node
    // stops reading the browser.
    std::size_t sentBefore = 0;
    ASSERT_TRUE(until([&] {
        connection.browser->send();
        const bool stalled = !connection.browser->allSent() &&
                             connection.browser->sent() == sentBefore &&
                             connection.local().filterStream().cachedDataSize() >
                                 tavrel::web::kZTKNodeBackPressureThreshold;
        sentBefore = connection.browser->sent();
        return stalled;
    }));
    loop.runFor(50ms);
    connection.browser->send();
    // What the local node read and the engine still holds for the server: at most the threshold
    // and one block beyond it.
    const std::size_t waiting = connection.local().filterStream().cachedDataSize();
    EXPECT_LE(waiting,
              tavrel::web::kZTKNodeBackPressureThreshold + tavrel::web::kZTKNodeReadBlockSize);
    EXPECT_LT(connection.browser->sent(), upload.size());

    // The server reads: the remote node writes, and the local node reads the browser again.
    connection.browser->closeWhenSent();
    ASSERT_TRUE(until([&] {
        connection.exchange();
        return connection.server->ended();
    }));
    EXPECT_EQ(connection.server->received().size(), upload.size());
    EXPECT_TRUE(connection.server->received() == upload);
}

struct HalfCloseOrder {
    const char* name;
    bool browserFirst;
};

TEST_P(PumpTest, HalfCloseInEitherOrderDeliversEveryByteAndClosesBothSockets) {
    for (const HalfCloseOrder order : {HalfCloseOrder{"browser closes first", true},
                                       HalfCloseOrder{"server closes first", false}}) {
        SCOPED_TRACE(order.name);
        Connection connection(GetParam());
        const std::string request = kGreeting + pattern(300000, 2);
        const std::string answer = kGreeting + pattern(700001, 3);
        Peer& first = order.browserFirst ? *connection.browser : *connection.server;
        Peer& second = order.browserFirst ? *connection.server : *connection.browser;
        first.queue(order.browserFirst ? request : answer);
        first.closeWhenSent();
        // The first peer's end reaches the other before the other sends its last bytes.
        ASSERT_TRUE(until([&] {
            connection.exchange();
            return second.ended();
        }));
        second.queue(order.browserFirst ? answer : request);
        second.closeWhenSent();
        ASSERT_TRUE(until([&] {
            connection.exchange();
            return first.ended() && connection.local().connectionStreamCount() == 0 &&
                   connection.remote().connectionStreamCount() == 0;
        }));
        EXPECT_TRUE(connection.server->received() == request);
        EXPECT_TRUE(connection.browser->received() == answer);
    }
}

TEST_P(PumpTest, PartialWriteSendsItsTailBeforeNewOutput) {
    Connection connection(GetParam());
    // A small socket buffer towards the browser, which reads nothing for now: writes are cut.
    const int small = 4096;
    setsockopt(connection.browser->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const std::string answer = kGreeting + pattern(600000, 4);
    connection.server->queue(answer);
    connection.server->closeWhenSent();
    // The local node's writes are cut until the browser's socket is full and bytes wait in the
    // engine for it.
    ASSERT_TRUE(until([&] {
        connection.server->send();
        return connection.remote().filterStream().cachedDataSize() >
               tavrel::web::kZTKNodeBackPressureThreshold;
    }));
    ASSERT_TRUE(until([&] {
        connection.exchange();
        return connection.browser->ended();
    }));
    EXPECT_EQ(connection.browser->received().size(), answer.size());
    EXPECT_TRUE(connection.browser->received() == answer);
}

// CPU time of the whole process, in microseconds.
long long cpuMicroseconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000LL + usage.ru_utime.tv_usec +
           usage.ru_stime.tv_usec;
}

long residentPages() {
    long size = 0;
    long resident = 0;
    FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm != nullptr) {
        if (std::fscanf(statm, "%ld %ld", &size, &resident) != 2) {
            resident = 0;
        }
        std::fclose(statm);
    }
    return resident;
}

TEST_P(PumpTest, StalledReaderCostsNoCpuAndNoMemory) {
    Connection connection(GetParam());
    // The server sends without end; the browser reads nothing.
    connection.server->queue(kGreeting + pattern(64 * 1024 * 1024, 5));
    std::size_t sentBefore = 0;
    ASSERT_TRUE(until([&] {
        connection.server->send();
        const bool stalled = connection.server->sent() == sentBefore &&
                             connection.remote().filterStream().cachedDataSize() >
                                 tavrel::web::kZTKNodeBackPressureThreshold;
        sentBefore = connection.server->sent();
        return stalled;
    }));
    loop.runFor(100ms);
    const std::size_t heldBefore = connection.remote().filterStream().cachedDataSize();
    const long pagesBefore = residentPages();
    const long long cpuBefore = cpuMicroseconds();
    // A measurement window, not a wait for an outcome: the pump must stay idle through it.
    loop.runFor(2s);
    const long long cpuUsed = cpuMicroseconds() - cpuBefore;
    EXPECT_LT(cpuUsed, 20000) << "CPU microseconds over 2 s";
    EXPECT_EQ(connection.remote().filterStream().cachedDataSize(), heldBefore);
    EXPECT_LE(residentPages() - pagesBefore, 64) << "resident pages grew";
    RecordProperty("cpu_microseconds_over_2s", static_cast<int>(cpuUsed));
}

INSTANTIATE_TEST_SUITE_P(Engines, PumpTest,
                         ::testing::Values(EngineKind::Scripted, EngineKind::Real), engineName);

class ScriptedPumpTest : public PumpTest {};

TEST_F(ScriptedPumpTest, HeldBytesAreNotWrittenUntilReportedAvailable) {
    Connection connection(EngineKind::Scripted);
    connection.scripted.holdToClient = true;
    connection.server->queue(pattern(20000, 6));
    ASSERT_TRUE(until([&] {
        connection.exchange();
        return connection.scripted.toClient.size() + connection.scripted.handedOutWhileHeld ==
               20000;
    }));
    // Output activity elsewhere makes the local node try to write: it must take nothing.
    connection.local().feedOutputStream();
    tavrel::testing::runToShowNothingHappens(loop, 20ms);
    connection.exchange();
    EXPECT_EQ(connection.browser->received().size(), 0u);
    EXPECT_EQ(connection.scripted.handedOutWhileHeld, 0u);

    connection.scripted.holdToClient = false;
    connection.local().feedOutputStream();
    ASSERT_TRUE(until([&] {
        connection.exchange();
        return connection.browser->received().size() == 20000;
    }));
    EXPECT_TRUE(connection.browser->received() == pattern(20000, 6));
}

TEST_F(ScriptedPumpTest, PartlyTakenBlockIsOfferedAgainBeforeNewBytes) {
    Connection connection(EngineKind::Scripted);
    // The engine takes 1000 bytes an input and refuses more while 3000 wait for the server.
    connection.scripted.takeLimit = 1000;
    connection.scripted.queueLimit = 3000;
    const std::string upload = pattern(200000, 7);
    connection.browser->queue(upload);
    connection.browser->closeWhenSent();
    ASSERT_TRUE(until([&] {
        connection.exchange();
        return connection.server->ended();
    }));
    EXPECT_EQ(connection.server->received().size(), upload.size());
    EXPECT_TRUE(connection.server->received() == upload);
}

TEST_F(ScriptedPumpTest, EngineTakingNothingStopsReadingWithoutSpinning) {
    Connection connection(EngineKind::Scripted);
    connection.scripted.takeLimit = 0;
    connection.browser->queue(pattern(10000, 8));
    connection.browser->send();
    ASSERT_TRUE(until([&] { return connection.scripted.calls > 0; }));
    tavrel::testing::runToShowNothingHappens(loop, 50ms);
    const std::size_t callsBefore = connection.scripted.calls;
    tavrel::testing::runToShowNothingHappens(loop, 200ms);
    EXPECT_EQ(connection.scripted.calls, callsBefore);

    // Output activity on the other side offers the kept block again.
    connection.scripted.takeLimit = std::numeric_limits<std::size_t>::max();
    connection.browser->closeWhenSent();
    connection.local().feedFilter();
    ASSERT_TRUE(until([&] {
        connection.exchange();
        return connection.server->ended();
    }));
    EXPECT_TRUE(connection.server->received() == pattern(10000, 8));
}

} // namespace
