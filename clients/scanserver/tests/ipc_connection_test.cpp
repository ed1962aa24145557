/*
 * Tests IPCConnection from both sides of a socket: mostly one end belongs to the connection and
 * the test works the other as raw bytes. Incoming data goes from frameOf or header through
 * writeAll into the socket, is read when the run loop turns, and ends in a Recorder, so nothing is
 * delivered unless a test runs the loop. Outgoing messages are queued and written by an output
 * thread, and readFrames decodes them at the peer. Other tests cover how sockets are created, whom
 * a connection takes its peer to be, and what happens when a peer stops reading.
 */
#include "clients/scanserver/ipc_connection.h"
#include "clients/scanserver/scan_server_constants.h"
#include "platform/ipc/exception.h"
#include "platform/log/capture.h"
#include "platform/plist/codec.h"
#include "platform/testsupport/eventually.h"
#include "platform/testsupport/testsupport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <optional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using tavrel::RunLoop;
using tavrel::UniqueFd;
using tavrel::scanclient::IPCConnection;
using tavrel::scanclient::IPCConnectionDelegate;

namespace {

// A delegate that keeps what it receives and can be told to misbehave or reply. It runs on the
// thread that turns the loop, so tests read its fields without a lock.
class Recorder : public IPCConnectionDelegate {
  public:
    void connectionTerminated(IPCConnection&) override { ++terminated; }
    void connectionDidReceiveMessage(IPCConnection& connection,
                                     const pl::Dictionary& message) override {
        // Recorded before anything can throw, so a message whose handling fails still counts. The
        // first message makes the size 1, which is what throwOnFirst tests for.
        messages.push_back(message);
        if (throwOnFirst && messages.size() == 1) {
            throw ns::Exception("NSGenericException", "handler failed");
        }
        if (closeOnMessage) {
            connection.close();
        }
        if (answer) {
            connection.sendMessage(*answer);
        }
    }
    std::vector<pl::Dictionary> messages;
    int terminated = 0;
    bool throwOnFirst = false;
    bool closeOnMessage = false;
    // Each message is answered with this, when set.
    std::optional<pl::Dictionary> answer;
};

pl::Dictionary message(std::string type, int number = 0) {
    return {{"MessageType", std::move(type)}, {"Number", number}};
}

// For roots that fit in a frame: the encoder's optional result is dereferenced without a check.
// Tests that need a bad frame build it from header instead.
std::vector<std::uint8_t> frameOf(const pl::Value& root) {
    return *tavrel::ipc::encodeFrame(root);
}

// Writes the length as four bytes, highest first, so 5 becomes 00 00 00 05. Being separate from
// any payload, it lets a test claim a length that does not match what follows.
std::vector<std::uint8_t> header(std::uint32_t length) {
    return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
            static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

// A write may take only part of the bytes, so the rest is sent from the offset reached. It blocks
// when the socket is full, so large inputs need a thread of their own while the loop reads.
void writeAll(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        const ssize_t count = ::write(fd, bytes.data() + offset, bytes.size() - offset);
        ASSERT_GT(count, 0);
        offset += static_cast<std::size_t>(count);
    }
}

// One end is the connection under test, the other is the raw peer.
struct Pair {
    explicit Pair(tavrel::scanclient::OutputBackpressure backpressure =
                      tavrel::scanclient::OutputBackpressure::KeepReading) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
            throw std::runtime_error("socketpair");
        }
        // The connection takes ownership of the first descriptor and the peer holds the second, so
        // each end is closed once, by its owner.
        connection = IPCConnection::create(UniqueFd(fds[0]), &recorder, backpressure);
        peer.reset(fds[1]);
    }
    ~Pair() {
        if (connection) {
            // Runs before the members go. Without a delegate, closing either end during
            // destruction can no longer call into the recorder. The check is there because create
            // may return null.
            connection->setDelegate(nullptr);
        }
    }
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 30s) {
        return loop.runUntil(done, timeout);
    }
    // The order of the members matters: they are destroyed from last to first, so the loop and the
    // recorder outlive the connection that uses them.
    RunLoop loop;
    Recorder recorder;
    std::shared_ptr<IPCConnection> connection;
    UniqueFd peer;
};

// Reads frames the connection wrote, from the raw peer.
std::vector<pl::Value> readFrames(int fd, std::size_t count) {
    tavrel::ipc::FrameDecoder decoder;
    std::vector<pl::Value> values;
    std::vector<std::uint8_t> buffer(65536);
    while (values.size() < count) {
        pl::Value value;
        // Asked before reading, since one read may have brought several frames. Reading first
        // could block for bytes that are already in the decoder.
        auto status = decoder.next(&value);
        if (status == tavrel::ipc::FrameDecoder::Status::Frame) {
            values.push_back(std::move(value));
            continue;
        }
        if (status == tavrel::ipc::FrameDecoder::Status::Malformed) {
            break;
        }
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        // The end of the stream or an error gives back fewer frames than asked for, so callers
        // check the size before they index.
        if (got <= 0) {
            break;
        }
        decoder.feed(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(got)));
    }
    return values;
}

TEST(IPCConnectionFraming, TwoFramesInOneReadAreDeliveredInOrder) {
    Pair pair;
    auto bytes = frameOf(pl::Value(message("A", 1)));
    const auto second = frameOf(pl::Value(message("B", 2)));
    bytes.insert(bytes.end(), second.begin(), second.end());
    // Both frames go out in a single write, so the connection can find the second one already in
    // its buffer and must not wait for more input to deliver it.
    writeAll(pair.peer.get(), bytes);
    ASSERT_TRUE(pair.runUntil([&] { return pair.recorder.messages.size() == 2; }));
    EXPECT_EQ(pair.recorder.messages[0], message("A", 1));
    EXPECT_EQ(pair.recorder.messages[1], message("B", 2));
    EXPECT_TRUE(pair.connection->isOpen());
}

TEST(IPCConnectionFraming, AFrameFedByteByByteIsDeliveredOnceWhenComplete) {
    Pair pair;
    const auto bytes = frameOf(pl::Value(message("Slow", 7)));
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        writeAll(pair.peer.get(), {bytes[i]});
        // A loop turn after each byte makes the connection look at every incomplete state, from a
        // partial length to a payload lacking one byte.
        pair.loop.runFor(0s);
        if (i + 1 < bytes.size()) {
            ASSERT_TRUE(pair.recorder.messages.empty()) << "delivered after byte " << i;
        }
    }
    ASSERT_TRUE(pair.runUntil([&] { return !pair.recorder.messages.empty(); }));
    EXPECT_EQ(pair.recorder.messages.size(), 1u);
    EXPECT_EQ(pair.recorder.messages[0], message("Slow", 7));
}

TEST(IPCConnectionFraming, BadLengthsCloseWithoutDelivery) {
    // Nothing, one byte over the limit, 256 MiB, and the largest value, which would be -1 as a
    // signed number and would wrap if a header size were added to it in 32 bits.
    for (const std::uint32_t length :
         {0u, static_cast<std::uint32_t>(tavrel::ipc::kMaxFramePayload + 1), 0x10000000u,
          0xFFFFFFFFu}) {
        SCOPED_TRACE(length);
        Pair pair;
        auto bytes = header(length);
        bytes.resize(bytes.size() + 64, 0);
        writeAll(pair.peer.get(), bytes);
        // Only 64 bytes follow the header, far fewer than the large lengths claim. The close
        // therefore has to come from the length alone, not after waiting for the payload.
        ASSERT_TRUE(pair.runUntil([&] { return pair.recorder.terminated == 1; }));
        EXPECT_TRUE(pair.recorder.messages.empty());
        EXPECT_FALSE(pair.connection->isOpen());
    }
}

TEST(IPCConnectionFraming, RootsOtherThanMessagesAndTheRemovedMessage) {
    {
        SCOPED_TRACE("a string root is consumed and ignored");
        Pair pair;
        // A root of the wrong kind leaves the framing intact, so the stream can go on. The second
        // frame proves that the first was used up exactly.
        auto bytes = frameOf(pl::Value("just text"));
        const auto after = frameOf(pl::Value(message("After")));
        bytes.insert(bytes.end(), after.begin(), after.end());
        writeAll(pair.peer.get(), bytes);
        ASSERT_TRUE(pair.runUntil([&] { return pair.recorder.messages.size() == 1; }));
        EXPECT_EQ(pair.recorder.messages[0], message("After"));
        EXPECT_TRUE(pair.connection->isOpen());
    }
    {
        SCOPED_TRACE("\"ScanRemoved\" as a dictionary closes");
        Pair pair;
        // As the root of a frame this message is a signal to the connection itself: it closes, and
        // the delegate hears only of the end.
        writeAll(pair.peer.get(), frameOf(pl::Value(message("ScanRemoved"))));
        ASSERT_TRUE(pair.runUntil([&] { return pair.recorder.terminated == 1; }));
        EXPECT_TRUE(pair.recorder.messages.empty());
    }
    {
        SCOPED_TRACE("\"ScanRemoved\" inside an array is delivered");
        Pair pair;
        // The special meaning belongs to the root only. Inside a list the same dictionary is an
        // ordinary message, and the one after it arrives too.
        writeAll(pair.peer.get(),
                 frameOf(pl::Value(pl::Array{message("ScanRemoved"), message("Next")})));
        ASSERT_TRUE(pair.runUntil([&] { return pair.recorder.messages.size() == 2; }));
        EXPECT_EQ(pair.recorder.messages[0], message("ScanRemoved"));
        EXPECT_TRUE(pair.connection->isOpen());
    }
    {
        SCOPED_TRACE("an array with a non-dictionary keeps what came before and closes");
        Pair pair;
        // The items are handled one at a time, so First is already delivered when the number 5 is
        // met. That closes the connection, and the third item is never looked at.
        writeAll(pair.peer.get(),
                 frameOf(pl::Value(pl::Array{message("First"), pl::Value(5), message("Never")})));
        ASSERT_TRUE(pair.runUntil([&] { return pair.recorder.terminated == 1; }));
        ASSERT_EQ(pair.recorder.messages.size(), 1u);
        EXPECT_EQ(pair.recorder.messages[0], message("First"));
    }
    {
        SCOPED_TRACE("a payload that is not a property list closes");
        Pair pair;
        // The length is right, five bytes for five letters, so it is the decoding of the payload
        // that fails and not the framing.
        auto bytes = header(5);
        bytes.insert(bytes.end(), {'h', 'e', 'l', 'l', 'o'});
        writeAll(pair.peer.get(), bytes);
        ASSERT_TRUE(pair.runUntil([&] { return pair.recorder.terminated == 1; }));
        EXPECT_TRUE(pair.recorder.messages.empty());
    }
}

TEST(IPCConnectionFraming, ADelegateExceptionIsLoggedAndTheNextMessageArrives) {
    tavrel::log::ScopedLogCapture capture;
    Pair pair;
    pair.recorder.throwOnFirst = true;
    auto bytes = frameOf(pl::Value(message("Throws")));
    const auto next = frameOf(pl::Value(message("Next")));
    bytes.insert(bytes.end(), next.begin(), next.end());
    writeAll(pair.peer.get(), bytes);
    // Two messages are expected because the recorder stores the first before throwing. The
    // exception must not leave the loop or lose the frame behind it.
    ASSERT_TRUE(pair.runUntil([&] { return pair.recorder.messages.size() == 2; }));
    EXPECT_TRUE(pair.connection->isOpen());
    bool logged = false;
    for (const auto& line : capture.messages()) {
        logged |= line.find("exception raised in delegate's message handler: handler failed") !=
                  std::string::npos;
    }
    EXPECT_TRUE(logged);
}

TEST(IPCConnectionFraming, EndOfFileClosesAndTellsTheDelegateOnce) {
    Pair pair;
    pair.peer.reset();
    ASSERT_TRUE(pair.runUntil([&] { return pair.recorder.terminated == 1; }));
    // The connection has already closed itself at the end of the stream; closing it again must not
    // tell the delegate a second time.
    pair.connection->close();
    EXPECT_EQ(pair.recorder.terminated, 1);
}

TEST(IPCConnectionFraming, WhatThePeerWroteBeforeItClosedIsAllDeliveredInOrder) {
    Pair pair;
    std::vector<std::uint8_t> bytes;
    pl::Array list;
    for (int number = 0; number < 300; ++number) {
        const auto frame = frameOf(pl::Value(message("Single", number)));
        bytes.insert(bytes.end(), frame.begin(), frame.end());
        list.emplace_back(message("Listed", number));
    }
    const auto listFrame = frameOf(pl::Value(list));
    bytes.insert(bytes.end(), listFrame.begin(), listFrame.end());
    // The bytes may exceed what the socket holds, so a write on this thread could block while
    // nobody turned the loop. The peer is closed right after the last byte, so the end can be
    // noticed while data is still unread.
    std::thread writer([&] {
        writeAll(pair.peer.get(), bytes);
        pair.peer.reset();
    });
    ASSERT_TRUE(pair.runUntil([&] { return pair.recorder.terminated == 1; }, 10s));
    writer.join();
    // 300 single frames and one list of 300 make 600 messages. Single 0 is at index 0, Listed 0 at
    // 300 and Listed 299 at 599.
    ASSERT_EQ(pair.recorder.messages.size(), 600u);
    for (int number = 0; number < 300; ++number) {
        EXPECT_EQ(pair.recorder.messages[number], message("Single", number));
        EXPECT_EQ(pair.recorder.messages[300 + number], message("Listed", number));
    }
}

// A serving end answers a peer that writes requests and reads no answer only until its answers
// back up; a peer that reads them has every request served.
TEST(IPCConnectionOutput, AServingEndServesOnlyAPeerThatReadsItsAnswers) {
    constexpr int kRequests = 2000;
    std::vector<std::uint8_t> requests;
    for (int number = 0; number < kRequests; ++number) {
        const auto frame = frameOf(pl::Value(message("Request", number)));
        requests.insert(requests.end(), frame.begin(), frame.end());
    }
    pl::Dictionary answer = message("Answer");
    // Each answer holds 2048 bytes, so 2000 of them come to over 4 MB, more than the socket takes
    // from a peer that does not read. The requests themselves stay small.
    answer["Blob"] = pl::Data(2048, 0x41);
    for (const bool peerReads : {false, true}) {
        SCOPED_TRACE(peerReads ? "reading peer" : "peer that never reads");
        // In this mode the connection stops reading while its answers wait. That holds back the
        // peer's requests as well and keeps the queue from growing with them.
        Pair pair(tavrel::scanclient::OutputBackpressure::PauseReading);
        pair.recorder.answer = answer;
        std::thread writer([&] {
            std::size_t offset = 0;
            while (offset < requests.size()) {
                // MSG_NOSIGNAL turns a write to a closed socket into an error return. Otherwise
                // SIGPIPE would end the whole test process when the connection gives up.
                const ssize_t count = ::send(pair.peer.get(), requests.data() + offset,
                                             requests.size() - offset, MSG_NOSIGNAL);
                if (count <= 0) {
                    return; // the connection gave the peer up
                }
                offset += static_cast<std::size_t>(count);
            }
        });
        std::thread reader;
        if (peerReads) {
            // Reads on its own thread while the loop runs, which lets the output drain so that
            // reading of requests can resume.
            reader = std::thread([&] { readFrames(pair.peer.get(), kRequests); });
        }
        if (peerReads) {
            EXPECT_TRUE(pair.runUntil(
                [&] { return pair.recorder.messages.size() == std::size_t(kRequests); }, 30s));
            EXPECT_EQ(pair.recorder.terminated, 0);
            pair.connection->close();
        } else {
            // Given up at the stall limit, having served a fraction of the requests.
            EXPECT_TRUE(pair.runUntil([&] { return pair.recorder.terminated == 1; }, 10s));
            // Fewer than 500 of the 2000 requests may have been served, which shows that the pause
            // took hold long before the input ran out.
            EXPECT_LT(pair.recorder.messages.size(), std::size_t(kRequests) / 4);
        }
        ::shutdown(pair.peer.get(), SHUT_RDWR);
        // The shutdown above makes a send or read that is still blocked on the peer return.
        // Joining without it could wait forever.
        writer.join();
        if (reader.joinable()) {
            reader.join();
        }
    }
}

TEST(IPCConnectionSending, MessagesArriveInOrderAndNothingIsSentAfterClose) {
    Pair pair;
    pair.connection->sendMessage(message("One", 1));
    // A list travels as one frame with an array root, so the three messages make two frames at the
    // peer.
    pair.connection->sendMessageList({message("Two", 2), message("Three", 3)});
    ASSERT_TRUE(pair.connection->flushOutput());
    const auto frames = readFrames(pair.peer.get(), 2);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], pl::Value(message("One", 1)));
    EXPECT_EQ(frames[1], pl::Value(pl::Array{message("Two", 2), message("Three", 3)}));

    pair.connection->close();
    EXPECT_EQ(pair.recorder.terminated, 1);
    // Sending on a closed connection is quietly dropped, so callers need not check first. The read
    // below then finds the end of the stream and no byte of Late.
    EXPECT_NO_THROW(pair.connection->sendMessage(message("Late")));
    char byte;
    EXPECT_EQ(::read(pair.peer.get(), &byte, 1), 0) << "the peer sees only the end";
}

TEST(IPCConnectionSending, OversizedMessagesAreRefusedBeforeQueueing) {
    Pair pair;
    pl::Dictionary huge = message("Huge");
    // The blob alone fills the largest payload allowed, so the keys and encoding around it must
    // push the message over the limit.
    huge["Blob"] = pl::Data(tavrel::ipc::kMaxFramePayload, 0x41);
    try {
        pair.connection->sendMessage(huge);
        FAIL() << "no exception";
    } catch (const ns::Exception& exception) {
        EXPECT_EQ(exception.name, "NSInternalInconsistencyException");
        EXPECT_NE(exception.reason.find("Maximum message size exceeded"), std::string::npos);
    }
    EXPECT_TRUE(pair.connection->isOpen());
    // If any part of the refused message had gone out, the peer would find it here in front of
    // Small, or fail to decode the stream.
    pair.connection->sendMessage(message("Small"));
    ASSERT_TRUE(pair.connection->flushOutput());
    const auto frames = readFrames(pair.peer.get(), 1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], pl::Value(message("Small")));
}

TEST(IPCConnectionSending, TheAuthorizationFormNeverReachesTheLog) {
    tavrel::testing::ScopedEnv logging("IPCConnectionLogging", "1");
    tavrel::log::ScopedLogCapture capture;
    Pair pair;
    // The switch is read once per process: only check when this process has it on.
    pl::Dictionary start = message("ScanStart");
    start["AuthorizationExternalForm"] = pl::Data(32, 0xAB);
    // The same message is sent and then received, so the log lines of both directions are covered.
    pair.connection->sendMessage(start);
    writeAll(pair.peer.get(), frameOf(pl::Value(start)));
    ASSERT_TRUE(pair.runUntil([&] { return !pair.recorder.messages.empty(); }));
    for (const auto& line : capture.messages()) {
        // The two searches cover two ways the form could be printed: as a size, 32 bytes, or as
        // its contents, where 0xAB is 171 in decimal.
        EXPECT_EQ(line.find("32 bytes"), std::string::npos) << line;
        EXPECT_EQ(line.find("171"), std::string::npos) << line;
    }
}

TEST(IPCConnectionSockets, ClientSocketLeavesNoDescriptorWhenNobodyListens) {
    tavrel::testing::ScopedTempDir folder;
    // dup returns the lowest free descriptor number. If one of the failed attempts left a
    // descriptor open, the second dup would return a higher number than the first.
    const int before = ::dup(0);
    ::close(before);
    EXPECT_FALSE(IPCConnection::clientSocketForPath(folder / "nobody"));
    // 200 characters do not fit in a Unix socket address, which holds 108 on Linux. The client
    // call answers with an empty descriptor, while the server call throws for such a path.
    EXPECT_FALSE(IPCConnection::clientSocketForPath(std::string(200, 'x')));
    const int after = ::dup(0);
    ::close(after);
    EXPECT_EQ(before, after);
}

TEST(IPCConnectionSockets, ServerSocketTakesItsModeAndReplacesAStaleFile) {
    tavrel::testing::ScopedTempDir folder;
    const std::string path = folder / "sock";
    {
        // Closing the descriptor at the end of this block leaves the socket file on disk, and a
        // plain bind to that path would fail with the address in use.
        UniqueFd first = IPCConnection::serverSocketForPath(path, 0);
        ASSERT_TRUE(first);
    }
    // The second argument takes permissions away, like a umask: 0777 without 077 leaves 0700.
    UniqueFd server = IPCConnection::serverSocketForPath(path, 077);
    ASSERT_TRUE(server);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // A successful connect shows that the path now leads to the new listener and not to the file
    // left by the first.
    EXPECT_TRUE(IPCConnection::clientSocketForPath(path));
    EXPECT_THROW(IPCConnection::serverSocketForPath(folder / std::string(200, 'y'), 0),
                 ns::Exception);
}

// A server's listening socket never blocks its run loop: an accept with nobody waiting returns
// at once. A failure names what failed, in the words the servers' callers log.
TEST(IPCConnectionSockets, ServerListeningSocketIsNonBlockingForEveryoneAndFailsWithItsReason) {
    tavrel::testing::ScopedTempDir folder;
    const std::string path = folder / "sock";
    UniqueFd listener = IPCConnection::listeningSocketForServer(path);
    ASSERT_TRUE(listener);
    EXPECT_NE(::fcntl(listener.get(), F_GETFL) & O_NONBLOCK, 0);
    // Close-on-exec keeps programs the server starts from inheriting the listener and holding the
    // socket open after the server has ended.
    EXPECT_NE(::fcntl(listener.get(), F_GETFD) & FD_CLOEXEC, 0);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0777u);
    // Nobody has connected, so a blocking listener would hang the test on this line. EAGAIN is how
    // a non-blocking one says that nobody is waiting.
    EXPECT_EQ(::accept(listener.get(), nullptr, nullptr), -1);
    EXPECT_EQ(errno, EAGAIN);
    try {
        IPCConnection::listeningSocketForServer(folder / std::string(200, 'y'));
        ADD_FAILURE() << "a path too long for a socket address was taken";
    } catch (const ns::Exception& failure) {
        EXPECT_EQ(failure.reason, "could not create server socket: socket path too long");
    }
}

TEST(IPCConnectionPeer, ARootUserWithAnotherGroupIsNotRoot) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to change group";
    }
    // The child has no run loop yet: it makes its own.
    const pid_t child = ::fork();
    if (child == 0) {
        // Done in a child because the change lasts for the process and would alter the identity
        // under which later tests run. The uid stays 0 and only the group differs.
        if (::setgid(20) != 0) {
            _exit(2);
        }
        // The pair is made after the change of group, because the kernel notes the credentials of
        // a socket pair when it is created.
        int fds[2];
        ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
        Recorder recorder;
        RunLoop loop;
        auto connection = IPCConnection::create(UniqueFd(fds[0]), &recorder);
        const bool ok = connection && !connection->isRoot() && connection->uid() == 0 &&
                        connection->gid() == 20;
        connection->setDelegate(nullptr);
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // The raw status tells the failures apart: 256 means the identity was wrong (exit 1), 512 that
    // the group could not be changed (exit 2).
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(IPCConnectionPeer, IsRootNeedsUserAndGroupZeroAndAFailedLookupRefusesOnlyThatConnection) {
    Pair pair;
    // Both ends belong to this process, so the peer's ids have to be its own effective ids.
    EXPECT_EQ(pair.connection->uid(), ::geteuid());
    EXPECT_EQ(pair.connection->gid(), ::getegid());
    EXPECT_EQ(pair.connection->isRoot(), ::geteuid() == 0 && ::getegid() == 0);

    // A descriptor the kernel can tell nothing about (a pipe) is refused and closed.
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    tavrel::log::ScopedLogCapture capture;
    Recorder recorder;
    EXPECT_EQ(IPCConnection::create(UniqueFd(pipeFds[0]), &recorder), nullptr);
    // The connection takes the descriptor over even when it refuses it, so the caller has nothing
    // left to close. Only the write end of the pipe remains for the test.
    EXPECT_EQ(::fcntl(pipeFds[0], F_GETFD), -1) << "the refused descriptor is closed";
    ::close(pipeFds[1]);
    ASSERT_FALSE(capture.messages().empty());
    EXPECT_EQ(capture.messages().front().rfind("getpeereid(): ", 0), 0u);
}

TEST(IPCConnectionOutput, APeerThatStopsReadingNeverBlocksTheSenderAndIsClosed) {
    Pair pair;
    // A small receive buffer at the peer makes the output back up after little data, so the sends
    // below really meet a full socket.
    int small = 4096;
    ::setsockopt(pair.peer.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    pl::Dictionary chunk = message("Chunk");
    chunk["Blob"] = pl::Data(256 * 1024, 0x42);
    // A send that waited for the peer would take the stall limit; encoding alone takes far less,
    // even on a loaded machine.
    auto slowest = std::chrono::steady_clock::duration::zero();
    for (int i = 0; i < 80; ++i) { // 20 MB: beyond the queue's bound
        const auto started = std::chrono::steady_clock::now();
        pair.connection->sendMessage(chunk);
        // Only the slowest send is kept, since a single one that waited is enough to break the
        // rule. The loop does not turn in the meantime, so the sends cannot count on it to drain
        // anything.
        slowest = std::max(slowest, std::chrono::steady_clock::now() - started);
    }
    EXPECT_LT(slowest, IPCConnection::kStallLimit / 2) << "the sender waited";
    ASSERT_TRUE(pair.runUntil([&] { return pair.recorder.terminated == 1; }, 30s));
    EXPECT_FALSE(pair.connection->isOpen());
}

TEST(IPCConnectionOutput, AStalledPeerIsClosedAfterTheStallLimit) {
    Pair pair;
    pl::Dictionary chunk = message("Chunk");
    // 4 MiB is more than the socket takes without a reader but within the queue's bound, so it is
    // the stall limit that ends this connection and not a full queue.
    chunk["Blob"] = pl::Data(4 * 1024 * 1024, 0x42);
    const auto started = std::chrono::steady_clock::now();
    pair.connection->sendMessage(chunk);
    ASSERT_TRUE(pair.runUntil([&] { return pair.recorder.terminated == 1; }, 30s));
    const auto took = std::chrono::steady_clock::now() - started;
    // The lower bound catches a connection given up too early. The upper one allows two seconds
    // for noticing the stall and telling the delegate.
    EXPECT_GE(took, IPCConnection::kStallLimit);
    EXPECT_LT(took, IPCConnection::kStallLimit + 2s);
}

TEST(IPCConnectionOutput, CloseDuringALargeWriteNeverReachesAReusedDescriptor) {
    // The outcome depends on how the output thread and close fall together, so the race is run
    // three times.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        Pair pair;
        pl::Dictionary big = message("Big");
        big["Blob"] = pl::Data(10 * 1000 * 1000, 0x43);
        pair.connection->sendMessage(big);
        std::this_thread::sleep_for(5ms); // the output thread is in the middle of the frame
        pair.connection->close();
        // The freed number goes to a new socket at once; nothing may arrive on it.
        int fds[2];
        // The kernel hands out the lowest free numbers, so the new pair is likely to get the one
        // just closed. A writer still holding the old number would then write into this pair.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        UniqueFd reused(fds[0]);
        UniqueFd reader(fds[1]);
        tavrel::testing::waitToShowNothingHappens(20ms);
        char byte;
        // -1 with EAGAIN means that the socket is open and empty. A stray byte would give 1, and a
        // closed other end 0.
        EXPECT_EQ(::recv(reader.get(), &byte, 1, MSG_DONTWAIT), -1);
        EXPECT_EQ(errno, EAGAIN);
    }
}

} // namespace
