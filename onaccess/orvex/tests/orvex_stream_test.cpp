// The stream object on a worker's kernel-control connection: against the real on-access
// extension, loaded onto the Linux kernel layer and reached over its real transports, and
// against a fake peer on a socket pair that forges replies.
#include "kext/onaccess/host/tests/test_daemon.h"
#include "kext/onaccess/kvq.h"
#include "onaccess/orvex/orvex_stream.h"
#include "platform/kernel/linux/linux_kernel.h"
#include "platform/testsupport/testsupport.h"

#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <random>
#include <sched.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace tavrel::onaccess {
namespace {

using namespace std::chrono_literals;
using kvq::kext_file_request_header;
using kvq::kext_reply_header;

struct StreamOwner {
    CIOrvexStream2* stream = new_CIOrvexStream();
    OrvexStream* object() { return asOrvexStream(stream); }
    ~StreamOwner() { object()->slots->Release(object()); }
};

std::string randomBytes(std::size_t size) {
    std::mt19937 random(7);
    std::string bytes(size, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(random());
    }
    return bytes;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class ExtensionStreamTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            if (::unshare(CLONE_NEWUSER) != 0) {
                GTEST_SKIP() << "needs root or a user namespace";
            }
            const uid_t uid = ::getuid();
            std::ofstream("/proc/self/setgroups") << "deny";
            std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
        }
        ASSERT_EQ(kvq::kvq_start(kernel, extension), 0);
        ASSERT_EQ(daemon.connect(), 0);
        ASSERT_EQ(kvq::testing::kvq_command(kvq::KVQ_CMD_ACTIVATE), 0);
    }
    void TearDown() override {
        if (extension) {
            daemon.disconnect();
            for (int attempt = 0; attempt < 500 && kvq::kvq_stop(*extension) == EBUSY; ++attempt) {
                std::this_thread::sleep_for(10ms);
            }
            kernel.waitForCallbacks();
        }
    }

    // Opens `content` as a file through the extension and hands the held access to the stream.
    std::future<int> openHeld(const std::string& content) {
        path = dir.path() + "/file";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
        UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        auto verdict = std::async(std::launch::async, [this, file = std::move(file)]() mutable {
            return kernel.injectAccess(std::move(file), 1, 501, kernel::KAUTH_VNODE_READ_DATA);
        });
        EXPECT_TRUE(daemon.nextRequest(5s));
        owner.stream->socket = daemon.fd();
        owner.stream->position = 0;
        return verdict;
    }

    tavrel::testing::ScopedRoot root;
    tavrel::testing::ScopedTempDir dir;
    kernel::host::LinuxKernel kernel{
        {.longestSleep = std::chrono::milliseconds(2000), .log = [](std::string_view) {}}};
    kvq::kvq_extension_ptr extension;
    kvq::testing::TestDaemon daemon;
    StreamOwner owner;
    std::string path;
};

TEST_F(ExtensionStreamTest, ReadsInChunksUpToTheEndOfTheFile) {
    const std::string content = randomBytes(20'100);
    auto verdict = openHeld(content);
    OrvexStream* stream = owner.object();

    std::string buffer(20'000, '\0');
    std::uint32_t done = 0;
    ASSERT_EQ(stream->slots->ReadStream(stream, buffer.data(), 20'000, &done), ORVEX_S_OK);
    EXPECT_EQ(done, 20'000u);
    EXPECT_EQ(buffer, content.substr(0, 20'000));

    // The rest is 100 bytes: a short read ends the call. What the caller left in done counts for
    // nothing (it is not an offset into the buffer).
    done = 4'000'000'000u;
    ASSERT_EQ(stream->slots->ReadStream(stream, buffer.data(), 20'000, &done), ORVEX_S_OK);
    EXPECT_EQ(done, 100u);
    EXPECT_EQ(buffer.substr(0, 100), content.substr(20'000));
    ASSERT_TRUE(daemon.complete(kvq::KVQ_RESULT_ALLOW));
    verdict.get();
}

TEST_F(ExtensionStreamTest, SeeksFromTheEndAndReadsFromThere) {
    const std::string content = randomBytes(1000);
    auto verdict = openHeld(content);
    OrvexStream* stream = owner.object();
    std::uint32_t low = 0, high = 0;
    ASSERT_EQ(stream->slots->GetLength(stream, &low, &high), ORVEX_S_OK);
    EXPECT_EQ(low, 1000u);
    const std::int64_t back = -22;
    ASSERT_EQ(stream->slots->SeekStream(stream, static_cast<std::uint32_t>(back),
                                        static_cast<std::uint32_t>(back >> 32), 2, &low, &high),
              ORVEX_S_OK);
    EXPECT_EQ(low, 978u);
    EXPECT_EQ(high, 0u);
    char buffer[64];
    std::uint32_t done = 0;
    ASSERT_EQ(stream->slots->ReadStream(stream, buffer, sizeof buffer, &done), ORVEX_S_OK);
    EXPECT_EQ(std::string(buffer, done), content.substr(978));
    ASSERT_TRUE(daemon.complete(kvq::KVQ_RESULT_ALLOW));
    verdict.get();
}

TEST_F(ExtensionStreamTest, WritesAndTruncatesChangeTheFile) {
    auto verdict = openHeld(std::string(10'000, 'a'));
    OrvexStream* stream = owner.object();
    const std::string patch(9000, 'b');
    std::uint32_t done = 0, low = 0, high = 0;
    ASSERT_EQ(stream->slots->SeekStream(stream, 100, 0, 0, &low, &high), ORVEX_S_OK);
    done = 4'000'000'000u; // not an offset into the bytes to write
    ASSERT_EQ(stream->slots->WriteStream(stream, patch.data(), 9000, &done), ORVEX_S_OK);
    EXPECT_EQ(done, 9000u);
    ASSERT_EQ(stream->slots->Truncate(stream, 5000, 0), ORVEX_S_OK);
    EXPECT_EQ(readFile(path), std::string(100, 'a') + std::string(4900, 'b'));
    ASSERT_TRUE(daemon.complete(kvq::KVQ_RESULT_ALLOW));
    verdict.get();
}

// A peer that answers with whatever the test queued, and keeps the requests it got.
class FakePeerTest : public ::testing::Test {
  protected:
    FakePeerTest() {
        int pair[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
        worker.reset(pair[0]);
        peer.reset(pair[1]);
        owner.stream->socket = worker.get();
        // A stream that waits for an answer the test never queued fails instead of hanging.
        const timeval patience{10, 0};
        ::setsockopt(worker.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    }

    void queueReply(std::uint32_t code, std::uint32_t count, std::size_t dataBytes,
                    std::uint32_t error = 0) {
        std::vector<std::uint8_t> message(sizeof(kext_reply_header) + dataBytes, 0x5a);
        kext_reply_header header{};
        header.error = error;
        header.request = code;
        header.count = count;
        std::memcpy(message.data(), &header, sizeof header);
        ASSERT_EQ(::send(peer.get(), message.data(), message.size(), 0),
                  static_cast<ssize_t>(message.size()));
    }
    void queueRaw(std::size_t size) {
        std::vector<std::uint8_t> message(size, 0);
        ASSERT_EQ(::send(peer.get(), message.data(), size, 0), static_cast<ssize_t>(size));
    }

    void queueSize(std::uint64_t size) {
        std::uint8_t message[sizeof(kext_reply_header) + sizeof size];
        kext_reply_header header{};
        header.request = kvq::KVQ_KCTL_REQ_GETSIZE;
        header.count = sizeof size;
        std::memcpy(message, &header, sizeof header);
        std::memcpy(message + sizeof header, &size, sizeof size);
        ASSERT_EQ(::send(peer.get(), message, sizeof message, 0),
                  static_cast<ssize_t>(sizeof message));
    }

    // One read of `size` bytes from the stream's position: the bytes it delivered.
    std::uint32_t readNext(std::size_t size) {
        std::vector<char> buffer(size);
        std::uint32_t done = 0;
        OrvexStream* stream = owner.object();
        EXPECT_EQ(stream->slots->ReadStream(stream, buffer.data(), static_cast<std::uint32_t>(size),
                                            &done),
                  ORVEX_S_OK);
        return done;
    }

    // The stream asks for the file's size and learns `size`.
    void learnSize(std::uint64_t size) {
        queueSize(size);
        std::uint32_t low = 0, high = 0;
        OrvexStream* stream = owner.object();
        ASSERT_EQ(stream->slots->GetLength(stream, &low, &high), ORVEX_S_OK);
        ASSERT_EQ(low, size);
        requests();
    }

    // Waits for `count` requests (or the receive time-out), then answers whether any more came
    // with them: the count taken, and one more for each request already waiting behind them.
    std::size_t takeRequests(std::size_t count) {
        const timeval patience{10, 0};
        ::setsockopt(peer.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        std::uint8_t message[kvq::KVQ_MESSAGE_AREA_SIZE];
        std::size_t taken = 0;
        while (taken < count && ::recv(peer.get(), message, sizeof message, 0) >= 24) {
            ++taken;
        }
        return taken + requests().size();
    }
    void answerReads(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            queueReply(kvq::KVQ_KCTL_REQ_READ, kStreamChunkSize, kStreamChunkSize);
        }
    }

    std::vector<kext_file_request_header> requests() {
        std::vector<kext_file_request_header> got;
        std::uint8_t message[kvq::KVQ_MESSAGE_AREA_SIZE];
        while (::recv(peer.get(), message, sizeof message, MSG_DONTWAIT) >= 24) {
            kext_file_request_header header;
            std::memcpy(&header, message, sizeof header);
            got.push_back(header);
        }
        return got;
    }

    StreamOwner owner;
    UniqueFd worker, peer;
};

TEST_F(FakePeerTest, ReadRequestsAreChunkedAndAShortReplyEndsTheCall) {
    queueReply(kvq::KVQ_KCTL_REQ_READ, 8000, 8000);
    queueReply(kvq::KVQ_KCTL_REQ_READ, 8000, 8000);
    queueReply(kvq::KVQ_KCTL_REQ_READ, 4000, 4000);
    std::vector<char> buffer(20'000);
    std::uint32_t done = 0;
    OrvexStream* stream = owner.object();
    ASSERT_EQ(stream->slots->ReadStream(stream, buffer.data(), 20'000, &done), ORVEX_S_OK);
    EXPECT_EQ(done, 20'000u);
    auto sent = requests();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].length, 8000u);
    EXPECT_EQ(sent[1].length, 8000u);
    EXPECT_EQ(sent[1].offset, 8000u);
    EXPECT_EQ(sent[2].length, 4000u);

    // The chunks were asked for together; the answers after a short one are drained unused.
    owner.stream->position = 0;
    queueReply(kvq::KVQ_KCTL_REQ_READ, 8000, 8000);
    queueReply(kvq::KVQ_KCTL_REQ_READ, 100, 100);
    queueReply(kvq::KVQ_KCTL_REQ_READ, 0, 1);
    done = 0;
    ASSERT_EQ(stream->slots->ReadStream(stream, buffer.data(), 20'000, &done), ORVEX_S_OK);
    EXPECT_EQ(done, 8100u);
    EXPECT_EQ(owner.stream->position, 8100u);
    EXPECT_EQ(requests().size(), 3u);
    std::uint8_t pending[64];
    EXPECT_LT(::recv(worker.get(), pending, sizeof pending, MSG_DONTWAIT), 0);

    // Beyond kReadsInFlight chunks, the next ones are asked for once the first are answered.
    // (More answers than a socket's default buffer holds: a peer thread sends them as they are
    // taken.)
    owner.stream->position = 0;
    std::vector<char> large(kStreamChunkSize * (kReadsInFlight + 1));
    std::size_t askedAhead = 0;
    std::size_t askedAfter = 0;
    std::thread answering([&] {
        askedAhead = takeRequests(kReadsInFlight);
        answerReads(kReadsInFlight);
        askedAfter = takeRequests(1);
        answerReads(1);
    });
    done = 0;
    ASSERT_EQ(stream->slots->ReadStream(stream, large.data(),
                                        static_cast<std::uint32_t>(large.size()), &done),
              ORVEX_S_OK);
    answering.join();
    EXPECT_EQ(done, large.size());
    EXPECT_EQ(askedAhead, kReadsInFlight);
    EXPECT_EQ(askedAfter, 1u);
}

TEST_F(FakePeerTest, PastTheKnownSizeChunksAreAskedForOneAtATime) {
    learnSize(10'000);
    // The file ends where it did: the chunk from the known end on is not asked for, and at the
    // known end a single chunk finds that nothing follows.
    queueReply(kvq::KVQ_KCTL_REQ_READ, 8000, 8000);
    queueReply(kvq::KVQ_KCTL_REQ_READ, 2000, 2000);
    EXPECT_EQ(readNext(40'000), 10'000u);
    EXPECT_EQ(requests().size(), 2u);
    queueReply(kvq::KVQ_KCTL_REQ_READ, 0, 1);
    EXPECT_EQ(readNext(40'000), 0u);
    EXPECT_EQ(requests().size(), 1u);

    // The file grew: the answers, not the size known before, decide where the call ends.
    owner.stream->position = 0;
    for (std::uint32_t count : {8000u, 8000u, 8000u, 3000u}) {
        queueReply(kvq::KVQ_KCTL_REQ_READ, count, count);
    }
    EXPECT_EQ(readNext(40'000), 27'000u);
    const auto sent = requests();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[3].offset, 24'000u);
    std::uint8_t pending[64];
    EXPECT_LT(::recv(worker.get(), pending, sizeof pending, MSG_DONTWAIT), 0);
}

// A worker waiting for the extension's answers in the batch class, after a sweep of many
// files, waited scheduler ticks behind busy neighbours for each of them.
TEST_F(FakePeerTest, TheWorkerStaysInTheOrdinaryClassWhileItReads) {
    ASSERT_EQ(::sched_getscheduler(0), SCHED_OTHER);
    queueReply(kvq::KVQ_KCTL_REQ_READ, 100, 100);
    EXPECT_EQ(readNext(1000), 100u);
    EXPECT_EQ(::sched_getscheduler(0), SCHED_OTHER);
    finishReads(*owner.stream);
    EXPECT_EQ(::sched_getscheduler(0), SCHED_OTHER);
}

TEST_F(FakePeerTest, ReadsAskedAheadServeTheNextReadAndAreDroppedBeforeAnyOtherRequest) {
    OrvexStream* stream = owner.object();
    // Once the size is known, reads run on past a call's end, up to the size.
    learnSize(30'000);
    std::uint32_t low = 0, high = 0;

    queueReply(kvq::KVQ_KCTL_REQ_READ, 8000, 8000);
    queueReply(kvq::KVQ_KCTL_REQ_READ, 2000, 2000);
    std::vector<char> buffer(10'000);
    std::uint32_t done = 0;
    ASSERT_EQ(stream->slots->ReadStream(stream, buffer.data(), 10'000, &done), ORVEX_S_OK);
    EXPECT_EQ(done, 10'000u);
    auto sent = requests();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[2].offset, 10'000u);
    EXPECT_EQ(sent[3].offset, 18'000u);
    EXPECT_EQ(sent[3].length, 2000u);

    // The next read takes the answers already asked for and asks for none of its bytes again.
    queueReply(kvq::KVQ_KCTL_REQ_READ, 8000, 8000);
    queueReply(kvq::KVQ_KCTL_REQ_READ, 2000, 2000);
    ASSERT_EQ(stream->slots->ReadStream(stream, buffer.data(), 10'000, &done), ORVEX_S_OK);
    EXPECT_EQ(done, 10'000u);
    sent = requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].offset, 20'000u);
    EXPECT_EQ(sent[1].offset, 28'000u);

    // Any other request first takes the answers still due, then meets its own.
    queueReply(kvq::KVQ_KCTL_REQ_READ, 8000, 8000);
    queueReply(kvq::KVQ_KCTL_REQ_READ, 2000, 2000);
    queueSize(30'000);
    ASSERT_EQ(stream->slots->GetLength(stream, &low, &high), ORVEX_S_OK);
    EXPECT_EQ(low, 30'000u);
    std::uint8_t pending[64];
    EXPECT_LT(::recv(worker.get(), pending, sizeof pending, MSG_DONTWAIT), 0);
}

TEST_F(FakePeerTest, AFailedChunkStillTakesTheOtherAnswersOfItsBatch) {
    queueReply(kvq::KVQ_KCTL_REQ_READ, 8000, 8000);
    queueReply(kvq::KVQ_KCTL_REQ_READ, 0, 1, 5); // an error in the middle
    queueReply(kvq::KVQ_KCTL_REQ_READ, 4000, 4000);
    std::vector<char> buffer(20'000);
    std::uint32_t done = 0;
    OrvexStream* stream = owner.object();
    EXPECT_EQ(stream->slots->ReadStream(stream, buffer.data(), 20'000, &done), ORVEX_E_STREAM_READ);
    EXPECT_EQ(done, 8000u);
    // The next request meets its own answer, not a read's left in the connection.
    queueReply(kvq::KVQ_KCTL_REQ_GETSIZE, 8, 8);
    std::uint32_t low = 0, high = 0;
    EXPECT_EQ(stream->slots->GetLength(stream, &low, &high), ORVEX_S_OK);
}

TEST_F(FakePeerTest, ForgedRepliesFailWithoutOverflow) {
    struct Case {
        const char* name;
        std::uint32_t code, count;
        std::size_t data;
        std::uint32_t error;
    };
    const Case cases[] = {
        {"count beyond the chunk", kvq::KVQ_KCTL_REQ_READ, 9000, 9000, 0},
        {"count beyond the bytes that came", kvq::KVQ_KCTL_REQ_READ, 500, 100, 0},
        {"wrong code", kvq::KVQ_KCTL_REQ_WRITE, 100, 100, 0},
        {"error set", kvq::KVQ_KCTL_REQ_READ, 0, 1, 5},
    };
    OrvexStream* stream = owner.object();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        queueReply(c.code, c.count, c.data, c.error);
        // An exact-size heap buffer: ASan reports any byte written past it.
        auto buffer = std::make_unique<char[]>(1000);
        std::uint32_t done = 0;
        EXPECT_EQ(stream->slots->ReadStream(stream, buffer.get(), 1000, &done),
                  ORVEX_E_STREAM_READ);
        EXPECT_EQ(done, 0u);
        requests();
    }
    // A run of answers taken together: one that claims more than its chunk, in the middle of
    // the run, fails the call without a byte written past the buffer, and the answers behind it
    // are taken with it.
    queueReply(kvq::KVQ_KCTL_REQ_READ, 8000, 8000);
    queueReply(kvq::KVQ_KCTL_REQ_READ, 9000, 9000);
    queueReply(kvq::KVQ_KCTL_REQ_READ, 100, 100);
    {
        auto buffer = std::make_unique<char[]>(16'100);
        std::uint32_t done = 0;
        EXPECT_EQ(stream->slots->ReadStream(stream, buffer.get(), 16'100, &done),
                  ORVEX_E_STREAM_READ);
        EXPECT_EQ(requests().size(), 3u);
        std::uint8_t pending[64];
        EXPECT_LT(::recv(worker.get(), pending, sizeof pending, MSG_DONTWAIT), 0);
    }

    queueRaw(10); // short
    std::uint32_t done = 0;
    char byte;
    EXPECT_EQ(stream->slots->ReadStream(stream, &byte, 1, &done), ORVEX_E_STREAM_READ);

    std::uint32_t low = 0, high = 0;
    queueReply(kvq::KVQ_KCTL_REQ_GETSIZE, 8, 4); // a size reply that is too short
    EXPECT_EQ(stream->slots->GetLength(stream, &low, &high), ORVEX_E_STREAM_LENGTH);
    queueReply(kvq::KVQ_KCTL_REQ_READ, 8, 8);
    EXPECT_EQ(stream->slots->SeekStream(stream, 0, 0, 2, &low, &high), ORVEX_E_STREAM_SEEK);
    queueReply(kvq::KVQ_KCTL_REQ_WRITE, 1, 2);
    EXPECT_EQ(stream->slots->WriteStream(stream, "x", 1, &done), ORVEX_E_STREAM_WRITE);
    queueReply(kvq::KVQ_KCTL_REQ_SETSIZE, 1, 1, 13);
    EXPECT_EQ(stream->slots->Truncate(stream, 0, 0), ORVEX_E_STREAM_TRUNCATE);

    // The provisional result byte follows the threat-found flag.
    requests();
    owner.stream->threatFound = 1;
    queueReply(kvq::KVQ_KCTL_REQ_GETSIZE, 8, 8);
    EXPECT_EQ(stream->slots->GetLength(stream, &low, &high), ORVEX_S_OK);
    std::uint8_t message[64];
    ASSERT_EQ(::recv(peer.get(), message, sizeof message, MSG_DONTWAIT), 25);
    EXPECT_EQ(message[24], kvq::KVQ_RESULT_DENY);
}

} // namespace
} // namespace tavrel::onaccess
