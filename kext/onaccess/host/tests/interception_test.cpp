// The host program intercepting real opens and executions in a marked temporary directory,
// with this test as its daemon. Needs root and fanotify permission events; skipped otherwise.
// Only the children this test forks open marked files; the test itself never does, except
// where it excludes itself.
#include "kext/onaccess/host/tests/test_daemon.h"
#include "platform/kernel/kauth.h"
#include "platform/testsupport/child_process.h"
#include "platform/testsupport/eventually.h"
#include "platform/testsupport/testsupport.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <iostream>
#include <sched.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace tavrel::kvq::testing {
namespace {

using namespace std::chrono_literals;

// Why interception cannot be tested here, or "" when it can.
std::string unavailable() {
    if (::geteuid() != 0) {
        return "needs root for fanotify permission events";
    }
    UniqueFd group(::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC));
    if (!group) {
        return std::string("fanotify permission events unavailable: ") + std::strerror(errno);
    }
    return "";
}

int waitStatus(pid_t child) {
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// The error number of an open by a forked child, 0 when it opened.
std::future<int> openInChild(std::string path) {
    return std::async(std::launch::async, [path = std::move(path)] {
        const pid_t child = ::fork();
        if (child == 0) {
            const int fd = ::open(path.c_str(), O_RDONLY);
            ::_exit(fd < 0 ? errno : 0);
        }
        return waitStatus(child);
    });
}

// The exit status of a forked child that executes `path`.
std::future<int> executeInChild(std::string path) {
    return std::async(std::launch::async, [path = std::move(path)]() mutable {
        const pid_t child = ::fork();
        if (child == 0) {
            char* const argv[] = {path.data(), nullptr};
            ::execv(path.c_str(), argv);
            ::_exit(127);
        }
        return waitStatus(child);
    });
}

// The result of `work`, run by a forked child inside the mount namespace of process `pid`.
std::future<int> inMountNamespaceOf(pid_t pid, std::function<int()> work) {
    return std::async(std::launch::async, [pid, work = std::move(work)] {
        const pid_t child = ::fork();
        if (child == 0) {
            const int ns =
                ::open(("/proc/" + std::to_string(pid) + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC);
            if (ns < 0 || ::setns(ns, CLONE_NEWNS) != 0) {
                ::_exit(126);
            }
            ::_exit(work());
        }
        return waitStatus(child);
    });
}

using tavrel::testing::openError;

bool isPermissionError(int error) {
    return error == EPERM || error == EACCES;
}

class InterceptionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const std::string reason = unavailable(); !reason.empty()) {
            GTEST_SKIP() << reason;
        }
        std::ofstream(marked / "file", std::ios::binary) << "0123456789";
    }

    void startHost(std::chrono::milliseconds waitLimit = 500ms, int accessingThreads = 4,
                   std::vector<std::string> more = {}) {
        std::vector<std::string> argv{TAVREL_KVQ_HOST,
                                      "--mark-directory",
                                      marked.path(),
                                      "--wait-limit-ms",
                                      std::to_string(waitLimit.count()),
                                      "--accessing-threads",
                                      std::to_string(accessingThreads),
                                      "--ready-fd",
                                      "1"};
        argv.insert(argv.end(), more.begin(), more.end());
        host = tavrel::testing::ChildProcess::start(argv);
        ASSERT_TRUE(host);
        ASSERT_TRUE(host->waitForLine("ready", 60s));
        ASSERT_EQ(daemon.connect(), 0);
        ASSERT_EQ(kvq_command(KVQ_CMD_ACTIVATE), 0);
    }

    tavrel::testing::ScopedRoot root;
    tavrel::testing::ScopedTempDir marked;
    std::unique_ptr<tavrel::testing::ChildProcess> host;
    TestDaemon daemon;
};

TEST_F(InterceptionTest, TheDaemonsVerdictDecidesTheOpen) {
    startHost();
    for (const std::uint8_t verdict : {KVQ_RESULT_DENY, KVQ_RESULT_ALLOW}) {
        auto opened = openInChild(marked / "file");
        const auto request = daemon.nextRequest(5s);
        ASSERT_TRUE(request);
        EXPECT_EQ(request->path, marked / "file");
        EXPECT_NE(request->header.action & kernel::KAUTH_VNODE_READ_DATA, 0u);
        ASSERT_TRUE(daemon.complete(verdict));
        const int error = opened.get();
        if (verdict == KVQ_RESULT_DENY) {
            EXPECT_TRUE(isPermissionError(error)) << std::strerror(error);
        } else {
            EXPECT_EQ(error, 0) << std::strerror(error);
        }
    }
}

TEST_F(InterceptionTest, TheDaemonReadsAndChangesTheHeldFile) {
    startHost();
    auto opened = openInChild(marked / "file");
    ASSERT_TRUE(daemon.nextRequest(5s));
    EXPECT_EQ(remote_size(daemon), 10u);
    EXPECT_EQ(remote_read(daemon, 0, 100), "0123456789");

    const std::string patch = "abc";
    const auto written = daemon.request(KVQ_KCTL_REQ_WRITE, 1, 3, std::as_bytes(std::span(patch)));
    ASSERT_TRUE(written);
    EXPECT_EQ(written->header.error, 0u);
    const std::byte none[1] = {};
    const auto resized = daemon.request(KVQ_KCTL_REQ_SETSIZE, 6, 1, none);
    ASSERT_TRUE(resized);
    EXPECT_EQ(resized->header.error, 0u);
    EXPECT_EQ(remote_read(daemon, 0, 100), "0abc45");
    EXPECT_EQ(remote_size(daemon), 6u);
    ASSERT_TRUE(daemon.complete(KVQ_RESULT_ALLOW));
    EXPECT_EQ(opened.get(), 0);
    EXPECT_EQ(std::filesystem::file_size(marked / "file"), 6u);
}

TEST_F(InterceptionTest, AnExcludedCallerOpensUnheld) {
    startHost();
    ASSERT_EQ(kvq_command(KVQ_CMD_EXCLUDE_SELF), 0);
    UniqueFd file(::open((marked / "file").c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(file);
    EXPECT_FALSE(daemon.nextRequest(200ms));
}

TEST_F(InterceptionTest, OpensPassWithoutADaemonAndAfterTheTimeOut) {
    startHost(300ms);
    auto unanswered = openInChild(marked / "file");
    EXPECT_TRUE(daemon.nextRequest(5s));
    EXPECT_EQ(unanswered.get(), 0); // nobody answered: the wait ran out

    daemon.disconnect();
    EXPECT_EQ(openInChild(marked / "file").get(), 0);
}

TEST_F(InterceptionTest, TheDaemonsGoingIsSeenAfterTheThreadThatAnsweredFallsIdle) {
    startHost();
    auto opened = openInChild(marked / "file");
    ASSERT_TRUE(daemon.nextRequest(5s));
    ASSERT_TRUE(daemon.complete(KVQ_RESULT_ALLOW));
    EXPECT_EQ(opened.get(), 0);
    ASSERT_EQ(kvq_command(KVQ_CMD_DEACTIVATE), 0);
    daemon.disconnect();
    // Activation needs a connected daemon: refused once the host has seen it go, which takes
    // the answering thread giving the daemon's connection back to its session thread. (An
    // activation that still succeeded is undone; the daemon's going may undo it first.)
    EXPECT_TRUE(tavrel::testing::eventually([] {
        if (kvq_command(KVQ_CMD_ACTIVATE) == EPERM) {
            return true;
        }
        kvq_command(KVQ_CMD_DEACTIVATE);
        return false;
    }));
}

TEST_F(InterceptionTest, AnExecutionArrivesWithTheExecuteBit) {
    const std::string program = marked / "program";
    std::filesystem::copy_file("/bin/true", program);
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
    startHost();
    auto executed = executeInChild(program);
    bool executeSeen = false;
    while (executed.wait_for(0ms) != std::future_status::ready) {
        const auto request = daemon.nextRequest(200ms);
        if (request) {
            EXPECT_EQ(request->path, program);
            executeSeen = executeSeen || (request->header.action & kernel::KAUTH_VNODE_EXECUTE);
            ASSERT_TRUE(daemon.complete(KVQ_RESULT_ALLOW));
        }
    }
    EXPECT_EQ(executed.get(), 0);
    EXPECT_TRUE(executeSeen);
}

TEST_F(InterceptionTest, OpensArrivingTogetherAreEachHeldForTheVerdict) {
    constexpr int kOpens = 3;
    std::vector<std::string> paths; // distinct files: one file's verdict may serve all
    for (int i = 0; i < kOpens; ++i) {
        paths.push_back(marked / ("file" + std::to_string(i)));
        std::ofstream(paths.back()) << "data";
    }
    startHost(60s, kOpens);
    std::vector<std::future<int>> opened;
    for (const std::string& path : paths) {
        opened.push_back(openInChild(path));
    }
    for (int i = 0; i < kOpens; ++i) {
        ASSERT_TRUE(daemon.nextRequest(5s)) << "request " << i;
        ASSERT_TRUE(daemon.complete(KVQ_RESULT_DENY));
    }
    for (auto& error : opened) {
        const int result = error.get();
        EXPECT_TRUE(isPermissionError(result)) << std::strerror(result);
    }
}

// An open that finds every accessing thread busy is held, not let through: it is scanned once
// a thread is free and the verdict applies. The host's own access (the daemon's write through a
// reopened descriptor) is answered meanwhile.
TEST_F(InterceptionTest, AnOpenWhileEveryAccessingThreadIsBusyWaitsForItsScan) {
    std::ofstream(marked / "other") << "other data";
    startHost(60s, 1);
    auto first = openInChild(marked / "file");
    const auto firstRequest = daemon.nextRequest(5s);
    ASSERT_TRUE(firstRequest);
    EXPECT_EQ(firstRequest->path, marked / "file");
    auto second = openInChild(marked / "other");
    EXPECT_EQ(second.wait_for(300ms), std::future_status::timeout); // held, not passed

    const std::string patch = "X";
    const auto written = daemon.request(KVQ_KCTL_REQ_WRITE, 0, 1, std::as_bytes(std::span(patch)));
    ASSERT_TRUE(written);
    EXPECT_EQ(written->header.error, 0u);
    ASSERT_TRUE(daemon.complete(KVQ_RESULT_ALLOW));
    EXPECT_EQ(first.get(), 0);

    const auto secondRequest = daemon.nextRequest(5s);
    ASSERT_TRUE(secondRequest);
    EXPECT_EQ(secondRequest->path, marked / "other");
    ASSERT_TRUE(daemon.complete(KVQ_RESULT_DENY));
    const int error = second.get();
    EXPECT_TRUE(isPermissionError(error)) << std::strerror(error);
}

// The times the host's threads went to sleep, all threads together.
long hostSleeps(pid_t host) {
    long sleeps = 0;
    const std::string tasks = "/proc/" + std::to_string(host) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks)) {
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("voluntary_ctxt_switches:")) {
                sleeps += std::stol(line.substr(line.find(':') + 1));
            }
        }
    }
    return sleeps;
}

// One open is read, asked and answered by one host thread, which sleeps twice for it: waiting
// for the open, then for the daemon's answer. A thread handing the reading on, or the answer
// passing through another thread, would add a sleep per open.
TEST_F(InterceptionTest, AnOpenWakesOnlyTheHostThreadThatAnswersIt) {
    constexpr int kOpens = 40;
    startHost(60s);
    const std::string path = marked / "file";
    auto opened = std::async(std::launch::async, [path] {
        const pid_t child = ::fork();
        if (child == 0) {
            for (int i = 0; i < kOpens; ++i) {
                const int fd = ::open(path.c_str(), O_RDONLY);
                if (fd < 0) {
                    ::_exit(1);
                }
                ::close(fd);
            }
            ::_exit(0);
        }
        return waitStatus(child);
    });
    const long before = hostSleeps(host->pid());
    for (int i = 0; i < kOpens; ++i) {
        ASSERT_TRUE(daemon.nextRequest(5s)) << "open " << i;
        ASSERT_TRUE(daemon.complete(KVQ_RESULT_ALLOW));
    }
    EXPECT_EQ(opened.get(), 0);
    const double perOpen = static_cast<double>(hostSleeps(host->pid()) - before) / kOpens;
    EXPECT_LE(perOpen, 2.5);
    std::cout << "[ figure ] host threads slept " << perOpen << " times per open\n";
}

// A broken group (here: reads made to fail) ends the host with a failure status, so that the
// next load starts a new one; the open it holds and the one it never read are let go.
TEST_F(InterceptionTest, AFatalReadErrorEndsTheHostAndReleasesHeldOpens) {
    std::ofstream(marked / "other") << "other data";
    startHost(60s, 4, {"--fail-reading-after", "1"});
    auto held = openInChild(marked / "file");
    ASSERT_TRUE(daemon.nextRequest(5s));
    const auto started = std::chrono::steady_clock::now();
    auto unread = openInChild(marked / "other"); // its read fails
    EXPECT_EQ(unread.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(held.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(unread.get(), 0);
    EXPECT_EQ(held.get(), 0);
    ASSERT_TRUE(waitForExit(host->pid(), 10s));
    const auto released = std::chrono::steady_clock::now() - started;
    const int status = host->terminate();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
    std::cout << "[ figure ] host ended and released both opens "
              << std::chrono::duration_cast<std::chrono::milliseconds>(released).count()
              << " ms after the failed read\n";
}

// SIGTERM while a daemon holds an open: the host disconnects the daemon, stops intercepting and
// unloads the extension in order (its teardown runs under the sanitizers), and exits with 0.
TEST_F(InterceptionTest, StoppingUnloadsInOrderWhileADaemonHoldsAnOpen) {
    startHost(60s);
    auto held = openInChild(marked / "file");
    ASSERT_TRUE(daemon.nextRequest(5s));
    const int status = host->terminate();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(held.get(), 0);
}

TEST_F(InterceptionTest, HeldOpensAreReleasedWhenTheHostDies) {
    startHost(60s);
    auto held = openInChild(marked / "file");
    ASSERT_TRUE(daemon.nextRequest(5s));
    EXPECT_EQ(held.wait_for(100ms), std::future_status::timeout);
    host->kill();
    EXPECT_EQ(held.get(), 0);
}

// Without marks, a host under a root prefix guards the prefix, subfolders included, and lets
// accesses elsewhere on the same file system pass unasked.
TEST_F(InterceptionTest, UnderARootPrefixItsWholeTreeIsGuardedByDefault) {
    const std::filesystem::path deep = std::filesystem::path(root.path()) / "sub" / "deeper";
    std::filesystem::create_directories(deep);
    std::ofstream(deep / "file") << "data";
    host = tavrel::testing::ChildProcess::start(
        {TAVREL_KVQ_HOST, "--wait-limit-ms", "10000", "--ready-fd", "1"});
    ASSERT_TRUE(host);
    ASSERT_TRUE(host->waitForLine("ready", 60s));
    ASSERT_EQ(daemon.connect(), 0);
    ASSERT_EQ(kvq_command(KVQ_CMD_ACTIVATE), 0);

    auto inside = openInChild(deep / "file");
    bool asked = false;
    while (inside.wait_for(0ms) != std::future_status::ready) {
        if (const auto request = daemon.nextRequest(50ms)) {
            asked = asked || request->path == deep / "file";
            EXPECT_TRUE(daemon.complete(request->path == deep / "file" ? KVQ_RESULT_DENY
                                                                       : KVQ_RESULT_ALLOW));
        }
    }
    EXPECT_TRUE(asked);
    const int error = inside.get();
    EXPECT_TRUE(isPermissionError(error)) << std::strerror(error);

    // The marked folder of the fixture lies outside the prefix, on the same file system.
    EXPECT_EQ(openInChild(marked / "file").get(), 0);
    EXPECT_FALSE(daemon.nextRequest(200ms));
}

// The host guards a folder inside a private mount namespace of its own, on a tmpfs, so that
// nothing outside this test is marked: the folder's file system, a tmpfs mounted beneath it
// before the host started, and one mounted while it runs; a file beside the folder on the same
// file system is never asked about.
TEST_F(InterceptionTest, AGuardedFolderCoversTheMountsBeneathItAlsoLaterOnes) {
    const std::string top = marked.path();
    const std::string guarded = top + "/guarded";
    const std::string setUp =
        "mount -t tmpfs tavrel-guard \"$0\" && mkdir \"$0/guarded\" \"$0/guarded/early\" "
        "\"$0/guarded/later\" && mount -t tmpfs tavrel-early \"$0/guarded/early\" && "
        "for f in outside guarded/own guarded/early/f; do echo data >\"$0/$f\"; done && "
        "exec \"$1\" --guard \"$0/guarded\" --wait-limit-ms 10000 --ready-fd 1";
    host = tavrel::testing::ChildProcess::start({"/usr/bin/unshare", "--mount", "--propagation",
                                                 "private", "/bin/sh", "-c", setUp, top,
                                                 TAVREL_KVQ_HOST});
    ASSERT_TRUE(host);
    ASSERT_TRUE(host->waitForLine("ready", 60s));
    ASSERT_EQ(daemon.connect(), 0);
    ASSERT_EQ(kvq_command(KVQ_CMD_ACTIVATE), 0);
    const pid_t inside = host->pid();

    // Opens `path` inside; the daemon answers `verdict` when asked. Whether it was asked.
    const auto openThere = [&](const std::string& path, std::uint8_t verdict, int& error) {
        auto opened = inMountNamespaceOf(inside, [path] { return openError(path); });
        bool asked = false;
        while (opened.wait_for(0ms) != std::future_status::ready) {
            if (const auto request = daemon.nextRequest(50ms)) {
                asked = asked || request->path == path;
                EXPECT_TRUE(daemon.complete(request->path == path ? verdict : KVQ_RESULT_ALLOW));
            }
        }
        error = opened.get();
        return asked;
    };
    int error = 0;
    EXPECT_TRUE(openThere(guarded + "/early/f", KVQ_RESULT_DENY, error));
    EXPECT_TRUE(isPermissionError(error)) << std::strerror(error);
    EXPECT_TRUE(openThere(guarded + "/own", KVQ_RESULT_ALLOW, error));
    EXPECT_EQ(error, 0) << std::strerror(error);
    EXPECT_FALSE(openThere(top + "/outside", KVQ_RESULT_DENY, error));
    EXPECT_EQ(error, 0) << std::strerror(error);

    const std::string later = guarded + "/later";
    auto mounted = inMountNamespaceOf(inside, [later] {
        if (::mount("tavrel-later", later.c_str(), "tmpfs", 0, nullptr) != 0) {
            return errno;
        }
        std::ofstream(later + "/f") << "data";
        return 0;
    });
    while (mounted.wait_for(0ms) != std::future_status::ready) {
        if (daemon.nextRequest(50ms)) { // the new file's creation, once marked
            EXPECT_TRUE(daemon.complete(KVQ_RESULT_ALLOW));
        }
    }
    ASSERT_EQ(mounted.get(), 0);
    // The host marks the new file system once it sees the mount table change.
    const bool asked = tavrel::testing::eventually([&] {
        if (openThere(later + "/f", KVQ_RESULT_DENY, error)) {
            return true;
        }
        EXPECT_EQ(error, 0) << std::strerror(error);
        return false;
    });
    EXPECT_TRUE(asked);
    EXPECT_TRUE(isPermissionError(error)) << std::strerror(error);
}

// Network file systems beneath the guarded folder are marked only while the daemon asks for
// network volumes to be scanned; a tmpfs stands in for one here.
TEST_F(InterceptionTest, NetworkVolumesAreMarkedOnlyWhileTheDaemonAsks) {
    const std::string top = marked.path();
    const std::string file = top + "/guarded/share/f";
    const std::string setUp =
        "mount -t tmpfs tavrel-guard \"$0\" && mkdir -p \"$0/guarded/share\" && "
        "mount -t tmpfs tavrel-share \"$0/guarded/share\" && echo data >\"$0/guarded/share/f\" "
        "&& exec \"$1\" --guard \"$0/guarded\" --network-type tmpfs --wait-limit-ms 10000 "
        "--ready-fd 1";
    host = tavrel::testing::ChildProcess::start({"/usr/bin/unshare", "--mount", "--propagation",
                                                 "private", "/bin/sh", "-c", setUp, top,
                                                 TAVREL_KVQ_HOST});
    ASSERT_TRUE(host);
    ASSERT_TRUE(host->waitForLine("ready", 60s));
    ASSERT_EQ(daemon.connect(), 0);
    ASSERT_EQ(kvq_command(KVQ_CMD_ACTIVATE), 0);

    // Whether the open of `file` inside was asked about; `error` is its outcome.
    const auto openThere = [&](int& error) {
        auto opened = inMountNamespaceOf(host->pid(), [&file] { return openError(file); });
        bool asked = false;
        while (opened.wait_for(0ms) != std::future_status::ready) {
            if (const auto request = daemon.nextRequest(50ms)) {
                asked = asked || request->path == file;
                EXPECT_TRUE(
                    daemon.complete(request->path == file ? KVQ_RESULT_DENY : KVQ_RESULT_ALLOW));
            }
        }
        error = opened.get();
        return asked;
    };
    int error = 0;
    EXPECT_FALSE(openThere(error));
    EXPECT_EQ(error, 0) << std::strerror(error);
    // The host marks before the command is answered.
    ASSERT_EQ(kvq_command(KVQ_CMD_SCAN_NETWORK), 0);
    EXPECT_TRUE(openThere(error));
    EXPECT_TRUE(isPermissionError(error)) << std::strerror(error);
    ASSERT_EQ(kvq_command(KVQ_CMD_SKIP_NETWORK), 0);
    EXPECT_FALSE(openThere(error));
    EXPECT_EQ(error, 0) << std::strerror(error);
}

} // namespace
} // namespace tavrel::kvq::testing
