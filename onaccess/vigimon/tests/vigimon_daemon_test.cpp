// The real Vigimon under a temporary root: it loads the real extension host (a script in the
// root's extensions folder marking one folder), scans with the demo data set and serves its
// real sockets. Root only: fanotify and the pid file's lock need it.
#include "clients/onaccess/vg_request.h"
#include "clients/scanserver/standin/notification_receiver.h"
#include "outside/orvex/dataset/data_set_damage.h"
#include "outside/orvex/dataset/standard_test_file.h"
#include "platform/notify/distributed_center.h"
#include "platform/plist/codec.h"
#include "platform/testsupport/eventually.h"
#include "platform/testsupport/program_run.h"
#include "platform/testsupport/testsupport.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/resource.h>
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
using notification::ReceivedRecord;
using notification::RecordType;
using testing::eventually;
using testing::openError;

constexpr long kNoReply = -1;
constexpr long kRefused = -2;

class VigimonDaemonTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "the daemon's fanotify host and pid file need root";
        }
        ::chmod(root_.path().c_str(), 0755);
        fs::copy(std::string(TAVREL_DEMO_DATA) + "/Library", root_.path() + "/Library",
                 fs::copy_options::recursive);
        for (const char* folder :
             {"/Library/Extensions", "/var/run", "/Library/Preferences", "/marked"}) {
            fs::create_directories(root_.path() + folder);
        }
        const std::string host = root_.path() + "/Library/Extensions/com.tavrel.kext.kvq";
        // A directory mark covers the files directly in it: the backup volume is marked too.
        fs::create_directories(backups());
        std::ofstream(host) << "#!/bin/sh\necho $$ > " << root_.path() << "/host.pid\nexec "
                            << TAVREL_KVQ_HOST << " --mark-directory " << marked()
                            << " --mark-directory " << backups() << " \"$@\"\n";
        ::chmod(host.c_str(), 0755);
        std::ofstream(marked() + "/clean.txt") << "nothing to see here\n";
        std::ofstream(marked() + "/test.com") << ::orvex::dataset::standardTestFile();
        std::ofstream(marked() + "/locked.zip") << "PK TAVREL-DEMO-ENCRYPTED member\n";
        // Two copies of a real program: one as it is, one carrying the demo trojan's marker.
        fs::copy_file("/bin/true", marked() + "/tool");
        fs::copy_file("/bin/true", marked() + "/flagged-tool");
        std::ofstream(marked() + "/flagged-tool", std::ios::app) << "TAVREL-DEMO-TROJAN";
        ::chmod((marked() + "/flagged-tool").c_str(), 0755);
        notification::NotificationReceiverStandIn::Options options;
        options.onRecord = [this](const ReceivedRecord& received) {
            std::lock_guard lock(recordsMutex_);
            records_.push_back(received);
        };
        receiver_ = std::make_unique<notification::NotificationReceiverStandIn>(options);
    }

    // The daemon's settings: AutoLaunch on, its debug log (as records) on, and `more`.
    void writeSettings(const std::string& more = "") {
        const std::string path = root_.path() + "/Library/Preferences/com.tavrel.kvq.plist";
        std::ofstream(path) << "<plist><dict><key>LogDebugMessages</key><true/>" << more
                            << "</dict></plist>";
        ::chmod(path.c_str(), 0644);
    }

    std::vector<ReceivedRecord> recordsOf(RecordType type) {
        std::lock_guard lock(recordsMutex_);
        std::vector<ReceivedRecord> out;
        for (const ReceivedRecord& received : records_) {
            if (received.record.type() == type) {
                out.push_back(received);
            }
        }
        return out;
    }

    // Debug lines that mention `text`.
    std::size_t logLines(const std::string& text) {
        std::size_t count = 0;
        for (const ReceivedRecord& received : recordsOf(RecordType::LogText)) {
            count += received.record.logText().find(text) != std::string_view::npos ? 1 : 0;
        }
        return count;
    }

    // Runs `body` in a child as the plain user and answers what it printed.
    static std::string asPlainUser(const std::function<std::string()>& body) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) {
            return "pipe failed";
        }
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(out[0]);
            if (::setgroups(0, nullptr) != 0 ||
                ::setresgid(testing::kPlainUserId, testing::kPlainUserId, testing::kPlainUserId) !=
                    0 ||
                ::setresuid(testing::kPlainUserId, testing::kPlainUserId, testing::kPlainUserId) !=
                    0) {
                ::_exit(2);
            }
            const std::string text = body();
            (void)::write(out[1], text.data(), text.size());
            ::_exit(0);
        }
        ::close(out[1]);
        std::string text;
        char buffer[256];
        ssize_t got = 0;
        while ((got = ::read(out[0], buffer, sizeof(buffer))) > 0) {
            text.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(out[0]);
        ::waitpid(pid, nullptr, 0);
        return text;
    }

    void TearDown() override {
        receiver_.reset();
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
    std::string backups() const { return marked() + "/Backups"; }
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
        return eventually([&] { return command(run("com.tavrel.kvq.vg.ipcs"), 4) == 0; }, 60s);
    }

    // Exit status of a daemon, or -1 when it is still running after `timeout`.
    int exitStatus(pid_t pid, std::chrono::milliseconds timeout) {
        int status = 0;
        if (!eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, timeout)) {
            return -1;
        }
        std::erase(daemons_, pid);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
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

    // The answer word, kNoReply when nothing came within `wait`, kRefused when the connection
    // was refused.
    static long command(const std::string& path, std::uint32_t word, std::uint32_t argument = 0,
                        std::size_t size = sizeof(VigimonRequest),
                        std::chrono::milliseconds wait = 5s) {
        const int fd = connectTo(path);
        if (fd < 0) {
            return kRefused;
        }
        const VigimonRequest request{word, argument, 0};
        (void)::send(fd, &request, size, MSG_NOSIGNAL);
        pollfd ready{fd, POLLIN, 0};
        std::uint32_t answer = 0;
        long result = kNoReply;
        if (::poll(&ready, 1, static_cast<int>(wait.count())) == 1 &&
            ::recv(fd, &answer, sizeof(answer), 0) == 4) {
            result = answer;
        }
        ::close(fd);
        return result;
    }

    // The monitor reply asked for at once; none when no whole reply came.
    static std::optional<VigimonMonitorReply> monitorReply(const std::string& path) {
        const int fd = connectTo(path);
        if (fd < 0) {
            return std::nullopt;
        }
        const VigimonRequest request{6, 0, 1};
        (void)::send(fd, &request, sizeof(request), MSG_NOSIGNAL);
        VigimonMonitorReply reply{};
        std::size_t have = 0;
        pollfd ready{fd, POLLIN, 0};
        while (have < sizeof(reply) && ::poll(&ready, 1, 5000) == 1) {
            const ssize_t got =
                ::recv(fd, reinterpret_cast<char*>(&reply) + have, sizeof(reply) - have, 0);
            if (got <= 0) {
                break;
            }
            have += static_cast<std::size_t>(got);
        }
        ::close(fd);
        if (have != sizeof(reply)) {
            return std::nullopt;
        }
        return reply;
    }

    // The monitor view asked for at once: "<threats> [<last threat>] <kind>", or "no reply".
    static std::string monitor(const std::string& path) {
        const auto reply = monitorReply(path);
        if (!reply) {
            return "no reply";
        }
        return std::to_string(reply->threats) + " [" + reply->lastThreat + "] " +
               std::to_string(reply->kind);
    }

    // Items scanned in the monitor reply, -1 without a reply.
    static long itemsScanned(const std::string& path) {
        const auto reply = monitorReply(path);
        return reply ? static_cast<long>(reply->itemsScanned) : -1;
    }

    // A child that executes `path`: its exit status, or 100 + the error number of the exec.
    pid_t hostPid() const {
        pid_t host = 0;
        std::ifstream(root_.path() + "/host.pid") >> host;
        return host;
    }

    static int execute(const std::string& path) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
            ::_exit(100 + errno);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    testing::ScopedRoot root_;
    std::vector<pid_t> daemons_;
    std::unique_ptr<notification::NotificationReceiverStandIn> receiver_;
    std::mutex recordsMutex_;
    std::vector<ReceivedRecord> records_;
};

TEST_F(VigimonDaemonTest, HoldsTheTestFileUntilDisabledAndCleansUpOnTerm) {
    const pid_t daemon = startDaemon();
    ASSERT_TRUE(waitServing());
    EXPECT_EQ(tavrel::testing::processName(daemon), "Vigimon") << "what ps and pgrep show";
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

// Data the engine cannot load put in place by hand, and the daemon restarted as an update
// restarts it: the restart answers that it failed, scanning comes back with the data in force (the
// demo trojan is still denied), the product log hears that protection goes on without all the
// data, and data that loads is taken at the next restart.
TEST_F(VigimonDaemonTest, ARestartOntoDataItCannotLoadKeepsTheDataInForce) {
    const std::string trojan = marked() + "/flagged-tool";
    const auto putDemoDataBack = [&] {
        fs::copy(std::string(TAVREL_DEMO_DATA) + "/Library", root_.path() + "/Library",
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    };
    const auto restart = [&] {
        return command(run("com.tavrel.kvq.vg.ipcs"), 2, 0, sizeof(VigimonRequest), 60s);
    };
    startDaemon();
    ASSERT_TRUE(waitServing());
    ASSERT_EQ(openError(trojan), EPERM);
    for (const auto& c : ::orvex::dataset::unloadableChanges()) {
        putDemoDataBack();
        std::string error;
        ASSERT_TRUE(::orvex::dataset::appendToDataFile(root_.path(), "demo.jdf", c.line, c.checksum,
                                                       &error))
            << error;
        EXPECT_EQ(restart(), 1) << c.what;
        EXPECT_EQ(command(run("com.tavrel.kvq.vg.ipc"), 5, 9), 0) << c.what << ": scanning on";
        EXPECT_EQ(openError(trojan), EPERM) << c.what;
    }
    const std::string warning = "continuing but does not have all the data needed for full virus "
                                "protection";
    EXPECT_TRUE(eventually([&] { return logLines(warning) == 2; }, 30s)) << logLines(warning);
    EXPECT_EQ(logLines("The virus data is corrupt"), 2);

    putDemoDataBack();
    EXPECT_EQ(restart(), 0);
    EXPECT_EQ(openError(trojan), EPERM);
    EXPECT_EQ(openError(marked() + "/clean.txt"), 0);
}

TEST_F(VigimonDaemonTest, AfterItsHostIsKilledTheExtensionIsLoadedAndHoldsFilesAgain) {
    startDaemon();
    ASSERT_TRUE(waitServing());
    ASSERT_EQ(openError(marked() + "/test.com"), EPERM);
    pid_t host = 0;
    std::ifstream(root_.path() + "/host.pid") >> host;
    ASSERT_GT(host, 0);
    ::kill(host, SIGKILL);
    // The host is started again and given 10 s to come up; a host that a busy machine keeps
    // from coming up in time is stopped, and the daemon starts one again a minute later.
    EXPECT_TRUE(eventually([&] { return openError(marked() + "/test.com") == EPERM; }, 150s))
        << [&] {
               std::string lines;
               for (const ReceivedRecord& received : recordsOf(RecordType::LogText)) {
                   lines += std::string(received.record.logText()) + "\n";
               }
               return lines;
           }();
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

TEST_F(VigimonDaemonTest, ThreatsAndErrorsReachTheRootOnlySocketAndAFlaggedProgramDoesNotRun) {
    startDaemon();
    ASSERT_TRUE(waitServing());
    EXPECT_EQ(openError(marked() + "/test.com"), EPERM);
    ASSERT_TRUE(eventually([&] { return !recordsOf(RecordType::OnAccessThreat).empty(); }));
    EXPECT_EQ(openError(marked() + "/locked.zip"), 0) << "an encrypted file is not a threat";
    ASSERT_TRUE(eventually([&] { return !recordsOf(RecordType::ScanError).empty(); }));
    EXPECT_EQ(execute(marked() + "/tool"), 0);
    EXPECT_EQ(execute(marked() + "/flagged-tool"), 100 + EPERM);
    ASSERT_TRUE(eventually([&] { return recordsOf(RecordType::OnAccessThreat).size() >= 2; }));

    const auto threats = recordsOf(RecordType::OnAccessThreat);
    ASSERT_EQ(threats.size(), 2U) << "one record per denied file";
    EXPECT_EQ(threats[0].socket, notification::ReceivingSocket::RootOnly);
    EXPECT_EQ(threats[0].peerUid, 0U);
    EXPECT_EQ(threats[0].record.threatFilePath(), marked() + "/test.com");
    EXPECT_FALSE(threats[0].record.threatName().empty());
    EXPECT_EQ(threats[0].record.record.body.threat.action, 0);
    EXPECT_EQ(threats[1].record.threatFilePath(), marked() + "/flagged-tool");
    EXPECT_EQ(threats[1].record.threatName(), "Trojan.Demo.Marker");

    const auto errors = recordsOf(RecordType::ScanError);
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_EQ(errors[0].socket, notification::ReceivingSocket::RootOnly);
    EXPECT_EQ(errors[0].peerUid, 0U);
    EXPECT_EQ(errors[0].record.errorPath(), marked() + "/locked.zip");
}

TEST_F(VigimonDaemonTest, ACleanFileIsScannedOnceUntilSighupOrAScanningSettingChanges) {
    writeSettings();
    // Opened once the counts must hold still; made before the daemon runs, so that only that
    // open is ever checked.
    const std::string marker = marked() + "/marker.txt";
    std::ofstream(marker) << "a later open\n";
    const pid_t daemon = startDaemon();
    ASSERT_TRUE(waitServing());
    const std::string clean = marked() + "/clean.txt";
    const std::string scanned = "clean file " + clean;
    const std::string fromCache = "ignore " + clean;
    const auto openAndWait = [&](std::size_t scans, std::size_t hits) {
        EXPECT_EQ(openError(clean), 0);
        return eventually([&] { return logLines(scanned) == scans && logLines(fromCache) == hits; },
                          5s);
    };
    ASSERT_TRUE(openAndWait(1, 0)) << "no debug lines: is \"LogDebugMessages\" read?";
    EXPECT_TRUE(openAndWait(1, 1)) << "the second open is answered from the cache";

    // SIGHUP restarts scanning with an empty cache. The log lines arrive a little after the
    // opens they describe, so the counts are compared as lower bounds while opens go on.
    ::kill(daemon, SIGHUP);
    EXPECT_TRUE(eventually([&] {
        std::this_thread::sleep_for(100ms);
        return openError(clean) == 0 && logLines(scanned) >= 2;
    })) << "scans "
        << logLines(scanned) << ", cache hits " << logLines(fromCache);
    // A worker keeps no result until it has taken the settings of the restart's reload, which
    // it does after its next check: the file is cached again after some more opens.
    const std::size_t hitsAfterRestart = logLines(fromCache);
    EXPECT_TRUE(eventually([&] {
        EXPECT_EQ(openError(clean), 0);
        std::this_thread::sleep_for(50ms);
        return logLines(fromCache) > hitsAfterRestart;
    }));
    // A worker sends its lines before its verdict, each on a connection of its own to the one
    // socket the receiver takes in order: once a line of a later open is in, every line of the
    // opens above is too.
    EXPECT_EQ(openError(marker), 0);
    ASSERT_TRUE(eventually([&] { return logLines("scanning file " + marker) == 1; }));
    const std::size_t scans = logLines(scanned);
    const std::size_t hits = logLines(fromCache);

    // A reload that changes only the network volumes keeps the cache; "FullScan" purges it.
    writeSettings("<key>NetworkVolumes</key><true/>");
    ASSERT_EQ(command(run("com.tavrel.kvq.vg.ipcs"), 3), 0);
    EXPECT_TRUE(openAndWait(scans, hits + 1))
        << "scans " << logLines(scanned) << ", cache hits " << logLines(fromCache);
    writeSettings("<key>NetworkVolumes</key><true/><key>FullScan</key><true/>");
    ASSERT_EQ(command(run("com.tavrel.kvq.vg.ipcs"), 3), 0);
    EXPECT_TRUE(openAndWait(scans + 1, hits + 1))
        << "scans " << logLines(scanned) << ", cache hits " << logLines(fromCache);
}

// Threads of one process share its process id: none of them may pass while another's check of
// the same file is reading it. Each round changes the file's change time, so that every round
// is a fresh scan during which the extension reads the file for the daemon.
TEST_F(VigimonDaemonTest, EveryThreadOfOneProcessWaitsForTheVerdictOnAnInfectedFile) {
    constexpr int kThreads = 64;
    constexpr int kRounds = 100;
    const std::string infected = marked() + "/test.com";
    ASSERT_EQ(::chown(infected.c_str(), testing::kPlainUserId, testing::kPlainUserId), 0);
    startDaemon();
    ASSERT_TRUE(waitServing());
    ASSERT_EQ(openError(infected), EPERM);

    const std::string outcome = asPlainUser([&] {
        int opened = 0;
        int otherErrors = 0;
        for (int round = 0; round < kRounds; ++round) {
            if (::utimensat(AT_FDCWD, infected.c_str(), nullptr, 0) != 0) {
                return "cannot touch the file: " + std::string(std::strerror(errno));
            }
            // All threads are made before any opens, so that their opens come together.
            std::atomic<int> ready{0};
            std::atomic<bool> go{false};
            std::atomic<int> roundOpened{0};
            std::atomic<int> roundOther{0};
            std::vector<std::thread> threads;
            for (int i = 0; i < kThreads; ++i) {
                threads.emplace_back([&] {
                    ready.fetch_add(1);
                    while (!go.load()) {
                        std::this_thread::yield();
                    }
                    const int error = openError(infected);
                    if (error == 0) {
                        roundOpened.fetch_add(1);
                    } else if (error != EPERM) {
                        roundOther.fetch_add(1);
                    }
                });
            }
            while (ready.load() < kThreads) {
                std::this_thread::yield();
            }
            go = true;
            for (std::thread& thread : threads) {
                thread.join();
            }
            opened += roundOpened.load();
            otherErrors += roundOther.load();
        }
        return "opened " + std::to_string(opened) + " of " + std::to_string(kThreads * kRounds) +
               ", other errors " + std::to_string(otherErrors);
    });
    EXPECT_EQ(outcome, "opened 0 of 6400, other errors 0");
}

// A plain user's opens of all `paths` at once: "<opened> <denied> <failed otherwise>".
std::string openAllAtOnceAsPlainUser(
    const std::vector<std::string>& paths,
    const std::function<std::string(const std::function<std::string()>&)>& asPlainUser) {
    return asPlainUser([&] {
        std::atomic<int> opened{0}, denied{0}, other{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (const std::string& path : paths) {
            threads.emplace_back([&, path] {
                while (!go.load()) {
                    std::this_thread::yield();
                }
                const int error = openError(path);
                (error == 0 ? opened : error == EPERM ? denied : other).fetch_add(1);
            });
        }
        go = true;
        for (std::thread& thread : threads) {
            thread.join();
        }
        return std::to_string(opened) + " " + std::to_string(denied) + " " + std::to_string(other);
    });
}

// Short of descriptors while a plain user opens many files at once, the daemon stays up: the
// workers it has answer every open, the pool does not grow, and the shortage is one log line
// however many opens meet it. Once descriptors come back, files are checked as before.
TEST_F(VigimonDaemonTest, OutOfDescriptorsWhileAUserOpensManyFilesTheDaemonGoesOnChecking) {
    struct Case {
        const char* what;
        rlim_t spare; // descriptors the daemon may open beyond those it holds
    };
    const Case cases[] = {
        {"no room for a new worker's pipe", 1},
        {"no room for a new worker's connection", 2},
    };
    constexpr int kFiles = 32;
    const std::string shortageLine =
        std::string(" failed: ") + std::strerror(EMFILE) + "; going on with the workers there are";
    // No debug lines: each would take a descriptor for a moment, and the test counts them.
    const std::string settings = root_.path() + "/Library/Preferences/com.tavrel.kvq.plist";
    std::ofstream(settings) << "<plist><dict><key>WorkerThreads</key><integer>2</integer>"
                               "<key>MaxWorkerThreads</key><integer>16</integer></dict></plist>";
    ::chmod(settings.c_str(), 0644);
    const auto plainUser = [](const std::function<std::string()>& body) {
        return asPlainUser(body);
    };
    const std::string allOpened = std::to_string(kFiles) + " 0 0";
    for (const Case& tried : cases) {
        SCOPED_TRACE(tried.what);
        {
            std::lock_guard lock(recordsMutex_);
            records_.clear();
        }
        const pid_t daemon = startDaemon();
        ASSERT_TRUE(waitServing());
        // Checked one after the other while descriptors last, the files are clean in the
        // daemon's cache: checked again at once, only the daemon's own code runs while it is
        // short (in the sanitizer build, the runtime's first check of an object's type needs a
        // descriptor of its own).
        std::vector<std::string> cached;
        for (int index = 0; index < kFiles; ++index) {
            cached.push_back(marked() + "/" + std::to_string(tried.spare) + "-" +
                             std::to_string(index));
            std::ofstream(cached.back()) << "file " << index << "\n";
            ASSERT_EQ(openError(cached.back()), 0);
        }
        rlimit wide{};
        ASSERT_EQ(::prlimit(daemon, RLIMIT_NOFILE, nullptr, &wide), 0);
        // The soft limit only: the daemon never raises it, and the hard one could not be raised
        // again without a privilege the test may lack.
        const int limit = testing::descriptorLimitLeaving(daemon, static_cast<int>(tried.spare));
        ASSERT_GT(limit, 0) << "the daemon's descriptors did not settle";
        const rlimit lowered{rlim_t(limit), wide.rlim_max};
        ASSERT_EQ(::prlimit(daemon, RLIMIT_NOFILE, &lowered, nullptr), 0) << std::strerror(errno);

        // Bursts until one has met the shortage (the pool grows only while all its workers are
        // busy); every open of every burst is answered.
        EXPECT_TRUE(eventually(
            [&] {
                EXPECT_EQ(openAllAtOnceAsPlainUser(cached, plainUser), allOpened);
                return logLines(shortageLine) > 0;
            },
            120s));
        for (int burst = 0; burst < 3; ++burst) {
            EXPECT_EQ(openAllAtOnceAsPlainUser(cached, plainUser), allOpened);
        }
        ASSERT_EQ(exitStatus(daemon, 0ms), -1) << "the daemon ended";
        EXPECT_EQ(logLines(shortageLine), 1u);

        // The shortage passes: the daemon answers, and checks the files opened now.
        ASSERT_EQ(::prlimit(daemon, RLIMIT_NOFILE, &wide, nullptr), 0) << std::strerror(errno);
        EXPECT_EQ(command(run("com.tavrel.kvq.vg.ipcs"), 4), 0);
        EXPECT_EQ(openError(marked() + "/test.com"), EPERM);
        std::vector<std::string> fresh = {marked() + "/later-" + std::to_string(tried.spare) +
                                          ".com"};
        std::ofstream(fresh.back()) << ::orvex::dataset::standardTestFile();
        for (int index = 0; index < kFiles; ++index) {
            fresh.push_back(marked() + "/later-" + std::to_string(tried.spare) + "-" +
                            std::to_string(index));
            std::ofstream(fresh.back()) << "later file " << index << "\n";
        }
        EXPECT_EQ(openAllAtOnceAsPlainUser(fresh, plainUser), std::to_string(kFiles) + " 1 0");

        ::kill(daemon, SIGTERM);
        EXPECT_EQ(exitStatus(daemon, 20s), 0);
    }
}

TEST_F(VigimonDaemonTest, TheBackupVolumeIsLeftAloneOnceTheBackupDaemonAnnouncesIt) {
    const std::string volume = backups();
    fs::copy_file(marked() + "/test.com", volume + "/test.com");
    startDaemon();
    ASSERT_TRUE(waitServing());
    ASSERT_EQ(openError(volume + "/test.com"), EPERM);

    pl::Dictionary preferences;
    preferences["BackupAlias"] = pl::Value(pl::Data(volume.begin(), volume.end()));
    const auto encoded = pl::encode(pl::Value(preferences), pl::Format::Xml);
    ASSERT_TRUE(encoded);
    const std::string path = root_.path() + "/Library/Preferences/com.apple.TimeMachine.plist";
    std::ofstream(path).write(reinterpret_cast<const char*>(encoded.bytes->data()),
                              static_cast<std::streamsize>(encoded.bytes->size()));
    ::chmod(path.c_str(), 0644);
    ASSERT_TRUE(notify::DistributedNotificationCenter::defaultCenter().post(
        "com.apple.backupd.DestinationMountNotification", "com.apple.backupd"));
    EXPECT_TRUE(eventually([&] { return openError(volume + "/test.com") == 0; }));
    EXPECT_EQ(openError(marked() + "/test.com"), EPERM);
}

TEST_F(VigimonDaemonTest, EachCommandIsAnsweredByItsSocketAndItsPeer) {
    startDaemon();
    ASSERT_TRUE(waitServing());
    const std::string secure = run("com.tavrel.kvq.vg.ipcs");
    const std::string world = run("com.tavrel.kvq.vg.ipc");
    EXPECT_EQ(monitor(world), "0 [] 4") << "kind 4 before any threat or error";
    struct Row {
        const char* what;
        bool secure;
        bool plain;
        std::uint32_t word;
        std::size_t size;
        long expected;
    };
    const Row rows[] = {
        {"probe, root, secure", true, false, 4, 12, 0},
        {"probe, root, world", false, false, 4, 12, 1},
        {"probe, plain, world", false, true, 4, 12, 1},
        {"probe, plain, secure", true, true, 4, 12, kRefused},
        {"disable, root, world", false, false, 1, 12, 1},
        {"disable, plain, world", false, true, 1, 12, 1},
        {"restart, plain, world", false, true, 2, 12, 1},
        {"reload, plain, world", false, true, 3, 12, 1},
        {"enable while enabled, root, secure", true, false, 0, 12, 1},
        {"ignore process, root, secure", true, false, 8, 12, 1},
        {"notice process, plain, world", false, true, 9, 12, 1},
        {"no command 7", true, false, 7, 12, kNoReply},
        {"no command 11", false, true, 11, 12, kNoReply},
        {"short request", true, false, 4, 11, kNoReply},
        {"register, plain", false, true, 10, 12, kNoReply},
        {"status, plain, state differs", false, true, 5, 12, 0},
    };
    for (const Row& row : rows) {
        const std::string path = row.secure ? secure : world;
        const auto ask = [&] { return std::to_string(command(path, row.word, 9, row.size)); };
        EXPECT_EQ(row.plain ? asPlainUser(ask) : ask(), std::to_string(row.expected)) << row.what;
    }
    EXPECT_EQ(openError(marked() + "/test.com"), EPERM) << "still enabled";

    // The threat counts for everyone; its path only for root.
    ASSERT_TRUE(eventually([&] { return monitor(world).starts_with("1 "); }));
    EXPECT_EQ(monitor(world), "1 [" + marked() + "/test.com] 2");
    EXPECT_EQ(monitor(secure), "1 [" + marked() + "/test.com] 2");
    EXPECT_EQ(asPlainUser([&] { return monitor(world); }), "1 [] 2");
}

TEST_F(VigimonDaemonTest, TheMonitorCountsTheItemsScannedWhileScanningRuns) {
    constexpr long kFiles = 5;
    startDaemon();
    ASSERT_TRUE(waitServing());
    const std::string world = run("com.tavrel.kvq.vg.ipc");
    EXPECT_EQ(itemsScanned(world), 0);

    // Each file is new to the clean-file cache, so each open is one engine scan.
    for (long file = 1; file <= kFiles; ++file) {
        const std::string path = marked() + "/counted-" + std::to_string(file) + ".txt";
        std::ofstream(path) << "clean file " << file << "\n";
        ASSERT_EQ(openError(path), 0);
        EXPECT_TRUE(eventually([&] { return itemsScanned(world) >= file; }))
            << "after file " << file << ": " << itemsScanned(world);
    }
    EXPECT_EQ(asPlainUser([&] { return std::to_string(itemsScanned(world)); }),
              std::to_string(kFiles));

    // A disable writes the count to its stop line and starts again from nothing.
    ASSERT_EQ(command(run("com.tavrel.kvq.vg.ipcs"), 1), 0);
    EXPECT_EQ(itemsScanned(world), 0);
}

TEST_F(VigimonDaemonTest, PollsAndRegistrationsAreKeptWithinTheirLimits) {
    startDaemon();
    ASSERT_TRUE(waitServing());
    const std::string world = run("com.tavrel.kvq.vg.ipc");
    // `count` connections each sending `request`; how many the daemon keeps open once it has
    // closed those over its limit (waited for until `expected` are left). A poll whose argument
    // is the daemon's state (0, enabled) waits for the next change.
    const auto kept = [&](int count, const VigimonRequest& request, int expected) {
        std::vector<int> fds;
        for (int i = 0; i < count; ++i) {
            const int fd = connectTo(world);
            (void)::send(fd, &request, sizeof(request), MSG_NOSIGNAL);
            fds.push_back(fd);
        }
        const auto open = [&] {
            int still = 0;
            for (const int fd : fds) {
                char byte = 0;
                still +=
                    ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) < 0 && errno == EAGAIN ? 1 : 0;
            }
            return still;
        };
        eventually([&] { return open() <= expected; });
        const int left = open();
        for (const int fd : fds) {
            ::close(fd);
        }
        return std::to_string(left);
    };
    const VigimonRequest status{5, 0, 0};
    const VigimonRequest monitorPoll{6, 0, 0};
    EXPECT_EQ(kept(40, status, 32), "32") << "status polls park up to the daemon's limit";
    EXPECT_EQ(kept(34, VigimonRequest{10, 0, 0}, 32), "32") << "registrations";
    EXPECT_EQ(asPlainUser([&] { return kept(10, status, 8); }), "8") << "one plain user's polls";
    EXPECT_EQ(asPlainUser([&] { return kept(10, monitorPoll, 8); }), "8");
    // A second poll on a parked connection closes it. The daemon reads one request at a time, so
    // the second is read only once the first is parked, however the two arrive.
    const int fd = connectTo(world);
    (void)::send(fd, &monitorPoll, sizeof(monitorPoll), MSG_NOSIGNAL);
    (void)::send(fd, &monitorPoll, sizeof(monitorPoll), MSG_NOSIGNAL);
    pollfd ready{fd, POLLIN, 0};
    char byte = 0;
    EXPECT_EQ(::poll(&ready, 1, 5000), 1);
    EXPECT_EQ(::recv(fd, &byte, 1, MSG_DONTWAIT), 0) << "closed without an answer";
    ::close(fd);
}

TEST_F(VigimonDaemonTest, AStoppedHostHoldsNeitherTheLoopNorTheStopAndCommandsSayTheyFailed) {
    using Clock = std::chrono::steady_clock;
    const pid_t daemon = startDaemon();
    ASSERT_TRUE(waitServing());
    ASSERT_EQ(openError(marked() + "/test.com"), EPERM);
    const std::string secure = run("com.tavrel.kvq.vg.ipcs");
    const std::string world = run("com.tavrel.kvq.vg.ipc");
    const pid_t host = hostPid();
    ASSERT_GT(host, 0);
    // Nothing here opens a marked file while the host is stopped: the open would wait on it.
    ASSERT_EQ(::kill(host, SIGSTOP), 0);

    // A reload writes to the stopped host; the extension's answer time-out (60 s) is its bound.
    std::atomic<long> reloaded = kNoReply - 1;
    std::atomic<long> reloadSeconds = -1;
    std::thread reload([&] {
        const auto started = Clock::now();
        const long answer = command(secure, 3, 0, sizeof(VigimonRequest), 75s);
        reloadSeconds =
            std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count();
        reloaded = answer;
    });
    // Meanwhile other clients are answered: each status request within 2 s.
    std::chrono::milliseconds slowestStatus{0};
    int statusRequests = 0;
    while (reloaded == kNoReply - 1) {
        const auto asked = Clock::now();
        const long status = command(world, 5, 9, sizeof(VigimonRequest), 10s);
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
        EXPECT_EQ(status, 0) << "status request " << statusRequests << " after " << took.count()
                             << " ms";
        slowestStatus = std::max(slowestStatus, took);
        ++statusRequests;
        // About one request a second, until the reload is answered.
        eventually([&] { return reloaded != kNoReply - 1; }, 1s);
    }
    reload.join();
    EXPECT_EQ(reloaded, 1) << "a reload whose writes failed answers a failure, after "
                           << reloadSeconds << " s";
    EXPECT_LT(slowestStatus, 2s) << statusRequests << " status requests during the reload";

    // Once the host runs again the daemon still holds the infected file, and a reload is done.
    ASSERT_EQ(::kill(host, SIGCONT), 0);
    EXPECT_TRUE(eventually([&] { return openError(marked() + "/test.com") == EPERM; }));
    EXPECT_EQ(command(secure, 3, 0, sizeof(VigimonRequest), 75s), 0);

    // The stop does not wait on a stopped host.
    ASSERT_EQ(::kill(host, SIGSTOP), 0);
    const auto terminated = Clock::now();
    ::kill(daemon, SIGTERM);
    EXPECT_EQ(exitStatus(daemon, 15s), 0)
        << "after "
        << std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - terminated).count()
        << " s";
    ASSERT_EQ(::kill(host, SIGCONT), 0);

    // A daemon started again finds the extension as it should and holds the infected file.
    startDaemon();
    ASSERT_TRUE(waitServing());
    EXPECT_TRUE(eventually([&] { return openError(marked() + "/test.com") == EPERM; }));
}

} // namespace
} // namespace tavrel::onaccess
