// The real Vigimon under a temporary root: it loads the real extension host (a script in the
// root's extensions folder marking one folder), scans with the demo data set and serves its
// real sockets. Root only: fanotify and the pid file's lock need it.
#include "onaccess/control/vg_request.h"
#include "outside/orvex/dataset/standard_test_file.h"
#include "platform/testsupport/testsupport.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tavrel::onaccess {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class VigimonDaemonTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "the daemon's fanotify host and pid file need root";
        }
        ::chmod(root_.path().c_str(), 0755);
        fs::copy(TAVREL_DEMO_DATA "/Library", root_.path() + "/Library",
                 fs::copy_options::recursive);
        for (const char* folder :
             {"/Library/Extensions", "/var/run", "/Library/Preferences", "/marked"}) {
            fs::create_directories(root_.path() + folder);
        }
        const std::string host = root_.path() + "/Library/Extensions/com.tavrel.kext.kvq";
        std::ofstream(host) << "#!/bin/sh\necho $$ > " << root_.path() << "/host.pid\nexec "
                            << TAVREL_KVQ_HOST << " --mark-directory " << marked() << " \"$@\"\n";
        ::chmod(host.c_str(), 0755);
        std::ofstream(marked() + "/clean.txt") << "nothing to see here\n";
        std::ofstream(marked() + "/test.com") << ::orvex::dataset::standardTestFile();
    }

    void TearDown() override {
        for (const pid_t pid : daemons_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        std::ifstream in(root_.path() + "/host.pid");
        pid_t host = 0;
        if (in >> host && host > 0) {
            ::kill(host, SIGKILL);
        }
    }

    std::string marked() const { return root_.path() + "/marked"; }
    std::string run(const char* name) const { return root_.path() + "/var/run/" + name; }

    pid_t startDaemon() {
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int devnull = ::open("/dev/null", O_WRONLY);
            ::dup2(devnull, STDOUT_FILENO);
            ::execl(TAVREL_VIGIMON, TAVREL_VIGIMON, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        daemons_.push_back(pid);
        return pid;
    }

    // Waits for the daemon's secure socket to answer a probe.
    bool waitServing() {
        for (int i = 0; i < 300; ++i) {
            if (command(run("com.tavrel.kvq.vg.ipcs"), 4) == 0) {
                return true;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    // Exit status of a daemon, or -1 when it is still running after `timeout`.
    int exitStatus(pid_t pid, std::chrono::milliseconds timeout) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                std::erase(daemons_, pid);
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(20ms);
        }
        return -1;
    }

    static int connectTo(const std::string& path) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    // The answer word, or -1 when nothing came.
    static long command(const std::string& path, std::uint32_t word, std::uint32_t argument = 0) {
        const int fd = connectTo(path);
        if (fd < 0) {
            return -1;
        }
        const VigimonRequest request{word, argument, 0};
        (void)::send(fd, &request, sizeof(request), MSG_NOSIGNAL);
        pollfd ready{fd, POLLIN, 0};
        std::uint32_t answer = 0;
        long result = -1;
        if (::poll(&ready, 1, 5000) == 1 && ::recv(fd, &answer, sizeof(answer), 0) == 4) {
            result = answer;
        }
        ::close(fd);
        return result;
    }

    // 0 when the file opens, else the error number.
    static int openError(const std::string& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return errno;
        }
        ::close(fd);
        return 0;
    }

    testing::ScopedRoot root_;
    std::vector<pid_t> daemons_;
};

TEST_F(VigimonDaemonTest, HoldsTheTestFileUntilDisabledAndCleansUpOnTerm) {
    const pid_t daemon = startDaemon();
    ASSERT_TRUE(waitServing());
    EXPECT_EQ(command(run("com.tavrel.kvq.vg.ipc"), 5, 9), 0) << "enabled by AutoLaunch";
    struct stat secure {};
    struct stat world {};
    ASSERT_EQ(::stat(run("com.tavrel.kvq.vg.ipcs").c_str(), &secure), 0);
    ASSERT_EQ(::stat(run("com.tavrel.kvq.vg.ipc").c_str(), &world), 0);
    EXPECT_EQ(secure.st_mode & 0777, 0600U);
    EXPECT_EQ(world.st_mode & 0777, 0777U);
    EXPECT_EQ(openError(marked() + "/test.com"), EPERM);
    EXPECT_EQ(openError(marked() + "/clean.txt"), 0);

    EXPECT_EQ(command(run("com.tavrel.kvq.vg.ipc"), 1), 1) << "world socket refuses";
    EXPECT_EQ(openError(marked() + "/test.com"), EPERM);
    EXPECT_EQ(command(run("com.tavrel.kvq.vg.ipcs"), 1), 0);
    EXPECT_EQ(openError(marked() + "/test.com"), 0);
    EXPECT_EQ(command(run("com.tavrel.kvq.vg.ipcs"), 0), 0);
    EXPECT_EQ(openError(marked() + "/test.com"), EPERM);

    // A second daemon fails on the pid file's lock; the first keeps serving.
    const pid_t second = startDaemon();
    EXPECT_EQ(exitStatus(second, 10s), EWOULDBLOCK);
    EXPECT_EQ(command(run("com.tavrel.kvq.vg.ipcs"), 4), 0);

    ::kill(daemon, SIGTERM);
    EXPECT_EQ(exitStatus(daemon, 20s), 0);
    for (const char* name :
         {"com.tavrel.kvq.vg.ipcs", "com.tavrel.kvq.vg.ipc", "com.tavrel.kvq.vg.pid"}) {
        EXPECT_FALSE(fs::exists(run(name))) << name;
    }
    EXPECT_EQ(openError(marked() + "/test.com"), 0);
}

TEST_F(VigimonDaemonTest, AfterItsHostIsKilledTheExtensionIsLoadedAndHoldsFilesAgain) {
    startDaemon();
    ASSERT_TRUE(waitServing());
    ASSERT_EQ(openError(marked() + "/test.com"), EPERM);
    pid_t host = 0;
    std::ifstream(root_.path() + "/host.pid") >> host;
    ASSERT_GT(host, 0);
    ::kill(host, SIGKILL);
    int error = 0;
    for (int i = 0; i < 300 && error != EPERM; ++i) {
        std::this_thread::sleep_for(50ms);
        error = openError(marked() + "/test.com");
    }
    EXPECT_EQ(error, EPERM);
    pid_t again = 0;
    std::ifstream(root_.path() + "/host.pid") >> again;
    EXPECT_NE(again, host);
    EXPECT_EQ(command(run("com.tavrel.kvq.vg.ipc"), 5, 9), 0);
}

TEST_F(VigimonDaemonTest, AFloodOfBrokenClientsFromAPlainUserLeavesTheStatusAnswered) {
    startDaemon();
    ASSERT_TRUE(waitServing());
    const std::string world = run("com.tavrel.kvq.vg.ipc");
    const pid_t flood = ::fork();
    if (flood == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0) {
            ::_exit(2);
        }
        std::vector<int> unread;
        for (int i = 0; i < 10000; ++i) {
            const int fd = connectTo(world);
            if (fd < 0) {
                continue;
            }
            const char garbage[12] = {'\x7f', 'x', 'y', 'z', 1, 2, 3, 4, 5, 6, 7, 8};
            switch (i % 3) {
            case 0: // garbage command word
                (void)::send(fd, garbage, sizeof(garbage), MSG_NOSIGNAL);
                ::close(fd);
                break;
            case 1: // half a request
                (void)::send(fd, garbage, 6, MSG_NOSIGNAL);
                ::close(fd);
                break;
            default: // connected, never sends, never reads
                if (unread.size() < 64) {
                    unread.push_back(fd);
                } else {
                    ::close(fd);
                }
            }
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(flood, &status, 0), flood);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(command(world, 5, 9), 0);
    EXPECT_EQ(command(run("com.tavrel.kvq.vg.ipcs"), 4), 0);
}

TEST_F(VigimonDaemonTest, AStaleSocketIsReplacedAndALiveOneEndsTheDaemonWith22) {
    // A socket file left behind by a server that is gone.
    const std::string world = run("com.tavrel.kvq.vg.ipc");
    const auto bindAt = [](const std::string& path) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        EXPECT_EQ(::listen(fd, 4), 0);
        return fd;
    };
    ::close(bindAt(world));
    const pid_t daemon = startDaemon();
    ASSERT_TRUE(waitServing());
    EXPECT_EQ(command(world, 4), 1);
    ::kill(daemon, SIGTERM);
    EXPECT_EQ(exitStatus(daemon, 20s), 0);

    const int live = bindAt(world);
    const pid_t refused = startDaemon();
    EXPECT_EQ(exitStatus(refused, 20s), 22);
    ::close(live);
}

TEST_F(VigimonDaemonTest, APlainUserCannotStartIt) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, STDERR_FILENO);
        const auto argv = testing::asPlainUser({TAVREL_VIGIMON});
        std::vector<char*> raw;
        for (const auto& argument : argv) {
            raw.push_back(const_cast<char*>(argument.c_str()));
        }
        raw.push_back(nullptr);
        ::execv(raw[0], raw.data());
        ::_exit(127);
    }
    daemons_.push_back(pid);
    EXPECT_EQ(exitStatus(pid, 10s), 13);
}

} // namespace
} // namespace tavrel::onaccess
