/*
 * Exercises broadcast() against real datagram sockets that this process binds in a temporary
 * folder. Tests that only count arrivals post raw bytes; those about queues, order and loss post a
 * named, numbered message and read the sequence numbers back from each receiver. Receivers stay
 * idle until the test reads them, which is how their queues are made to fill. Queue sizes come
 * from maxDatagramQueue(), so the expected counts follow the limit of the machine.
 */
#include "platform/notify/broadcast.h"
#include "platform/notify/message.h"
#include "platform/notify/socket_dir.h"
#include "platform/notify/tests/socket_fixtures.h"
#include "platform/testsupport/eventually.h"
#include "platform/testsupport/testsupport.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <numeric>
#include <poll.h>
#include <vector>

namespace {

using tavrel::UniqueFd;

using namespace tavrel::notify;
using namespace tavrel::notify::testing;
using tavrel::testing::ScopedTempDir;

using namespace std::chrono_literals;

// Not an encoded message, so tests that post it can count arrivals but not decode them.
const std::vector<std::uint8_t> kDatagram{'h', 'e', 'l', 'l', 'o'};

// Bounds the wait of a test that is failing; passing tests never come near it.
constexpr auto kBroadcastPatience = 30s;

TEST(Broadcast, RemovesOnlyTheSocketsOfObserversThatAreGone) {
    ScopedTempDir directory;
    const pid_t gone = deadPid();
    const std::string abandoned = makeSocketName(gone);
    // Carries the same dead pid as the abandoned socket but is an ordinary file. Its survival
    // shows that a dead owner in the name is not enough for removal.
    const std::string regularFile = makeSocketName(gone);
    const std::string stillBinding = makeSocketName(getpid()); // refuses, but its owner lives
    // Only 6 characters follow the dot instead of 16 hex digits, so socketOwnerPid gives no pid
    // and nothing tells whether the owner is gone.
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
    // The names that refuse the datagram must not keep it from the one socket that listens.
    EXPECT_EQ(drain(listener.get()), 1);
}

TEST(Broadcast, NeverFollowsASymbolicLinkOutOfTheFolder) {
    ScopedTempDir directory;
    ScopedTempDir elsewhere;
    UniqueFd outside = bindDatagramSocket(elsewhere / "victim");
    // The link has a well-formed name with a living pid, so the name alone gives no ground to skip
    // it; only its being a link does.
    const std::string link = makeSocketName(getpid());
    std::filesystem::create_symlink(elsewhere / "victim", directory / link);
    UniqueFd live = bindDatagramSocket(directory / makeSocketName(getpid()));

    ASSERT_TRUE(broadcast(directory.path(), kDatagram));

    EXPECT_EQ(drain(live.get()), 1);
    EXPECT_EQ(drain(outside.get()), 0);
    EXPECT_TRUE(namesIn(directory.path()).contains(link));
}

// Uses EXPECT_TRUE because the ASSERT macros need a function returning void. If encoding fails,
// the test is marked failed and the caller goes on with an empty datagram.
NumberedDatagram numbered(const std::string& name) {
    auto datagram = encodeNumberedMessage(Message{name, "", {}});
    EXPECT_TRUE(datagram);
    return datagram.value_or(NumberedDatagram{});
}

// Reads numbered datagrams from `fd` until one carries `last`, or kBroadcastPatience passes; their
// sequences in the order they came.
std::vector<std::uint64_t> readSequencesUntil(int fd, std::uint64_t last) {
    std::vector<std::uint64_t> sequences;
    std::vector<std::uint8_t> buffer(kMaxDatagramSize);
    const auto deadline = std::chrono::steady_clock::now() + kBroadcastPatience;
    while (sequences.empty() || sequences.back() != last) {
        // Worked out anew on each pass, so the patience bounds the whole read and not the wait for
        // each single datagram.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd readable{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) <= 0) {
            break;
        }
        const ssize_t got = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got < 0) {
            continue;
        }
        const auto message = decodeMessage(std::span(buffer.data(), static_cast<std::size_t>(got)));
        // An undecodable datagram is recorded as 0. Callers wait for 1 or higher, so it never ends
        // the loop but does show up in their comparison.
        sequences.push_back(message ? message->sequence : 0);
    }
    return sequences;
}

TEST(Broadcast, AFullReceiverNeverBlocksThePosterAndGetsEveryDatagramInOrderOnceItReads) {
    ScopedTempDir directory;
    UniqueFd idle = bindDatagramSocket(directory / makeSocketName(getpid()));
    // Five more than the queue limit, while the kernel holds one beyond that limit. With a limit
    // of 10, 15 are posted, 11 fit in the socket's queue and 4 must wait on the poster's side.
    const int posts = maxDatagramQueue() + 5;

    // A blocking send would hang here once the idle receiver's queue is full.
    for (int post = 0; post < posts; ++post) {
        ASSERT_TRUE(broadcast(directory.path(), "N", numbered("N"))) << "post " << post;
    }

    std::vector<std::uint64_t> expected(posts);
    std::iota(expected.begin(), expected.end(), 1);
    EXPECT_EQ(readSequencesUntil(idle.get(), posts), expected);
}

TEST(Broadcast, AReceiverThatNeverReadsCostsThePosterItsBoundAndSeesWhatItMissed) {
    ScopedTempDir directory;
    UniqueFd idle = bindDatagramSocket(directory / makeSocketName(getpid()));
    // Overfills the kernel's queue and the poster's backlog together. At most kBacklogDatagrams +
    // maxDatagramQueue() + 1 can be kept, so at least 99 posts are lost.
    const std::uint64_t posts = kBacklogDatagrams + maxDatagramQueue() + 100;

    for (std::uint64_t post = 0; post < posts; ++post) {
        ASSERT_TRUE(broadcast(directory.path(), "N", numbered("N"))) << "post " << post;
    }

    const std::vector<std::uint64_t> sequences = readSequencesUntil(idle.get(), posts);
    ASSERT_FALSE(sequences.empty());
    // The highest number still arrives although earlier ones were lost, so the receiver can tell
    // from the jump how much it missed.
    EXPECT_EQ(sequences.back(), posts);
    // The kernel queues one datagram beyond max_dgram_qlen.
    EXPECT_LE(sequences.size(), kBacklogDatagrams + maxDatagramQueue() + 1);
    EXPECT_TRUE(std::ranges::is_sorted(sequences));
    // Sorted and without equal neighbours means strictly increasing: gaps are allowed here,
    // repeats and reordering are not.
    EXPECT_EQ(std::ranges::adjacent_find(sequences), sequences.end());
}

TEST(Broadcast, FullReceiversOfOneUserAreQueuedForOnlyUpToTheirShare) {
    ScopedTempDir directory;
    std::vector<UniqueFd> idle;
    // The <= binds one receiver more than the share, so exactly one must go without a backlog.
    for (std::size_t i = 0; i <= kMaxBackloggedReceiversPerUser; ++i) {
        idle.push_back(bindDatagramSocket(directory / makeSocketName(getpid())));
    }
    const int posts = maxDatagramQueue() + 5;
    for (int post = 0; post < posts; ++post) {
        ASSERT_TRUE(broadcast(directory.path(), "N", numbered("N")));
    }

    std::vector<int> received(idle.size());
    // Adds to the running totals on each call, since datagrams held by the poster reach a socket
    // only after a drain has made room. Calling it therefore changes both the sockets and the
    // counts.
    const auto complete = [&] {
        for (std::size_t i = 0; i < idle.size(); ++i) {
            received[i] += drain(idle[i].get());
        }
        return std::ranges::count(received, posts) ==
               static_cast<std::ptrdiff_t>(kMaxBackloggedReceiversPerUser);
    };
    ASSERT_TRUE(tavrel::testing::eventually(complete, kBroadcastPatience));
    // The one beyond the share kept what its own queue held (one beyond max_dgram_qlen), and
    // once it read, a mark of what it lost.
    const auto marked = [&] {
        // Called for its draining; the result does not matter here. With a limit of 10 there are
        // 15 posts: receivers within the share reach 15, and the one beyond it reaches 11 kept
        // plus 1 mark, which is 12.
        complete();
        return std::ranges::count(received, maxDatagramQueue() + 2) == 1;
    };
    EXPECT_TRUE(tavrel::testing::eventually(marked, kBroadcastPatience));
}

TEST(Broadcast, EachReceiverCountsItsOwnSequenceFromOne) {
    ScopedTempDir directory;
    UniqueFd early = bindDatagramSocket(directory / makeSocketName(getpid()));
    ASSERT_TRUE(broadcast(directory.path(), "N", numbered("N")));
    // Bound after the first post, so the second post is number 2 for the early socket and number 1
    // for this one.
    UniqueFd late = bindDatagramSocket(directory / makeSocketName(getpid()));
    ASSERT_TRUE(broadcast(directory.path(), "N", numbered("N")));

    EXPECT_EQ(readSequencesUntil(early.get(), 2), (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(readSequencesUntil(late.get(), 1), (std::vector<std::uint64_t>{1}));
}

// Sockets of this process with observers of "A" only, of every name, and with none known (a
// socket this process did not register, which gets everything).
TEST(Broadcast, OwnSocketsGetOnlyTheNamesTheirObserversHearNumberedWithoutGaps) {
    ScopedTempDir directory;
    const std::string picky = directory.path() + "/" + makeSocketName(getpid());
    const std::string everything = directory.path() + "/" + makeSocketName(getpid());
    UniqueFd pickyReceiver = bindDatagramSocket(picky);
    UniqueFd everythingReceiver = bindDatagramSocket(everything);
    UniqueFd unknownReceiver = bindDatagramSocket(directory / makeSocketName(getpid()));
    addOwnInterest(picky, "A");
    addOwnInterest(everything, "");

    for (const char* name : {"B", "A", "B"}) {
        ASSERT_TRUE(broadcast(directory.path(), name, numbered(name)));
    }

    // Only "A" reaches this socket, and as number 1: the "B" posted before it was withheld without
    // using up a number. Otherwise the receiver would take the gap for a loss.
    EXPECT_EQ(readSequencesUntil(pickyReceiver.get(), 1), (std::vector<std::uint64_t>{1}));
    EXPECT_EQ(drain(pickyReceiver.get()), 0);
    const std::vector<std::uint64_t> all{1, 2, 3};
    EXPECT_EQ(readSequencesUntil(everythingReceiver.get(), 3), all);
    EXPECT_EQ(readSequencesUntil(unknownReceiver.get(), 3), all);

    // Without observers it gets nothing; forgotten, it is a socket like any other.
    removeOwnInterest(picky, "A");
    ASSERT_TRUE(broadcast(directory.path(), "A", numbered("A")));
    EXPECT_EQ(drain(pickyReceiver.get()), 0);
    forgetOwnSocket(picky);
    forgetOwnSocket(everything);
    ASSERT_TRUE(broadcast(directory.path(), "B", numbered("B")));
    // The count goes on from the 1 it had. The two earlier "B" posts and the "A" sent while it had
    // no observers were withheld, and none of them was numbered.
    EXPECT_EQ(readSequencesUntil(pickyReceiver.get(), 2), (std::vector<std::uint64_t>{2}));
}

TEST(Broadcast, LargeDatagramsReachEveryReceiverEvenWhenNoneHasReadYet) {
    // Unread datagrams stay charged to the sending socket; a few large ones fill its buffer
    // long before they fill the receivers' queues.
    ScopedTempDir directory;
    std::vector<UniqueFd> receivers;
    for (int i = 0; i < 12; ++i) {
        receivers.push_back(bindDatagramSocket(directory / makeSocketName(getpid())));
    }
    // Filler at the size limit. It goes through the overload for raw bytes, so it need not be a
    // valid message.
    std::vector<std::uint8_t> large(kMaxDatagramSize, 'x');

    std::string error;
    ASSERT_TRUE(broadcast(directory.path(), large, &error)) << error;

    for (const UniqueFd& receiver : receivers) {
        EXPECT_EQ(drain(receiver.get()), 1);
    }
}

TEST(Broadcast, AMissingFolderMeansNobodyObserves) {
    ScopedTempDir directory;
    // Posting with no folder counts as success, because having no observers is not an error.
    EXPECT_TRUE(broadcast(directory / "absent", kDatagram));
}

} // namespace
