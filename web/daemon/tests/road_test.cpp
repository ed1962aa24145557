// The pass-through road end to end, in a network namespace of its own: the real TavrelWebD
// attaches to the real web extension host (loaded from <root>/Library/Extensions), reads its
// settings from the real TavrelConfigD, and carries curl's connections to an origin of ours.
// Lookups and scans have no services here and fail open.
#include "web/daemon/tests/origin.h"
#include "web/daemon/tests/road_fixture.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/socket.h>

namespace tavrel::web {
namespace {

using namespace std::chrono_literals;
using testing::asPlainUser;
using testing::connectTo;
using testing::descriptorsOf;
using testing::fileText;
using testing::hostPid;
using testing::run;

constexpr const char* kOrigin = "198.51.100.10";
constexpr const char* kApprovedOrigin = "192.168.77.10";
// Routed onto the loopback device, where nobody has it: a connect there waits for an answer.
constexpr const char* kUnreachable = "203.0.113.1";

class RoadTest : public testing::RoadFixture {
  protected:
    static void SetUpTestSuite() {
        setUpRoad();
        const std::string root = root_->path();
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
        startDaemon();
    }
    static void TearDownTestSuite() {
        tearDownRoad();
        delete origin_;
        delete approvedOrigin_;
        delete root_;
    }

    static void startDaemon() {
        startWebD();
        origin_->watchProcess(webd_->pid());
    }

    static inline testing::Origin* origin_ = nullptr;
    static inline testing::Origin* approvedOrigin_ = nullptr;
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
