/*
 * Runs the distributed centre end to end, over real sockets in a notify folder under a temporary
 * root. Most tests add observers, post from this process or from a helper process, and then turn
 * the run loop until the expected notification has been recorded. Nothing is delivered until the
 * loop runs, so checks on what was heard come after runUntil. Many tests post a closing
 * notification or add a last observer, whose arrival shows that everything before it has been
 * handled. Others look at the folder itself to follow the life of the socket files.
 */
#include "platform/notify/broadcast.h"
#include "platform/notify/distributed_center.h"
#include "platform/notify/message.h"
#include "platform/notify/socket_dir.h"
#include "platform/notify/tests/helper_process.h"
#include "platform/notify/tests/helper_protocol.h"
#include "platform/notify/tests/socket_fixtures.h"
#include "platform/plist/codec.h"
#include "platform/runloop/run_loop.h"
#include "platform/testsupport/testsupport.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using tavrel::UniqueFd;

using namespace std::chrono_literals;
using namespace tavrel::notify;
using namespace tavrel::notify::testing;
using tavrel::RunLoop;
using tavrel::notify::testing::kPatience;
using tavrel::testing::ScopedRoot;

// Holds a centre on its own run loop and the list its recording handler fills. The order of
// members matters: the root must be in force before the centre uses the folder, and the centre
// refers to the loop, so both are declared before it and destroyed after it.
class DistributedNotificationCenterTest : public ::testing::Test {
  protected:
    // Runs the loop until `done`, or fails the test after kPatience.
    void runUntil(const std::function<bool()>& done) {
        // A failed ASSERT leaves only this helper and the test body goes on, so tests check the
        // size of a list before they index into it.
        ASSERT_TRUE(loop.runUntil(done, kPatience)) << "nothing arrived";
    }

    ScopedRoot root;
    RunLoop loop;
    DistributedNotificationCenter center{loop};
    std::vector<DistributedNotification> heard;

    // The handler copies each notification into `heard` through `this`, so it must not be called
    // once the fixture is gone.
    DistributedNotificationCenter::Handler record() {
        return
            [this](const DistributedNotification& notification) { heard.push_back(notification); };
    }
};

TEST_F(DistributedNotificationCenterTest, DeliversAcrossProcessesWithThePostersCredentials) {
    auto registration = center.addObserver("com.tavrel.test.crossed", "", record());
    ASSERT_TRUE(registration);

    Helper poster({"post", "com.tavrel.test.crossed", "com.tavrel.test.sender", "ScanId=42"});
    runUntil([&] { return !heard.empty(); });

    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].name, "com.tavrel.test.crossed");
    EXPECT_EQ(heard[0].object, "com.tavrel.test.sender");
    // The helper's "ScanId=42" argument arrives as the string "42", not as a number.
    EXPECT_EQ(heard[0].userInfo, (pl::Dictionary{{"ScanId", pl::Value("42")}}));
    EXPECT_EQ(heard[0].senderUid, getuid());
    // Compared with the pid of the spawned helper, which shows that the credentials name the real
    // poster and not the process that receives.
    EXPECT_EQ(heard[0].senderPid, poster.pid());
    EXPECT_EQ(poster.wait(), 0);
}

TEST_F(DistributedNotificationCenterTest, AnotherProcessHearsUsAndItsSocketGoesAfterItDies) {
    const std::string directory = notifyDirectory();
    Helper observer({"observe", "--count", "2", "com.tavrel.test.hello"});
    // Waiting for this line makes sure the helper's socket is bound before the folder is listed
    // and the first post is made.
    ASSERT_EQ(observer.readLine(), "ready");
    const auto sockets = namesIn(directory);
    ASSERT_EQ(sockets.size(), 1u);

    ASSERT_TRUE(center.post("com.tavrel.test.hello", "", {{"Identifier", pl::Value("7")}}));
    EXPECT_EQ(
        observer.readLine(),
        describe(
            {"com.tavrel.test.hello", "", {{"Identifier", pl::Value("7")}}, getuid(), getpid()}));

    observer.kill();
    // The socket file outlives the killed process. The post below finds nobody behind the name and
    // removes it, which is why the folder is empty only afterwards.
    EXPECT_EQ(namesIn(directory), sockets);
    ASSERT_TRUE(center.post("com.tavrel.test.hello"));
    EXPECT_TRUE(namesIn(directory).empty());
}

TEST_F(DistributedNotificationCenterTest, AProcessThatExitsRemovesItsDefaultCentresSocket) {
    const std::string directory = notifyDirectory();
    Helper observer({"observe-default", "com.tavrel.test.goodbye"});
    ASSERT_EQ(observer.readLine(), "ready");
    ASSERT_EQ(namesIn(directory).size(), 1u);

    ASSERT_TRUE(center.post("com.tavrel.test.goodbye"));
    EXPECT_EQ(observer.wait(), 0);
    // No post comes between the exit and this check, so the file was removed by the exiting
    // process itself and not by a later poster.
    EXPECT_TRUE(namesIn(directory).empty());
}

TEST_F(DistributedNotificationCenterTest, OwnPostsArriveOnceFromTheRunLoopNeverInsidePost) {
    auto registration = center.addObserver("", "", record());

    ASSERT_TRUE(center.post("com.tavrel.test.first"));
    // The datagram is already sent, but the handler has not run: delivery waits for the loop, so a
    // caller of post is never re-entered by its own observer.
    EXPECT_TRUE(heard.empty());
    ASSERT_TRUE(center.post("com.tavrel.test.last"));
    // Waiting for the last name and not just for any arrival lets a repeated first notification
    // show up as a third entry.
    runUntil([&] { return !heard.empty() && heard.back().name == "com.tavrel.test.last"; });

    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[0].name, "com.tavrel.test.first");
    EXPECT_EQ(heard[0].senderPid, getpid());
}

// Sockets of this user that never read hold the user's whole share of the poster's queues, so
// the centre's full socket gets none and loses the end of a burst: nothing after it would show
// the jump.
TEST_F(DistributedNotificationCenterTest, AnObserverThatLostTheEndOfABurstIsToldHowMuch) {
    std::vector<MissedNotifications> missed;
    ObserverOptions options;
    options.missed = [&](const MissedNotifications& what) { missed.push_back(what); };
    auto registration = center.addObserver("com.tavrel.test.burst", "", record(), options);
    ASSERT_TRUE(registration);
    std::vector<UniqueFd> idle;
    for (std::size_t i = 0; i < kMaxBackloggedReceiversPerUser; ++i) {
        // Named to sort before the centre's socket, so that posts reach them first.
        char name[64];
        // Gives names of the same shape as makeSocketName: for i = 1 the part after the dot is
        // fifteen zeros and a 1. A random part is practically certain to sort after these.
        std::snprintf(name, sizeof name, "%d.%016zx", getpid(), i);
        idle.push_back(bindDatagramSocket(notifyDirectory() + "/" + name));
    }
    // The kernel holds one datagram beyond the limit. With a limit of 10, 11 are kept, 14 are
    // posted and the last 3 are lost.
    const std::size_t kept = maxDatagramQueue() + 1;
    const std::uint64_t lost = 3;

    for (std::size_t post = 0; post < kept + lost; ++post) {
        ASSERT_TRUE(center.post("com.tavrel.test.burst"));
    }
    // Waits for both, because the report of the loss can come only after the loop has read the
    // full socket and made room in it.
    runUntil([&] { return heard.size() == kept && !missed.empty(); });

    ASSERT_EQ(missed.size(), 1u);
    // The loss is reported once with its total, not once for each lost notification.
    EXPECT_EQ(missed[0].count, lost);
    EXPECT_EQ(missed[0].senderPid, getpid());
}

TEST_F(DistributedNotificationCenterTest, ObserversChooseByNameAndObject) {
    std::vector<std::string> log;
    // The label is captured by value because the handler outlives this call; `log` is captured by
    // reference and outlives the registrations made below.
    auto observe = [&](std::string name, std::string object, std::string label) {
        return center.addObserver(name, object, [&log, label](const DistributedNotification& n) {
            log.push_back(label + ":" + n.name + "/" + n.object);
        });
    };
    auto byName = observe("N", "", "name");
    auto byObject = observe("N", "X", "object");
    auto everything = observe("", "", "all");

    ASSERT_TRUE(center.post("N", "X"));
    ASSERT_TRUE(center.post("N", "Y"));
    ASSERT_TRUE(center.post("M"));
    ASSERT_TRUE(center.post("end"));
    // Only the observer of everything hears "end". As it is posted last, its arrival means the
    // three earlier posts have been delivered.
    runUntil([&] { return !log.empty() && log.back() == "all:end/"; });

    // Within one post the observers are called in the order they were added. "N" with object "Y"
    // skips the observer that asked for "X", and "M" reaches only the observer of everything.
    EXPECT_EQ(log, (std::vector<std::string>{"name:N/X", "object:N/X", "all:N/X", "name:N/Y",
                                             "all:N/Y", "all:M/", "all:end/"}));
}

TEST_F(DistributedNotificationCenterTest, AcceptedUidsLetOnlyThoseSendersThrough) {
    const uid_t me = getuid();
    const uid_t other = me + 1;
    // No list at all accepts every sender, while an empty list accepts none; the first and last
    // cases keep these two apart.
    const struct {
        const char* label;
        std::optional<std::vector<uid_t>> accepted;
        bool hears;
    } cases[] = {
        {"any sender", std::nullopt, true},
        {"only me", std::vector<uid_t>{me}, true},
        {"another and me", std::vector<uid_t>{other, me}, true},
        {"only another", std::vector<uid_t>{other}, false},
        {"nobody", std::vector<uid_t>{}, false},
    };
    std::vector<std::string> heardBy;
    std::vector<DistributedNotificationCenter::Registration> registrations;
    for (const auto& c : cases) {
        registrations.push_back(center.addObserver(
            "N", "", [&heardBy, label = c.label](auto&) { heardBy.push_back(label); },
            {.acceptedUids = c.accepted}));
    }
    // Added after the cases and observing the same name, so once it has heard the post, each case
    // before it has had its turn. Without it, silence from the last two could just mean that
    // nothing had arrived yet.
    auto sentinel = center.addObserver("N", "", record());

    ASSERT_TRUE(center.post("N"));
    runUntil([&] { return !heard.empty(); });

    for (const auto& c : cases) {
        EXPECT_EQ(std::ranges::count(heardBy, std::string(c.label)), c.hears ? 1 : 0) << c.label;
    }
}

TEST_F(DistributedNotificationCenterTest, RootOnlyObserverIgnoresAnotherUsersPost) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "posting as another user needs root";
    }
    constexpr uid_t kNobody = 65534;
    // The unprivileged poster must reach the notify folder under the temporary root.
    ASSERT_EQ(chmod(root.path().c_str(), 0755), 0);
    std::vector<DistributedNotification> rootOnly;
    // Hears both posts, which proves that the unprivileged one did arrive and that its absence
    // from `rootOnly` comes from the uid filter.
    auto anyone = center.addObserver("com.tavrel.vigimon.alert", "", record());
    auto trusted =
        center.addObserver("com.tavrel.vigimon.alert", "",
                           [&](const DistributedNotification& n) { rootOnly.push_back(n); },
                           {.acceptedUids = std::vector<uid_t>{0}});

    Helper intruder({"post", "--uid", std::to_string(kNobody), "com.tavrel.vigimon.alert"});
    // The first post must be heard before the second helper starts; otherwise the two processes
    // could post in either order and heard[0] might be root's.
    runUntil([&] { return heard.size() == 1; });
    EXPECT_EQ(intruder.wait(), 0);
    EXPECT_EQ(heard[0].senderUid, kNobody);

    Helper service({"post", "com.tavrel.vigimon.alert"});
    runUntil([&] { return heard.size() == 2; });
    // One entry after two posts, and the checks below tie it to the second helper by uid and pid.
    ASSERT_EQ(rootOnly.size(), 1u);
    EXPECT_EQ(rootOnly[0].senderUid, 0u);
    EXPECT_EQ(rootOnly[0].senderPid, service.pid());
}

TEST_F(DistributedNotificationCenterTest, MalformedDatagramsAreDroppedWithoutHarm) {
    auto registration = center.addObserver("", "", record());
    const auto names = namesIn(notifyDirectory());
    // The centre's own socket is the only one in the folder, so its random name can be taken from
    // the listing.
    ASSERT_EQ(names.size(), 1u);
    const sockaddr_un address = socketAddress(notifyDirectory() + "/" + *names.begin());
    UniqueFd sender(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // Writes straight to the centre's socket, because post() encodes a message of its own and
    // could not send such bytes.
    auto send = [&](const std::vector<std::uint8_t>& bytes) {
        EXPECT_EQ(sendto(sender.get(), bytes.data(), bytes.size(), 0,
                         reinterpret_cast<const sockaddr*>(&address), sizeof address),
                  static_cast<ssize_t>(bytes.size()));
    };
    auto valid = encodeMessage({"com.tavrel.test.valid", "", {}});
    ASSERT_TRUE(valid);
    std::vector<std::uint8_t> oversized(*valid);
    // Starts as a valid message and is padded to one byte over the limit. The receiving buffer is
    // exactly the limit, so the kernel flags the datagram as truncated and it is dropped for that.
    oversized.resize(kMaxDatagramSize + 1);

    send({});
    send({0xde, 0xad, 0xbe, 0xef});
    send({'b', 'p', 'l', 'i', 's', 't', '0', '0', 0xff});
    send(oversized);

    // A valid message that smuggles a descriptor: dropped, and the descriptor not kept.
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    UniqueFd readEnd(pipeFds[0]);
    {
        // Closed at the end of this block. From then on, a write end that stays open can only be
        // the copy that travelled with the message.
        UniqueFd writeEnd(pipeFds[1]);
        iovec vector{valid->data(), valid->size()};
        // Aligned for cmsghdr because the CMSG macros access the buffer through that type.
        alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr header{};
        header.msg_name = const_cast<sockaddr_un*>(&address);
        header.msg_namelen = sizeof address;
        header.msg_iov = &vector;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        cmsghdr* rights = CMSG_FIRSTHDR(&header);
        rights->cmsg_level = SOL_SOCKET;
        rights->cmsg_type = SCM_RIGHTS;
        rights->cmsg_len = CMSG_LEN(sizeof(int));
        int passed = writeEnd.get();
        std::memcpy(CMSG_DATA(rights), &passed, sizeof passed);
        ASSERT_EQ(sendmsg(sender.get(), &header, 0), static_cast<ssize_t>(valid->size()));
    }

    // Datagrams leave the socket in the order they were queued, so when this one is heard, the bad
    // ones before it have been taken and the centre still works.
    ASSERT_TRUE(center.post("com.tavrel.test.after"));
    runUntil([&] { return !heard.empty(); });

    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].name, "com.tavrel.test.after");
    pollfd hangup{readEnd.get(), POLLIN, 0};
    // A timeout of 0 suffices because the message was dealt with before the loop returned. POLLHUP
    // is reported without being asked for, and only once no write end of the pipe is open.
    ASSERT_EQ(poll(&hangup, 1, 0), 1);
    EXPECT_TRUE(hangup.revents & POLLHUP) << "the smuggled descriptor is still open";
}

TEST_F(DistributedNotificationCenterTest, PostWorksWithoutObserversAndRefusesOversizedOnes) {
    std::string error;
    EXPECT_TRUE(center.post("com.tavrel.test.unheard", "", {}, &error)) << error;
    // The blob alone is as large as a whole datagram may be, so the name and the encoding around
    // it push the message over the limit.
    EXPECT_FALSE(
        center.post("com.tavrel.test.big", "", {{"blob", pl::Data(kMaxDatagramSize)}}, &error));
    EXPECT_FALSE(error.empty());
}

TEST(DistributedNotificationCenter, SocketLivesFromTheFirstObserverUntilTheCentreGoes) {
    ScopedRoot root;
    RunLoop loop;
    const std::string directory = notifyDirectory();
    // Held by pointer so that the test can destroy the centre while the run loop and the root are
    // still there.
    auto center = std::make_unique<DistributedNotificationCenter>(loop);
    // Constructing a centre binds nothing; a process that only posts leaves no socket in the
    // folder.
    EXPECT_TRUE(namesIn(directory).empty());

    auto registration = center->addObserver("N", "", [](const DistributedNotification&) {});
    const auto names = namesIn(directory);
    ASSERT_EQ(names.size(), 1u);
    struct stat info {};
    ASSERT_EQ(stat(directory.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 01777u);
    ASSERT_EQ(stat((directory + "/" + *names.begin()).c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0666u);

    registration.reset();
    // Dropping the last observer keeps the same socket under the same name. Only destroying the
    // centre below removes the file.
    EXPECT_EQ(namesIn(directory), names);
    center.reset();
    EXPECT_TRUE(namesIn(directory).empty());
}

TEST(DistributedNotificationCenter, ObserversAreAddedOnlyOnTheCentresThread) {
    ScopedRoot root;
    RunLoop loop;
    DistributedNotificationCenter center(loop);
    std::thread other([&] {
        // The centre belongs to the thread that constructed it, here the test's. The call from
        // another thread has to throw std::logic_error instead of touching the centre's state.
        EXPECT_THROW((void)center.addObserver("N", "", [](const DistributedNotification&) {}),
                     std::logic_error);
    });
    // The thread uses `center` by reference, so it must finish before the centre goes out of
    // scope.
    other.join();
}

} // namespace
