// The road of a scheduled scan through the real scan server under a temporary root: definitions
// due a few seconds ahead, one in the system scan folder and one in a local user's folder, make
// the scheduler start the real Kinbolt, which starts each scan over the scan socket; the system
// scan runs in the root worker, the user's scan as that user in that user's worker, and a client
// attached to each scan beforehand sees it run and stop. And the scheduler's service as the server
// vends it: its notifications, its listing, and a plain user's calls for another owner refused.
#include "clients/scanserver/tollmark_protocol.h"
#include "foundation/distantobject/distant_object.h"
#include "outside/scankit/scan_keys.h"
#include "platform/notify/distributed_center.h"
#include "platform/testsupport/eventually.h"
#include "scanserver/app/tests/daemon_fixture.h"
#include "scanserver/scheduler/tests/scheduler_test_helpers.h"

#include <ctime>
#include <set>
#include <sstream>

using namespace tavrel::scanserver::testing;
using tavrel::UniqueFd;
namespace fs = std::filesystem;
namespace scanclient = tavrel::scanclient;
namespace scheduler = tavrel::scheduler;

namespace {

constexpr uid_t kScheduledPlain = tavrel::testing::kPlainUserId;

std::string fileText(const std::string& path) {
    try { // a /proc file whose process has just ended fails the read with ESRCH
        std::ifstream file(path);
        return std::string(std::istreambuf_iterator<char>(file), {});
    } catch (const std::exception&) {
        return std::string();
    }
}

// The real uid of a process ("" once it has gone).
std::string uidOf(pid_t pid) {
    std::istringstream status(fileText("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("Uid:")) {
            std::istringstream fields(line.substr(4));
            std::string uid;
            fields >> uid;
            return uid;
        }
    }
    return {};
}

// A scan as a desktop application attached to it sees it: the execution states it went through.
struct AttachedScan {
    explicit AttachedScan(std::shared_ptr<scanclient::ClientScan> loaded)
        : scan(std::move(loaded)) {
        observation =
            scan->addObserver(std::string(scankit::QDMScanExecutionStateKey),
                              [this](std::string_view, const pl::Value&, const pl::Value& state) {
                                  states.push_back(state.integerOr(-1));
                              });
        scan->connect();
    }
    bool ranAndStopped() const {
        return std::find_if(states.begin(), states.end(), [](auto s) { return s > 0; }) !=
                   states.end() &&
               !states.empty() && states.back() == 0;
    }
    std::shared_ptr<scanclient::ClientScan> scan;
    tavrel::notify::ObserverRegistration observation;
    std::vector<std::int64_t> states;
};

// The server's scheduler, called as root.
class SchedulerProxy {
  public:
    // The scheduler is vended once the server's loop runs.
    bool answers() { return proxy.forward(scheduler::kScanIsScheduled, {"none"}).value().isBool(); }

  private:
    // The protocol is known before the proxy is made.
    bool protocolKnown_ = (scheduler::KVQTollmarkProtocol(), true);

  public:
    tavrel::TavrelDistantObject proxy{scheduler::kKVQTollmarkServiceName,
                                      scheduler::kKVQTollmarkProtocolName, std::nullopt};
};

class ScheduledScanRoadTest : public DaemonFixture {
  protected:
    void SetUp() override {
        DaemonFixture::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        // Kinbolt where the scheduler starts it, the build's own program.
        const fs::path installed =
            root_.path() + "/Library/Tavrel Anti-Virus/TavrelAntiVirus.app/Contents/MacOS/Kinbolt";
        fs::create_directories(installed.parent_path());
        fs::create_symlink(kBundleFolder + "/Kinbolt", installed);
        // The time-zone watch's folder.
        fs::create_directories(root_.path() + "/etc");
        makePlainUserScanFolder();
        if (HasFatalFailure()) {
            return;
        }
        // A folder only root may read: scanned whole by root, refused to anyone else.
        rootOnly_ = root_.path() + "/root-only";
        fs::create_directories(rootOnly_);
        std::ofstream(rootOnly_ + "/clean.txt") << "nothing here";
        std::ofstream(rootOnly_ + "/trojan.bin") << "head " << kTrojanMarker << " tail";
        ASSERT_EQ(::chmod(rootOnly_.c_str(), 0700), 0);
    }

    // A scan definition scheduled for `day` at `time`, saved where the kit saves it.
    void defineScheduledScan(const std::string& identifier, uid_t owner, std::uint32_t group,
                             const std::vector<std::string>& folders, const std::string& day,
                             const std::string& time) {
        auto scan = scanOf(identifier, folders, owner, group);
        scan->setName("Scheduled " + identifier);
        scankit::QDMScanSchedule schedule;
        schedule.enabled = true;
        schedule.days = {day};
        schedule.times = pl::Array{time};
        scan->setSchedule(schedule);
        std::string error;
        ASSERT_TRUE(scan->saveScan(&error)) << error;
    }

    struct Definition {
        std::string identifier;
        uid_t owner;
        std::uint32_t group;
        std::vector<std::string> folders;
    };
    // Schedules the definitions eight seconds ahead in whole seconds, counted just before the
    // reload: schedules count from five seconds after it, which leaves a loaded machine three
    // seconds to get there. One that took longer finds the scans a week ahead, and tries again.
    // When they are due; 0 when they could not be scheduled.
    std::time_t scheduleSoon(tavrel::TavrelDistantObject& proxy,
                             const std::vector<Definition>& definitions) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            const auto soon = tavrel::testing::dueIn(8);
            for (const auto& definition : definitions) {
                defineScheduledScan(definition.identifier, definition.owner, definition.group,
                                    definition.folders, soon.day, soon.time);
            }
            proxy.forward(scheduler::kReloadScheduledScans, {});
            for (const auto& definition : definitions) {
                EXPECT_EQ(proxy.forward(scheduler::kScanIsScheduled, {definition.identifier})
                              .value()
                              .ifBool(),
                          true);
            }
            const auto next = proxy.forward(scheduler::kNextScheduledScanDate, {}).value().ifDate();
            if (next && next->unixTime() < static_cast<double>(soon.due) + 60) {
                return soon.due;
            }
        }
        return 0;
    }

    std::string rootOnly_;
};

TEST_F(ScheduledScanRoadTest, DueDefinitionsRunThroughKinboltInTheirOwnersWorkers) {
    std::vector<std::string> environment;
    if (const char* zone = std::getenv("TZ")) {
        environment.push_back(std::string("TZ=") + zone);
    }
    startDaemon(environment);
    SchedulerProxy scheduler;
    auto& proxy = scheduler.proxy;
    ASSERT_TRUE(waitFor([&] { return scheduler.answers(); }, 30s)) << daemonLog();

    const std::time_t due = scheduleSoon(
        proxy, {{"system", 0, scankit::QDMScanGroupSystem, {rootOnly_}},
                {"users", kScheduledPlain, scankit::QDMScanGroupUser, {scanFolder_, rootOnly_}}});
    ASSERT_NE(due, 0) << daemonLog();

    // Attached before the scans start, as the desktop application would be.
    AttachedScan system(scanclient::ClientScan::scanWithIdentifier("system"));
    AttachedScan users(scanclient::ClientScan::scanWithIdentifierForUID("users", kScheduledPlain));
    // Two scan programs and two workers (one a plain user's) start, load the engine and scan.
    ASSERT_TRUE(waitFor([&] { return system.ranAndStopped() && users.ranAndStopped(); }, 120s))
        << daemonLog();
    // Idle workers stay a minute: the two that ran the scans, one root's and one the user's.
    std::set<std::string> workerUids;
    for (const pid_t worker : workers()) {
        workerUids.insert(uidOf(worker));
    }
    EXPECT_EQ(workerUids, (std::set<std::string>{"0", std::to_string(kScheduledPlain)}));
    EXPECT_GE(std::time(nullptr), due);

    // Root's scan read the root-only folder; the user's scan read its own folder and was refused
    // the root-only one, so it ran as the user.
    EXPECT_EQ(system.scan->threats(), 1u);
    EXPECT_EQ(system.scan->errors(), 0u);
    EXPECT_EQ(users.scan->threats(), 1u);
    EXPECT_GE(users.scan->errors(), 1u);
    const std::string log = daemonLog();
    EXPECT_NE(log.find("Starting scan system (Scheduled system)"), std::string::npos) << log;
    EXPECT_NE(log.find("Starting scan users (Scheduled users)"), std::string::npos) << log;
    // Both Kinbolts saw their scans to the end and said so.
    std::size_t completions = 0;
    for (auto at = log.find("Scan complete"); at != std::string::npos;
         at = log.find("Scan complete", at + 1)) {
        ++completions;
    }
    EXPECT_EQ(completions, 2u) << log;
}

TEST_F(ScheduledScanRoadTest, TheServiceAsTheServerVendsIt) {
    startDaemon();
    tavrel::notify::DistributedNotificationCenter center(loop_);
    std::vector<std::string> heard;
    auto handler = [&](const tavrel::notify::DistributedNotification& notification) {
        heard.push_back(
            notification.name + " " +
            notification.userInfo.at(scheduler::kKVQPreferenceScanIdentifier).stringOr(""));
    };
    auto scheduled = center.addObserver(scheduler::kKVQScanScheduledNotification, "", handler);
    auto unscheduled = center.addObserver(scheduler::kKVQScanUnscheduledNotification, "", handler);
    ASSERT_TRUE(scheduled && unscheduled);
    SchedulerProxy scheduler;
    auto& proxy = scheduler.proxy;
    ASSERT_TRUE(waitFor([&] { return scheduler.answers(); }, 30s)) << daemonLog();

    EXPECT_EQ(proxy
                  .forward(scheduler::kScheduleScan, {"Nightly", "nightly", std::int64_t{0},
                                                      pl::Array{"Friday"}, pl::Array{"03:00"}})
                  .value()
                  .ifBool(),
              true);
    proxy.forward(scheduler::kRenameScan, {"Every night", "nightly"});
    const auto list = proxy.forward(scheduler::kScheduledScanList, {});
    const pl::Array* lines = list.value().ifArray();
    ASSERT_TRUE(lines != nullptr && lines->size() == 1);
    const std::string line = lines->front().stringOr("");
    EXPECT_TRUE(line.starts_with("nightly" + std::string(29, ' ') + " | ")) << line;
    EXPECT_TRUE(line.ends_with(" | Friday    | 03:00:00 | Every night")) << line;

    // A plain user may list, but not schedule for root nor touch root's scan.
    auto asPlain = [&](std::vector<std::string> call) {
        call.insert(call.begin(), TOLLMARK_TEST_CLIENT);
        call = tavrel::testing::asPlainUser(call);
        call.insert(call.begin(), {"/usr/bin/env", "TAVREL_ROOT=" + root_.path()});
        return tavrel::testing::commandOutput(call);
    };
    // Refused: the service answered with an exception (not "no answer").
    const auto refused = [](const std::string& answer) {
        return answer.starts_with("exception:") && answer.find("no answer") == std::string::npos;
    };
    EXPECT_TRUE(refused(asPlain({"schedule", "Roots", "rootscan", "0", "Monday", "03:00"})));
    EXPECT_TRUE(refused(asPlain({"unschedule", "nightly"})));
    EXPECT_NE(asPlain({"list"}).find("| Every night\n"), std::string::npos);
    EXPECT_EQ(proxy.forward(scheduler::kScanIsScheduled, {"rootscan"}).value().ifBool(), false);

    EXPECT_EQ(proxy.forward(scheduler::kUnscheduleScan, {"nightly"}).value().ifBool(), true);
    EXPECT_EQ(proxy.forward(scheduler::kUnscheduleScan, {"unknown"}).value().ifBool(), false);
    ASSERT_TRUE(waitFor([&] { return heard.size() >= 2; }, 10s));
    tavrel::testing::runToShowNothingHappens(loop_, 200ms); // the unknown identifier posts nothing
    EXPECT_EQ(heard,
              (std::vector<std::string>{"KVQScanScheduled nightly", "KVQScanUnscheduled nightly"}));
}

// A scheduled Kinbolt gets a fixed environment of its owner's, never the daemon's whole one:
// Kinbolt is here a script that writes the environment it was given.
TEST_F(ScheduledScanRoadTest, ScheduledKinboltsGetAFixedEnvironmentOfTheirOwners) {
    const std::string written = root_.path() + "/environments";
    fs::create_directories(written);
    ASSERT_EQ(::chmod(written.c_str(), 01777), 0);
    const fs::path installed =
        root_.path() + "/Library/Tavrel Anti-Virus/TavrelAntiVirus.app/Contents/MacOS/Kinbolt";
    fs::remove(installed);
    std::ofstream(installed) << "#!/bin/sh\n/bin/cat /proc/$$/environ > '" << written
                             << "'/\"$1\".partial && /bin/mv '" << written << "'/\"$1\".partial '"
                             << written << "'/\"$1\"\n";
    ASSERT_EQ(::chmod(installed.c_str(), 0755), 0);
    std::vector<std::string> daemonEnvironment{"TAVREL_DAEMON_ONLY=not for scans",
                                               "LD_LIBRARY_PATH=/nowhere"};
    if (const char* zone = std::getenv("TZ")) {
        daemonEnvironment.push_back(std::string("TZ=") + zone);
    }
    startDaemon(daemonEnvironment);
    SchedulerProxy scheduler;
    ASSERT_TRUE(waitFor([&] { return scheduler.answers(); }, 30s)) << daemonLog();
    ASSERT_NE(
        scheduleSoon(scheduler.proxy,
                     {{"rootenv", 0, scankit::QDMScanGroupSystem, {scanFolder_}},
                      {"userenv", kScheduledPlain, scankit::QDMScanGroupUser, {scanFolder_}}}),
        0)
        << daemonLog();

    std::set<std::string> passedOn{"PATH=/usr/local/bin:/usr/bin:/bin",
                                   "TAVREL_ROOT=" + root_.path()};
    if (const char* sanitizer = std::getenv("ASAN_OPTIONS")) {
        passedOn.insert(std::string("ASAN_OPTIONS=") + sanitizer);
    }
    struct Case {
        std::string identifier;
        std::string user;
        std::string home;
    };
    const Case cases[] = {{"rootenv", "root", "/root"}, {"userenv", "nobody", "/nonexistent"}};
    for (const auto& test : cases) {
        const std::string path = written + "/" + test.identifier;
        ASSERT_TRUE(waitFor([&] { return fs::exists(path); }, 40s)) << daemonLog();
        std::set<std::string> environment;
        std::istringstream entries(fileText(path));
        for (std::string entry; std::getline(entries, entry, '\0');) {
            environment.insert(entry);
        }
        auto expected = passedOn;
        expected.insert({"HOME=" + test.home, "USER=" + test.user, "LOGNAME=" + test.user});
        EXPECT_EQ(environment, expected) << test.identifier;
        std::printf("%s: Kinbolt's environment, %zu entries\n", test.identifier.c_str(),
                    environment.size());
    }
}

} // namespace
