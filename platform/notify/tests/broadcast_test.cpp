#include "platform/notify/broadcast.h"
#include "platform/notify/message.h"
#include "platform/notify/socket_dir.h"
#include "platform/notify/tests/socket_fixtures.h"
#include "platform/testsupport/testsupport.h"

#include <fstream>
#include <gtest/gtest.h>
#include <vector>

namespace {

using tavrel::UniqueFd;

using namespace tavrel::notify;
using namespace tavrel::notify::testing;
using tavrel::testing::ScopedTempDir;

const std::vector<std::uint8_t> kDatagram{'h', 'e', 'l', 'l', 'o'};

TEST(Broadcast, RemovesOnlyTheSocketsOfObserversThatAreGone) {
    ScopedTempDir directory;
    const pid_t gone = deadPid();
    const std::string abandoned = makeSocketName(gone);
    const std::string regularFile = makeSocketName(gone);
    const std::string stillBinding = makeSocketName(getpid()); // refuses, but its owner lives
    const std::string foreign = "someone-elses.socket";
    const std::string live = makeSocketName(getpid());
    leaveDeadSocket(directory / abandoned);
    std::ofstream(directory / regularFile) << "not a socket";
    leaveDeadSocket(directory / stillBinding);
    leaveDeadSocket(directory / foreign);
    UniqueFd listener = bindDatagramSocket(directory / live);

    std::string error;
    ASSERT_TRUE(broadcast(directory.path(), kDatagram, &error)) << error;

    EXPECT_EQ(namesIn(directory.path()),
              (std::set<std::string>{regularFile, stillBinding, foreign, live}));
    EXPECT_EQ(drain(listener.get()), 1);
}

TEST(Broadcast, NeverFollowsASymbolicLinkOutOfTheFolder) {
    ScopedTempDir directory;
    ScopedTempDir elsewhere;
    UniqueFd outside = bindDatagramSocket(elsewhere / "victim");
    const std::string link = makeSocketName(getpid());
    std::filesystem::create_symlink(elsewhere / "victim", directory / link);
    UniqueFd live = bindDatagramSocket(directory / makeSocketName(getpid()));

    ASSERT_TRUE(broadcast(directory.path(), kDatagram));

    EXPECT_EQ(drain(live.get()), 1);
    EXPECT_EQ(drain(outside.get()), 0);
    EXPECT_TRUE(namesIn(directory.path()).contains(link));
}

TEST(Broadcast, AFullReceiverMissesDatagramsButNeverBlocksThePoster) {
    ScopedTempDir directory;
    UniqueFd idle = bindDatagramSocket(directory / makeSocketName(getpid()));
    int queueLength = 10;
    std::ifstream("/proc/sys/net/unix/max_dgram_qlen") >> queueLength;

    // A blocking send would hang here once the idle receiver's queue is full.
    for (int post = 0; post < queueLength + 5; ++post) {
        ASSERT_TRUE(broadcast(directory.path(), kDatagram)) << "post " << post;
    }
    int queued = drain(idle.get());
    EXPECT_GT(queued, 0);
    EXPECT_LT(queued, queueLength + 5);
}

TEST(Broadcast, LargeDatagramsReachEveryReceiverEvenWhenNoneHasReadYet) {
    // Unread datagrams stay charged to the sending socket; a few large ones fill its buffer
    // long before they fill the receivers' queues.
    ScopedTempDir directory;
    std::vector<UniqueFd> receivers;
    for (int i = 0; i < 12; ++i) {
        receivers.push_back(bindDatagramSocket(directory / makeSocketName(getpid())));
    }
    std::vector<std::uint8_t> large(kMaxDatagramSize, 'x');

    std::string error;
    ASSERT_TRUE(broadcast(directory.path(), large, &error)) << error;

    for (const UniqueFd& receiver : receivers) {
        EXPECT_EQ(drain(receiver.get()), 1);
    }
}

TEST(Broadcast, AMissingFolderMeansNobodyObserves) {
    ScopedTempDir directory;
    EXPECT_TRUE(broadcast(directory / "absent", kDatagram));
}

} // namespace
