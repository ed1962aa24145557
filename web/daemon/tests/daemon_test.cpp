// The daemon object with a scripted extension beside the real TavrelConfigD, in a network
// namespace of its own: what the settings turn on and send, and what becomes of each accepted
// connection. Connections come straight to the listener; the scripted extension says where
// they were headed.
#include "foundation/settingsclient/settings_client.h"
#include "platform/ipc/connection.h"
#include "platform/log/capture.h"
#include "platform/runloop/run_loop.h"
#include "platform/testsupport/child_process.h"
#include "platform/testsupport/eventually.h"
#include "platform/testsupport/testsupport.h"
#include "web/daemon/tests/fake_netsift.h"
#include "web/daemon/tests/origin.h"
#include "web/daemon/ztk_netsift_daemon.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// Every test of this program runs in a network namespace of its own, with the origin's address
// on its loopback device. Done before main, while the process has one thread.
[[maybe_unused]] const bool kPrivateNetwork = [] {
    // A new network namespace can be made only with root's rights, so another user skips the call
    // and is stopped later by SetUp(). Without the namespace the address set below would land on
    // the machine's own loopback device.
    if (::geteuid() == 0 && ::unshare(CLONE_NEWNET) != 0) {
        std::perror("unshare(CLONE_NEWNET)");
        std::abort();
    }
    // The value itself has no use; the constant exists so that its initialiser runs before main.
    return true;
}();

} // namespace

namespace tavrel::web {
namespace {

using namespace std::chrono_literals;
using testing::FakeNetsift;

constexpr const char* kOrigin = "198.51.100.10";
constexpr std::uint16_t kOriginPort = 8080;
using testing::kPage;

std::size_t countContaining(const std::vector<std::string>& lines, const std::string& text) {
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](auto& line) {
        return line.find(text) != std::string::npos;
    }));
}

// The record holds address and port in network byte order: inet_pton writes the address that way,
// and htons turns the port.
sockaddr_in socketAddress(const char* address, std::uint16_t port) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &at.sin_addr);
    return at;
}

// Gives an empty descriptor when nothing listens, so tests use the result as a yes or no to
// whether the port is open.
UniqueFd connectTo(const char* address, std::uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in at = socketAddress(address, port);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
        return {};
    }
    // Bounds each single read. Without it, a connection that the daemon neither serves nor closes
    // would hold its client for good.
    timeval limit{20, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
}

// Everything the peer sends until it closes (or 20 s pass).
std::string readAll(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t got = 0;
    // A close, an error and the time limit all end the loop alike, with what came so far. An empty
    // result therefore means that no byte arrived, not why.
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

// The broker of a machine without lookup and scan services: nothing is asked.
class NoServices final : public ProxyRequestBroker {
  public:
    std::optional<std::string>
    requestNQXLookup(const tavrel::web::FilterLookupRequest&,
                     std::shared_ptr<ZTKFilterRequestBrokerDelegateProtocol>) override {
        return std::nullopt;
    }
    std::optional<std::string>
    requestWebContentScan(tavrel::web::FilterScanRequest,
                          std::shared_ptr<ZTKFilterRequestBrokerDelegateProtocol>) override {
        return std::nullopt;
    }
    void cancelRequestsOfSender(const ZTKFilterRequestBrokerDelegateProtocol&) override {}
};

// The daemon runs on the fixture's loop, so nothing happens in it until a test runs that loop,
// mostly through until(). Tests change settings through the real service and read the outcome from
// the scripted extension's records, the daemon's own state and the captured log.
class DaemonTest : public ::testing::Test {
  protected:
    // One root for the program: the process's notification centre keeps the socket it made in
    // the first root's notify folder.
    static void SetUpTestSuite() {
        // A new namespace has its loopback device down and without this address, so the origin
        // could not bind. "replace" may be repeated, which matters because the derived fixture's
        // suite runs this too.
        ASSERT_EQ(std::system("ip link set lo up && ip addr replace 198.51.100.10/32 dev lo"), 0);
        if (sharedRoot == nullptr) {
            sharedRoot = new tavrel::testing::ScopedRoot();
        }
    }
    void SetUp() override {
        ASSERT_EQ(::geteuid(), 0u) << "the daemon's tests run as root, as CI does";
        ASSERT_EQ(::chmod(root().c_str(), 0755), 0);
        // Every test starts from the defaults.
        std::filesystem::remove_all(root() + "/Library/Preferences");
        // The service must answer before the settings client and the daemon are made. It starts
        // after the preferences are removed, so it can't have read those of the test before.
        startConfigD();
        settings = KVQGlobalSettingsClient::commonSettingsClientWithDelegate({});
        ZTKNetsiftDaemon::Dependencies dependencies;
        // The driver shares the scripted extension with the fixture, so a test can still set its
        // answers and read its records once the daemon owns the driver.
        dependencies.driver = std::make_unique<testing::FakeNetsiftDriver>(extension);
        // This and the broker are plain pointers to members of the fixture, which must outlive the
        // daemon; TearDown() drops the daemon first.
        dependencies.blockEvents = &blockEvents;
        dependencies.broker = &broker;
        dependencies.maxConnectionsPerUser = maxConnectionsPerUser;
        // The connections come straight from this (root) process: the uid they count under is
        // the test's to say.
        dependencies.connectionOwner = [this](int) -> std::optional<std::int64_t> {
            return ownerUid;
        };
        // Counts the calls, so a test can check how often memory would be given back.
        dependencies.releaseFreeMemory = [this] { ++freeMemoryReleases; };
        daemon = ZTKNetsiftDaemon::init(loop, std::move(dependencies));
    }
    void TearDown() override { daemon.reset(); }

    // Returns once the service serves and its start-up notification has been heard, so that no
    // late one reaches the daemon.
    void startConfigD() {
        // The observer is in place before the process starts; set up afterwards, it could miss the
        // announcement and the wait below would run out.
        bool started = false;
        auto observation = notify::DistributedNotificationCenter::defaultCenter().addObserver(
            "com.tavrel.CommonPreferences.didStart", {},
            [&](const notify::DistributedNotification&) { started = true; });
        // With "exec" the shell becomes TavrelConfigD, so the child's pid is the service's own and
        // the signals of the tests reach it. The log is appended to because one test starts the
        // service twice.
        configd = tavrel::testing::ChildProcess::start(
            {"/bin/sh", "-c",
             std::string("exec ") + TAVREL_CONFIGD_PATH + " 2>>" + root() + "/configd.log"});
        ASSERT_TRUE(configd);
        // The connection is tried anew at each look until the service has registered its name.
        ASSERT_TRUE(until([] {
            return ipc::Connection::connectWithRegisteredName("com.tavrel.CommonPreferences") !=
                   nullptr;
        })) << "TavrelConfigD did not serve";
        ASSERT_TRUE(until([&] { return started; })) << "TavrelConfigD did not announce its start";
    }
    // Runs the loop until `condition` holds (20 s at most) with every call to the extension
    // answered: the scripted extension's records are then the test's to read.
    bool until(const std::function<bool()>& condition) {
        // The daemon is still null when SetUp() waits for the settings service, so that case must
        // not hold the wait up.
        return tavrel::testing::eventually(
            [&] { return (daemon == nullptr || daemon->extensionIdle()) && condition(); }, 20s,
            [&] { loop.runFor(10ms); });
    }
    void set(const char* key, pl::Value value) {
        settings->setObjectForKeySender(value, key, "daemon_test");
    }
    // Sets the key and waits until the daemon has read the settings once more.
    void setAndWait(const char* key, pl::Value value) {
        // Each reading of the settings sends the extension a trusted list, even an empty one, so
        // the number of these calls counts the readings. It is taken before the change, or a quick
        // reading could be missed.
        const std::size_t reads = extension->trustedCalls.size();
        set(key, std::move(value));
        ASSERT_TRUE(until([&] { return extension->trustedCalls.size() > reads; })) << key;
    }
    // Both features are on by default; the settings come once the service has answered.
    void attachIntercepting() {
        daemon->configure();
        // configure() only sets things going: the port stays 0 until the settings have been read
        // and the listener is open.
        ASSERT_TRUE(until([&] { return daemon->isAttached() && daemon->port() != 0; }));
    }
    std::size_t logged(const std::string& text) const {
        return countContaining(capture.messages(), text);
    }
    // Runs `client` on a thread of its own while the loop serves the daemon.
    template <typename Result> Result whileServing(std::function<Result()> client) {
        // The client's socket calls block, so they need another thread while this one runs the
        // daemon's loop; on one thread each would wait for the other.
        auto result = std::async(std::launch::async, std::move(client));
        EXPECT_TRUE(until([&] { return result.wait_for(0s) == std::future_status::ready; }));
        return result.get();
    }

    static const std::string& root() { return sharedRoot->path(); }

    static inline tavrel::testing::ScopedRoot* sharedRoot = nullptr;
    RunLoop loop;
    log::ScopedLogCapture capture;
    std::unique_ptr<tavrel::testing::ChildProcess> configd;
    std::shared_ptr<KVQGlobalSettingsClient> settings;
    std::shared_ptr<FakeNetsift> extension = std::make_shared<FakeNetsift>();
    HKBBlockPageNotificationHandler blockEvents{loop};
    NoServices broker;
    std::size_t maxConnectionsPerUser = kMaxProxiedConnectionsPerUser;
    // The daemon's owner callback reads this anew at each call, so a test can change the user
    // between two connections.
    std::int32_t ownerUid = 1000;
    int freeMemoryReleases = 0;
    std::shared_ptr<ZTKNetsiftDaemon> daemon;
};

// ---- Settings ----

// Both features are on by default.
TEST_F(DaemonTest, EitherFeatureOnListensAndBothOffDoNot) {
    attachIntercepting();
    const std::uint16_t port = daemon->port();
    // The extension must be told the very port that the daemon listens on, and told it once.
    EXPECT_EQ(extension->ports, std::vector<std::uint64_t>{port});
    EXPECT_TRUE(connectTo("127.0.0.1", port));
    EXPECT_EQ(logged("Intercepting Web Traffic ... "), 1u);

    setAndWait(kWebProtectionFilteringEnabledKey, pl::Value(false));
    EXPECT_EQ(daemon->port(), port) << "scanning alone keeps the listener";
    setAndWait(kWebProtectionScanningEnabledKey, pl::Value(false));
    EXPECT_EQ(daemon->port(), 0);
    // Just two calls in all: turning filtering off while scanning stayed on sent the extension no
    // port.
    EXPECT_EQ(extension->ports, (std::vector<std::uint64_t>{port, 0}));
    EXPECT_FALSE(connectTo("127.0.0.1", port));
    EXPECT_EQ(logged("Traffic Interception stopped"), 1u);

    setAndWait(kWebProtectionFilteringEnabledKey, pl::Value(true));
    ASSERT_NE(daemon->port(), 0);
    // The new listener need not have the old port, so the number is read from the daemon again.
    EXPECT_EQ(extension->ports.back(), daemon->port());
    EXPECT_TRUE(connectTo("127.0.0.1", daemon->port()));
}

// Interception stops with port 0 sent first: until the extension has taken it, the redirect
// still sends connections to the listener, which takes them instead of refusing them.
TEST_F(DaemonTest, AStopClosesTheListenerOnceTheExtensionTookPortZero) {
    attachIntercepting();
    const std::uint16_t port = daemon->port();
    std::promise<void> release;
    // The hook is stored as a copyable function, which a plain future could not be captured in; a
    // shared one can.
    std::shared_future<void> released = release.get_future().share();
    // Set on the thread that carries the call to the extension and read on this one, hence atomic.
    std::atomic<bool> held{false};
    extension->beforePortTaken = [&held, released](std::uint64_t asked) {
        if (asked == 0) {
            held = true;
            released.wait();
        }
    };
    set(kWebProtectionFilteringEnabledKey, pl::Value(false));
    set(kWebProtectionScanningEnabledKey, pl::Value(false));
    // The fixture's until() can't be used here: it also waits for the extension to be idle, and
    // the extension stays busy for as long as port 0 is held.
    const bool stopping =
        tavrel::testing::eventually([&] { return held.load(); }, 20s, [&] { loop.runFor(10ms); });
    // Taken while the extension still holds port 0, and judged only after the release.
    const bool takenWhileHeld = static_cast<bool>(connectTo("127.0.0.1", port));
    release.set_value();
    ASSERT_TRUE(stopping) << "port 0 never went to the extension";
    EXPECT_TRUE(takenWhileHeld) << "the listener closed before the extension took port 0";
    EXPECT_TRUE(until([&] { return daemon->port() == 0 && !connectTo("127.0.0.1", port); }));
}

TEST_F(DaemonTest, AddressFormSitesBecomeTrustedEntriesAndAllSitesSteerTheDecisions) {
    attachIntercepting();
    setAndWait(kWebProtectionScanningEnabledKey, pl::Value(false));
    setAndWait(kWebProtectionApprovedSitesKey,
               pl::Value(pl::Array{pl::Value("10.1.0.0/16"), pl::Value("192.0.2.7"),
                                   pl::Value("192.0.2.7/"), pl::Value("a/b/c"),
                                   pl::Value("10.0.0.0/abc"), pl::Value("example.com")}));
    const std::vector<hkb::trusted_subnet_entry> entries = extension->trustedCalls.back();
    ASSERT_EQ(entries.size(), 3u);
    const std::pair<const char*, std::uint32_t> expected[] = {
        {"10.1.0.0", 16}, {"192.0.2.7", 32}, {"192.0.2.7", 32}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(entries[i].address, ::inet_addr(expected[i].first)) << i;
        EXPECT_EQ(entries[i].prefix_length, expected[i].second) << i;
    }
    EXPECT_FALSE(daemon->shouldCheckReputationForAddress("http://www.example.com/a"));
    EXPECT_FALSE(daemon->shouldCheckReputationForAddress("10.1.2.3"));
    EXPECT_TRUE(daemon->shouldCheckReputationForAddress("http://other.test/"));
    EXPECT_FALSE(daemon->shouldScanWebContentForAddress("http://other.test/")) << "scanning off";

    // A name gives no address entry, so the list is empty, yet it must be sent: otherwise the
    // extension would keep the three entries from before.
    setAndWait(kWebProtectionApprovedSitesKey, pl::Value(pl::Array{pl::Value("example.com")}));
    EXPECT_TRUE(extension->trustedCalls.back().empty()) << "count 0 empties the set";
}

TEST_F(DaemonTest, OtherKeysAndPostsOfAPlainUserAreIgnored) {
    attachIntercepting();
    const std::size_t reads = extension->trustedCalls.size();
    set("NimbrelCustomerID", pl::Value("0123456789abcdef0123456789abcdef"));
    // The helper posts the same notification that a real change brings, naming a key the daemon
    // heeds, but as a plain user. Only the sender can be the reason to ignore it.
    auto poster = tavrel::testing::ChildProcess::start(
        {TAVREL_NOTIFY_HELPER, "post", "--uid", std::to_string(tavrel::testing::kPlainUserId),
         KVQGlobalSettingsDidChangeNotification, "",
         std::string(KVQGlobalSettingsKeyModified) + "=" + kWebProtectionFilteringEnabledKey});
    ASSERT_TRUE(poster);
    // Makes sure that the helper succeeded; had nothing been posted, the test would prove nothing.
    EXPECT_EQ(WEXITSTATUS(poster->terminate()), 0);
    // Notifications arrive in order: once this one is read, the two before it were heard.
    setAndWait(kWebProtectionApprovedSitesKey, pl::Value(pl::Array{pl::Value("sentinel.test")}));
    // One more reading, the sentinel's own. Had the daemon heeded either earlier notification,
    // there would be more.
    EXPECT_EQ(extension->trustedCalls.size(), reads + 1);
}

TEST_F(DaemonTest, ASettingsServiceThatRestartsIsReadAgain) {
    attachIntercepting();
    const std::size_t reads = extension->trustedCalls.size();
    // The old process has to be gone before the new one starts, so that only the new one can
    // answer.
    ASSERT_TRUE(configd->terminateWithin(20s));
    startConfigD();
    // No setting has changed, so the new reading can come only from the service's restart.
    EXPECT_TRUE(until([&] { return extension->trustedCalls.size() > reads; }));
}

// A settings service that accepts and never answers: the daemon keeps the settings in force
// while its reads wait, says that they failed, and reads again by itself once the service
// answers.
TEST_F(DaemonTest, SettingsUnreadAreKeptAndReadAgainOnceTheServiceAnswers) {
    attachIntercepting();
    const std::uint16_t port = daemon->port();
    const std::size_t reads = extension->trustedCalls.size();
    // A stopped process keeps its sockets, so connections still open but calls get no answer.
    // Ending it would make them fail at once, which is another case.
    ASSERT_EQ(::kill(configd->pid(), SIGSTOP), 0);
    // The stopped service can't announce a change, so the test posts the notification itself, as
    // root, to make the daemon read.
    ASSERT_TRUE(notify::DistributedNotificationCenter::defaultCenter().post(
        KVQGlobalSettingsDidChangeNotification, {},
        pl::Dictionary{
            {KVQGlobalSettingsKeyModified, pl::Value(kWebProtectionScanningEnabledKey)}}));
    const bool failed =
        until([&] { return logged("Unable to read the web protection settings") > 0; });
    // Both values are noted before the service goes on, because afterwards the daemon may read
    // again and change them. The checks wait until the service is running once more.
    const std::size_t readsWhileStopped = extension->trustedCalls.size();
    const std::uint16_t portWhileStopped = daemon->port();
    ::kill(configd->pid(), SIGCONT);
    ASSERT_TRUE(failed);
    EXPECT_EQ(readsWhileStopped, reads) << "nothing applied while nothing answered";
    EXPECT_EQ(portWhileStopped, port) << "the settings in force stay";
    EXPECT_TRUE(until([&] { return extension->trustedCalls.size() > reads; }))
        << "read again without a notification";
    EXPECT_EQ(daemon->port(), port);
}

// ---- Accepting ----

TEST_F(DaemonTest, ConnectionsWithoutAUsableDestinationAreClosedWithTheirLine) {
    attachIntercepting();
    const std::uint16_t listener = daemon->port();
    struct Case {
        const char* name;
        std::function<kernel::client::MethodResult(const kernel::client::MethodCall&)> answer;
        const char* line;
    };
    // Each case spoils one thing. Family 7 comes with a good address and port, so the family alone
    // is refused; the last is well formed but names the daemon's own listener, and proxying it
    // would connect the daemon to itself. A null answer leaves the scripted extension to its
    // default.
    const Case cases[] = {
        {"family 7",
         [](auto&) { return testing::socketInfoAnswer(7, ::inet_addr(kOrigin), htons(80), 1000); },
         "invalid remote address"},
        {"a refused query",
         [](auto&) {
             kernel::client::MethodResult refused;
             refused.result = kernel::kIOReturnNotPrivileged;
             return refused;
         },
         "Unable to retrieve the remote address from the filter"},
        {"a zero record straight to the listener", nullptr, "invalid remote address"},
        {"a record naming the listener",
         [listener](auto&) {
             return testing::socketInfoAnswer(2, ::inet_addr("127.0.0.1"), htons(listener), 1000);
         },
         "invalid remote address"},
    };
    for (const Case& c : cases) {
        extension->socketInfo = c.answer;
        // Several cases expect the same line, so each starts with an empty log for its count of 1
        // to hold.
        capture.clear();
        const std::string answer = whileServing<std::string>([&] {
            UniqueFd connection = connectTo("127.0.0.1", listener);
            static_cast<void>(::write(connection.get(), "GET / HTTP/1.1\r\n\r\n", 18));
            // A failed connection would also read as empty, so it gets a text of its own and can't
            // pass for a silent close.
            return connection ? readAll(connection.get()) : std::string("not connected");
        });
        EXPECT_EQ(answer, "") << c.name << ": closed without a byte";
        EXPECT_EQ(logged(c.line), 1u) << c.name;
        EXPECT_EQ(daemon->proxyCount(), 0u) << c.name;
    }
}

TEST_F(DaemonTest, ARecordedDestinationIsProxiedWithTheConnectionRidingAlong) {
    testing::Origin origin(kOrigin, kOriginPort);
    attachIntercepting();
    extension->socketInfo = [](auto&) {
        return testing::socketInfoAnswer(2, ::inet_addr(kOrigin), htons(kOriginPort), 1000);
    };
    const std::string answer = whileServing<std::string>([&] {
        UniqueFd connection = connectTo("127.0.0.1", daemon->port());
        const std::string request = "GET / HTTP/1.1\r\nHost: origin.test\r\n\r\n";
        static_cast<void>(::write(connection.get(), request.data(), request.size()));
        return readAll(connection.get());
    });
    // The client reads until the connection closes, so this shows both that the whole page came
    // through and that the connection ended.
    EXPECT_EQ(answer, kPage);
    ASSERT_EQ(extension->socketInfoDescriptors.size(), 1u);
    // The query must carry the accepted connection's descriptor, and a valid descriptor is never
    // negative.
    EXPECT_GE(extension->socketInfoDescriptors[0], 0);
    EXPECT_TRUE(until([&] { return daemon->proxyCount() == 0; })) << "dropped once it ended";
}

// The allocator keeps what ended connections used unless told: the daemon's resident size grew
// with every load of keep-alive clients. Connections that end together give it back once.
TEST_F(DaemonTest, MemoryOfEndedConnectionsGoesBackOnceTheyHaveEnded) {
    testing::Origin origin(kOrigin, kOriginPort);
    attachIntercepting();
    extension->socketInfo = [](auto&) {
        return testing::socketInfoAnswer(2, ::inet_addr(kOrigin), htons(kOriginPort), 1000);
    };
    std::vector<UniqueFd> open;
    for (int i = 0; i < 3; ++i) {
        open.push_back(connectTo("127.0.0.1", daemon->port()));
        // Waits for each connection to be taken before the next is opened, so all three are surely
        // proxied when they end together.
        ASSERT_TRUE(until([&] { return daemon->proxyCount() == open.size(); }));
    }
    EXPECT_EQ(freeMemoryReleases, 0) << "nothing ended yet";
    open.clear();
    ASSERT_TRUE(until([&] { return daemon->proxyCount() == 0; }));
    EXPECT_TRUE(until([&] { return freeMemoryReleases == 1; }));
    // Runs on for more than another full release delay: a second release, one per connection say,
    // would show up in this time.
    tavrel::testing::runToShowNothingHappens(loop, kFreeMemoryReleaseDelay + 500ms);
    EXPECT_EQ(freeMemoryReleases, 1);
}

class CappedDaemonTest : public DaemonTest {
  protected:
    // The constructor runs before SetUp(), which copies the number into the daemon's dependencies;
    // set in a test body it would come too late.
    CappedDaemonTest() { maxConnectionsPerUser = 2; }
};

TEST_F(CappedDaemonTest, AUserAtItsCapIsRefusedAndOthersAreNot) {
    testing::Origin origin(kOrigin, kOriginPort);
    attachIntercepting();
    // The extension's answer and the daemon's owner callback both follow this one variable, so
    // they agree on the user after each change.
    std::int32_t& uid = ownerUid;
    extension->socketInfo = [&uid](auto&) {
        return testing::socketInfoAnswer(2, ::inet_addr(kOrigin), htons(kOriginPort), uid);
    };
    std::vector<UniqueFd> held;
    for (int i = 0; i < 2; ++i) {
        held.push_back(connectTo("127.0.0.1", daemon->port()));
        ASSERT_TRUE(until([&] { return daemon->proxyCount() == held.size(); }));
    }
    // The third connection sends no request: the refusal must come on accepting it, as a close
    // without a byte.
    const std::string refused = whileServing<std::string>([&] {
        UniqueFd connection = connectTo("127.0.0.1", daemon->port());
        return readAll(connection.get());
    });
    EXPECT_EQ(refused, "");
    EXPECT_EQ(logged("refused 1 connection(s): uid 1000 already has 2 connections proxied"), 1u);

    // Both connections of uid 1000 are still open, so this page shows that the cap is counted for
    // each user and not over all.
    uid = 1001;
    const std::string page = whileServing<std::string>([&] {
        UniqueFd connection = connectTo("127.0.0.1", daemon->port());
        static_cast<void>(::write(connection.get(), "GET / HTTP/1.1\r\nHost: o\r\n\r\n", 27));
        return readAll(connection.get());
    });
    EXPECT_EQ(page, kPage) << "another user is not held up";

    uid = 1000;
    held.pop_back();
    // The place is free only once the daemon has noticed the close. Connecting sooner could still
    // find two connections counted and be refused.
    ASSERT_TRUE(until([&] { return daemon->proxyCount() == 1; }));
    const std::string again = whileServing<std::string>([&] {
        UniqueFd connection = connectTo("127.0.0.1", daemon->port());
        static_cast<void>(::write(connection.get(), "GET / HTTP/1.1\r\nHost: o\r\n\r\n", 27));
        return readAll(connection.get());
    });
    EXPECT_EQ(again, kPage) << "a closed connection gives its place back";
}

} // namespace
} // namespace tavrel::web
