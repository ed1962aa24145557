/*
 * Checks that VENG_PreDisinfect gives the caller write access to a protected file and that
 * VENG_PostDisinfect undoes it from the record the first call handed out. Steps that need lowered
 * rights run in a forked child, whose exit status brings the number of the failed step back to the
 * parent's EXPECT_EQ. Fixture prepares the file before the rights are dropped, becomeNobody drops
 * them, and modeOf and threadFileSystemGroup observe the effect. Without root, two tests skip and
 * the others run as the current user.
 */
#include "enginehost/engine_platform.h"
#include "platform/log/capture.h"
#include "platform/testsupport/testsupport.h"

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <string>
#include <sys/fsuid.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using tavrel::testing::ScopedTempDir;

constexpr uid_t kNobody = 65534;
constexpr gid_t kUnrelatedGroup = 4242;

// Runs body in a forked child; answers its exit status, or -1 when it did not exit normally.
// Failing steps exit with their own number so that a failure says where it happened.
int runInChild(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    // The child leaves through _exit, so the exit handlers and unflushed stdio buffers inherited
    // from the test process do not run a second time. Rights dropped in the body end with the
    // child.
    if (pid == 0) {
        ::_exit(body());
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// setfsgid returns the previous id whether or not it succeeds, and -1 is not a valid id, so this
// reads the calling thread's value without changing it.
gid_t threadFileSystemGroup() {
    return static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1)));
}

// Drops root for nobody; with keepSetGid the thread may still switch its group ids.
bool becomeNobody(bool keepSetGid) {
    // This must come before the user id changes: without it, the kernel clears the permitted
    // capabilities once no user id is 0 any more.
    if (keepSetGid && ::prctl(PR_SET_KEEPCAPS, 1) != 0) {
        return false;
    }
    // The user id goes last, because a process that is no longer root may not change its groups.
    // setresgid also moves the file system group to nobody, the value the tests compare against.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0) {
        return false;
    }
    if (!keepSetGid) {
        return true;
    }
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) != 0) {
        return false;
    }
    // Leaving user id 0 empties the effective set even when the permitted set is kept, so the one
    // capability needed is raised again. Version 3 splits the sets into two 32-bit words;
    // CAP_SETGID lies in the first.
    data[0].effective |= 1u << CAP_SETGID;
    return ::syscall(SYS_capset, &header, data) == 0;
}

// A failed stat gives 0, which differs from each mode the tests expect, so a missing file shows up
// as a mismatch.
mode_t modeOf(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

struct Fixture {
    // Declared before path, whose initializer uses it.
    ScopedTempDir dir;
    std::string path = dir / "target";

    Fixture(mode_t mode, uid_t owner, gid_t group) {
        // mkdtemp folders are private; the unprivileged child must reach the file.
        ::chmod(dir.path().c_str(), 0755);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
        ::close(fd);
        // Only root can give a file away; otherwise it stays with the user running the test.
        if (::geteuid() == 0) {
            EXPECT_EQ(::chown(path.c_str(), owner, group), 0);
        }
        // Unlike the mode given to open, chmod is not filtered by the umask, so the file gets
        // exactly the requested bits.
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    }
};

bool runningAsRoot() {
    return ::geteuid() == 0;
}

TEST(DisinfectPermission, ReadOnlyFileOfTheCallerGetsOwnerWriteThenItsModeBack) {
    Fixture file(0444, kNobody, kNobody);
    const int status = runInChild([&] {
        // Root passes write checks whatever the mode says, so the child must first become the
        // file's plain owner.
        if (runningAsRoot() && !becomeNobody(false)) {
            return 1;
        }
        VENG_DisinfectRecord* record = nullptr;
        if (VENG_PreDisinfect(file.path.c_str(), &record) != 0 || record == nullptr) {
            return 2;
        }
        // Only the owner's write bit is added: 0444 | 0200 is 0644.
        if (modeOf(file.path) != 0644) {
            return 3;
        }
        const int fd = ::open(file.path.c_str(), O_WRONLY);
        if (fd < 0 || ::write(fd, "x", 1) != 1) {
            return 4;
        }
        ::close(fd);
        if (VENG_PostDisinfect(file.path.c_str(), record) != 0) {
            return 5;
        }
        return modeOf(file.path) == 0444 ? 0 : 6;
    });
    EXPECT_EQ(status, 0);
}

TEST(DisinfectPermission, AModeThatCannotBeRestoredIsReportedAndLogged) {
    Fixture file(0444, kNobody, kNobody);
    // The child removes the file between the two calls, so the restore has nothing to act on.
    ASSERT_EQ(::chmod(file.dir.path().c_str(), 0777), 0);
    const int status = runInChild([&] {
        if (runningAsRoot() && !becomeNobody(false)) {
            return 1;
        }
        // Created inside the child, because messages logged there do not reach the parent's
        // memory.
        tavrel::log::ScopedLogCapture capture;
        VENG_DisinfectRecord* record = nullptr;
        if (VENG_PreDisinfect(file.path.c_str(), &record) != 0 || record == nullptr) {
            return 2;
        }
        if (::unlink(file.path.c_str()) != 0) {
            return 3;
        }
        if (VENG_PostDisinfect(file.path.c_str(), record) == 0) {
            return 4;
        }
        const auto messages = capture.messages();
        // Only the start of the message is compared, so a reason may follow the path.
        const std::string expected = "could not restore mode 0444 of " + file.path;
        return messages.size() == 1 && messages[0].starts_with(expected) ? 0 : 5;
    });
    EXPECT_EQ(status, 0);
}

TEST(DisinfectPermission, FileOfSomeoneElseIsRefusedAndLeftAsItWas) {
    if (!runningAsRoot()) {
        GTEST_SKIP() << "needs root to give the file to another user";
    }
    Fixture file(0444, 0, 0);
    const int status = runInChild([&] {
        if (!becomeNobody(false)) {
            return 1;
        }
        VENG_DisinfectRecord* record = nullptr;
        if (VENG_PreDisinfect(file.path.c_str(), &record) != 22 || record != nullptr) {
            return 2;
        }
        // A refused call must also leave the thread in the group it started with.
        if (threadFileSystemGroup() != kNobody) {
            return 3;
        }
        return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(modeOf(file.path), 0444u)
        << "no write bit may be left behind, least of all for others";
}

TEST(DisinfectPermission, GroupSwitchHoldsForTheCallingThreadOnly) {
    if (!runningAsRoot()) {
        GTEST_SKIP() << "needs root to keep the right to switch groups";
    }
    // Only the file's group may write it; the unprivileged caller is not in that group.
    Fixture file(0460, 0, kUnrelatedGroup);
    const int status = runInChild([&] {
        if (!becomeNobody(true)) {
            return 1;
        }
        // A thread that already runs when the group is switched, as the daemon's others do.
        int wake[2];
        if (::pipe(wake) != 0) {
            return 8;
        }
        // The other thread starts before the switch but blocks on the pipe until a byte is written
        // after VENG_PreDisinfect has returned. It therefore reports its group at a time when the
        // calling thread is already switched.
        gid_t otherThreadGroup = 0;
        std::thread other([&] {
            char byte;
            if (::read(wake[0], &byte, 1) == 1) {
                otherThreadGroup = threadFileSystemGroup();
            }
        });
        VENG_DisinfectRecord* record = nullptr;
        const int result = VENG_PreDisinfect(file.path.c_str(), &record);
        const gid_t switched = threadFileSystemGroup();
        const bool woke = ::write(wake[1], "x", 1) == 1;
        // join also orders the other thread's write of otherThreadGroup before the comparison
        // below.
        other.join();
        if (result != 0 || record == nullptr || !woke) {
            return 2;
        }
        if (switched != kUnrelatedGroup) {
            return 3;
        }
        // The effective group stays nobody too: only the file system group of one thread moves.
        if (otherThreadGroup != kNobody || ::getegid() != kNobody) {
            return 4;
        }
        // Group write was already granted by 0460, so switching groups was enough and the mode
        // stays untouched.
        if (modeOf(file.path) != 0460) {
            return 5;
        }
        if (VENG_PostDisinfect(file.path.c_str(), record) != 0) {
            return 6;
        }
        return threadFileSystemGroup() == kNobody ? 0 : 7;
    });
    EXPECT_EQ(status, 0);
}

TEST(DisinfectPermission, ArgumentsAndFilesThatNeedNothing) {
    ScopedTempDir dir;
    const std::string path = dir / "writable";
    ::close(::open(path.c_str(), O_WRONLY | O_CREAT, 0600));

    VENG_DisinfectRecord* record = nullptr;
    EXPECT_EQ(VENG_PreDisinfect(path.c_str(), nullptr), 10);
    EXPECT_EQ(VENG_PreDisinfect(nullptr, &record), 13);
    EXPECT_EQ(record, nullptr);
    EXPECT_EQ(VENG_PreDisinfect(path.c_str(), &record), 0);
    EXPECT_EQ(record, nullptr);
    // A null record is what the first call gives when nothing had to change, so there is nothing
    // to undo; a null path is still refused.
    EXPECT_EQ(VENG_PostDisinfect(path.c_str(), nullptr), 0);
    EXPECT_EQ(VENG_PostDisinfect(nullptr, nullptr), 13);
    EXPECT_EQ(modeOf(path), 0600u);
}

} // namespace
