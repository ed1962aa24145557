// The socket stream pair on its own: which events a failed connect, a silent peer and a
// peer's end produce, and when.

#include "platform/runloop/run_loop.h"
#include "platform/testsupport/eventually.h"
#include "web/pump/node.h"
#include "web/pump/socket_stream.h"
#include "web/pump/tests/scripted_engine.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using tavrel::RunLoop;
using tavrel::testing::eventually;
using tavrel::web::SocketStream;
using tavrel::web::StreamEvent;

// Runs socket streams and nodes over real sockets, on a loopback port or a socket pair, and checks
// the events, statuses and counts that result. An EventRecorder, set as delegate before the
// streams are opened, stores each event with its stream, and the test runs the loop until the
// expected one arrives. With a socket pair the test keeps fds[0] as the peer and hands fds[1]
// over, closing only its own end. A RunLoop, where there is one, is declared first and so outlives
// the streams.
struct EventRecorder : tavrel::web::StreamDelegate {
    void streamHandleEvent(SocketStream& stream, StreamEvent event) override {
        events.push_back({&stream, event});
    }
    // Matches stream and event together, so an error on the input is not counted for the output.
    // The const_cast only serves the pointer comparison.
    int count(const SocketStream& stream, StreamEvent event) const {
        return static_cast<int>(std::count(
            events.begin(), events.end(),
            std::pair<SocketStream*, StreamEvent>{const_cast<SocketStream*>(&stream), event}));
    }
    std::vector<std::pair<SocketStream*, StreamEvent>> events;
};

// Binding with port 0 lets the kernel choose a free port, getsockname reads it back, and closing
// the socket leaves nobody listening there. The port is not reserved afterwards, so it should be
// used at once.
std::uint16_t closedLoopbackPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), length);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

TEST(SocketStreamTest, FailedConnectIsAnErrorOnBothStreams) {
    RunLoop loop;
    tavrel::web::SocketStreamPair pair =
        tavrel::web::createStreamPairToHost("127.0.0.1", closedLoopbackPort());
    ASSERT_TRUE(pair.input && pair.output);
    EventRecorder recorder;
    pair.input->setDelegate(&recorder);
    pair.output->setDelegate(&recorder);
    pair.input->open();
    pair.output->open();
    // The loop has not run yet, so the outcome of the connect has not been delivered and no space
    // may be offered to a writer.
    EXPECT_FALSE(pair.output->hasSpaceAvailable());
    ASSERT_TRUE(loop.runUntil(
        [&] {
            return recorder.count(*pair.input, StreamEvent::ErrorOccurred) == 1 &&
                   recorder.count(*pair.output, StreamEvent::ErrorOccurred) == 1;
        },
        10s));
    EXPECT_EQ(pair.output->streamError(), ECONNREFUSED);
    EXPECT_EQ(pair.input->streamStatus(), tavrel::web::StreamStatus::Error);
}

TEST(SocketStreamTest, AddressThatIsNotNumericMakesNoPair) {
    // A host name gives a pair without streams at once, not a pair that reports an error later.
    EXPECT_FALSE(tavrel::web::createStreamPairToHost("www.example.com", 80).input);
    EXPECT_FALSE(tavrel::web::createStreamPairToHost("", 80).output);
}

// How long a silence may last is the connection's question, not the socket's: an hour without a
// byte either way fails neither stream.
TEST(SocketStreamTest, SilenceAloneIsNoError) {
    const auto clock = std::make_shared<tavrel::ManualClock>();
    RunLoop loop(clock);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    const int peer = fds[0];
    tavrel::web::SocketStreamPair pair = tavrel::web::createStreamPairWithSocket(fds[1]);
    EventRecorder recorder;
    pair.input->setDelegate(&recorder);
    pair.output->setDelegate(&recorder);
    pair.input->open();
    pair.output->open();
    // Sixty steps of 60 s make the hour without real waiting. Running the loop after each step
    // lets due timers fire: a 90 s timeout would show after the second step, at 120 s.
    for (int minute = 0; minute < 60; ++minute) {
        clock->advance(60s);
        loop.runFor(0s);
    }
    EXPECT_EQ(recorder.count(*pair.input, StreamEvent::ErrorOccurred) +
                  recorder.count(*pair.output, StreamEvent::ErrorOccurred),
              0);
    EXPECT_EQ(pair.input->streamStatus(), tavrel::web::StreamStatus::Open);
    // A successful write shows that the connection still works, beyond what the status says.
    ASSERT_EQ(pair.output->write("x", 1), 1);
    close(peer);
}

TEST(SocketStreamTest, PeerEndComesAsAnEventAfterTheRead) {
    RunLoop loop;
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    tavrel::web::SocketStreamPair pair = tavrel::web::createStreamPairWithSocket(fds[1]);
    EventRecorder recorder;
    pair.input->setDelegate(&recorder);
    pair.input->open();
    ASSERT_EQ(write(fds[0], "ab", 2), 2);
    // Ends only the peer's sending direction; the two bytes already written are still delivered
    // ahead of the end.
    shutdown(fds[0], SHUT_WR);
    ASSERT_TRUE(loop.runUntil(
        [&] { return recorder.count(*pair.input, StreamEvent::HasBytesAvailable) > 0; }, 10s));
    char buffer[8];
    EXPECT_EQ(pair.input->read(buffer, sizeof buffer), 2);
    EXPECT_EQ(pair.input->read(buffer, sizeof buffer), 0);
    // The read that returns 0 does not call the delegate itself; the end event comes only once the
    // loop runs again.
    EXPECT_EQ(recorder.count(*pair.input, StreamEvent::EndEncountered), 0);
    ASSERT_TRUE(loop.runUntil(
        [&] { return recorder.count(*pair.input, StreamEvent::EndEncountered) == 1; }, 10s));
    EXPECT_EQ(pair.input->streamStatus(), tavrel::web::StreamStatus::AtEnd);
    close(fds[0]);
}

TEST(ZTKNodeTest, SettingTheStreamThatIsSetChangesNothing) {
    RunLoop loop;
    tavrel::web::testing::ScriptedEngine engine;
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    std::unique_ptr<tavrel::web::ZTKNode> node = tavrel::web::ZTKNode::initWithNativeSocketHandle(
        fds[1], tavrel::web::ZTKFilterStream::clientFilterStreamWithWebEngine(&engine, nullptr));
    ASSERT_NE(node, nullptr);
    int changes = 0;
    node->setConnectionStreamCountObserver([&](tavrel::web::ZTKNode&) { ++changes; });
    EXPECT_EQ(node->connectionStreamCount(), 2u);
    // Setting the same pointer must neither notify the observer nor drop the stream: the count is
    // still 2 when the next step takes it to 1.
    node->setInputStream(node->inputStream());
    EXPECT_EQ(changes, 0);
    node->setOutputStream(nullptr);
    EXPECT_EQ(node->connectionStreamCount(), 1u);
    EXPECT_EQ(changes, 1);
    // The peer sees the end of what the node sends.
    char byte;
    // A result of 0 means end of stream, although the node still has its input stream on the same
    // socket.
    EXPECT_EQ(read(fds[0], &byte, 1), 0);
    close(fds[0]);
}

TEST(ZTKNodeTest, NodeWithoutFilterStreamIsNotMadeAndClosesTheSocket) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // The handle is taken over even when no node is made, so the caller must not close fds[1]. The
    // read below returns 0 only because that end is closed; otherwise it would block.
    EXPECT_EQ(tavrel::web::ZTKNode::initWithNativeSocketHandle(fds[1], nullptr), nullptr);
    char byte;
    EXPECT_EQ(read(fds[0], &byte, 1), 0);
    close(fds[0]);
}

} // namespace
