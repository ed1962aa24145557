// The real TavrelNQXD under a temporary root, against the reference lookup server on loopback
// (named by the live-lookup configuration file), asked through nqx-lookup and through the
// service's own socket: answers from the server, from memory and from disk, refusals, faults,
// start-up, proxies, a plain user on either side, and the end.

#include "clients/livelookup/nqx_protocol.h"
#include "foundation/distantobject/distant_object.h"
#include "foundation/settingsclient/settings_client.h"
#include "livelookup/testserver/reference_server.h"
#include "livelookup/testserver/rule_keys.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/server.h"
#include "platform/notify/distributed_center.h"
#include "platform/plist/codec.h"
#include "platform/posix/unique_fd.h"
#include "platform/runloop/run_loop.h"
#include "platform/testsupport/child_process.h"
#include "platform/testsupport/eventually.h"
#include "platform/testsupport/owned_file.h"
#include "platform/testsupport/plain_user_child.h"
#include "platform/testsupport/program_run.h"
#include "platform/testsupport/testsupport.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <map>
#include <mutex>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

using namespace std::chrono_literals;

namespace tavrel {
namespace {

constexpr const char* kDomain = "nqx.test";

using testserver::addressRuleKey;
using testserver::urlRuleKey;

struct CommandResult {
    int status = -1;
    std::string output;
};

enum class Capture { Output, OutputAndErrors };

// Runs argv to its end (at most `timeout`, then it is killed and the status is -1), with its
// standard output captured, and its standard error too when asked.
CommandResult run(const std::vector<std::string>& argv, std::chrono::seconds timeout = 15s,
                  Capture capture = Capture::Output) {
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
        return {};
    }
    std::vector<char*> arguments;
    for (const std::string& argument : argv) {
        arguments.push_back(const_cast<char*>(argument.c_str()));
    }
    arguments.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
    if (capture == Capture::OutputAndErrors) {
        posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 2);
    }
    pid_t pid = -1;
    const int spawned =
        posix_spawn(&pid, arguments[0], &actions, nullptr, arguments.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeEnds[1]);
    CommandResult result;
    if (spawned != 0) {
        ::close(pipeEnds[0]);
        return result;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[4096];
    for (;;) {
        pollfd ready{pipeEnds[0], POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
            ::kill(pid, SIGKILL);
            break;
        }
        const ssize_t got = ::read(pipeEnds[0], buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        result.output.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(pipeEnds[0]);
    // A program may close its output and go on running: it too gets only until the deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (!testing::exitsWithin(pid, std::max(left, std::chrono::milliseconds(0)))) {
        ::kill(pid, SIGKILL);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// "key: value" lines of nqx-lookup; what a coded value means ("  (...)" after it) is left out.
std::map<std::string, std::string> fieldsOf(const std::string& output) {
    std::map<std::string, std::string> fields;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        const std::size_t colon = line.find(": ");
        if (colon != std::string::npos) {
            std::string value = line.substr(colon + 2);
            if (const std::size_t meaning = value.find("  ("); meaning != std::string::npos) {
                value.erase(meaning);
            }
            fields[line.substr(0, colon)] = value;
        }
    }
    return fields;
}

// What one run of nqx-lookup printed, by field; a field it did not print fails the test with the
// whole output, so a failure says what the tool said instead.
class LookupFields {
  public:
    LookupFields(std::map<std::string, std::string> fields, std::string output)
        : fields_(std::move(fields)), output_(std::move(output)) {}

    std::string at(const std::string& key) const {
        const auto field = fields_.find(key);
        if (field == fields_.end()) {
            ADD_FAILURE() << "nqx-lookup printed no \"" << key << "\":\n" << output_;
            return "(not printed)";
        }
        return field->second;
    }
    std::size_t count(const std::string& key) const { return fields_.count(key); }
    const std::string& output() const { return output_; }

  private:
    std::map<std::string, std::string> fields_;
    std::string output_;
};

class NqxdDaemonTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(::geteuid(), 0u) << "the daemon tests run as root (files of root are trusted)";
        clearRoot();
        // A plain user must reach the root prefix's folders.
        ::chmod(root_.path().c_str(), 0755);
        testserver::ServerOptions options;
        options.domain = kDomain;
        server_ = std::make_unique<testserver::ReferenceServer>(options);
        std::string error;
        ASSERT_TRUE(server_->start(&error)) << error;
        std::string observerError;
        for (const char* name : {kNqxStartedNotification, kNqxStoppedNotification}) {
            observers_.push_back(notify::DistributedNotificationCenter::defaultCenter().addObserver(
                name, kNqxNotificationObject,
                [this](const notify::DistributedNotification& notification) {
                    ++heard_[notification.name];
                },
                notify::ObserverOptions{std::vector<uid_t>{0, testing::kPlainUserId}},
                &observerError));
            ASSERT_TRUE(observers_.back()) << observerError;
        }
    }

    void TearDown() override {
        if (daemon_ != nullptr) {
            daemon_->terminate();
        }
        if (server_ != nullptr) {
            server_->stop();
        }
    }

    // The live-lookup configuration file, as the configuration daemon would leave it (root's,
    // 0644), naming the reference server unless `withServers` is false.
    void writeConfiguration(bool withServers = true, const char* address = "127.0.0.1",
                            testserver::ReferenceServer* server = nullptr) {
        writeConfigurationUnder(root_.path(), withServers, address, server);
    }
    void writeConfigurationUnder(const std::string& root, bool withServers = true,
                                 const char* address = "127.0.0.1",
                                 testserver::ReferenceServer* server = nullptr) {
        server = server == nullptr ? server_.get() : server;
        pl::Dictionary file{{"NQXTopLevelDomain", pl::Value(kDomain)},
                            {"NQXDNSPort", pl::Value(std::int64_t{server->dnsPort()})}};
        if (withServers) {
            file["NQXDNSServers"] = pl::Value(pl::Array{pl::Value(address)});
        }
        const pl::EncodeResult encoded = pl::encode(pl::Value(file), pl::Format::Xml);
        ASSERT_TRUE(encoded) << encoded.error;
        testing::writeFileWithOwner(root + "/Library/Tavrel Anti-Virus/com.tavrel.nqx.plist",
                                    std::string(encoded.bytes->begin(), encoded.bytes->end()), 0,
                                    0644);
    }

    std::string at(const std::string& path) const { return root_.path() + "/" + path; }

    // A home of the plain user's under `root`, where the daemon run as that user keeps its
    // cache; HOME names it for the scope of the returned variable.
    static std::unique_ptr<testing::ScopedEnv> plainUsersHomeUnder(const std::string& root) {
        const std::string home = root + "/home";
        std::filesystem::create_directories(home);
        EXPECT_EQ(::chown(home.c_str(), testing::kPlainUserId, testing::kPlainUserId), 0);
        return std::make_unique<testing::ScopedEnv>("HOME", home.c_str());
    }

    // What a daemon of the plain user needs under the root: a home for its cache (HOME names it,
    // XDG_CACHE_HOME is unset, for the scope of the returned variables) and the shared folder of
    // registered names, as a root daemon's start-up leaves it.
    std::vector<std::unique_ptr<testing::ScopedEnv>> prepareForAPlainUsersDaemon() {
        std::vector<std::unique_ptr<testing::ScopedEnv>> variables;
        variables.push_back(plainUsersHomeUnder(root_.path()));
        variables.push_back(std::make_unique<testing::ScopedEnv>("XDG_CACHE_HOME", nullptr));
        const std::string shared = at("var/run/com.tavrel/do");
        std::filesystem::create_directories(shared);
        ::chmod(shared.c_str(), 01777);
        return variables;
    }

    // For conditions that no event of this loop announces (a file appearing, another root's
    // service): the loop wakes every few milliseconds to look.
    bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
        return loop_.runUntil(condition, timeout, 10ms);
    }

    bool heard(const char* name, int count = 1, std::chrono::milliseconds timeout = 30s) {
        return loop_.runUntil([&] { return heard_[name] >= count; }, timeout);
    }

    void startDaemon(bool asPlainUser = false) {
        std::vector<std::string> argv = {TAVREL_NQXD_PATH};
        daemon_ = testing::ChildProcess::start(asPlainUser ? testing::asPlainUser(argv) : argv);
        ASSERT_NE(daemon_, nullptr);
    }

    void startDaemonAndWaitForIt(bool asPlainUser = false) {
        const int before = heard_[kNqxStartedNotification];
        startDaemon(asPlainUser);
        ASSERT_TRUE(heard(kNqxStartedNotification, before + 1)) << "TavrelNQXD did not start";
    }

    LookupFields lookup(const std::string& address, bool ip = false, bool asPlainUser = false,
                        int* status = nullptr) {
        std::vector<std::string> argv = {NQX_LOOKUP_PATH};
        if (ip) {
            argv.push_back("--ip");
        }
        argv.push_back(address);
        const CommandResult result = run(asPlainUser ? testing::asPlainUser(argv) : argv);
        if (status != nullptr) {
            *status = result.status;
        }
        if (result.status == 1) { // no job started: the reason goes to standard error
            return {{{"no job", ""}}, result.output};
        }
        return {fieldsOf(result.output), result.output};
    }

    std::size_t queriesFor(const std::string& key) {
        std::size_t count = 0;
        for (const testserver::QueryRecord& query : server_->queries()) {
            count += query.name == key ? 1 : 0;
        }
        return count;
    }

    // One run loop for the whole program: the default notification centre stays with the first
    // main run loop it finds.
    static RunLoop& mainLoop() {
        static RunLoop* loop = new RunLoop();
        return *loop;
    }

    // One root for the whole program too, for the same reason: the centre's socket stays in the
    // notification folder of the first root. Each test starts from an empty cache and no
    // configuration.
    static testing::ScopedRoot& sharedRoot() {
        static testing::ScopedRoot root;
        return root;
    }
    static void clearRoot() {
        for (const char* folder : {"Library", "etc", "home"}) {
            std::filesystem::remove_all(sharedRoot().path() + "/" + folder);
        }
    }

    testing::ScopedRoot& root_ = sharedRoot();
    RunLoop& loop_ = mainLoop();
    std::unique_ptr<testserver::ReferenceServer> server_;
    std::vector<notify::DistributedNotificationCenter::Registration> observers_;
    std::map<std::string, int> heard_;
    std::unique_ptr<testing::ChildProcess> daemon_;
};

TEST_F(NqxdDaemonTest, AnswersFromTheServerThenMemoryThenDiskAfterARestart) {
    const std::string key = urlRuleKey("bad.example", "payload");
    server_->setRule(key, testserver::Rule{"w h 0 12 r7 Trojan.Test"});
    server_->setRule(addressRuleKey("192.0.2.7"), testserver::Rule{"w l"});
    writeConfiguration();
    startDaemonAndWaitForIt();

    const auto first = lookup("bad.example/payload");
    ASSERT_EQ(first.count(kNqxRiskLevel), 1u);
    EXPECT_EQ(first.at(kNqxRiskLevel), "h");
    EXPECT_EQ(first.at(kNqxThreatName), "Trojan.Test");
    EXPECT_EQ(first.at(kNqxResultString), kNqxLookupSucceeded);
    EXPECT_EQ(first.at(kNQXQueryType), "1");
    // Coded values come with what they mean.
    for (const char* line : {"NqxRiskLevel: h  (high risk: the web protection blocks it)\n",
                             "NqxCategory: 12  (content category number of the lookup service)\n",
                             "NQXQueryType: 1  (URL lookup)\n", "NqxThreatName: Trojan.Test\n"}) {
        EXPECT_NE(first.output().find(line), std::string::npos) << line << first.output();
    }
    EXPECT_EQ(queriesFor(key), 1u);

    EXPECT_EQ(lookup("bad.example/payload").at(kNqxRiskLevel), "h"); // from memory
    EXPECT_EQ(queriesFor(key), 1u);

    EXPECT_EQ(WEXITSTATUS(daemon_->terminate()), 0);
    startDaemonAndWaitForIt();
    EXPECT_EQ(lookup("bad.example/payload").at(kNqxRiskLevel), "h"); // from disk
    EXPECT_EQ(queriesFor(key), 1u);

    const auto ip = lookup("192.0.2.7", true);
    EXPECT_EQ(ip.at(kNqxRiskLevel), "l");
    EXPECT_NE(ip.output().find("NqxRiskLevel: l  (not high risk: allowed)\n"), std::string::npos)
        << ip.output();
    EXPECT_EQ(ip.at(kNQXQueryType), "2");
    // An address and port without a scheme has no host.
    int status = 0;
    EXPECT_EQ(lookup("192.0.2.7:80", true, false, &status).at(kNqxResultString), kNqxInvalidUri);
    EXPECT_EQ(status, 3);
}

TEST_F(NqxdDaemonTest, OverItsSocketNilForEmptyAddressesInvalidTypesAndSecondFetches) {
    server_->setRule(addressRuleKey("192.0.2.14"), testserver::Rule{"w r"});
    writeConfiguration();
    startDaemonAndWaitForIt();
    ZTKNQXProtocol();
    TavrelDistantObject daemon(kZTKNQXServiceName, kZTKNQXProtocolName, std::nullopt);
    const auto start = [&](std::int64_t type, const char* address) {
        return daemon.forward(kStartNqxQueryJobSelector, {pl::Value(type), pl::Value(address)})
            .value();
    };
    EXPECT_TRUE(start(kNqxQueryTypeIp, "").isNull());
    EXPECT_TRUE(start(7, "192.0.2.14").isNull());
    const pl::Value job = start(kNqxQueryTypeIp, "192.0.2.14");
    ASSERT_NE(job.ifString(), nullptr);
    pl::Value result;
    testing::eventually([&] {
        result = daemon.forward(kGetNqxQueryJobResultsSelector, {job}).value();
        return !result.isNull();
    });
    ASSERT_NE(result.ifDictionary(), nullptr);
    EXPECT_EQ(result.ifDictionary()->at(kNqxRiskLevel).stringOr(""), "r");
    EXPECT_TRUE(daemon.forward(kGetNqxQueryJobResultsSelector, {job}).value().isNull());
}

// nqx-lookup's wrong calls, each by its exit status and the first line it shows; and the
// daemon goes by its program name.
TEST_F(NqxdDaemonTest, TheLookupToolSaysWhatWentWrongAndFails) {
    writeConfiguration();
    const std::string usage = "usage: nqx-lookup [--ip] [--timeout <seconds>] [--] <address>";
    const testing::ToolCall calls[] = {
        {"missing daemon",
         false,
         false,
         {"bad.example/payload"},
         1,
         "",
         "nqx-lookup: TavrelNQXD is not running (nobody serves \"TavrelNqxRequest\")"},
        {"--help", false, false, {"--help"}, 0, usage, ""},
        {"bad value",
         false,
         false,
         {"--timeout", "soon", "bad.example"},
         2,
         "",
         "nqx-lookup: --timeout takes seconds above 0, not \"soon\""},
        {"no address", false, false, {"--ip"}, 2, "", usage},
        {"-h is no address", false, false, {"-h"}, 2, "", "nqx-lookup: unknown option \"-h\""},
        {"unknown option",
         false,
         false,
         {"--url", "x"},
         2,
         "",
         "nqx-lookup: unknown option "
         "\"--url\""},
        {"refused user",
         true,
         true,
         {"--ip", "192.0.2.17"},
         1,
         "",
         "nqx-lookup: TavrelNQXD (uid 0) does not serve this user (uid 65534); it serves root "
         "and its own user"},
        {"bad address",
         true,
         false,
         {"http://[x"},
         3,
         "NQXQueryType: 1  (URL lookup)",
         "nqx-lookup: TavrelNQXD found the address invalid: \"http://[x\""},
    };
    for (const testing::ToolCall& call : calls) {
        if (call.needsDaemon && daemon_ == nullptr) {
            startDaemonAndWaitForIt();
            EXPECT_EQ(testing::processName(daemon_->pid()), "TavrelNQXD");
        }
        std::vector<std::string> argv = {NQX_LOOKUP_PATH};
        argv.insert(argv.end(), call.arguments.begin(), call.arguments.end());
        EXPECT_EQ(testing::answerOf(
                      testing::runProgram(call.asPlainUser ? testing::asPlainUser(argv) : argv)),
                  testing::expectedAnswerOf(call))
            << call.what;
    }
}

TEST_F(NqxdDaemonTest, TheSettingsUniqueIdTravelsInTheFirstFeedbackQuery) {
    server_->setRule(addressRuleKey("192.0.2.15"), testserver::Rule{"w s"});
    writeConfiguration();
    auto configd = testing::ChildProcess::start({TAVREL_CONFIGD_PATH});
    ASSERT_NE(configd, nullptr);
    ASSERT_TRUE(loop_.runUntil(
        [] {
            return ipc::Connection::connectWithRegisteredName("com.tavrel.CommonPreferences") !=
                   nullptr;
        },
        30s));
    KVQGlobalSettingsClient settings("com.tavrel.CommonPreferences");
    const std::optional<std::string> customer = settings.stringForKey("NimbrelCustomerID");
    const std::optional<std::string> machine = settings.stringForKey("NimbrelMachineID");
    ASSERT_TRUE(customer && machine);
    ASSERT_EQ(customer->size() + machine->size(), 64u);

    // The feedback races over both transports; HTTP reaches the server through the proxy.
    const std::string proxy = "http://127.0.0.1:" + std::to_string(server_->httpPort());
    testing::ScopedEnv variable("http_proxy", proxy.c_str());
    startDaemonAndWaitForIt();
    EXPECT_EQ(lookup("192.0.2.15", true).at(kNqxRiskLevel), "s");
    std::vector<std::string> feedback;
    for (const testserver::QueryRecord& query : server_->queries()) {
        if (query.name.ends_with(".g")) {
            feedback.push_back(query.name);
        }
    }
    ASSERT_FALSE(feedback.empty());
    EXPECT_TRUE(feedback.front().ends_with(*customer + *machine + ".g")) << feedback.front();
    configd->kill();
}

TEST_F(NqxdDaemonTest, AnIPv6NameServerAnswers) {
    testserver::ServerOptions options;
    options.domain = kDomain;
    options.address = "::1";
    testserver::ReferenceServer server(options);
    std::string error;
    ASSERT_TRUE(server.start(&error)) << "the IPv6 loopback is needed: " << error;
    server.setRule(addressRuleKey("192.0.2.17"), testserver::Rule{"w v"});
    writeConfiguration(true, "::1", &server);
    startDaemonAndWaitForIt();
    EXPECT_EQ(lookup("192.0.2.17", true).at(kNqxRiskLevel), "v");
    server.stop();
}

TEST_F(NqxdDaemonTest, AStalledServerTimesOutAndAGarbageCacheFileStillServes) {
    const std::string cache = at("Library/Caches/com.tavrel.nqxd");
    std::filesystem::create_directories(cache);
    ::chmod(cache.c_str(), 0700);
    std::ofstream(cache + "/nqx3_cache.dat") << std::string(5000, 'x');
    server_->setRule(addressRuleKey("192.0.2.8"),
                     testserver::Rule{"", testserver::DnsFault::NoReply});
    server_->setRule(addressRuleKey("192.0.2.9"), testserver::Rule{"w m"});
    writeConfiguration();
    startDaemonAndWaitForIt();

    EXPECT_EQ(lookup("192.0.2.9", true).at(kNqxRiskLevel), "m");
    EXPECT_EQ(lookup("192.0.2.8", true).at(kNqxResultString), kNqxLookupTimeout);
}

TEST_F(NqxdDaemonTest, StartsOnlyOnceTheResolverConfigurationNamesAServer) {
    server_->setRule(addressRuleKey("192.0.2.10"), testserver::Rule{"w n"});
    writeConfiguration(false);
    std::filesystem::create_directories(at("etc"));
    startDaemon();
    EXPECT_FALSE(heard(kNqxStartedNotification, 1, 1500ms));

    std::ofstream(at("etc/resolv.conf.new")) << "nameserver 127.0.0.1\n";
    std::filesystem::rename(at("etc/resolv.conf.new"), at("etc/resolv.conf"));
    ASSERT_TRUE(heard(kNqxStartedNotification));
    EXPECT_EQ(lookup("192.0.2.10", true).at(kNqxRiskLevel), "n");
}

TEST_F(NqxdDaemonTest, LooksUpOverHttpThroughTheProxyOfTheEnvironment) {
    // Name queries go unanswered: the answer can only come over HTTP, through the proxy, which
    // here is the reference server itself.
    server_->setServerDnsFault(testserver::DnsFault::NoReply);
    server_->setRule(addressRuleKey("192.0.2.11"), testserver::Rule{"w p"});
    writeConfiguration();
    const std::string proxy = "http://127.0.0.1:" + std::to_string(server_->httpPort());
    testing::ScopedEnv variable("http_proxy", proxy.c_str());
    startDaemonAndWaitForIt();

    EXPECT_EQ(lookup("192.0.2.11", true).at(kNqxRiskLevel), "p");
    bool throughProxy = false;
    for (const testserver::QueryRecord& query : server_->queries()) {
        throughProxy =
            throughProxy || (query.transport == "http" && query.request.find("GET http://") == 0);
    }
    EXPECT_TRUE(throughProxy);
}

TEST_F(NqxdDaemonTest, APlainUserIsRefusedAndTheDaemonRunsAsOne) {
    server_->setRule(addressRuleKey("192.0.2.12"), testserver::Rule{"w q"});
    writeConfiguration();
    startDaemonAndWaitForIt();
    int status = 0;
    EXPECT_EQ(lookup("192.0.2.12", true, true, &status).count("no job"), 1u);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(WEXITSTATUS(daemon_->terminate()), 0);

    // The daemon as the plain user keeps its cache in that user's home.
    const std::string home = at("home");
    std::filesystem::create_directories(home);
    ASSERT_EQ(::chown(home.c_str(), testing::kPlainUserId, testing::kPlainUserId), 0);
    testing::ScopedEnv homeVariable("HOME", home.c_str());
    testing::ScopedEnv cacheVariable("XDG_CACHE_HOME", nullptr);
    // The shared folder of registered names, as the first plain service would find it.
    const std::string shared = at("var/run/com.tavrel/do");
    std::filesystem::create_directories(shared);
    ::chmod(shared.c_str(), 01777);
    startDaemonAndWaitForIt(true);
    EXPECT_EQ(lookup("192.0.2.12", true, true).at(kNqxRiskLevel), "q");
    struct stat cache {};
    ASSERT_EQ(::lstat((home + "/.cache/com.tavrel.nqxd").c_str(), &cache), 0);
    EXPECT_EQ(cache.st_uid, testing::kPlainUserId);
    EXPECT_EQ(cache.st_mode & 07777, 0700u);
    // Root's request reaches a daemon of another user only when it trusts that user: nqx-lookup
    // as root refuses to talk to it.
    EXPECT_EQ(lookup("192.0.2.12", true).count("no job"), 1u);
}

// Descriptors the process holds now.
std::size_t descriptorsOf(pid_t pid) {
    std::error_code error;
    std::size_t count = 0;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        (void)entry;
        ++count;
    }
    return count;
}

// The one-call road of a plain user's daemon, against hostile clients of that user: a client
// that leaves with 40 lookups running holds the daemon's places only until those lookups end, a
// batch beyond the bound and bytes that are no message are refused, a client that never reads
// its answer holds nobody up, and the daemon ends with the descriptors it started with.
TEST_F(NqxdDaemonTest, APlainUsersHostileBatchClientsCostTheDaemonOnlyTheirBound) {
    for (int index = 0; index < static_cast<int>(kMaxNqxBatch); ++index) {
        server_->setRule(addressRuleKey("198.51.100." + std::to_string(index)),
                         testserver::Rule{"", testserver::DnsFault::NoReply});
    }
    for (int index = 0; index < 3; ++index) {
        server_->setRule(addressRuleKey("192.0.2." + std::to_string(index)),
                         testserver::Rule{"w b"});
    }
    writeConfiguration();
    const auto environment = prepareForAPlainUsersDaemon();
    startDaemonAndWaitForIt(true);
    const auto client = [](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), NQXD_HOSTILE_CLIENT_PATH);
        return testing::firstLine(testing::runProgram(testing::asPlainUser(arguments), 30s).output);
    };
    EXPECT_EQ(client({"batch", "3", "192.0.2"}), "answered 3 empty 0");
    const std::size_t descriptors = descriptorsOf(daemon_->pid());

    EXPECT_EQ(client({"vanish", std::to_string(kMaxNqxBatch), "198.51.100"}), "gone");
    // Its lookups still run and hold every place.
    EXPECT_EQ(client({"batch", "1", "192.0.2"}), "answered 0 empty 1");
    EXPECT_EQ(client({"batch", std::to_string(kMaxNqxBatch + 1), "192.0.2"}), "nil");
    EXPECT_EQ(client({"garbage"}), "closed");
    // Once they end, nobody is waiting for them and the places are free again.
    EXPECT_TRUE(testing::eventually(
        [&] {
            return client({"batch", "3", "192.0.2"}) == "answered 3 empty 0";
        },
        20s));

    auto stalled = testing::ChildProcess::start(
        testing::asPlainUser({NQXD_HOSTILE_CLIENT_PATH, "stall", "3", "192.0.2"}));
    ASSERT_NE(stalled, nullptr);
    ASSERT_TRUE(stalled->waitForLine("ready", 30s));
    EXPECT_EQ(client({"batch", "2", "192.0.2"}), "answered 2 empty 0");
    stalled->kill();
    stalled.reset();
    EXPECT_TRUE(testing::eventually([&] { return descriptorsOf(daemon_->pid()) <= descriptors; }))
        << descriptorsOf(daemon_->pid()) << " descriptors, " << descriptors << " before";
}

// A plain user holding many connections: the service closes those beyond its per-user bound,
// and root is still served meanwhile.
TEST_F(NqxdDaemonTest, APlainUsersConnectionsAreBoundedAndRootIsStillServed) {
    server_->setRule(addressRuleKey("192.0.2.16"), testserver::Rule{"w t"});
    writeConfiguration();
    startDaemonAndWaitForIt();
    const std::string socketPath = at("var/run/com.tavrel/do-root/TavrelNqxRequest");
    constexpr int kAttempts = 150;
    int report[2];
    int release[2];
    ASSERT_EQ(::pipe(report), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(report[0]);
        ::close(release[1]);
        const gid_t group = testing::kPlainUserId;
        if (::setgroups(0, nullptr) != 0 || ::setresgid(group, group, group) != 0 ||
            ::setresuid(testing::kPlainUserId, testing::kPlainUserId, testing::kPlainUserId) != 0) {
            ::_exit(2);
        }
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
        int descriptors[kAttempts];
        int connected = 0;
        for (int& descriptor : descriptors) {
            descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
            if (::connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                ++connected;
            }
        }
        const auto closedByDaemon = [&descriptors] {
            int closed = 0;
            for (const int descriptor : descriptors) {
                pollfd ready{descriptor, POLLIN, 0};
                char byte = 0;
                if (::poll(&ready, 1, 0) == 1 && ::recv(descriptor, &byte, 1, MSG_DONTWAIT) <= 0) {
                    ++closed;
                }
            }
            return closed;
        };
        testing::eventually([&] {
            return connected - closedByDaemon() <= static_cast<int>(ipc::kMaxConnectionsPerUser);
        });
        const int counts[2] = {connected, closedByDaemon()};
        (void)!::write(report[1], counts, sizeof counts);
        char byte = 0;
        (void)!::read(release[0], &byte, 1);
        ::_exit(0);
    }
    ::close(report[1]);
    ::close(release[0]);
    int counts[2] = {0, 0};
    ASSERT_EQ(::read(report[0], counts, sizeof counts), static_cast<ssize_t>(sizeof counts));
    EXPECT_EQ(counts[0], kAttempts);
    EXPECT_LE(counts[0] - counts[1], static_cast<int>(ipc::kMaxConnectionsPerUser));
    EXPECT_EQ(lookup("192.0.2.16", true).at(kNqxRiskLevel), "t");
    ::close(release[1]);
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The daemon in a mount namespace of its own whose "/dev/log" is a datagram socket of the test,
// so that its log lines can be read; the devices it opens are the real ones. The socket is read
// all along on a thread of its own: a datagram socket keeps only a few records waiting, and the
// logger drops those that do not fit.
class PrivateSystemLog {
  public:
    explicit PrivateSystemLog(const std::string& root) : devices_(root + "/dev") {
        std::filesystem::remove_all(devices_);
        std::filesystem::create_directories(devices_);
        for (const char* device : kDevices) {
            std::ofstream(devices_ + "/" + device) << "";
        }
        socket_ = UniqueFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = devices_ + "/log";
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        bound_ = ::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        reader_ = std::thread([this] { read(); });
    }
    ~PrivateSystemLog() {
        stop_ = true;
        reader_.join();
        std::filesystem::remove_all(devices_);
    }

    bool bound() const { return bound_; }

    // argv run inside the namespace, same pid.
    std::vector<std::string> around(const std::vector<std::string>& argv) const {
        std::string script = "for d in";
        for (const char* device : kDevices) {
            script += std::string(" ") + device;
        }
        script += "; do mount --bind /dev/$d \"$0/$d\" || exit 97; done && "
                  "mount --rbind \"$0\" /dev && exec \"$@\"";
        std::vector<std::string> command = {
            "/usr/bin/unshare", "--mount", "--propagation", "private",
            "/bin/sh",          "-c",      script,          devices_};
        command.insert(command.end(), argv.begin(), argv.end());
        return command;
    }

    // Every record received so far, one a line.
    std::string text() const {
        std::lock_guard lock(mutex_);
        return text_;
    }

    std::size_t linesHolding(const std::string& part) const {
        return testing::linesHolding(text(), part);
    }

  private:
    void read() {
        char buffer[8192];
        while (!stop_) {
            pollfd ready{socket_.get(), POLLIN, 0};
            if (::poll(&ready, 1, 50) != 1) {
                continue;
            }
            const ssize_t got = ::recv(socket_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (got > 0) {
                std::lock_guard lock(mutex_);
                text_.append(buffer, static_cast<std::size_t>(got));
                text_ += '\n';
            }
        }
    }

    static constexpr const char* kDevices[] = {"null", "zero", "random", "urandom"};
    std::string devices_;
    UniqueFd socket_;
    bool bound_ = false;
    mutable std::mutex mutex_;
    std::string text_; // guarded by mutex_
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

// Connections that wait in the backlog of the listening socket at `path`; -1 when unknown.
long waitingConnections(const std::string& path) {
    // The kernel's socket diagnostics, asked directly: a program such as ss takes a few hundred
    // milliseconds to start on a busy machine, as long as what the caller times.
    struct stat node {};
    if (::stat(path.c_str(), &node) != 0) {
        return -1;
    }
    const UniqueFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!diag) {
        return -1;
    }
    struct {
        nlmsghdr header;
        unix_diag_req request;
    } ask{};
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    ask.request.sdiag_family = AF_UNIX;
    ask.request.udiag_states = 1U << 10; // TCP_LISTEN
    ask.request.udiag_show = UDIAG_SHOW_VFS | UDIAG_SHOW_RQLEN;
    if (::send(diag.get(), &ask, sizeof ask, 0) != static_cast<ssize_t>(sizeof ask)) {
        return -1;
    }
    alignas(nlmsghdr) char buffer[32768];
    for (;;) {
        const ssize_t got = ::recv(diag.get(), buffer, sizeof buffer, 0);
        if (got <= 0) {
            return -1;
        }
        auto length = static_cast<unsigned>(got);
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, length);
             header = NLMSG_NEXT(header, length)) {
            if (header->nlmsg_type == NLMSG_DONE || header->nlmsg_type == NLMSG_ERROR) {
                return -1;
            }
            const auto* message = static_cast<const unix_diag_msg*>(NLMSG_DATA(header));
            int attributesLength =
                static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof *message));
            std::optional<ino_t> inode;
            long queued = -1;
            for (auto* attribute =
                     reinterpret_cast<rtattr*>(const_cast<unix_diag_msg*>(message) + 1);
                 RTA_OK(attribute, attributesLength);
                 attribute = RTA_NEXT(attribute, attributesLength)) {
                if (attribute->rta_type == UNIX_DIAG_VFS) {
                    inode = static_cast<const unix_diag_vfs*>(RTA_DATA(attribute))->udiag_vfs_ino;
                } else if (attribute->rta_type == UNIX_DIAG_RQLEN) {
                    queued = static_cast<const unix_diag_rqlen*>(RTA_DATA(attribute))->udiag_rqueue;
                }
            }
            if (inode == node.st_ino) {
                return queued;
            }
        }
    }
}

// A plain user's child that holds `count` connections to the socket at `path`, closes them all at
// once when a byte comes on `letGo`, and lives on until it is killed; its pid, -1 when it could not
// make them.
pid_t holdConnections(const std::string& path, int count, int letGo) {
    return testing::startAsPlainUser([&](const std::function<void()>& ready) {
        std::vector<UniqueFd> held;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        for (int index = 0; index < count; ++index) {
            held.emplace_back(::socket(AF_UNIX, SOCK_STREAM, 0));
            if (::connect(held.back().get(), reinterpret_cast<sockaddr*>(&address),
                          sizeof address) != 0) {
                ::_exit(3);
            }
        }
        ready();
        char byte = 0;
        static_cast<void>(::read(letGo, &byte, 1));
        held.clear();
        for (;;) {
            ::pause();
        }
    });
}

// A sleep the main thread of a process has begun in its run loop (epoll_wait), seen as it began.
struct LoopSleep {
    bool seen = false;
    std::chrono::steady_clock::time_point begunAfter; // the sleep began after this
    std::chrono::milliseconds timeout{};              // until the loop's next timer fires
};

std::pair<long, std::optional<long>> mainThreadSleep(pid_t pid) {
    const std::string task = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid);
    std::ifstream status(task + "/status");
    long switches = -1;
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("voluntary_ctxt_switches:")) {
            switches = std::stol(line.substr(line.find(':') + 1));
        }
    }
    std::ifstream syscall(task + "/syscall");
    long number = -1;
    std::string arguments[4];
    if (!(syscall >> number >> arguments[0] >> arguments[1] >> arguments[2] >> arguments[3]) ||
        (number != SYS_epoll_wait && number != SYS_epoll_pwait)) {
        return {switches, std::nullopt};
    }
    return {switches, static_cast<int>(std::stoul(arguments[3], nullptr, 16))};
}

// Waits for the main thread of `pid` to begin a sleep of at least `atLeast` in its run loop, seen
// within `precision` of its beginning: the moment after which it began, and its time-out, which a
// loop on libev sets to its next timer. Until then no timer of the loop fires; only an event on a
// descriptor it watches wakes it.
LoopSleep longSleepBegun(pid_t pid, std::chrono::milliseconds atLeast,
                         std::chrono::milliseconds precision, std::chrono::milliseconds within) {
    LoopSleep sleep;
    auto before = std::chrono::steady_clock::now();
    long switchesBefore = mainThreadSleep(pid).first;
    testing::eventually(
        [&] {
            const auto now = std::chrono::steady_clock::now();
            const auto [switches, timeout] = mainThreadSleep(pid);
            if (switches != switchesBefore && timeout &&
                (*timeout < 0 || *timeout >= atLeast.count()) && now - before <= precision) {
                sleep = {true, before, std::chrono::milliseconds(*timeout < 0 ? 60000 : *timeout)};
            }
            before = now;
            switchesBefore = switches;
            return sleep.seen;
        },
        within, [] { std::this_thread::sleep_for(1ms); });
    return sleep;
}

// Out of descriptors (its limit lowered under it, and a plain user holding connections), the
// service says so in the daemon's own log once per shortage, however long it lasts; root's
// request waits meanwhile and is answered as soon as the user lets go, each time.
TEST_F(NqxdDaemonTest,
       OutOfDescriptorsTheDaemonLogsEachShortageOnceAndAnswersRootWhenOnesComeBack) {
    server_->setRule(addressRuleKey("192.0.2.19"), testserver::Rule{"w u"});
    writeConfiguration();
    PrivateSystemLog systemLog(root_.path());
    ASSERT_TRUE(systemLog.bound());
    const int before = heard_[kNqxStartedNotification];
    daemon_ = testing::ChildProcess::start(systemLog.around({TAVREL_NQXD_PATH}));
    ASSERT_NE(daemon_, nullptr);
    ASSERT_TRUE(heard(kNqxStartedNotification, before + 1)) << "TavrelNQXD did not start";
    const std::string socketPath = at("var/run/com.tavrel/do-root/TavrelNqxRequest");
    ASSERT_EQ(lookup("192.0.2.19", true).at(kNqxRiskLevel), "u");

    // A few descriptors more than the daemon holds now; the hard limit too, so that it cannot
    // raise its limit again. The user holds more connections than that.
    const int lowered = testing::descriptorLimitLeaving(daemon_->pid(), 4);
    ASSERT_GT(lowered, 0) << "the daemon's descriptors did not settle";
    const std::size_t held = descriptorsOf(daemon_->pid());
    const rlimit limit{rlim_t(lowered), rlim_t(lowered)};
    ASSERT_EQ(::prlimit(daemon_->pid(), RLIMIT_NOFILE, &limit, nullptr), 0) << std::strerror(errno);
    const std::string shortage = "TavrelNqxRequest: cannot accept a connection: ";
    // The daemon retries accepting at most a second apart: a few rounds, each long enough for
    // its pauses to have grown, show whether it waits for its next try or serves at once.
    constexpr std::size_t kRounds = 3;
    for (std::size_t round = 1; round <= kRounds; ++round) {
        // Root is answered before the user comes, as in every round: the daemon then holds
        // what a lookup leaves it holding.
        ASSERT_EQ(lookup("192.0.2.19", true).at(kNqxRiskLevel), "u");
        ASSERT_TRUE(testing::eventually([&] { return descriptorsOf(daemon_->pid()) <= held; }));
        const std::size_t linesBefore = systemLog.linesHolding(shortage);
        int letGo[2];
        ASSERT_EQ(::pipe2(letGo, O_CLOEXEC), 0);
        const UniqueFd letGoRead(letGo[0]);
        const UniqueFd letGoWrite(letGo[1]);
        pid_t user = holdConnections(socketPath, 12, letGo[0]);
        ASSERT_GT(user, 0);
        const std::unique_ptr<pid_t, void (*)(pid_t*)> userStops(&user, [](pid_t* pid) {
            if (*pid > 0) {
                testing::stopChild(*pid);
            }
        });
        // The connections the daemon could not take wait in its backlog.
        ASSERT_TRUE(testing::eventually([&] { return waitingConnections(socketPath) > 0; }));
        // And the daemon has used its last descriptor once it says so: root's connection taken
        // with the last one would find none for its question.
        ASSERT_TRUE(testing::eventually([&] {
            return systemLog.linesHolding(shortage) > linesBefore;
        })) << systemLog.text();

        // Root asks meanwhile: its connection waits behind the user's.
        const long waiting = waitingConnections(socketPath);
        std::atomic<std::int64_t> answeredAt{0};
        std::string risk;
        std::thread root([&] {
            risk = lookup("192.0.2.19", true).at(kNqxRiskLevel);
            answeredAt = std::chrono::steady_clock::now().time_since_epoch().count();
        });
        EXPECT_TRUE(testing::eventually([&] { return waitingConnections(socketPath) > waiting; }));
        testing::waitToShowNothingHappens(1500ms);
        EXPECT_EQ(answeredAt.load(), 0) << "root was answered while the daemon had no descriptor";
        // One line for the shortage. A descriptor the daemon gives back meanwhile (its
        // resolver's socket) ends it, and the next connection begins a second: never more.
        const std::size_t lines = systemLog.linesHolding(shortage) - linesBefore;
        EXPECT_LE(lines, 2U) << systemLog.text();

        // The user lets go just as the daemon's loop has begun a sleep that no timer of its ends
        // for a long while (its rests, and a timer of its own every half second, wake it): a
        // daemon that waited for its next try would take root's connection, the last in its
        // backlog, no sooner than a timer wakes it; one that tries again as it closes the
        // user's connections takes it on their events. Judged from when that sleep began, which a
        // busy machine cannot move: a sleep seen late is passed over for the next. libev rounds a
        // time-out up to the next millisecond, and a timer may fire within that. The loop begins
        // such a sleep about once a second; a busy machine lets this thread see few of them as
        // they begin, so it may look for a minute.
        const LoopSleep sleep = longSleepBegun(daemon_->pid(), 300ms, 30ms, 60s);
        const bool letGoWritten = ::write(letGoWrite.get(), "g", 1) == 1;
        const auto letGoAt = std::chrono::steady_clock::now();
        EXPECT_TRUE(testing::eventually([&] { return waitingConnections(socketPath) == 0; }));
        const auto takenAt = std::chrono::steady_clock::now();
        root.join();
        ASSERT_TRUE(letGoWritten);
        ASSERT_TRUE(sleep.seen) << "no long sleep of the daemon's loop seen as it began";
        EXPECT_EQ(risk, "u");
        const auto ms = [](auto duration) {
            return static_cast<long long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
        };
        std::printf("round %zu: root's connection taken %lld ms after the user let go, %lld ms "
                    "into a sleep of the daemon's loop of %lld ms\n",
                    round, ms(takenAt - letGoAt), ms(takenAt - sleep.begunAfter),
                    static_cast<long long>(sleep.timeout.count()));
        EXPECT_LT(takenAt, sleep.begunAfter + sleep.timeout - 2ms)
            << "root's connection waited for a timer of the daemon's loop: its next try";
    }
    EXPECT_LE(systemLog.linesHolding(shortage), 2 * kRounds) << systemLog.text();
}

// Many clients at once: every ".response" goes to every client, so each must hear its own among
// the others' (or fetch when some were dropped) and never sit out its time-out. Twenty clients
// keep the daemon answering others while each waits; each lookup starts a sanitized program,
// which a machine of two busy processors starts a few a second, so each client asks ten times.
TEST_F(NqxdDaemonTest, TwoHundredLookupsFromTwentyClientsNeverWaitForTheirTimeOut) {
    constexpr int kClients = 20;
    constexpr int kLookupsEach = 10;
    writeConfiguration();
    startDaemonAndWaitForIt();
    std::atomic<int> answered{0};
    std::mutex failuresMutex;
    std::vector<std::string> failures;
    std::vector<std::thread> clients;
    for (int client = 0; client < kClients; ++client) {
        clients.emplace_back([&, client] {
            for (int i = 0; i < kLookupsEach; ++i) {
                const std::string address =
                    "198.18." + std::to_string(client) + "." + std::to_string(i);
                const CommandResult result =
                    run({NQX_LOOKUP_PATH, "--ip", "--timeout", "10", address}, 30s);
                if (result.status == 0 && fieldsOf(result.output).contains(kNqxResultString)) {
                    ++answered;
                } else {
                    std::lock_guard lock(failuresMutex);
                    failures.push_back(address + ": status " + std::to_string(result.status));
                }
            }
        });
    }
    for (std::thread& client : clients) {
        client.join();
    }
    EXPECT_EQ(answered.load(), kClients * kLookupsEach);
    EXPECT_TRUE(failures.empty()) << failures.size() << " failed, first " << failures.front();
}

TEST_F(NqxdDaemonTest, SigtermWithJobsInFlightEndsCleanlyAfterStopped) {
    server_->setRule(addressRuleKey("192.0.2.13"),
                     testserver::Rule{"", testserver::DnsFault::NoReply});
    writeConfiguration();
    startDaemonAndWaitForIt();
    auto client = testing::ChildProcess::start({NQX_LOOKUP_PATH, "--ip", "192.0.2.13"});
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(testing::eventually([&] { return queriesFor(addressRuleKey("192.0.2.13")) > 0; }));
    const int status = daemon_->terminate();
    daemon_.reset();
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(heard(kNqxStoppedNotification));
}

// Nothing but a root daemon has run in a fresh root: the plain user's daemon still registers,
// in the shared folder the root daemon's start-up made, and answers.
TEST_F(NqxdDaemonTest, APlainUsersDaemonRegistersWhereOnlyRootDaemonsHaveStarted) {
    server_->setRule(addressRuleKey("192.0.2.18"), testserver::Rule{"w u"});
    testing::ScopedRoot fresh;
    ::chmod(fresh.path().c_str(), 0755);
    writeConfigurationUnder(fresh.path());
    auto configd = testing::ChildProcess::start({TAVREL_CONFIGD_PATH});
    ASSERT_NE(configd, nullptr);
    ASSERT_TRUE(eventually(
        [] {
            return ipc::Connection::connectWithRegisteredName("com.tavrel.CommonPreferences") !=
                   nullptr;
        },
        30s));

    const auto home = plainUsersHomeUnder(fresh.path());
    testing::ScopedEnv cacheVariable("XDG_CACHE_HOME", nullptr);
    auto daemon = testing::ChildProcess::start(testing::asPlainUser({TAVREL_NQXD_PATH}));
    ASSERT_NE(daemon, nullptr);
    const std::string socketPath = fresh.path() + "/var/run/com.tavrel/do/TavrelNqxRequest";
    struct stat socket {};
    ASSERT_TRUE(eventually([&] { return ::lstat(socketPath.c_str(), &socket) == 0; }, 30s))
        << "the plain user's daemon did not register";
    EXPECT_EQ(socket.st_uid, testing::kPlainUserId);
    EXPECT_EQ(lookup("192.0.2.18", true, true).at(kNqxRiskLevel), "u");
    const std::optional<int> status = daemon->terminateWithin(30s);
    ASSERT_TRUE(status.has_value()) << "SIGTERM did not end the daemon";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    configd->kill();
}

// A daemon whose service cannot register is of no use to anybody: it ends at once with status
// 1 and the registry's reason on its standard error.
TEST_F(NqxdDaemonTest, ADaemonThatCannotRegisterExitsWithTheRegistrysReason) {
    writeConfiguration();
    startDaemonAndWaitForIt();
    const auto home = plainUsersHomeUnder(root_.path());
    testing::ScopedEnv cacheVariable("XDG_CACHE_HOME", nullptr);
    struct Case {
        const char* what;
        bool asPlainUser;
        const char* reason;
    };
    for (const Case& tried : {
             Case{"root's name is held by the running daemon", false,
                  "is registered by another process"},
             // The run folder of an earlier root start-up that made no shared folder, which
             // only root could make.
             Case{"a plain user without the shared folder", true, "Permission denied"},
         }) {
        std::filesystem::remove_all(at("var/run/com.tavrel/do"));
        std::vector<std::string> argv = {TAVREL_NQXD_PATH};
        const CommandResult result = run(tried.asPlainUser ? testing::asPlainUser(argv) : argv, 15s,
                                         Capture::OutputAndErrors);
        EXPECT_EQ(result.status, 1) << tried.what;
        EXPECT_TRUE(result.output.starts_with("TavrelNQXD: "))
            << tried.what << ": " << result.output;
        EXPECT_NE(result.output.find(tried.reason), std::string::npos)
            << tried.what << ": " << result.output;
    }
}

// Stopping does not depend on the network: in a network namespace of its own the loopback
// interface is down, and SIGTERM still ends the plain user's daemon.
TEST_F(NqxdDaemonTest, SigtermEndsTheDaemonWithItsLoopbackDown) {
    writeConfiguration();
    const auto environment = prepareForAPlainUsersDaemon();
    std::vector<std::string> argv = testing::asPlainUser({TAVREL_NQXD_PATH});
    argv.insert(argv.begin(), {"/usr/bin/unshare", "--net"});
    daemon_ = testing::ChildProcess::start(argv);
    ASSERT_NE(daemon_, nullptr);
    ASSERT_TRUE(heard(kNqxStartedNotification)) << "TavrelNQXD did not start";
    const std::optional<int> status = daemon_->terminateWithin(30s);
    ASSERT_TRUE(status.has_value()) << "SIGTERM did not end the daemon within 30 s";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_TRUE(heard(kNqxStoppedNotification));
}

} // namespace
} // namespace tavrel

namespace tavrel {
namespace {

// The command line, as a subprocess under a temporary root.
class NqxdCommandLineTest : public ::testing::Test {
  protected:
    std::string cacheFolder() const { return root_.path() + "/Library/Caches/com.tavrel.nqxd"; }

    testing::ScopedRoot root_;
};

constexpr const char* kHelpText = "\nUse: TavrelNQXD [options]\n"
                                  "Where [options] is one of:\n"
                                  "\t<no arguments>    Run NQXD as the current user\n"
                                  "\t--cache-path      Print the cache file path then exit\n"
                                  "\t--delete-cache    Delete the cache file then exit\n"
                                  "\t--help            Print this message then exit\n"
                                  "\t-?                Print this message then exit\n"
                                  "\t-h                Print this message then exit\n\n"
                                  "Note: The cache file is in a user-specific location.\n"
                                  "      Please ensure that you are running as the user\n"
                                  "      whose cache file you want to clean up.\n\n";

TEST_F(NqxdCommandLineTest, TheFirstOptionInItsOrderWinsAndHelpIsExact) {
    const CommandResult path = run({TAVREL_NQXD_PATH, "--help", "--cache-path"});
    EXPECT_EQ(path.status, 0);
    EXPECT_EQ(path.output, cacheFolder() + "\n");

    std::filesystem::create_directories(cacheFolder());
    const CommandResult deleted = run({TAVREL_NQXD_PATH, "--help", "--delete-cache"});
    EXPECT_EQ(deleted.status, 0);
    EXPECT_EQ(deleted.output, "\nAttempting to delete the cache file found at\n\t" + cacheFolder() +
                                  "\n\nSucceeded\n");
    EXPECT_FALSE(std::filesystem::exists(cacheFolder()));

    for (const char* option : {"--help", "-?", "-h"}) {
        const CommandResult help = run({TAVREL_NQXD_PATH, "unknown", option});
        EXPECT_EQ(help.status, 0) << option;
        EXPECT_EQ(help.output, kHelpText) << option;
    }
}

TEST_F(NqxdCommandLineTest, DeletingAMissingOrLinkedFolderTouchesNothing) {
    const CommandResult missing = run({TAVREL_NQXD_PATH, "--delete-cache"});
    EXPECT_EQ(missing.status, 0);
    EXPECT_EQ(missing.output, "\nCache path not found\n");

    // A link in the folder's place, and a link inside the folder: neither target is touched.
    const std::string elsewhere = root_.path() + "/elsewhere";
    std::filesystem::create_directories(elsewhere);
    std::ofstream(elsewhere + "/keep") << "keep";
    std::filesystem::create_directories(root_.path() + "/Library/Caches");
    std::filesystem::create_directory_symlink(elsewhere, cacheFolder());
    EXPECT_EQ(run({TAVREL_NQXD_PATH, "--delete-cache"}).output, "\nCache path not found\n");
    EXPECT_TRUE(std::filesystem::exists(elsewhere + "/keep"));

    std::filesystem::remove(cacheFolder());
    std::filesystem::create_directories(cacheFolder());
    std::filesystem::create_directory_symlink(elsewhere, cacheFolder() + "/link");
    EXPECT_EQ(run({TAVREL_NQXD_PATH, "--delete-cache"}).status, 0);
    EXPECT_FALSE(std::filesystem::exists(cacheFolder()));
    EXPECT_TRUE(std::filesystem::exists(elsewhere + "/keep"));
}

TEST_F(NqxdCommandLineTest, AFailedDeleteSaysWhyAndExitsWithOne) {
    ASSERT_EQ(::geteuid(), 0u) << "needs root to act as the plain user";
    ::chmod(root_.path().c_str(), 0755);
    // The plain user's cache folder holds a folder of root's that it may not empty.
    const std::string home = root_.path() + "/home";
    const std::string cache = home + "/.cache/com.tavrel.nqxd";
    std::filesystem::create_directories(cache + "/roots");
    std::ofstream(cache + "/roots/file") << "x";
    for (const std::string& folder : {home, home + "/.cache", cache}) {
        ASSERT_EQ(::chown(folder.c_str(), testing::kPlainUserId, testing::kPlainUserId), 0);
    }
    testing::ScopedEnv homeVariable("HOME", home.c_str());
    testing::ScopedEnv cacheVariable("XDG_CACHE_HOME", nullptr);
    const CommandResult failed = run(testing::asPlainUser({TAVREL_NQXD_PATH, "--delete-cache"}));
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.output, "\nAttempting to delete the cache file found at\n\t" + cache +
                                 "\n\nFailed: Permission denied\n");
    EXPECT_TRUE(std::filesystem::exists(cache + "/roots/file"));
}

} // namespace
} // namespace tavrel
