// The pass-through road end to end, in a network namespace of its own: the real TavrelWebD
// attaches to the real web extension host (loaded from <root>/Library/Extensions), reads its
// settings from the real TavrelConfigD, and carries curl's connections to an origin of ours.
// Lookups and scans have no services here and fail open.
#include "foundation/settingsclient/settings_client.h"
#include "platform/ipc/connection.h"
#include "platform/runloop/run_loop.h"
#include "platform/testsupport/child_process.h"
#include "platform/testsupport/eventually.h"
#include "platform/testsupport/testsupport.h"
#include "web/daemon/tests/origin.h"
#include "web/daemon/tests/road_support.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

namespace tavrel::web {
namespace {

using namespace std::chrono_literals;

constexpr const char* kOrigin = "198.51.100.10";
constexpr const char* kApprovedOrigin = "192.168.77.10";
// Routed onto the loopback device, where nobody has it: a connect there waits for an answer.
constexpr const char* kUnreachable = "203.0.113.1";

using testing::fileText;
using testing::hostPid;

// Runs `body` in a child process as the plain user (whose connections are redirected); its
// result is the child's exit status, -1 when it could not become that user.
int asPlainUser(const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child == 0) {
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        if (::setgroups(0, nullptr) != 0 ||
            ::setresgid(tavrel::testing::kPlainUserId, tavrel::testing::kPlainUserId,
                        tavrel::testing::kPlainUserId) != 0 ||
            ::setresuid(tavrel::testing::kPlainUserId, tavrel::testing::kPlainUserId,
                        tavrel::testing::kPlainUserId) != 0) {
            ::_exit(255);
        }
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) != 255 ? WEXITSTATUS(status) : -1;
}

UniqueFd connectTo(const char* address, std::uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &at.sin_addr);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
        return {};
    }
    return fd;
}

std::size_t descriptorsOf(pid_t pid) {
    std::error_code error;
    std::size_t count = 0;
    for (auto it =
             std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        ++count;
    }
    return count;
}

// Output of a shell command line; empty when it fails.
std::string run(const std::string& command) {
    return testing::runCommand(command).output;
}

class RoadTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(::geteuid(), 0u) << "the road needs root (nftables), as CI has";
        ASSERT_EQ(std::system("ip link set lo up && ip addr replace 198.51.100.10/32 dev lo && "
                              "ip addr replace 198.51.100.66/32 dev lo && "
                              "ip addr replace 192.168.77.10/32 dev lo && "
                              "ip route replace 203.0.113.0/24 dev lo"),
                  0);
        root_ = new tavrel::testing::ScopedRoot();
        const std::string root = root_->path();
        ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
        std::filesystem::create_directories(root + "/var/run");
        std::filesystem::create_directories(root + "/Library/Extensions");
        std::filesystem::create_directories(root + "/bin");
        // The extension, as loading by bundle identifier finds it; its log beside the others.
        std::ofstream(root + "/Library/Extensions/com.tavrel.nke.hkb")
            << "#!/bin/sh\nexec " << TAVREL_HKB_HOST << " \"$@\" 2>>" << root << "/hkb.log\n";
        ::chmod((root + "/Library/Extensions/com.tavrel.nke.hkb").c_str(), 0755);
        // curl under its own name, and under a name off the browser list.
        for (const char* name : {"curl", "fetcher"}) {
            std::filesystem::copy_file("/usr/bin/curl", root + "/bin/" + name);
        }
        ::chmod((root + "/bin").c_str(), 0755);
        // The big file: a pattern that is not all one byte.
        {
            std::ofstream big(root + "/big", std::ios::binary);
            std::string block(1 << 20, '\0');
            for (std::size_t i = 0; i < testing::kBigSize / block.size(); ++i) {
                for (std::size_t j = 0; j < block.size(); j += 64) {
                    block[j] = static_cast<char>(i + j / 64);
                }
                big.write(block.data(), static_cast<std::streamsize>(block.size()));
            }
        }
        origin_ = new testing::Origin(kOrigin, 80, root + "/big");
        approvedOrigin_ = new testing::Origin(kApprovedOrigin, 80);
        configd_ = start(TAVREL_CONFIGD_PATH, "configd.log").release();
        ASSERT_TRUE(tavrel::testing::eventually([] {
            return ipc::Connection::connectWithRegisteredName("com.tavrel.CommonPreferences") !=
                   nullptr;
        }));
        startDaemon();
    }
    static void TearDownTestSuite() {
        delete webd_;
        delete configd_;
        // The host the daemon loaded runs detached.
        if (const pid_t host = hostPid(); host != 0) {
            ::kill(host, SIGTERM);
        }
        delete origin_;
        delete approvedOrigin_;
        delete root_;
    }

    static std::unique_ptr<tavrel::testing::ChildProcess> start(const std::string& program,
                                                                const std::string& log) {
        return tavrel::testing::ChildProcess::start(
            {"/bin/sh", "-c", "exec " + program + " 2>>" + root_->path() + "/" + log});
    }
    static void startDaemon() {
        webd_ = start(TAVREL_WEBD_PATH, "webd.log").release();
        ASSERT_TRUE(webd_);
        origin_->watchProcess(webd_->pid());
        ASSERT_TRUE(redirecting())
            << fileText(root_->path() + "/webd.log") << fileText(root_->path() + "/hkb.log");
    }
    static std::string rules() { return run("nft list table inet tavrel_netsift 2>/dev/null"); }
    static bool redirecting(std::chrono::milliseconds within = 20s) {
        return tavrel::testing::eventually(
            [] { return rules().find("redirect to") != std::string::npos; }, within);
    }

    // curl's output (head and body as they came) for a request, run as `user` under `name`.
    static std::string fetch(const std::string& url, bool plainUser = true,
                             const std::string& name = "curl", const std::string& options = "") {
        std::string command =
            root_->path() + "/bin/" + name + " -s --raw -i --max-time 60 " + options + " " + url;
        if (plainUser) {
            command = "setpriv --reuid 65534 --regid 65534 --clear-groups " + command;
        }
        return run(command);
    }
    void setSetting(const char* key, pl::Value value) {
        RunLoop loop;
        auto settings = KVQGlobalSettingsClient::commonSettingsClientWithDelegate({});
        settings->setObjectForKeySender(value, key, "road_test");
    }

    static inline tavrel::testing::ScopedRoot* root_ = nullptr;
    static inline testing::Origin* origin_ = nullptr;
    static inline testing::Origin* approvedOrigin_ = nullptr;
    static inline tavrel::testing::ChildProcess* configd_ = nullptr;
    static inline tavrel::testing::ChildProcess* webd_ = nullptr;
};

TEST_F(RoadTest, EveryOriginCaseComesThroughByteForByte) {
    const char* paths[] = {"/length", "/chunked", "/close", "/gzip", "/deflate", "/continue"};
    for (const char* path : paths) {
        const std::string url = std::string("http://") + kOrigin + path;
        const std::string direct = origin_->response("GET", path);
        EXPECT_EQ(fetch(url), direct) << path;
        EXPECT_TRUE(origin_->proxied()[path]) << path << ": the plain user's curl was proxied";
        EXPECT_EQ(fetch(url, true, "fetcher"), direct) << path << " (fetcher, uninspected)";
        EXPECT_TRUE(origin_->proxied()[path]) << path;
        EXPECT_EQ(fetch(url, false), direct) << path << " (root)";
        EXPECT_FALSE(origin_->proxied()[path]) << path << ": root's curl goes direct";
    }
    const std::string head =
        fetch(std::string("http://") + kOrigin + "/length", true, "curl", "-I");
    EXPECT_EQ(head, origin_->response("HEAD", "/length"));
}

TEST_F(RoadTest, AHundredMegabytesArriveWhole) {
    const std::string expected = run("sha256sum < " + root_->path() + "/big");
    for (const char* name : {"curl", "fetcher"}) {
        const std::string got =
            run("setpriv --reuid 65534 --regid 65534 --clear-groups " + root_->path() + "/bin/" +
                name + " -s --max-time 300 http://" + kOrigin + "/big | sha256sum");
        EXPECT_EQ(got, expected) << name;
        EXPECT_TRUE(origin_->proxied()["/big"]) << name;
    }
}

TEST_F(RoadTest, AnApprovedSubnetGoesDirect) {
    setSetting("WebProtectionApprovedSites", pl::Value(pl::Array{pl::Value("192.168.77.0/24")}));
    ASSERT_TRUE(tavrel::testing::eventually([] {
        return rules().find("192.168.77.0/24") != std::string::npos;
    })) << rules();
    EXPECT_EQ(fetch(std::string("http://") + kApprovedOrigin + "/"), testing::kPage);
    EXPECT_EQ(approvedOrigin_->accepted(), 1);
    setSetting("WebProtectionApprovedSites", pl::Value(pl::Array{pl::Value("other.test")}));
    ASSERT_TRUE(tavrel::testing::eventually(
        [] { return rules().find("192.168.77.0/24") == std::string::npos; }));
}

TEST_F(RoadTest, SettingsOffLeaveNoRedirectRule) {
    setSetting("WebProtectionFilteringEnabled", pl::Value(false));
    setSetting("WebProtectionScanningEnabled", pl::Value(false));
    EXPECT_TRUE(tavrel::testing::eventually([] {
        return rules().find("redirect to") == std::string::npos;
    })) << rules();
    EXPECT_EQ(fetch(std::string("http://") + kOrigin + "/length"),
              origin_->response("GET", "/length"));
    EXPECT_FALSE(origin_->proxied()["/length"]);
    setSetting("WebProtectionFilteringEnabled", pl::Value(true));
    EXPECT_TRUE(redirecting()) << rules();
}

TEST_F(RoadTest, TheRuleGoesWithAKilledDaemonAndComesBackWithTheNext) {
    webd_->kill();
    delete webd_;
    webd_ = nullptr;
    EXPECT_TRUE(tavrel::testing::eventually([] {
        return rules().find("redirect to") == std::string::npos;
    })) << rules();
    startDaemon();
    EXPECT_EQ(fetch(std::string("http://") + kOrigin + "/length"),
              origin_->response("GET", "/length"));
    EXPECT_TRUE(origin_->proxied()["/length"]);
}

TEST_F(RoadTest, AKilledHostIsLoadedAgainAndRedirectsAgain) {
    const pid_t host = hostPid();
    ASSERT_NE(host, 0);
    const auto killed = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(host, SIGKILL), 0);
    // The host's table goes with it, and the daemon loads the host again at once. How soon is
    // the benchmark's to say (about 2 s in the sanitizer build, most of it the host's start);
    // here it must come back without waiting for the 60 s of a failed load.
    ASSERT_TRUE(tavrel::testing::eventually([host] { return ::kill(host, 0) != 0; }, 5s));
    ASSERT_TRUE(redirecting(20s)) << fileText(root_->path() + "/webd.log");
    const auto after = std::chrono::steady_clock::now() - killed;
    RecordProperty(
        "redirecting_again_ms",
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(after).count()));
    EXPECT_NE(hostPid(), host);
    EXPECT_EQ(fetch(std::string("http://") + kOrigin + "/length"),
              origin_->response("GET", "/length"));
    EXPECT_TRUE(origin_->proxied()["/length"]);
}

// ---- Hostile peers (plain users) ----

TEST_F(RoadTest, StalledAndUnreachableOriginsDelayNoOne) {
    int held[2];
    ASSERT_EQ(::pipe(held), 0);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(held[1]);
        const int status = asPlainUser([&] {
            UniqueFd stalled = connectTo(kOrigin, 80);
            const std::string request = "GET /stall HTTP/1.1\r\nHost: o\r\n\r\n";
            if (!stalled || ::write(stalled.get(), request.data(), request.size()) < 0) {
                return 1;
            }
            // The unreachable one is redirected too: its connect is answered by the daemon.
            UniqueFd unreachable = connectTo(kUnreachable, 80);
            static_cast<void>(::write(ready[1], "r", 1));
            char byte;
            static_cast<void>(::read(held[0], &byte, 1));
            return unreachable ? 0 : 2;
        });
        ::_exit(status);
    }
    ::close(held[0]);
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    EXPECT_EQ(fetch(std::string("http://") + kOrigin + "/length", true, "curl", "--max-time 5"),
              origin_->response("GET", "/length"));
    EXPECT_EQ(fetch(std::string("http://") + kOrigin + "/close", true, "fetcher", "--max-time 5"),
              origin_->response("GET", "/close"));
    ::close(held[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ::close(ready[0]);
}

TEST_F(RoadTest, TwoLengthsOrAHugeHeadCloseThatConnectionAlone) {
    for (const char* path : {"/twolengths", "/bighead"}) {
        const std::string got = fetch(std::string("http://") + kOrigin + path);
        EXPECT_NE(got, origin_->response("GET", path)) << path << ": not passed on whole";
        EXPECT_EQ(got.find("\r\n\r\n"), std::string::npos)
            << path << ": no whole head reached the browser (" << got.size() << " bytes)";
    }
    EXPECT_EQ(fetch(std::string("http://") + kOrigin + "/length"),
              origin_->response("GET", "/length"));
}

TEST_F(RoadTest, AThousandConnectionsDroppedMidFlightLeakNoDescriptor) {
    // Settled: nothing of earlier tests still open.
    ASSERT_EQ(fetch(std::string("http://") + kOrigin + "/length"),
              origin_->response("GET", "/length"));
    const std::size_t before = descriptorsOf(webd_->pid());
    const int accepted = origin_->accepted();
    const int status = asPlainUser([] {
        std::vector<UniqueFd> connections;
        const std::string request = "GET /big HTTP/1.1\r\nHost: o\r\n\r\n";
        for (int i = 0; i < 1000; ++i) {
            UniqueFd connection = connectTo(kOrigin, 80);
            if (connection) {
                static_cast<void>(::write(connection.get(), request.data(), request.size()));
                connections.push_back(std::move(connection));
            }
        }
        // Mid-flight: read a little of some, then reset every one.
        for (std::size_t i = 0; i < connections.size(); i += 10) {
            char buffer[4096];
            static_cast<void>(::recv(connections[i].get(), buffer, sizeof buffer, MSG_DONTWAIT));
        }
        for (UniqueFd& connection : connections) {
            const linger reset{1, 0};
            ::setsockopt(connection.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        }
        return connections.size() == 1000 ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
    EXPECT_GT(origin_->accepted(), accepted) << "some of them reached the origin";
    EXPECT_TRUE(
        tavrel::testing::eventually([&] { return descriptorsOf(webd_->pid()) <= before; }, 60s))
        << descriptorsOf(webd_->pid()) << " descriptors, " << before << " before\n"
        << run("ls -l /proc/" + std::to_string(webd_->pid()) + "/fd; ss -tnp | head -40");
}

} // namespace
} // namespace tavrel::web
