/*
 * Exercises the read streams against a scripted local HTTP server, and the header capture on its
 * own with literal lines. Most cases open a stream on a path, read until 0 or -1, and then look at
 * the response header or the stored error, both of which are settled once the read has ended. The
 * server is told per path how to answer or fail, which gives redirects, stalls and cut connections
 * on demand. The stall limit is shared by the whole process, so a case that shortens it relies on
 * the fixture to restore it.
 */
#include "autoupdate/stream/kvq_read_stream.h"
#include "autoupdate/testserver/update_test_server.h"
#include "platform/testsupport/testsupport.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

namespace tavrel::autoupdate {
namespace {

using namespace std::chrono_literals;
using updateserver::BodyFault;
using updateserver::PathScript;
using updateserver::ServerOptions;
using updateserver::UpdateTestServer;

// Gives each test its own folder and server. The folder is declared before the server, so it is
// removed after the server is gone.
class ReadStreamTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ServerOptions options;
        options.folder = folder_.path();
        server_ = std::make_unique<UpdateTestServer>(options);
        ASSERT_TRUE(server_->start());
    }
    // Runs after failed tests too, so a shortened limit cannot leak into the next one.
    void TearDown() override { KVQCFReadStreamSetStallLimit(kKVQStreamStallLimit); }

    void writeFile(const std::string& name, const std::string& bytes) {
        std::ofstream(folder_ / name, std::ios::binary) << bytes;
    }

    // The caller owns the stream and must free it. The expectation on the open says nothing about
    // the connection, as open answers true even when the request will fail; that shows in the
    // first read.
    KVQCFReadStream* open(const std::string& path) {
        KVQHTTPMessage message;
        message.url = server_->origin() + path;
        KVQCFReadStream* stream = KVQCFReadStreamCreateForHTTPRequest(nullptr, message);
        EXPECT_TRUE(KVQCFReadStreamSetProperty(stream, KVQStreamProperty::HTTPShouldAutoredirect,
                                               pl::Value(false)));
        EXPECT_TRUE(KVQCFReadStreamSetProperty(
            stream, KVQStreamProperty::HTTPAttemptPersistentConnection, pl::Value(true)));
        EXPECT_TRUE(KVQCFReadStreamOpen(stream));
        return stream;
    }

    // Reads to the end; the bytes, or none after a failed read.
    static std::optional<std::string> readAll(KVQCFReadStream* stream) {
        std::string all;
        // Far smaller than the stream's buffer, so a large body takes many reads and the buffer is
        // drained in parts.
        std::vector<std::uint8_t> buffer(100'000);
        for (;;) {
            const long got = KVQCFReadStreamRead(stream, buffer.data(), buffer.size());
            if (got < 0) {
                return std::nullopt;
            }
            if (got == 0) {
                return all;
            }
            all.append(reinterpret_cast<char*>(buffer.data()), static_cast<std::size_t>(got));
        }
    }

    testing::ScopedTempDir folder_;
    std::unique_ptr<UpdateTestServer> server_;
};

TEST_F(ReadStreamTest, BodiesComeWholeThroughTheBoundedBuffer) {
    // 3,145,745 bytes, about three times the buffer, so the transfer does not fit into it at once
    // and bytes have to arrive while others are taken out.
    std::string large(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t index = 0; index < large.size(); ++index) {
        // The values repeat every 251 bytes (0, 131, 11, 142, ...), which does not divide evenly
        // into power-of-two chunks, so a chunk lost, doubled or out of order shows up in the
        // comparison.
        large[index] = static_cast<char>(index * 131 % 251);
    }
    const struct {
        const char* name;
        // The empty file is the case where no body bytes publish the header; it comes from the end
        // of the transfer instead.
        std::string bytes;
    } cases[] = {{"small", "catalogue bytes"}, {"empty", ""}, {"large", large}};
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        writeFile(item.name, item.bytes);
        KVQCFReadStream* stream = open(std::string("/") + item.name);
        EXPECT_EQ(readAll(stream), item.bytes);
        const auto header =
            KVQCFReadStreamCopyProperty(stream, KVQStreamProperty::HTTPResponseHeader);
        ASSERT_TRUE(header.has_value());
        EXPECT_EQ(header->status, 200);
        EXPECT_EQ(header->field("content-length"), std::to_string(item.bytes.size()));
        KVQCFReadStreamFree(stream);
    }
}

// The first stream is read to its end and freed before the second opens, so its connection lies
// idle in the multi handle, ready for reuse.
TEST_F(ReadStreamTest, ConsecutiveStreamsShareOneConnection) {
    writeFile("one", "1");
    writeFile("two", "22");
    for (const char* path : {"/one", "/two"}) {
        KVQCFReadStream* stream = open(path);
        EXPECT_TRUE(readAll(stream).has_value());
        KVQCFReadStreamFree(stream);
    }
    EXPECT_EQ(server_->connectionsAccepted(), 1u);
    const auto requests = server_->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(requests[0].header("User-Agent").has_value());
}

TEST_F(ReadStreamTest, StatusWithoutBodyAnswersEndAndHeader) {
    server_->script("/moved", PathScript{.status = 302, .location = "http://elsewhere/x"});
    KVQCFReadStream* stream = open("/moved");
    std::uint8_t byte = 0;
    // With no body the read goes straight to the end, 0 and not -1: a redirect is an ordinary
    // answer. The target host is not contacted.
    EXPECT_EQ(KVQCFReadStreamRead(stream, &byte, 1), 0);
    const auto header = KVQCFReadStreamCopyProperty(stream, KVQStreamProperty::HTTPResponseHeader);
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(header->status, 302);
    EXPECT_EQ(header->field("Location"), "http://elsewhere/x");
    KVQCFReadStreamFree(stream);
}

TEST_F(ReadStreamTest, StalledServerFailsWithTimeOutAfterTheLimit) {
    writeFile("stall", std::string(64 * 1024, 'x'));
    // Longer than the one-second wait of a read, so the callback is asked at least once before the
    // limit strikes: a wait of 1 s, then one of about 0.5 s.
    KVQCFReadStreamSetStallLimit(1500ms);
    for (BodyFault fault : {BodyFault::StallBeforeHeader, BodyFault::StallMidBody}) {
        SCOPED_TRACE(static_cast<int>(fault));
        server_->script("/stall", PathScript{.fault = fault});
        int asked = 0;
        const auto started = std::chrono::steady_clock::now();
        KVQCFReadStream* stream = open("/stall");
        std::vector<std::uint8_t> buffer(1 << 20);
        long got = 0;
        // Bytes sent before a stall in mid-body are read and passed over; the loop ends at the
        // first result that is not positive.
        while ((got = KVQCFReadStreamRead(stream, buffer.data(), buffer.size(), [&] {
                    ++asked;
                    return true;
                })) > 0) {
        }
        const auto waited = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(got, -1);
        const KVQStreamError error = KVQCFReadStreamGetError(stream);
        EXPECT_EQ(error.domain, KVQStreamErrorDomain::Posix);
        EXPECT_EQ(error.code, ETIMEDOUT);
        // Holds for both faults, because the stall clock starts no earlier than the open, which
        // follows the start time taken here.
        EXPECT_GE(waited, 1500ms);
        EXPECT_GE(asked, 1);
        KVQCFReadStreamFree(stream);
    }
}

// The limit stays at 60 s here, so a read that ends early can have ended only through its
// callback, which ECANCELED confirms.
TEST_F(ReadStreamTest, CancelDuringAStallEndsTheReadWithinASecondAndAHalf) {
    server_->script("/stall", PathScript{.body = "never", .fault = BodyFault::StallBeforeHeader});
    KVQCFReadStream* stream = open("/stall");
    std::atomic<bool> cancel{false};
    std::atomic<std::int64_t> cancelledAt{0};
    std::thread canceller([&] {
        // The cancel comes once the server holds the request, so the read is in its stall.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (server_->requests().empty() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        // Stored before the flag is raised, so the measured reaction cannot leave out part of the
        // delay.
        cancelledAt = std::chrono::steady_clock::now().time_since_epoch().count();
        cancel = true;
    });
    std::uint8_t byte = 0;
    const long got = KVQCFReadStreamRead(stream, &byte, 1, [&] { return !cancel.load(); });
    const auto endedAt = std::chrono::steady_clock::now().time_since_epoch().count();
    canceller.join();
    EXPECT_EQ(got, -1);
    EXPECT_EQ(KVQCFReadStreamGetError(stream).code, ECANCELED);
    const auto reaction = std::chrono::steady_clock::duration(endedAt - cancelledAt.load());
    // The callback is asked after at most a second of waiting; the other half second is room for
    // scheduling.
    EXPECT_LT(reaction, 1500ms);
    std::printf("cancel during a stall acted after %lld ms\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(reaction).count()));
    KVQCFReadStreamFree(stream);
}

// In both faults the server promises more bytes than it sends. Some may be read first, but the
// final read must give -1: a shortened body must not pass for a whole one.
TEST_F(ReadStreamTest, BrokenConnectionsAreNetworkErrors) {
    writeFile("broken", std::string(256 * 1024, 'b'));
    for (BodyFault fault : {BodyFault::CloseMidBody, BodyFault::ShortBody}) {
        SCOPED_TRACE(static_cast<int>(fault));
        server_->script("/broken", PathScript{.fault = fault});
        KVQCFReadStream* stream = open("/broken");
        EXPECT_FALSE(readAll(stream).has_value());
        EXPECT_EQ(KVQCFReadStreamGetError(stream).domain, KVQStreamErrorDomain::Network);
        KVQCFReadStreamFree(stream);
    }
}

// Needs no server, and so no fixture: it counts on nothing listening on port 1 of the loopback
// address.
TEST(ReadStreamRefusedTest, RefusedConnectionIsANetworkError) {
    KVQHTTPMessage message;
    message.url = "http://127.0.0.1:1/nothing";
    KVQCFReadStream* stream = KVQCFReadStreamCreateForHTTPRequest(nullptr, message);
    KVQCFReadStreamOpen(stream);
    std::uint8_t byte = 0;
    EXPECT_EQ(KVQCFReadStreamRead(stream, &byte, 1), -1);
    EXPECT_EQ(KVQCFReadStreamGetError(stream).domain, KVQStreamErrorDomain::Network);
    // No status line was received, so there is no header to publish.
    EXPECT_FALSE(KVQCFReadStreamCopyProperty(stream, KVQStreamProperty::HTTPResponseHeader));
    KVQCFReadStreamFree(stream);
}

} // namespace
} // namespace tavrel::autoupdate

namespace tavrel::autoupdate {
namespace {

// Three of the lines count as fields: WWW-Authenticate, the empty Location and the second
// location. The line without a colon, the nameless one and the blank one are dropped, and the
// later location wins the lookup.
TEST(ResponseHeaderCapture, LinesMakeStatusAndFields) {
    KVQHTTPResponseHeader header;
    for (const char* line :
         {"HTTP/1.1 401 Unauthorized\r\n", "WWW-Authenticate:  Basic realm=x \r\n",
          "no colon here\r\n", ": nameless\r\n", "Location:\r\n", "location: http://last/\r\n",
          "\r\n"}) {
        KVQHTTPResponseHeaderAddLine(header, line);
    }
    EXPECT_EQ(header.status, 401);
    EXPECT_EQ(header.field("www-authenticate"), "Basic realm=x");
    EXPECT_EQ(header.field("LOCATION"), "http://last/");
    EXPECT_EQ(header.fields.size(), 3u);

    // The new status line clears the 401 and its fields first; parsing then stops at the x, before
    // any status is stored.
    KVQHTTPResponseHeaderAddLine(header, "HTTP/1.0 2x0 Odd\r\n");
    EXPECT_EQ(header.status, 0);
    EXPECT_TRUE(header.fields.empty());
}

} // namespace
} // namespace tavrel::autoupdate
