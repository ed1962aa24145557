// The road of a scheduled scan through the real scan server under a temporary root: definitions
// due a few seconds ahead, one in the system scan folder and one in a local user's folder, make
// the scheduler start the real Kinbolt, which starts each scan over the scan socket; the system
// scan runs in the root worker, the user's scan as that user in that user's worker, and a client
// attached to each scan beforehand sees it run and stop.
#include "foundation/distantobject/distant_object.h"
#include "outside/scankit/scan_keys.h"
#include "scanserver/app/tests/daemon_fixture.h"
#include "scanserver/scheduler/tollmark_protocol.h"

#include <ctime>
#include <map>
#include <sstream>

using namespace tavrel::scanserver::testing;
using tavrel::UniqueFd;
namespace fs = std::filesystem;
namespace scanclient = tavrel::scanclient;
namespace scheduler = tavrel::scheduler;

namespace {

constexpr uid_t kPlain = tavrel::testing::kPlainUserId;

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
        // nobody's home under the root prefix, its own from the home down.
        const fs::path home = root_.path() + "/nonexistent";
        const fs::path userFolder = home / "Library/Application Support/Tavrel Anti-Virus/Scans";
        fs::create_directories(userFolder);
        for (fs::path path = userFolder; path != home.parent_path(); path = path.parent_path()) {
            ASSERT_EQ(::chown(path.c_str(), kPlain, kPlain), 0);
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
        auto scan = scanclient::ClientScan::create();
        scan->setIdentifier(identifier);
        scan->setName("Scheduled " + identifier);
        scan->setOwnerUID(owner);
        scan->setGroup(group);
        for (const auto& folder : folders) {
            scan->scope().insertObjectInScanItemsAtIndex(
                scankit::QDMScanItem::scanItemWithPathEnabled(folder, true),
                scan->scope().countOfScanItems());
        }
        scankit::QDMScanSchedule schedule;
        schedule.enabled = true;
        schedule.days = {day};
        schedule.times = pl::Array{time};
        scan->setSchedule(schedule);
        std::string error;
        ASSERT_TRUE(scan->saveScan(&error)) << error;
    }

    std::string rootOnly_;
};

TEST_F(ScheduledScanRoadTest, DueDefinitionsRunThroughKinboltInTheirOwnersWorkers) {
    std::vector<std::string> environment;
    if (const char* zone = std::getenv("TZ")) {
        environment.push_back(std::string("TZ=") + zone);
    }
    startDaemon(environment);
    scheduler::KVQTollmarkProtocol();
    tavrel::TavrelDistantObject proxy(scheduler::kKVQTollmarkServiceName,
                                      scheduler::kKVQTollmarkProtocolName, std::nullopt);
    // The scheduler is vended once the server's loop runs.
    ASSERT_TRUE(waitFor(
        [&] { return proxy.forward(scheduler::kScanIsScheduled, {"none"}).value().isBool(); }, 30s))
        << daemonLog();

    // Eight seconds ahead in whole seconds, counted just before the reload: schedules count from
    // five seconds after it, which leaves a loaded machine three seconds to get there.
    const std::time_t due = std::time(nullptr) + 8;
    std::tm local{};
    ::localtime_r(&due, &local);
    char time[16];
    std::strftime(time, sizeof time, "%H:%M:%S", &local);
    char day[16];
    std::strftime(day, sizeof day, "%A", &local);
    defineScheduledScan("system", 0, scankit::QDMScanGroupSystem, {rootOnly_}, day, time);
    defineScheduledScan("users", kPlain, scankit::QDMScanGroupUser, {scanFolder_, rootOnly_}, day,
                        time);
    proxy.forward(scheduler::kReloadScheduledScans, {});
    ASSERT_EQ(proxy.forward(scheduler::kScanIsScheduled, {"system"}).value().ifBool(), true);
    ASSERT_EQ(proxy.forward(scheduler::kScanIsScheduled, {"users"}).value().ifBool(), true);

    // Attached before the scans start, as the desktop application would be.
    AttachedScan system(scanclient::ClientScan::scanWithIdentifier("system"));
    AttachedScan users(scanclient::ClientScan::scanWithIdentifierForUID("users", kPlain));
    std::map<std::string, pid_t> workerOfUid;
    ASSERT_TRUE(waitFor(
        [&] {
            for (const pid_t worker : workers()) {
                if (const std::string uid = uidOf(worker); !uid.empty()) {
                    workerOfUid.emplace(uid, worker);
                }
            }
            return system.ranAndStopped() && users.ranAndStopped();
        },
        40s))
        << daemonLog();
    EXPECT_GE(std::time(nullptr), due);

    // Root's scan read the root-only folder; the user's scan read its own folder and was refused
    // the root-only one, so it ran as the user.
    EXPECT_EQ(system.scan->threats(), 1u);
    EXPECT_EQ(system.scan->errors(), 0u);
    EXPECT_EQ(users.scan->threats(), 1u);
    EXPECT_GE(users.scan->errors(), 1u);
    EXPECT_TRUE(workerOfUid.contains("0"));
    EXPECT_TRUE(workerOfUid.contains(std::to_string(kPlain)));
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

} // namespace
