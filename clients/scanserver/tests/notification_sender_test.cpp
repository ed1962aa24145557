#include "clients/scanserver/notification_sender.h"
#include "clients/scanserver/standin/notification_receiver.h"
#include "platform/paths/paths.h"
#include "platform/posix/unique_fd.h"
#include "platform/testsupport/testsupport.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <grp.h>
#include <gtest/gtest.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tavrel::notification {
namespace {

using namespace std::chrono_literals;

// Resolved anew on each call, so the path follows the root of the running test and must not be
// kept across tests.
std::string worldSocket() {
    return paths::resolve(paths::kNotificationSocket);
}
std::string rootSocket() {
    return paths::resolve(paths::kNotificationSocketRoot);
}

TEST(NotificationSenderTest, RecordsArriveOnTheSocketTheyWereSentTo) {
    testing::ScopedRoot root;
    NotificationReceiverStandIn receiver;
    const NotificationRecord fatal = makeFatalRecord(0, Source::OnAccess, 5);
    EXPECT_EQ(sendRecord(worldSocket(), fatal, SendManner::Plain).status, SendStatus::Sent);
    EXPECT_EQ(sendRecord(rootSocket(), fatal, SendManner::WaitForServerClose).status,
              SendStatus::Sent);
    // Has to come before takeRecords: the plain send may return while its record is still on the
    // way.
    ASSERT_TRUE(receiver.waitForRecords(2, 30s));
    const auto records = receiver.takeRecords();
    ASSERT_EQ(records.size(), 2u);
    // The plain sender does not wait, so the receiver may take either connection first.
    EXPECT_NE(records[0].socket, records[1].socket);
    for (const ReceivedRecord& received : records) {
        EXPECT_EQ(received.peerUid, ::geteuid());
        EXPECT_EQ(received.record.type(), RecordType::FatalError);
    }
}

TEST(NotificationSenderTest, WaitingForTheServerEndsWhenItCloses) {
    testing::ScopedRoot root;
    NotificationReceiverStandIn receiver;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sendRecord(rootSocket(), makeFatalRecord(0, Source::OnAccess, 5),
                         SendManner::WaitForServerClose)
                  .status,
              SendStatus::Sent);
    // The receiver closes soon after reading, so a slow return would mean that the sender did not
    // notice the close and sat out a longer wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
}

TEST(NotificationSenderTest, NoServerIsAConnectFailure) {
    testing::ScopedRoot root;
    const SendResult result =
        sendRecord(rootSocket(), makeFatalRecord(0, Source::OnAccess, 5), SendManner::Plain);
    EXPECT_EQ(result.status, SendStatus::ConnectFailed);
    // Without a receiver the socket file does not exist at all, hence ENOENT. A leftover file
    // without a listener would give ECONNREFUSED instead.
    EXPECT_EQ(result.errorNumber, ENOENT);
}

// A server that stopped taking connections: with patience the sender gives up; the first
// connects still fit in the backlog.
TEST(NotificationSenderTest, PatienceBoundsTheWaitForAFullBacklog) {
    testing::ScopedRoot root;
    // bind creates the socket file but not its directories, and no receiver runs here that could
    // have made them.
    std::filesystem::create_directories(root.path() + "/var/run");
    UniqueFd stalled(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", rootSocket().c_str());
    ASSERT_EQ(::bind(stalled.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
              0);
    // Even a backlog of 0 lets a connection queue up, and nothing ever accepts, so the queue stays
    // full from then on.
    ASSERT_EQ(::listen(stalled.get(), 0), 0);
    const NotificationRecord record = makeFatalRecord(0, Source::OnAccess, 5);
    SendResult result;
    int sent = 0;
    const auto start = std::chrono::steady_clock::now();
    // How many sends succeed depends on the kernel's backlog rule, so the loop runs until the
    // first failure and only requires that it comes within ten sends.
    for (; sent < 10; ++sent) {
        result = sendRecord(rootSocket(), record, SendManner::Plain, 200ms);
        if (result.status != SendStatus::Sent) {
            break;
        }
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(sent, 10);
    EXPECT_EQ(result.status, SendStatus::ConnectFailed);
    // EAGAIN is what Linux reports when a Unix socket's connect times out on a full backlog; a
    // missing listener would show as ECONNREFUSED.
    EXPECT_EQ(result.errorNumber, EAGAIN);
    // The time covers the quick sends as well. At least 200 ms shows that the failing send really
    // waited its patience, and the upper bound that it did not block without limit.
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, 2s);
}

TEST(NotificationSenderTest, RootOnlySocketIsClosedToOthers) {
    testing::ScopedRoot root;
    NotificationReceiverStandIn receiver;
    struct stat world {};
    struct stat rootOnly {};
    ASSERT_EQ(::stat(worldSocket().c_str(), &world), 0);
    ASSERT_EQ(::stat(rootSocket().c_str(), &rootOnly), 0);
    // The mask drops the file type bits from st_mode. Connecting to a Unix socket on Linux needs
    // write permission on its file, so these modes decide who can send.
    EXPECT_EQ(world.st_mode & 0777, 0777u);
    EXPECT_EQ(rootOnly.st_mode & 0777, 0600u);
    EXPECT_EQ(rootOnly.st_uid, ::geteuid());
}

TEST(NotificationSenderTest, PlainUsersReachOnlyTheWorldSocket) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to switch to a plain user";
    }
    testing::ScopedRoot root;
    // The child needs search permission on the root directory once it is a plain user, otherwise
    // the world socket would be out of its reach too.
    ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
    NotificationReceiverStandIn receiver;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit on both paths, so it never runs the destructors of the root
    // and the receiver, which still belong to the parent. Its exit code carries the verdict: 10 if
    // the user switch failed, 11 if a send went differently than expected, 0 if all was right.
    if (child == 0) {
        // The user id goes last, because after giving up root the process may no longer change its
        // groups.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(10);
        }
        const NotificationRecord fatal = makeFatalRecord(0, Source::OnAccess, 5);
        const SendResult rootOnly = sendRecord(rootSocket(), fatal, SendManner::Plain);
        const SendResult world = sendRecord(worldSocket(), fatal, SendManner::Plain);
        const bool refused =
            rootOnly.status == SendStatus::ConnectFailed && rootOnly.errorNumber == EACCES;
        ::_exit(refused && world.status == SendStatus::Sent ? 0 : 11);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ASSERT_TRUE(receiver.waitForRecords(1, 30s));
    const auto records = receiver.takeRecords();
    // Exactly one record, from the world socket and with the child's uid, confirms on the
    // receiving side that the attempt on the other socket delivered nothing.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].socket, ReceivingSocket::World);
    EXPECT_EQ(records[0].peerUid, 65534u);
}

TEST(NotificationSenderTest, ReceiverRefusesBadRecordsAndKeepsServing) {
    testing::ScopedRoot root;
    NotificationReceiverStandIn::Options options;
    options.readTimeout = 200ms;
    NotificationReceiverStandIn receiver(options);
    {
        // Half a record, then silence: the receiver gives up after its read time-out.
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, worldSocket().c_str());
        ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        char half[1000] = {};
        // 1000 of the 2848 bytes a record needs.
        ASSERT_EQ(::send(fd.get(), half, sizeof half, 0), 1000);
        NotificationRecord bad = makeFatalRecord(0, Source::OnAccess, 5);
        bad.type = 12;
        // The status is Sent although type 12 is unknown: the sender does not check the record,
        // and refusing it is left to the receiver.
        EXPECT_EQ(sendRecord(worldSocket(), bad, SendManner::Plain).status, SendStatus::Sent);
        EXPECT_EQ(
            sendRecord(worldSocket(), makeFatalRecord(0, Source::OnAccess, 5), SendManner::Plain)
                .status,
            SendStatus::Sent);
        // Waits while `fd` is still open, so the half record is ended by the 200 ms read time-out
        // and not by a close from this side.
        ASSERT_TRUE(receiver.waitForRecords(1, 30s));
    }
    // One refusal for the half record and one for type 12.
    EXPECT_EQ(receiver.refusedCount(), 2u);
    EXPECT_EQ(receiver.takeRecords().size(), 1u);
}

TEST(NotificationSenderTest, StaleSocketsAreReplacedAndALiveReceiverIsNot) {
    testing::ScopedRoot root;
    // The directory must exist before the bind below, which runs ahead of the receiver.
    paths::ensureDirectory(paths::resolve(paths::kRunDir), 0, 0, 0755);
    {
        // A socket file nobody listens on any more.
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, worldSocket().c_str());
        // Closing the descriptor at the end of the block leaves the socket file behind, and a new
        // bind to that path would fail until the file is removed.
        ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    NotificationReceiverStandIn receiver;
    EXPECT_THROW(NotificationReceiverStandIn second, std::runtime_error);
    // Sending after the failed second start shows that it left the first receiver's socket file in
    // place.
    EXPECT_EQ(sendRecord(worldSocket(), makeFatalRecord(0, Source::OnAccess, 5), SendManner::Plain)
                  .status,
              SendStatus::Sent);
    EXPECT_TRUE(receiver.waitForRecords(1, 30s));
}

} // namespace
} // namespace tavrel::notification
