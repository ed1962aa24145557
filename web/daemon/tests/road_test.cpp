// The pass-through road end to end, in a network namespace of its own: the real TavrelWebD
// attaches to the real web extension host (loaded from <root>/Library/Extensions), reads its
// settings from the real TavrelConfigD, and carries curl's connections to an origin of ours.
// Lookups and scans have no services here and fail open.
#include "platform/notify/distributed_center.h"
#include "web/daemon/tests/origin.h"
#include "web/daemon/tests/road_fixture.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <poll.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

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

    static void startDaemon(const std::string& environment = "") {
        startWebD(environment);
        origin_->watchProcess(webd_->pid());
    }
    // Kills TavrelWebD and starts another, once the first one's rule is gone.
    static void restartDaemon(const std::string& environment = "") {
        webd_->kill();
        delete webd_;
        webd_ = nullptr;
        ASSERT_TRUE(tavrel::testing::eventually([] {
            return rules().find("redirect to") == std::string::npos;
        })) << rules();
        startDaemon(environment);
    }

    // A plain user's page comes through the daemon and no connection of earlier tests is still
    // open at the origin.
    static bool settled() {
        return tavrel::testing::eventually(
            [] {
                return fetch(std::string("http://") + kOrigin + "/length", true, "curl",
                             "--max-time 5") == origin_->response("GET", "/length") &&
                       origin_->openConnections() == 0;
            },
            60s);
    }
    // The slow browser (slow_browser.cpp) under a browser's name, run as the plain user.
    struct SlowBrowser {
        pid_t pid = -1;
        bool ready = false; // every one of its connections is open
        int letGo = -1;     // closing it ends the browser and its connections
    };
    static SlowBrowser startSlowBrowser(const char* address, int connections) {
        const std::string browser = root_->path() + "/slow/curl";
        std::filesystem::create_directories(root_->path() + "/slow");
        std::filesystem::copy_file(TAVREL_SLOW_BROWSER, browser,
                                   std::filesystem::copy_options::overwrite_existing);
        ::chmod((root_->path() + "/slow").c_str(), 0755);
        int ready[2];
        int held[2];
        if (::pipe(ready) != 0 || ::pipe(held) != 0) {
            return {};
        }
        SlowBrowser started;
        started.pid = testing::startAsPlainUser([&] {
            ::dup2(held[0], STDIN_FILENO);
            ::dup2(ready[1], STDOUT_FILENO);
            ::close(held[1]);
            const std::string count = std::to_string(connections);
            ::execl(browser.c_str(), "curl", address, "80", count.c_str(), nullptr);
            return 3;
        });
        ::close(ready[1]);
        ::close(held[0]);
        char said[6] = {};
        started.ready = ::read(ready[0], said, 5) == 5 && std::string(said) == "ready";
        ::close(ready[0]);
        started.letGo = held[1];
        return started;
    }
    // Ends the browser: its status, as plainUserStatus reads it.
    static int stopSlowBrowser(const SlowBrowser& browser) {
        ::close(browser.letGo);
        int status = -1;
        ::waitpid(browser.pid, &status, 0);
        return testing::plainUserStatus(status);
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
    restartDaemon();
    EXPECT_EQ(fetch(std::string("http://") + kOrigin + "/length"),
              origin_->response("GET", "/length"));
    EXPECT_TRUE(origin_->proxied()["/length"]);
}

// A request its server never answers waits 15 minutes; with that time-out shortened the plain
// user's connection ends when it passes, and the daemon's log says which connection and why.
TEST_F(RoadTest, ARequestItsServerNeverAnswersEndsAtTheTimeOutWithALine) {
    restartDaemon("TAVREL_WEBD_OUTSTANDING_TIMEOUT_MS=2000");
    // The origin holds the request, answering nothing, until the test has seen the time-out.
    std::promise<void> seen;
    const testing::Origin::Route silent =
        origin_->route("/silent", [held = seen.get_future().share()](const testing::Origin::Send&) {
            held.wait_for(60s);
        });
    const auto start = std::chrono::steady_clock::now();
    const std::string response =
        fetch(std::string("http://") + kOrigin + "/silent", true, "curl", "--max-time 30");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(response, "");
    EXPECT_GE(took, 2s);
    EXPECT_LT(took, 25s) << "ended by the daemon, not by curl's 30 s";
    constexpr const char* kReason = "s while the browser's request waited for the server";
    std::string line;
    EXPECT_TRUE(tavrel::testing::eventually([&] {
        std::istringstream log(fileText(root_->path() + "/webd.log"));
        while (std::getline(log, line)) {
            if (line.find(kReason) != std::string::npos) {
                return true;
            }
        }
        return false;
    })) << fileText(root_->path() + "/webd.log");
    std::printf(
        "ended after %lld ms: %s\n",
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
        line.c_str());
    seen.set_value();
    restartDaemon();
}

// SIGTERM ends the daemon with the block-event service's socket and lock file removed: no socket
// file is left in the run folder that nobody listens on.
TEST_F(RoadTest, SigtermEndsItWithTheSocketsItBoundRemoved) {
    const std::string runFolder = root_->path() + "/var/run";
    const std::string service =
        runFolder + "/com.tavrel/do-root/com.tavrel.hkb.distantobject.requestserver";
    ASSERT_TRUE(tavrel::testing::eventually([&] { return std::filesystem::exists(service); }))
        << fileText(root_->path() + "/webd.log");
    const std::optional<int> status = webd_->terminateWithin(20s);
    ASSERT_TRUE(status) << "SIGTERM ends it";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
    EXPECT_FALSE(std::filesystem::exists(service));
    EXPECT_FALSE(std::filesystem::exists(service + ".lock"));
    EXPECT_EQ(testing::deadSocketsUnder(runFolder), std::vector<std::string>{});
}

TEST_F(RoadTest, AKilledHostIsLoadedAgainAndRedirectsAgain) {
    const pid_t host = hostPid();
    ASSERT_NE(host, 0);
    const auto killed = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(host, SIGKILL), 0);
    // The host's table goes with it, and the daemon loads the host again at once. How soon is
    // the benchmark's to say (about 2 s in the sanitizer build, most of it the host's start);
    // here a new host must be started without waiting for the 60 s of a failed load. Its start
    // may itself miss its 10 s on a busy machine, and then the rules come with the next try.
    ASSERT_TRUE(tavrel::testing::eventually([host] { return ::kill(host, 0) != 0; }, 30s));
    ASSERT_TRUE(tavrel::testing::eventually(
        [host] {
            const pid_t next = hostPid();
            return next != 0 && next != host;
        },
        30s))
        << fileText(root_->path() + "/webd.log");
    ASSERT_TRUE(redirecting()) << fileText(root_->path() + "/webd.log");
    const auto after = std::chrono::steady_clock::now() - killed;
    RecordProperty(
        "redirecting_again_ms",
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(after).count()));
    EXPECT_NE(hostPid(), host);
    EXPECT_EQ(fetch(std::string("http://") + kOrigin + "/length"),
              origin_->response("GET", "/length"));
    EXPECT_TRUE(origin_->proxied()["/length"]);
}

// The plain user's side of a kept connection to the origin's /again: one request per byte read
// on `ask`, each answer told on `answered` ('y' when it came whole). 0 at the end of `ask`.
int keepAsking(int ask, int answered, const std::string& expected) {
    const UniqueFd connection = connectTo(kOrigin, 80);
    if (!connection) {
        return 1;
    }
    // Past the host's stop: an answer the daemon holds fails the request instead of the child.
    const timeval limit{60, 0};
    ::setsockopt(connection.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const std::string request = std::string("GET /again HTTP/1.1\r\nHost: ") + kOrigin + "\r\n\r\n";
    char go = 0;
    while (::read(ask, &go, 1) == 1) {
        bool whole = ::send(connection.get(), request.data(), request.size(), MSG_NOSIGNAL) ==
                     static_cast<ssize_t>(request.size());
        std::string got;
        char buffer[256];
        while (whole && got.size() < expected.size()) {
            const ssize_t read = ::read(connection.get(), buffer, sizeof buffer);
            whole = read > 0;
            got.append(buffer, static_cast<std::size_t>(std::max<ssize_t>(read, 0)));
        }
        const char verdict = whole && got == expected ? 'y' : 'n';
        if (::write(answered, &verdict, 1) != 1) {
            return 1;
        }
    }
    return 0;
}

// The extension's host stopped (SIGSTOP) past the 30 s its answers may take, while one plain
// user keeps a connection through the daemon and another user opens a new one: only the new
// connection waits for its question, the kept one is answered as before; once the host runs
// again, new connections come through the daemon at once. The bounds are generous for a busy
// machine; the fault they guard held each answer for the whole stop.
TEST_F(RoadTest, AStoppedHostHoldsOnlyTheNewConnectionAndPassesNewOnesOnceItRuns) {
    constexpr auto kStopped = 33s;
    constexpr auto kAnswerBound = 15s;
    constexpr auto kPassingAgainBound = 15s;
    const std::string url = std::string("http://") + kOrigin + "/length";
    const std::string page = origin_->response("GET", "/length");
    ASSERT_TRUE(tavrel::testing::eventually(
        [&] { return fetch(url, true, "curl", "--max-time 5") == page; }, 60s));
    const pid_t host = hostPid();
    ASSERT_NE(host, 0);

    int ask[2];
    int answered[2];
    ASSERT_EQ(::pipe2(ask, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(answered, O_CLOEXEC), 0);
    const std::string again = origin_->response("GET", "/again");
    const pid_t keeper = testing::startAsPlainUser([&] {
        ::close(ask[1]);
        ::close(answered[0]);
        return keepAsking(ask[0], answered[1], again);
    });
    ::close(ask[0]);
    ::close(answered[1]);
    // One request on the kept connection: how long its answer took, or nothing when it failed.
    const auto askOnce = [&]() -> std::optional<std::chrono::milliseconds> {
        const auto start = std::chrono::steady_clock::now();
        const char go = 'g';
        char verdict = 0;
        pollfd watch{answered[0], POLLIN, 0};
        if (::write(ask[1], &go, 1) != 1 || ::poll(&watch, 1, 70000) != 1 ||
            ::read(answered[0], &verdict, 1) != 1 || verdict != 'y') {
            return std::nullopt;
        }
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
    };
    const bool keptBefore = askOnce().has_value() && origin_->proxied()["/again"];

    ASSERT_EQ(::kill(host, SIGSTOP), 0);
    const auto stopped = std::chrono::steady_clock::now();
    auto other = std::async(std::launch::async, [&] {
        return run("setpriv --reuid 65533 --regid 65533 --clear-groups " + root_->path() +
                   "/bin/curl -s --raw -i --max-time 60 " + url);
    });
    std::vector<long long> took;
    bool keptDuring = keptBefore;
    while (keptDuring && std::chrono::steady_clock::now() - stopped < kStopped) {
        // Paces the requests over the stop; what is judged is each one's answer.
        std::this_thread::sleep_for(1s);
        const auto answer = askOnce();
        keptDuring = answer.has_value();
        took.push_back(answer ? answer->count() : -1);
    }
    ::kill(host, SIGCONT);
    const auto resumed = std::chrono::steady_clock::now();
    const bool passing = tavrel::testing::eventually(
        [&] {
            return fetch(url, true, "curl", "--max-time 10") == page &&
                   origin_->proxied()["/length"];
        },
        30s);
    const auto passingAfter = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - resumed);
    const bool otherServed = other.get() == page;
    ::close(ask[1]);
    int status = -1;
    ::waitpid(keeper, &status, 0);
    ::close(answered[0]);

    EXPECT_TRUE(keptBefore) << "the kept connection came through the daemon before the stop";
    EXPECT_TRUE(keptDuring) << "a request on the kept connection failed during the stop";
    const long long slowest = took.empty() ? -1 : *std::max_element(took.begin(), took.end());
    EXPECT_LT(slowest, std::chrono::milliseconds(kAnswerBound).count());
    EXPECT_TRUE(passing) << fileText(root_->path() + "/webd.log");
    EXPECT_LT(passingAfter, kPassingAgainBound);
    std::printf("host stopped %lld s: %zu requests on the kept connection, the slowest answered "
                "after %lld ms; the new connection %s; new connections through the daemon %lld "
                "ms after SIGCONT\n",
                static_cast<long long>(kStopped.count()), took.size(), slowest,
                otherServed ? "was served" : "was closed",
                static_cast<long long>(passingAfter.count()));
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
            // A forked child of a threaded test allocates nothing (see flood below).
            static constexpr char kRequest[] = "GET /stall HTTP/1.1\r\nHost: o\r\n\r\n";
            if (!stalled || ::write(stalled.get(), kRequest, sizeof kRequest - 1) < 0) {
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

// A plain user's reader that stops reading a 100 MB download. Once every buffer on the way is
// full the daemon holds what its nodes and engine may hold for one connection, and waits on the
// socket without spending CPU. Bound: 8 MiB of resident memory over the daemon's before the
// download (the sanitizer build's quarantine keeps what the first megabyte passed through).
TEST_F(RoadTest, AReaderStallingInAHundredMegabytesCostsBoundedMemoryAndNoCpu) {
    ASSERT_EQ(fetch(std::string("http://") + kOrigin + "/length"),
              origin_->response("GET", "/length"));
    const pid_t daemon = webd_->pid();
    const std::size_t before = testing::residentKiB(daemon);
    int ready[2];
    int held[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(held), 0);
    const pid_t reader = testing::startAsPlainUser([&] {
        ::close(held[1]);
        UniqueFd connection = connectTo(kOrigin, 80);
        const std::string request = "GET /big HTTP/1.1\r\nHost: o\r\n\r\n";
        if (!connection || ::write(connection.get(), request.data(), request.size()) < 0) {
            return 1;
        }
        // The first megabyte, then nothing more until told.
        std::size_t got = 0;
        char buffer[65536];
        while (got < (1u << 20)) {
            const ssize_t count = ::read(connection.get(), buffer, sizeof buffer);
            if (count <= 0) {
                return 2;
            }
            got += static_cast<std::size_t>(count);
        }
        static_cast<void>(::write(ready[1], "r", 1));
        char byte;
        static_cast<void>(::read(held[0], &byte, 1));
        return 0;
    });
    ::close(ready[1]);
    ::close(held[0]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the reader got its first megabyte";
    ::close(ready[0]);

    // Stalled: the daemon's CPU time stands still over ten polls in a row.
    std::size_t most = before;
    std::uint64_t ticks = testing::cpuTicks(daemon);
    int still = 0;
    const bool stalled = tavrel::testing::eventually(
        [&] {
            const std::uint64_t now = testing::cpuTicks(daemon);
            still = now == ticks ? still + 1 : 0;
            ticks = now;
            return still >= 10;
        },
        20s,
        [&] {
            most = std::max(most, testing::residentKiB(daemon));
            std::this_thread::sleep_for(50ms);
        });
    const std::size_t atStall = testing::residentKiB(daemon);
    // And stays so, the connection held, over two seconds more.
    const std::uint64_t stallTicks = testing::cpuTicks(daemon);
    const auto watchEnd = std::chrono::steady_clock::now() + 2s;
    tavrel::testing::eventually([&] { return std::chrono::steady_clock::now() >= watchEnd; }, 5s,
                                [&] {
                                    most = std::max(most, testing::residentKiB(daemon));
                                    std::this_thread::sleep_for(50ms);
                                });
    const std::uint64_t spent = testing::cpuTicks(daemon) - stallTicks;
    const bool stillOpen = origin_->openConnections() != 0;
    ::close(held[1]);
    int status = -1;
    ::waitpid(reader, &status, 0);

    ASSERT_TRUE(stalled) << "the daemon's CPU time never stood still";
    EXPECT_TRUE(stillOpen) << "the download was held, not ended";
    EXPECT_EQ(testing::plainUserStatus(status), 0);
    EXPECT_LE(spent, 1u) << "clock ticks of CPU while stalled";
    EXPECT_LE(testing::residentKiB(daemon), atStall + 1024) << "no growth while stalled";
    EXPECT_LT(most - before, 8u * 1024) << "KiB more at the most; " << before << " KiB before";
    std::printf("stalled reader: %zu KiB resident before, %zu KiB at the most, %llu ticks of CPU "
                "in 2 s of stall\n",
                before, most, static_cast<unsigned long long>(spent));
}

// A plain user's browser at the daemon's cap of 256 connections, sending a byte of a head on
// each every 10 s: that user's next connection is closed unanswered, and another plain user's
// page comes (within curl's 5 s here, which a service call's 10 s would pass; the time it took
// is recorded). The heads start with a whole request line: a connection ended before its first
// line holds its place until the socket's silence timeout (30 s), which would hold the following
// tests up.
TEST_F(RoadTest, AUserAtItsCapIsRefusedAndAnotherUsersPageComesAtOnce) {
    constexpr int kCap = 256;
    const std::string url = std::string("http://") + kOrigin + "/length";
    ASSERT_EQ(fetch(url), origin_->response("GET", "/length"));
    // Settled: every connection of this user from earlier tests (whatever its program) has
    // ended, and gave its place back.
    ASSERT_TRUE(tavrel::testing::eventually([] { return origin_->openConnections() == 0; }, 60s))
        << origin_->openConnections() << " connections still open at the origin";
    const int accepted = origin_->accepted();
    const SlowBrowser holder = startSlowBrowser(kOrigin, kCap);
    const bool holding = holder.ready;
    // Every one of them proxied: the origin took each.
    const bool atCap = holding && tavrel::testing::eventually(
                                      [&] { return origin_->accepted() >= accepted + kCap; }, 30s);

    // The same user's curl: its connection is closed with nothing said.
    const std::string refused = fetch(url, true, "curl", "--max-time 10");
    const bool logged = tavrel::testing::eventually([&] {
        return fileText(root_->path() + "/webd.log")
                   .find("uid 65534 already has 256 connections proxied") != std::string::npos;
    });

    // Another plain user's curl. The holder keeps its connections until the page is in: a page
    // held behind them never comes, and a busy machine's page comes late.
    const auto start = std::chrono::steady_clock::now();
    const std::string page = run("setpriv --reuid 65533 --regid 65533 --clear-groups " +
                                 root_->path() + "/bin/curl -s --raw -i --max-time 30 " + url);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    const bool otherProxied = origin_->proxied()["/length"];

    const int status = stopSlowBrowser(holder);

    ASSERT_TRUE(atCap) << origin_->accepted() - accepted << " of " << kCap << " proxied";
    EXPECT_EQ(status, 0);
    EXPECT_EQ(refused, "") << "the connection past the cap was answered";
    EXPECT_TRUE(logged) << fileText(root_->path() + "/webd.log");
    EXPECT_EQ(page, origin_->response("GET", "/length"));
    EXPECT_TRUE(otherProxied) << "the other user went through the daemon";
    RecordProperty("other_users_page_ms", static_cast<int>(took.count()));
    std::printf("another user's page beside a user at the cap: %lld ms\n",
                static_cast<long long>(took.count()));
}

// How long each peer stays quiet below: past the 30 s after which a socket without a byte was
// once cut. TAVREL_ROAD_QUIET_SECONDS sets it for a run by hand (minutes).
std::chrono::seconds quietSpan() {
    const char* text = std::getenv("TAVREL_ROAD_QUIET_SECONDS");
    return std::chrono::seconds(text != nullptr ? std::atoi(text) : 35);
}

// The plain user's WebSocket: the upgrade, a quiet span, then a message each way. 0 when the
// server's message came after the quiet span and the client's went out.
int quietWebSocket(std::chrono::seconds quiet) {
    UniqueFd fd = connectTo(kOrigin, 80);
    const std::string upgrade = "GET /ws HTTP/1.1\r\nHost: 198.51.100.10\r\nUpgrade: websocket\r\n"
                                "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    if (!fd || ::send(fd.get(), upgrade.data(), upgrade.size(), MSG_NOSIGNAL) !=
                   static_cast<ssize_t>(upgrade.size())) {
        return 1;
    }
    const timeval wait{quiet.count() + 30, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::string received;
    char buffer[4096];
    while (received.find("after the quiet") == std::string::npos) {
        const ssize_t got = ::recv(fd.get(), buffer, sizeof buffer, 0);
        if (got <= 0) {
            return 2;
        }
        received.append(buffer, static_cast<std::size_t>(got));
    }
    const std::string reply = "client after the quiet";
    return ::send(fd.get(), reply.data(), reply.size(), MSG_NOSIGNAL) ==
                   static_cast<ssize_t>(reply.size())
               ? 0
               : 3;
}

// The plain user's server-sent events: kEvents of them, a byte written to `seen` as each one
// arrives. The origin sends the next only once it has that byte, so a stream held back until
// more comes never brings its first event. 0 when every event came. It runs in a forked child of
// a threaded test, so it allocates nothing (see flood below).
constexpr int kEvents = 8;
int eventsAsSent(std::chrono::seconds quiet, int seen) {
    static constexpr char kRequest[] =
        "GET /events HTTP/1.1\r\nHost: 198.51.100.10\r\nAccept: text/event-stream\r\n\r\n";
    UniqueFd fd = connectTo(kOrigin, 80);
    if (!fd || ::send(fd.get(), kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) !=
                   static_cast<ssize_t>(sizeof kRequest - 1)) {
        return 1;
    }
    const timeval wait{quiet.count() + 30, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char received[8192];
    std::size_t size = 0;
    for (int event = 0; event < kEvents; ++event) {
        char line[32];
        const int length = std::snprintf(line, sizeof line, "data: event %d\n\n", event);
        while (::memmem(received, size, line, static_cast<std::size_t>(length)) == nullptr) {
            if (size == sizeof received) {
                return 2;
            }
            const ssize_t got = ::recv(fd.get(), received + size, sizeof received - size, 0);
            if (got <= 0) {
                return 2;
            }
            size += static_cast<std::size_t>(got);
        }
        if (::write(seen, "e", 1) != 1) {
            return 3;
        }
    }
    return 0;
}

// A plain user's connections that stay quiet for longer than any one socket's silence once
// allowed, side by side: a server that thinks before it answers, a megabyte trickled while the
// daemon holds it for its scan (the browser's socket hears nothing), an idle WebSocket, and
// server-sent events, each passed on as it comes.
TEST_F(RoadTest, QuietConnectionsLiveAsLongAsTheirPeersKeepThem) {
    // Settled: the plain user's connections of earlier tests no longer count against its cap.
    ASSERT_TRUE(tavrel::testing::eventually(
        [&] {
            return fetch(std::string("http://") + kOrigin + "/length") ==
                   origin_->response("GET", "/length");
        },
        90s));
    const std::chrono::seconds quiet = quietSpan();
    // The handlers' quiet spans end early once the test is over: a request the daemon carried
    // late must not hold the end of its route (which waits for it) for a whole span.
    std::promise<void> over;
    const std::shared_future<void> ended = over.get_future().share();
    const std::string thought = "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nthought";
    const testing::Origin::Route think =
        origin_->route("/think", [&](const testing::Origin::Send& send) {
            ended.wait_for(quiet);
            send(thought);
        });
    constexpr std::size_t kTrickled = 1u << 20;
    const testing::Origin::Route trickle =
        origin_->route("/trickle", [&](const testing::Origin::Send& send) {
            send("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                 "Content-Length: " +
                 std::to_string(kTrickled) + "\r\n\r\n");
            constexpr std::size_t kPieces = 64;
            for (std::size_t piece = 0; piece < kPieces; ++piece) {
                ended.wait_for(quiet / kPieces);
                send(std::string(kTrickled / kPieces, static_cast<char>('a' + piece % 26)));
            }
        });
    const testing::Origin::Route webSocketRoute =
        origin_->route("/ws", [&](const testing::Origin::Send& send) {
            send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                 "Connection: Upgrade\r\n"
                 "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
            ended.wait_for(quiet);
            send("server after the quiet");
        });
    // Each event waits for the client to have read the one before; halfway the stream is quiet
    // for the span, as a feed with nothing to say is.
    int seen[2];
    ASSERT_EQ(::pipe2(seen, O_CLOEXEC), 0);
    testing::Origin::Route eventsRoute =
        origin_->route("/events", [&](const testing::Origin::Send& send) {
            send("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
                 "Connection: close\r\n\r\n");
            for (int event = 0; event < kEvents; ++event) {
                if (event == kEvents / 2) {
                    ended.wait_for(quiet);
                }
                send("data: event " + std::to_string(event) + "\n\n");
                pollfd arrived{seen[0], POLLIN, 0};
                char byte = 0;
                if (::poll(&arrived, 1, static_cast<int>((quiet + 30s) / 1ms)) != 1 ||
                    ::read(seen[0], &byte, 1) != 1) {
                    return;
                }
            }
        });
    const std::string maxTime = "--max-time " + std::to_string(quiet.count() + 60);
    const auto start = std::chrono::steady_clock::now();
    auto thinking = std::async(std::launch::async, [&] {
        return fetch(std::string("http://") + kOrigin + "/think", true, "curl", maxTime);
    });
    auto trickled = std::async(std::launch::async, [&] {
        return run("setpriv --reuid 65534 --regid 65534 --clear-groups " + root_->path() +
                   "/bin/curl -s -o /dev/null -w '%{size_download} %{http_code}' " + maxTime +
                   " http://" + kOrigin + "/trickle");
    });
    auto events = std::async(std::launch::async, [&] {
        return asPlainUser([&] { return eventsAsSent(quiet, seen[1]); });
    });
    const int webSocket = testing::asPlainUser([&] { return quietWebSocket(quiet); });
    const int eventsStatus = events.get();
    // The events route ends before the pipe it reads: with the writing end closed, a call under
    // way sees the end at once, and none polls a number the pipe no longer holds.
    ::close(seen[1]);
    eventsRoute.reset();
    ::close(seen[0]);
    const std::string thinkingGot = thinking.get();
    const std::string trickledGot = trickled.get();
    const auto took =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);

    EXPECT_EQ(thinkingGot, thought);
    EXPECT_TRUE(origin_->proxied()["/think"]);
    EXPECT_EQ(trickledGot, std::to_string(kTrickled) + " 200");
    EXPECT_TRUE(origin_->proxied()["/trickle"]);
    EXPECT_EQ(webSocket, 0);
    EXPECT_EQ(eventsStatus, 0)
        << "1: no connection, 2: an event never came, 3: its arrival could not be told";
    EXPECT_TRUE(origin_->proxied()["/events"]);
    EXPECT_TRUE(origin_->proxied()["/ws"]);
    EXPECT_TRUE(tavrel::testing::eventually([&] {
        return origin_->bytesAfterHead("/ws") == std::string("client after the quiet").size();
    }));
    std::printf("quiet connections: %lld s of quiet each, all done in %lld s\n",
                static_cast<long long>(quiet.count()), static_cast<long long>(took.count()));
    over.set_value();
}

// Opens `count` connections to the origin as fast as connect allows, each with the request line
// of a head that never ends, writes a byte to `opened` once `signalAfter` are open, and holds
// every one until `held` ends; 0, or 1 when a connection could not be made. Run as a plain user:
// the test program is off the browser list, so the extension holds no record for its
// connections. It runs in a forked child of a threaded test, so it allocates nothing: another
// thread may have held the allocator's lock at the fork. `places` has room for `count`
// descriptors, made before the fork; the child's exit closes them.
int flood(int count, int signalAfter, int opened, int held, int* places) {
    static constexpr char kLine[] = "GET /stall HTTP/1.1\r\n";
    for (int i = 0; i < count; ++i) {
        UniqueFd connection = connectTo(kOrigin, 80);
        if (!connection) {
            return 1;
        }
        static_cast<void>(::send(connection.get(), kLine, sizeof kLine - 1, MSG_NOSIGNAL));
        places[i] = connection.release();
        if (i + 1 == signalAfter) {
            static_cast<void>(::write(opened, "o", 1));
        }
    }
    char byte;
    static_cast<void>(::read(held, &byte, 1));
    return 0;
}

// One plain user floods the daemon with connections its cap refuses, from a program off the
// browser list; meanwhile another plain user's page comes (each program's connections count
// under the uid owning its socket, and a refused connection costs no call to the extension).
// The other user's fetch is bounded by curl's --max-time, 30 s: the flood is held until the page
// is in, so a page held behind it never comes, and a busy machine's page comes late (7.5 s seen).
// The time it took and the daemon's memory are recorded.
TEST_F(RoadTest, OneUsersFloodLeavesAnotherUsersPageAlone) {
    struct Case {
        const char* name;
        int count;      // connections the flooding user opens
        int fetchAfter; // the other user fetches once this many are open
        const char* otherProgram;
    };
    const Case cases[] = {
        {"300 held off the browser list, another program off it", 300, 300, "fetcher"},
        {"10,000 opened, a browser beside them", 10000, 2000, "curl"},
    };
    const std::string url = std::string("http://") + kOrigin + "/length";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Settled: connections this user held in earlier tests have given their places back.
        ASSERT_TRUE(tavrel::testing::eventually(
            [&] {
                return fetch(url, true, "curl", "--max-time 5") ==
                       origin_->response("GET", "/length");
            },
            60s));
        const pid_t daemon = webd_->pid();
        const std::size_t memoryBefore = testing::residentKiB(daemon);
        int opened[2];
        int held[2];
        ASSERT_EQ(::pipe(opened), 0);
        ASSERT_EQ(::pipe(held), 0);
        std::vector<int> places(static_cast<std::size_t>(c.count), -1);
        const pid_t flooder = testing::startAsPlainUser([&] {
            ::close(held[1]);
            ::close(opened[0]);
            return flood(c.count, c.fetchAfter, opened[1], held[0], places.data());
        });
        ::close(opened[1]);
        ::close(held[0]);
        pollfd signal{opened[0], POLLIN, 0};
        const bool flooding = ::poll(&signal, 1, 120000) == 1;
        ::close(opened[0]);

        const auto start = std::chrono::steady_clock::now();
        const std::string page =
            run("setpriv --reuid 65533 --regid 65533 --clear-groups " + root_->path() + "/bin/" +
                c.otherProgram + " -s --raw -i --max-time 30 " + url);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);

        ::close(held[1]);
        int status = -1;
        ::waitpid(flooder, &status, 0);
        EXPECT_TRUE(flooding) << "the flood reached " << c.fetchAfter << " connections";
        EXPECT_EQ(testing::plainUserStatus(status), 0);
        EXPECT_TRUE(page == origin_->response("GET", "/length"))
            << "after " << took.count() << " ms: " << page.substr(0, 200);
        // Once the flood is over (every connection of it refused or ended), the flooding user
        // has its places back, and what the refused ones cost is gone with them.
        ASSERT_TRUE(tavrel::testing::eventually(
            [&] {
                return fetch(url, true, "fetcher", "--max-time 5") ==
                       origin_->response("GET", "/length");
            },
            60s));
        const std::size_t memoryAfter = testing::residentKiB(daemon);
        // The cap's 256 proxies alone leave about 12 MiB in the sanitizer build's quarantine.
        EXPECT_LT(memoryAfter - memoryBefore, 48u * 1024)
            << "KiB more after the flood; " << memoryBefore << " KiB before";
        std::printf("%s: another user's page after %lld ms; daemon %zu KiB before, %zu KiB "
                    "after\n",
                    c.name, static_cast<long long>(took.count()), memoryBefore, memoryAfter);
    }
}

// TavrelConfigD stopped (its socket accepts, nothing answers) when a web-protection setting is
// said to have changed: the daemon reads the settings without waiting and keeps those in force
// meanwhile, so another plain user's pages come through it as before, each well within the 10 s
// a read waiting for the stopped service would take (a busy machine's page took 1.3 s).
TEST_F(RoadTest, WithTheSettingsServiceStoppedASettingsChangeHoldsNoPage) {
    constexpr int kPages = 20;
    const std::string url = std::string("http://") + kOrigin + "/length";
    ASSERT_EQ(fetch(url), origin_->response("GET", "/length"));
    ASSERT_EQ(::kill(configd_->pid(), SIGSTOP), 0);
    std::string error;
    const bool posted = notify::DistributedNotificationCenter::defaultCenter().post(
        KVQGlobalSettingsDidChangeNotification, {},
        pl::Dictionary{{KVQGlobalSettingsKeyModified, pl::Value("WebProtectionFilteringEnabled")}},
        &error);
    std::vector<long long> took;
    int pages = 0;
    int proxied = 0;
    for (int page = 0; page < kPages && posted; ++page) {
        const auto start = std::chrono::steady_clock::now();
        const std::string got = run("setpriv --reuid 65533 --regid 65533 --clear-groups " +
                                    root_->path() + "/bin/curl -s --raw -i --max-time 40 " + url);
        took.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count());
        pages += got == origin_->response("GET", "/length") ? 1 : 0;
        proxied += origin_->proxied()["/length"] ? 1 : 0;
    }
    ::kill(configd_->pid(), SIGCONT);
    ASSERT_TRUE(posted) << error;
    const long long slowest = *std::max_element(took.begin(), took.end());
    std::printf("settings service stopped: %d of %d pages, %d through the daemon, the slowest "
                "after %lld ms\n",
                pages, kPages, proxied, slowest);
    EXPECT_EQ(pages, kPages);
    EXPECT_EQ(proxied, kPages) << "the settings in force stayed";
    EXPECT_LT(slowest, 5000);
}

// A plain user holds connections until the daemon has no descriptor left, and a few more wait
// in the listener's queue: the daemon rests on its listener, not spinning on it nor filling its
// log (one line for the shortage), and takes the waiting ones once the user lets go.
TEST_F(RoadTest, OutOfDescriptorsTheDaemonRestsAndAcceptsAgain) {
    constexpr int kHeld = 4;
    // Waiting connections the user opens, one at a time, until the daemon says it ran out: at
    // most as many as it holds, whose descriptors take them all once it lets go.
    constexpr int kMostWaiting = kHeld;
    const std::string failure = "Cannot accept a connection";
    ASSERT_TRUE(settled());
    const pid_t daemon = webd_->pid();
    // Two descriptors for each held connection (the browser's and the server's), none more;
    // the hard limit too, so that the daemon cannot raise it again.
    const int lowered = tavrel::testing::descriptorLimitLeaving(daemon, 2 * kHeld);
    ASSERT_GT(lowered, 0) << "the daemon's descriptors did not settle";
    const rlimit limit{rlim_t(lowered), rlim_t(lowered)};
    rlimit saved{};
    ASSERT_EQ(::prlimit(daemon, RLIMIT_NOFILE, &limit, &saved), 0) << std::strerror(errno);
    const int accepted = origin_->accepted();
    // The user answers each byte on `ask`: 'w' opens one more waiting connection (it says 'w'
    // back, or 'x' when it could not), 'g' lets go of the held ones, and its end of `ask` closing
    // ends it.
    int told[2];
    int ask[2];
    ASSERT_EQ(::pipe(told), 0);
    ASSERT_EQ(::pipe(ask), 0);
    const pid_t user = testing::startAsPlainUser([&] {
        ::close(ask[1]);
        ::close(told[0]);
        // One after the other, each through to the origin (its head came) before the next.
        static constexpr char kRequest[] = "GET /stall HTTP/1.1\r\nHost: o\r\n\r\n";
        UniqueFd held[kHeld];
        for (UniqueFd& connection : held) {
            connection = connectTo(kOrigin, 80);
            const timeval wait{20, 0};
            ::setsockopt(connection.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
            char head[512];
            if (!connection || ::write(connection.get(), kRequest, sizeof kRequest - 1) < 0 ||
                ::read(connection.get(), head, sizeof head) <= 0) {
                return 1;
            }
        }
        static_cast<void>(::write(told[1], "r", 1));
        UniqueFd waiting[kMostWaiting];
        int opened = 0;
        for (char byte = 0; ::read(ask[0], &byte, 1) == 1;) {
            if (byte == 'w') {
                UniqueFd connection = opened < kMostWaiting ? connectTo(kOrigin, 80) : UniqueFd();
                static_cast<void>(::write(told[1], connection ? "w" : "x", 1));
                if (connection) {
                    waiting[opened++] = std::move(connection);
                }
            } else if (byte == 'g') {
                for (UniqueFd& connection : held) {
                    connection.reset();
                }
            }
        }
        return 0;
    });
    ::close(told[1]);
    ::close(ask[0]);
    char byte = 0;
    const bool holding = ::read(told[0], &byte, 1) == 1;
    const tavrel::testing::ShortageMet shortage =
        holding ? tavrel::testing::openUntilShort(
                      [&] {
                          return ::write(ask[1], "w", 1) == 1 && ::read(told[0], &byte, 1) == 1 &&
                                 byte == 'w';
                      },
                      [&] {
                          return testing::linesHolding(fileText(root_->path() + "/webd.log"),
                                                       failure) > 0;
                      },
                      kMostWaiting)
                : tavrel::testing::ShortageMet{};

    // Three seconds of running out: the daemon's processor time in the quietest, and its log
    // lines meanwhile.
    const std::size_t linesBefore =
        testing::linesHolding(fileText(root_->path() + "/webd.log"), failure);
    const auto [seconds, busy] = tavrel::testing::quietestProcessorUse(daemon, 1s);
    const std::size_t linesAfter =
        testing::linesHolding(fileText(root_->path() + "/webd.log"), failure);

    // Let go: the waiting connections are taken and carried to the origin.
    static_cast<void>(::write(ask[1], "g", 1));
    const bool acceptsAgain = tavrel::testing::eventually(
        [&] { return origin_->accepted() >= accepted + kHeld + shortage.opened; }, 30s);
    ::close(ask[1]);
    ::close(told[0]);
    int status = -1;
    ::waitpid(user, &status, 0);
    ::prlimit(daemon, RLIMIT_NOFILE, &saved, nullptr);

    std::printf("out of descriptors after %d waiting connections: the daemon busy %.0f%% of a "
                "processor in its quietest %.1f s, %zu \"%s\" lines before, %zu more meanwhile\n",
                shortage.opened, busy * 100, seconds, linesBefore, failure.c_str(),
                linesAfter - linesBefore);
    ASSERT_TRUE(holding) << "the plain user's connections were proxied";
    ASSERT_TRUE(shortage.ranOut) << "after " << shortage.opened << " waiting connections\n"
                                 << fileText(root_->path() + "/webd.log");
    EXPECT_EQ(testing::plainUserStatus(status), 0);
    EXPECT_LT(busy, 0.25);
    EXPECT_EQ(linesBefore, 1u);
    EXPECT_EQ(linesAfter, linesBefore);
    EXPECT_TRUE(acceptsAgain) << origin_->accepted() - accepted << " of " << kHeld + shortage.opened
                              << " reached the origin";
    EXPECT_EQ(fetch(std::string("http://") + kOrigin + "/length"),
              origin_->response("GET", "/length"));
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
        // Mid-flight: once the first has brought the start of its answer (so the origin has
        // been reached), read a little of some, then reset every one.
        if (connections.empty()) {
            return 1;
        }
        const timeval wait{30, 0};
        ::setsockopt(connections[0].get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        char first[4096];
        if (::recv(connections[0].get(), first, sizeof first, 0) <= 0) {
            return 2;
        }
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
    EXPECT_EQ(status, 0) << "1: fewer than 1000 connections, 2: the first brought nothing";
    EXPECT_GT(origin_->accepted(), accepted) << "some of them reached the origin";
    EXPECT_TRUE(
        tavrel::testing::eventually([&] { return descriptorsOf(webd_->pid()) <= before; }, 60s))
        << descriptorsOf(webd_->pid()) << " descriptors, " << before << " before\n"
        << run("ls -l /proc/" + std::to_string(webd_->pid()) + "/fd; ss -tnp | head -40");
}

// Connections the daemon accepted from one of its own sockets: its own connections that came
// back into its listener.
std::size_t ownConnectionsAccepted(pid_t daemon) {
    std::istringstream sockets(
        run("ss -Htnp state established | grep 'pid=" + std::to_string(daemon) + ",'"));
    std::vector<std::pair<std::string, std::string>> ends;
    std::string line;
    while (std::getline(sockets, line)) {
        std::istringstream fields(line);
        std::string received, sent, local, peer;
        fields >> received >> sent >> local >> peer;
        ends.emplace_back(local, peer);
    }
    std::size_t own = 0;
    for (const auto& [local, peer] : ends) {
        own += std::any_of(ends.begin(), ends.end(),
                           [&remote = peer](const auto& other) { return other.first == remote; });
    }
    return own;
}

// A plain user at its cap opens more connections from source ports it chose, each sending a
// byte, and lets the daemon refuse them with a reset: the tracker keeps each such connection,
// redirected, for a while after both sockets are gone. The ports are the next the kernel would
// give a connection to the same site (learnt from one connection of the kernel's choosing just
// before), where the daemon's next connection to the site comes from. 0, or 1 when no
// connection could be made. It runs in a forked child: it allocates nothing.
int refusedFromTheNextPorts(int count) {
    sockaddr_in site{};
    site.sin_family = AF_INET;
    site.sin_port = htons(80);
    ::inet_pton(AF_INET, kOrigin, &site.sin_addr);
    UniqueFd first = connectTo(kOrigin, 80);
    sockaddr_in own{};
    socklen_t length = sizeof own;
    if (!first || ::getsockname(first.get(), reinterpret_cast<sockaddr*>(&own), &length) != 0) {
        return 1;
    }
    const int start = ntohs(own.sin_port);
    for (int i = 1; i <= count; ++i) {
        UniqueFd connection(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in from = own;
        from.sin_port = htons(static_cast<std::uint16_t>(start + 2 * i));
        if (::bind(connection.get(), reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
            ::connect(connection.get(), reinterpret_cast<const sockaddr*>(&site), sizeof site) !=
                0) {
            continue;
        }
        static_cast<void>(::send(connection.get(), "G", 1, MSG_NOSIGNAL));
        // Until the refusal has come.
        const timeval wait{5, 0};
        ::setsockopt(connection.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        char byte;
        static_cast<void>(::recv(connection.get(), &byte, 1, 0));
    }
    return 0;
}

// The tracker's record of a user's connection outlives both its sockets. The daemon's own
// connection to the site that comes next from the same address and port is never taken for
// that connection and carried back into the daemon's listener, and once the users have gone
// their connections' descriptors are free within the 30 s the daemon promises.
TEST_F(RoadTest, ItsOwnConnectionsNeverComeBackAndAUsersClosedConnectionsAreFreed) {
    const std::string url = std::string("http://") + kOrigin + "/length";
    ASSERT_TRUE(tavrel::testing::eventually(
        [&] {
            return fetch(url, true, "curl", "--max-time 5") == origin_->response("GET", "/length");
        },
        60s));
    ASSERT_TRUE(tavrel::testing::eventually([] { return origin_->openConnections() == 0; }, 60s));
    const pid_t daemon = webd_->pid();
    const std::size_t before = descriptorsOf(daemon);

    // One user at its cap.
    constexpr int kCap = 256;
    const int accepted = origin_->accepted();
    int opened[2];
    int held[2];
    ASSERT_EQ(::pipe(opened), 0);
    ASSERT_EQ(::pipe(held), 0);
    std::vector<int> places(kCap, -1);
    const pid_t holder = testing::startAsPlainUser([&] {
        ::close(held[1]);
        ::close(opened[0]);
        return flood(kCap, kCap, opened[1], held[0], places.data());
    });
    ::close(opened[1]);
    ::close(held[0]);
    char byte = 0;
    const bool holding =
        ::read(opened[0], &byte, 1) == 1 &&
        tavrel::testing::eventually([&] { return origin_->accepted() >= accepted + kCap; }, 60s);
    ::close(opened[0]);

    // Rounds of: its refused connections from the next ports, then another user's page, held by
    // the origin while the daemon's connections are looked at. The other user's curl keeps to
    // ports of its own choosing, so that the daemon's connection takes the next one.
    constexpr int kRounds = 3;
    int refused = 0;
    int reachedOrigin = 0;
    int pages = 0;
    std::size_t own = 0;
    for (int round = 0; round < kRounds && holding; ++round) {
        const std::string path = "/held" + std::to_string(round);
        std::promise<void> release;
        const testing::Origin::Route heldPage = origin_->route(
            path, [held = release.get_future().share()](const testing::Origin::Send& send) {
                held.wait_for(60s);
                send(testing::kPage);
            });
        refused += asPlainUser([] { return refusedFromTheNextPorts(128); });
        auto page = std::async(std::launch::async, [&] {
            return run("setpriv --reuid 65533 --regid 65533 --clear-groups " + root_->path() +
                       "/bin/curl -s --raw -i --max-time 60 --local-port 45000-45999 http://" +
                       kOrigin + path);
        });
        reachedOrigin +=
            tavrel::testing::eventually([&] { return origin_->proxied().contains(path); }, 30s);
        own += ownConnectionsAccepted(daemon);
        release.set_value();
        pages += page.get() == testing::kPage;
    }
    ::close(held[1]);
    int status = -1;
    ::waitpid(holder, &status, 0);

    ASSERT_TRUE(holding) << origin_->accepted() - accepted << " of " << kCap << " proxied";
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(reachedOrigin, kRounds);
    EXPECT_EQ(own, 0u) << "of the daemon's accepted connections came from its own sockets";
    EXPECT_EQ(pages, kRounds);
    // Both users gone: every connection of theirs is freed, and the first user is served again.
    EXPECT_TRUE(tavrel::testing::eventually([&] { return descriptorsOf(daemon) <= before; }, 45s))
        << descriptorsOf(daemon) << " descriptors, " << before << " before";
    EXPECT_EQ(fetch(url, true, "curl", "--max-time 5"), origin_->response("GET", "/length"));
    std::printf("own connections accepted: %zu; descriptors %zu, %zu before\n", own,
                descriptorsOf(daemon), before);
}

// The daemon's TCP sockets to port 80 of `address`, in any state.
std::size_t socketsTo(pid_t daemon, const char* address) {
    std::istringstream sockets(run("ss -Htanp dst " + std::string(address) + ":80" +
                                   " | grep 'pid=" + std::to_string(daemon) + ",'"));
    std::size_t count = 0;
    for (std::string line; std::getline(sockets, line);) {
        ++count;
    }
    return count;
}

// A plain user's browser sends each of its connections part of a head, a byte every 10 s, past
// the daemon's first look at them, then closes them all; the server keeps every connection and
// waits for the rest of the head whatever the daemon does. The server's side of each is closed
// within the 30 s the daemon promises for a browser that has gone: its descriptors are back to
// what they were before.
TEST_F(RoadTest, AUsersClosedConnectionsAreFreedWhileTheirServerWaitsForTheRestOfTheHead) {
    constexpr int kConnections = 64;
    // Past the daemon's first look at a connection, 30 s after it began.
    constexpr auto kHeld = 40s;
    constexpr const char* kWaitingOrigin = "198.51.100.66";
    // Never accepts: the kernel completes each connection, keeps what it is sent and never ends
    // it, as a server that waits for the rest of a head.
    UniqueFd waitingOrigin(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(80);
    ::inet_pton(AF_INET, kWaitingOrigin, &at.sin_addr);
    ASSERT_EQ(::bind(waitingOrigin.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(waitingOrigin.get(), 2 * kConnections), 0);
    ASSERT_TRUE(settled());
    const pid_t daemon = webd_->pid();
    const std::size_t before = descriptorsOf(daemon);

    const SlowBrowser browser = startSlowBrowser(kWaitingOrigin, kConnections);
    // Each connection through to the server. Counted as the server's sockets: a descriptor the
    // daemon held a moment before may be gone by now.
    const bool proxied = browser.ready && tavrel::testing::eventually([&] {
                             return socketsTo(daemon, kWaitingOrigin) >= kConnections;
                         });
    const std::size_t whileOpen = descriptorsOf(daemon);
    const std::size_t upstreamWhileOpen = socketsTo(daemon, kWaitingOrigin);
    // The browser trickles its heads on meanwhile; nothing is judged by this span.
    if (proxied) {
        std::this_thread::sleep_for(kHeld);
    }
    const int status = stopSlowBrowser(browser);

    const auto closed = std::chrono::steady_clock::now();
    const bool freed =
        tavrel::testing::eventually([&] { return descriptorsOf(daemon) <= before; }, 60s);
    const auto took =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - closed);
    std::printf("%d connections closed by their browser: daemon %zu descriptors before, %zu "
                "while open with %zu upstream sockets, %zu %lld s after the close with %zu\n",
                kConnections, before, whileOpen, upstreamWhileOpen, descriptorsOf(daemon),
                static_cast<long long>(took.count()), socketsTo(daemon, kWaitingOrigin));
    ASSERT_TRUE(proxied) << whileOpen << " descriptors, " << before << " before";
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(freed) << descriptorsOf(daemon) << " descriptors, " << before << " before; "
                       << socketsTo(daemon, kWaitingOrigin) << " upstream sockets";
}

} // namespace
} // namespace tavrel::web

namespace tavrel::web {
namespace {

constexpr const char* kUnreadOrigin = "198.51.100.66";

// Seconds since `start` on the monotonic clock. Allocates nothing (a forked child's).
double secondsSince(const timespec& start) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec - start.tv_sec) +
           static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

// The peer's window of `socket` once every byte sent on it was taken by the peer's kernel (the
// send queue is empty); -1 when that did not happen within 60 s. Allocates nothing.
long windowOnceTaken(int socket) {
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    const timespec pause{0, 1000 * 1000};
    for (int queued = 1; queued != 0; ::nanosleep(&pause, nullptr)) {
        if (::ioctl(socket, SIOCOUTQ, &queued) != 0 || secondsSince(start) > 60) {
            return -1;
        }
    }
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) {
        return -1;
    }
    return static_cast<long>(info.tcpi_snd_wnd);
}

// Whether the peer's window of `socket` grows to `bytes` within `seconds`: a reader that is only
// slow soon takes some of what it holds. Allocates nothing.
bool windowGrows(int socket, long bytes, double seconds) {
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    const timespec pause{0, 1000 * 1000};
    for (; secondsSince(start) < seconds; ::nanosleep(&pause, nullptr)) {
        tcp_info info{};
        socklen_t length = sizeof info;
        if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
            static_cast<long>(info.tcpi_snd_wnd) >= bytes) {
            return true;
        }
    }
    return false;
}

// The plain user's upload to a server that takes nothing: a POST head, then as much body as the
// way takes, each step short of the peer's window by a byte and sent only once the last was
// taken, until the window stays nearly shut (the daemon reads no more) with nothing left in
// this side's queue; then a plain close. Its end goes out at once: nothing waits before it and
// the window has room for it (the kernel never sends an end into a shut window). The bytes of
// body sent go to `told`. 0 when closed so, 1 when the queue never emptied or the window shut,
// 2 when no connection. It runs in a forked child of a threaded test: it allocates nothing.
int uploadUntilNothingMoreGoesThenClose(int told) {
    // Less than any step of a reader that reads.
    constexpr long kNearlyShut = 4096;
    static char body[64 * 1024];
    std::memset(body, 'u', sizeof body);
    const UniqueFd connection = connectTo(kUnreadOrigin, 80);
    if (!connection) {
        return 2;
    }
    static const char head[] = "POST /upload HTTP/1.1\r\nHost: 198.51.100.66\r\n"
                               "Content-Length: 1000000000\r\n\r\n";
    if (::send(connection.get(), head, sizeof head - 1, MSG_NOSIGNAL) != sizeof head - 1) {
        return 1;
    }
    constexpr std::size_t kMostSent = std::size_t{512} << 20;
    for (std::size_t sent = 0; sent < kMostSent;) {
        const long window = windowOnceTaken(connection.get());
        if (window <= 0) {
            return 1;
        }
        if (window < kNearlyShut) {
            if (windowGrows(connection.get(), kNearlyShut, 3)) {
                continue;
            }
            // The connection closes here, with an empty queue.
            return ::write(told, &sent, sizeof sent) == sizeof sent ? 0 : 1;
        }
        const std::size_t step = std::min<std::size_t>(window - 1, sizeof body);
        const ssize_t count = ::send(connection.get(), body, step, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (count < 0 && errno != EAGAIN) {
            return 1;
        }
        sent += static_cast<std::size_t>(std::max<ssize_t>(count, 0));
    }
    return 1;
}

// A plain user's upload to a server that accepts and never reads: once the way is full the
// daemon stops reading the user, whose plain close then reaches the daemon unread behind the
// body. The user has gone, and both of the daemon's sockets are freed within the 30 s it
// promises for a browser that has gone (bound 45 s), not at the 15 minutes of a request that
// waits for its server.
TEST_F(RoadTest, AUsersCloseWhileTheDaemonHoldsItsUploadFreesBothSides) {
    constexpr auto kBound = 45s;
    UniqueFd unreadOrigin(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int reuse = 1;
    ::setsockopt(unreadOrigin.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(80);
    ::inet_pton(AF_INET, kUnreadOrigin, &at.sin_addr);
    ASSERT_EQ(::bind(unreadOrigin.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(unreadOrigin.get(), 8), 0);
    ASSERT_TRUE(settled());
    const pid_t daemon = webd_->pid();
    const std::size_t before = descriptorsOf(daemon);
    std::vector<UniqueFd> accepted;
    std::thread acceptor([&] {
        // The server accepts what comes and never reads it.
        pollfd ready{unreadOrigin.get(), POLLIN, 0};
        if (::poll(&ready, 1, 60000) == 1) {
            accepted.emplace_back(::accept4(unreadOrigin.get(), nullptr, nullptr, SOCK_CLOEXEC));
        }
    });

    int told[2];
    ASSERT_EQ(::pipe2(told, O_CLOEXEC), 0);
    const int status = asPlainUser([&] { return uploadUntilNothingMoreGoesThenClose(told[1]); });
    ::close(told[1]);
    std::size_t sent = 0;
    const bool toldSent = ::read(told[0], &sent, sizeof sent) == sizeof sent;
    ::close(told[0]);
    acceptor.join();
    const auto closed = std::chrono::steady_clock::now();
    const bool freed = tavrel::testing::eventually(
        [&] { return descriptorsOf(daemon) <= before && socketsTo(daemon, kUnreadOrigin) == 0; },
        kBound);
    const auto took =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - closed);
    std::printf("upload of %zu bytes closed by its user while held: daemon %zu descriptors "
                "before, %zu and %zu upstream sockets %lld s after the close\n",
                sent, before, descriptorsOf(daemon), socketsTo(daemon, kUnreadOrigin),
                static_cast<long long>(took.count()));
    ASSERT_EQ(status, 0) << "the upload's close went out with an empty queue";
    ASSERT_TRUE(toldSent);
    ASSERT_EQ(accepted.size(), 1u);
    EXPECT_TRUE(freed) << descriptorsOf(daemon) << " descriptors, " << before << " before; "
                       << socketsTo(daemon, kUnreadOrigin) << " upstream sockets";
}

} // namespace
} // namespace tavrel::web

namespace tavrel::web {
namespace {

// Connects to the origin through the daemon and closes at once, over and over for `seconds`; the
// connections made go to `told`. 0, or 1 when it could not tell. It runs in a forked child of a
// threaded test: it allocates nothing.
int connectAndCloseFor(int seconds, int told) {
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    std::size_t made = 0;
    for (timespec now = start; now.tv_sec - start.tv_sec < seconds;
         ::clock_gettime(CLOCK_MONOTONIC, &now)) {
        made += connectTo(kOrigin, 80) ? 1 : 0;
    }
    return ::write(told, &made, sizeof made) == sizeof made ? 0 : 1;
}

// The extension's host stopped (SIGSTOP) for 40 s while a plain user connects and closes in a
// loop: past the host's time-out the daemon cannot learn any connection's program and closes
// each, and says so once for the user's episode, not once a connection; once the host runs
// again, the user's next connection ends the episode with its count.
TEST_F(RoadTest, AStoppedHostAndAUsersConnectLoopWriteAFewLines) {
    constexpr int kStoppedSeconds = 40;
    const std::string line = "remote address from the filter";
    const std::string url = std::string("http://") + kOrigin + "/length";
    const std::string page = origin_->response("GET", "/length");
    ASSERT_TRUE(settled());
    const pid_t host = hostPid();
    ASSERT_NE(host, 0);
    const std::string log = root_->path() + "/webd.log";
    const std::size_t linesBefore = testing::linesHolding(fileText(log), line);

    int told[2];
    ASSERT_EQ(::pipe2(told, O_CLOEXEC), 0);
    ASSERT_EQ(::kill(host, SIGSTOP), 0);
    const int status = asPlainUser([&] { return connectAndCloseFor(kStoppedSeconds, told[1]); });
    ::kill(host, SIGCONT);
    ::close(told[1]);
    std::size_t made = 0;
    const bool toldMade = ::read(told[0], &made, sizeof made) == sizeof made;
    ::close(told[0]);
    const std::size_t linesDuring = testing::linesHolding(fileText(log), line) - linesBefore;
    // Pages come through the daemon again (the episode's end is told with the next of them).
    const bool passing = tavrel::testing::eventually(
        [&] {
            return fetch(url, true, "curl", "--max-time 10") == page &&
                   origin_->proxied()["/length"];
        },
        150s);
    const std::size_t linesAfter = testing::linesHolding(fileText(log), line) - linesBefore;
    std::printf("host stopped %d s while a plain user made %zu connections: %zu \"%s\" lines "
                "then, %zu once pages came again\n",
                kStoppedSeconds, made, linesDuring, line.c_str(), linesAfter);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(toldMade);
    EXPECT_TRUE(passing) << fileText(log);
    EXPECT_LE(linesAfter, 4u) << "lines naming the filter's missing records";
}

} // namespace
} // namespace tavrel::web
