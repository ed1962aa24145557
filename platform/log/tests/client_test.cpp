/*
 * Exercises clients from the log call to the two places a record can end up: a real datagram
 * socket or a capture sink. The SystemLogSocket fixture points the transport at its own socket and
 * reads back raw datagrams, while the capture tests compare resolved entries. Both the socket path
 * and the installed sink are process-wide, so each test puts back what it replaced before it ends.
 */
#include "platform/log/capture.h"
#include "platform/log/client.h"

#include <cerrno>
#include <cstdlib>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tavrel::log {
namespace {

// A datagram socket bound in a fresh folder under /tmp, standing in for "/dev/log".
class SystemLogSocket : public ::testing::Test {
  protected:
    // The path is switched last, once the socket is bound, so a record logged by the test always
    // finds a listener.
    void SetUp() override {
        char folder[] = "/tmp/tavrel-log-XXXXXX";
        ASSERT_NE(::mkdtemp(folder), nullptr);
        folder_ = folder;
        path_ = folder_ + "/log";
        socket_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(socket_, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Strictly less leaves room for the terminating zero, which copy() does not write; it
        // comes from the zero-initialised address.
        ASSERT_LT(path_.size(), sizeof address.sun_path);
        path_.copy(address.sun_path, path_.size());
        ASSERT_EQ(::bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        previousPath_ = setSocketPathForTesting(path_);
    }

    void TearDown() override {
        setSocketPathForTesting(previousPath_);
        // GoogleTest runs TearDown even when SetUp stopped at a failed assertion, in which case
        // the descriptor may still be -1.
        if (socket_ >= 0) {
            ::close(socket_);
        }
        ::unlink(path_.c_str());
        ::rmdir(folder_.c_str());
    }

    // Everything already queued; a send has finished when the log call returns.
    std::vector<std::string> receiveQueued() {
        std::vector<std::string> datagrams;
        char buffer[65536];
        for (;;) {
            // MSG_DONTWAIT turns an empty queue into EAGAIN, which ends the loop; a blocking read
            // would hang the test after the last datagram.
            const ssize_t length = ::recv(socket_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (length < 0) {
                EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
                return datagrams;
            }
            datagrams.emplace_back(buffer, static_cast<std::size_t>(length));
        }
    }

    std::string folder_;
    std::string path_;
    std::string previousPath_;
    int socket_ = -1;
};

TEST_F(SystemLogSocket, EachLineIsOneRfc5424Datagram) {
    const Client client("Tavrel Distant Object", "com.tavrel.tervola.libTavrelDistantObject",
                        Options::None);
    client.log(Level::Error, "first\nsecond");

    const auto datagrams = receiveQueued();
    ASSERT_EQ(datagrams.size(), 1u);
    // Priority 27 is facility 3 * 8 + Error 3. Time and host name differ between runs, so only
    // their shape is matched, while the process id must be this one.
    const std::regex expected(
        R"(<27>1 \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z [!-~]+ Tavrel_Distant_Object )" +
        std::to_string(::getpid()) +
        R"( - \[tavrel@32473 Facility="com\.tavrel\.tervola\.libTavrelDistantObject"\] )"
        R"(first#012second)");
    EXPECT_TRUE(std::regex_match(datagrams[0], expected)) << datagrams[0];
}

TEST_F(SystemLogSocket, FullSocketDropsRecordsInsteadOfBlocking) {
    const Client client("flood", "com.tavrel.test", Options::None);
    // Nothing reads the socket during the loop, so its queue has to fill well before 5000 records.
    // A client that waited for space would hang here instead of failing an expectation.
    constexpr int kSent = 5000;
    for (int i = 0; i < kSent; ++i) {
        client.log(Level::Debug, "line " + std::to_string(i));
    }
    const auto received = receiveQueued().size();
    EXPECT_GT(received, 0u);
    EXPECT_LT(received, static_cast<std::size_t>(kSent));
}

// The capture has to be gone before the socket is read, so that the check covers its removal as
// well: nothing held back may be sent late.
TEST_F(SystemLogSocket, CaptureDivertsRecordsFromTheSocket) {
    {
        ScopedLogCapture capture;
        Client("app", "fac", Options::None).log(Level::Info, "captured");
        EXPECT_EQ(capture.messages(), std::vector<std::string>{"captured"});
    }
    EXPECT_TRUE(receiveQueued().empty());
}

// Without a system log the record is lost: no exception and not a byte on standard error (a
// client without the stderr option never writes there).
TEST(SystemLog, MissingSocketLosesTheRecordQuietly) {
    const std::string previous = setSocketPathForTesting("/tmp/tavrel-log-absent/log");
    ::testing::internal::CaptureStderr();
    EXPECT_NO_THROW(Client("app", "fac", Options::None).log(Level::Error, "nobody listens"));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    setSocketPathForTesting(previous);
}

TEST(Client, RecordKeysChooseSenderFacilityAndLevel) {
    ScopedLogCapture capture;
    const Client client("client-identity", "client.facility", Options::None);
    // The digit "3" must be read as Error just as the name would be, and the "Extra" key must
    // survive into the entry.
    const Record chosen{{"Sender", "other"},
                        {"Facility", "other.facility"},
                        {"Level", "3"},
                        {"Message", "m"},
                        {"Extra", "e"}};
    client.send(chosen);
    client.send(Record{{"Message", "no level"}});
    client.send(Record{{"Level", "loud"}, {"Message", "unreadable level"}});
    client.log(Level::Debug, "line");

    // Each entry's last member is the record as the caller built it: "loud" stays in the keys
    // although the level falls back to Notice. Records compare in key order, so the last entry
    // also pins that log() puts "Level" before "Message".
    const std::vector<Entry> expected = {
        {"other", "other.facility", Level::Error, "m", chosen},
        {"client-identity", "client.facility", Level::Notice, "no level",
         Record{{"Message", "no level"}}},
        {"client-identity", "client.facility", Level::Notice, "unreadable level",
         Record{{"Level", "loud"}, {"Message", "unreadable level"}}},
        {"client-identity", "client.facility", Level::Debug, "line",
         Record{{"Level", "Debug"}, {"Message", "line"}}},
    };
    EXPECT_EQ(capture.records(), expected);
}

TEST(Client, NullClientLogsAsTheProcessDefaultClient) {
    ScopedLogCapture capture;
    log(nullptr, Level::Warning, "default");

    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].identity, programName());
    EXPECT_EQ(records[0].facility, kDefaultFacility);
    EXPECT_EQ(records[0].level, Level::Warning);
    EXPECT_FALSE(programName().empty());
}

// The copy to standard error is written even while a capture holds the record. The cases pin how
// text is split: each line gets its own prefix, one final newline adds no extra line, an empty
// line in the middle or an empty message still prints a bare prefix, and other control characters
// appear in octal, so "\r" becomes "#015".
TEST(Client, StdErrOptionCopiesEachLineOfARecordUnderItsPrefix) {
    ScopedLogCapture capture;
    const std::string prefix = "echo[" + std::to_string(::getpid()) + "] <Warning>: ";
    const struct {
        Options options;
        std::string message;
        std::string copy;
    } cases[] = {
        {Options::StdErr, "one\ntwo", prefix + "one\n" + prefix + "two\n"},
        {Options::StdErr, "Invalid scan: gone\n", prefix + "Invalid scan: gone\n"},
        {Options::StdErr, "a\r\n\nb\033[31m",
         prefix + "a#015\n" + prefix + "\n" + prefix + "b#033[31m\n"},
        {Options::StdErr, "", prefix + "\n"},
        {Options::None, "one\ntwo", ""},
    };
    for (const auto& c : cases) {
        ::testing::internal::CaptureStderr();
        Client("echo", "fac", c.options).log(Level::Warning, c.message);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.copy) << c.message;
    }
}

TEST(Client, OpenClientCountFollowsClientLifetimes) {
    // Counted relative to the start, since other clients may already be alive in the process.
    const std::size_t before = openClientCount();
    {
        const Client first("a", "f", Options::None);
        const Client second("b", "f", Options::None);
        EXPECT_EQ(openClientCount(), before + 2);
    }
    EXPECT_EQ(openClientCount(), before);
}

TEST(Capture, ReceivesEveryRecordFromConcurrentThreads) {
    ScopedLogCapture capture;
    constexpr int kThreads = 4;
    constexpr int kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            const Client client("thread" + std::to_string(t), "fac", Options::None);
            for (int i = 0; i < kLines; ++i) {
                client.log(Level::Info, std::to_string(i));
            }
        });
    }
    // All threads must finish before the records are read, or the total of 4 * 200 = 800 would not
    // be reached reliably.
    for (auto& thread : threads) {
        thread.join();
    }

    // Threads may interleave freely, but within one thread the order must hold: next[t] is the
    // number expected from thread t, and each of its records must carry exactly that.
    std::vector<int> next(kThreads, 0);
    const auto records = capture.records();
    ASSERT_EQ(records.size(), static_cast<std::size_t>(kThreads * kLines));
    for (const Entry& entry : records) {
        // Skips the six letters of "thread", so "thread2" gives 2.
        const int t = std::stoi(entry.identity.substr(6));
        EXPECT_EQ(entry.message, std::to_string(next[t]++)) << entry.identity;
    }
}

// Captures nest like a stack: the inner one takes the records alone, and its end must bring back
// the outer sink rather than the socket, otherwise "after" would be missing.
TEST(Capture, InnerCaptureReceivesAndRestoresTheOuterOne) {
    ScopedLogCapture outer;
    log(nullptr, Level::Info, "before");
    {
        ScopedLogCapture inner;
        log(nullptr, Level::Info, "inside");
        EXPECT_EQ(inner.messages(), std::vector<std::string>{"inside"});
    }
    log(nullptr, Level::Info, "after");
    EXPECT_EQ(outer.messages(), (std::vector<std::string>{"before", "after"}));
}

} // namespace
} // namespace tavrel::log
