// On-access alerts through the real TavrelAntiVirus under a temporary root: a root sender writes
// type-1 records to the notification socket, the daemon acts on the files, lists the threat,
// writes the product log and posts "com.tavrel.vigimon.alert", which this test observes; the
// first test reads the listing from the store after the daemon stops. The last test runs the whole
// road: the real on-access daemon Vigimon, with its extension host guarding a folder, denies an
// infected file's open and reports it to the same daemon, whose quarantine socket pushes the new
// threat to a client.
#include "clients/scanserver/notification_sender.h"
#include "outside/scankit/threat_keys.h"
#include "platform/notify/distributed_center.h"
#include "platform/plist/atomic_file.h"
#include "scanserver/app/tests/daemon_fixture.h"
#include "scanserver/app/tests/vigimon_process.h"
#include "scanserver/quarantine/quarantine_data_store.h"

using namespace tavrel::scanserver::testing;
namespace notification = tavrel::notification;
namespace kit = scankit;

namespace {

std::vector<std::int64_t> actionsOf(const pl::Dictionary& threat) {
    std::vector<std::int64_t> actions;
    if (const auto found = threat.find(kit::QDMThreatActions); found != threat.end()) {
        for (const auto& action : *found->second.ifArray()) {
            actions.push_back(action.integerOr(-1));
        }
    }
    return actions;
}

class OnAccessDaemonTest : public DaemonFixture {
  protected:
    void SetUp() override {
        DaemonFixture::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        observation_ = center_.addObserver(
            "com.tavrel.vigimon.alert", "",
            [this](const tavrel::notify::DistributedNotification& notification) {
                alerts_.push_back(notification);
            },
            {{std::vector<uid_t>{0}}});
        ASSERT_TRUE(observation_);
    }

    void writeSettings(const pl::Dictionary& settings) {
        const std::string file = tavrel::paths::resolve(tavrel::paths::kCommonPreferences);
        std::filesystem::create_directories(std::filesystem::path(file).parent_path());
        ASSERT_TRUE(pl::writeFile(file, pl::Value(settings), pl::Format::Xml));
    }

    std::string infectedFile(const std::string& name) {
        const std::string path = scanFolder_ + "/" + name;
        std::ofstream(path) << "head " << kTrojanMarker << " tail";
        return path;
    }

    // Sends one record as the uid given (root: directly; another user: from a child).
    void send(const notification::NotificationRecord& record, uid_t uid = 0) {
        const std::string socket = tavrel::paths::resolve(tavrel::paths::kNotificationSocket);
        if (uid == 0) {
            ASSERT_EQ(
                notification::sendRecord(socket, record, notification::SendManner::Plain).status,
                notification::SendStatus::Sent);
            return;
        }
        tavrel::UniqueFd connection = connectAs(socket, uid, uid);
        ASSERT_TRUE(connection);
        const auto bytes = record.asBytes();
        ASSERT_EQ(::send(connection.get(), bytes.data(), bytes.size(), 0),
                  static_cast<ssize_t>(bytes.size()));
    }

    notification::NotificationRecord record(const std::string& path, std::int32_t action,
                                            std::uint32_t flags, const std::string& name) {
        notification::ThreatReport report;
        report.path = path;
        report.name = name;
        report.action = action;
        report.flags = flags;
        report.threatType = notification::kThreatTypeVirus;
        return notification::makeThreatRecord(report, notification::Source::OnAccess,
                                              notification::recordTimeNow());
    }

    std::string productLog() const {
        std::ifstream file(tavrel::paths::resolve(tavrel::paths::kProductLog));
        return std::string(std::istreambuf_iterator<char>(file), {});
    }

    bool waitForAlerts(std::size_t count) {
        return waitFor([&] { return alerts_.size() >= count; }, 30s);
    }

    tavrel::notify::DistributedNotificationCenter center_{loop_};
    tavrel::notify::DistributedNotificationCenter::Registration observation_;
    std::vector<tavrel::notify::DistributedNotification> alerts_;
};

TEST_F(OnAccessDaemonTest, RecordsThroughTheDaemon) {
    const std::string folder = root_.path() + "/Infected";
    writeSettings({{"NonDisinfectAction", "M"}, {"NonDisinfectFolder", "/Infected"}});
    startDaemon();

    // A single-component threat the on-access service only denied: moved, listed, logged.
    const std::string moved = infectedFile("moved.bin");
    send(record(moved, 0, 0, "Trojan.Moved"));
    ASSERT_TRUE(waitForAlerts(1)) << daemonLog();
    EXPECT_EQ(alerts_[0].name, "com.tavrel.vigimon.alert");
    EXPECT_EQ(alerts_[0].object, "Trojan.Moved");
    EXPECT_EQ(actionsOf(alerts_[0].userInfo), std::vector<std::int64_t>{2});
    EXPECT_FALSE(std::filesystem::exists(moved));
    EXPECT_TRUE(std::filesystem::exists(folder + "/moved.bin"));
    ASSERT_TRUE(waitFor([&] {
        return productLog().find("com.tavrel.vigimon: ") != std::string::npos &&
               productLog().find("Trojan.Moved") != std::string::npos;
    })) << productLog();

    // "D" after a failed disinfection: deleted, resolved, so not listed.
    writeSettings({{"NonDisinfectAction", "D"}});
    const std::string deleted = infectedFile("deleted.bin");
    send(record(deleted, 7, 0, "Trojan.Deleted"));
    ASSERT_TRUE(waitForAlerts(2)) << daemonLog();
    EXPECT_EQ(actionsOf(alerts_[1].userInfo), (std::vector<std::int64_t>{5, 3}));
    EXPECT_FALSE(std::filesystem::exists(deleted));

    // A multi-component threat with disinfection: a clean-up scan in the root worker, whose
    // threat event is what the product log shows; the alert says the clean-up started.
    writeSettings({{"EnableDisinfect", true}});
    const std::string multi = infectedFile("multi.bin");
    send(record(multi, 6, notification::kFlagMultiComponent, "Trojan.Multi"));
    ASSERT_TRUE(waitForAlerts(3)) << daemonLog();
    EXPECT_TRUE(
        alerts_[2].userInfo.at(std::string(kit::QDMThreatOnAccessCleanupStarted)).boolOr(false));
    ASSERT_TRUE(
        waitFor([&] { return productLog().find("Trojan.Plain") != std::string::npos; }, 60s))
        << productLog() << daemonLog();

    // Hostile and foreign records change nothing: a pathLen beyond the path from root, a valid
    // record from a plain user.
    writeSettings({{"NonDisinfectAction", "D"}});
    const std::string kept = infectedFile("kept.bin");
    auto hostile = record(kept, 0, 0, "Trojan.Hostile");
    hostile.body.threat.pathLen = 2048;
    send(hostile);
    send(record(kept, 0, 0, "Trojan.Foreign"), tavrel::testing::kPlainUserId);
    // A later good record shows the daemon read both before it.
    const std::string last = infectedFile("last.bin");
    send(record(last, 0, 0, "Trojan.Last"));
    ASSERT_TRUE(waitFor([&] { return !alerts_.empty() && alerts_.back().object == "Trojan.Last"; }))
        << daemonLog();
    EXPECT_TRUE(std::filesystem::exists(kept));
    for (const auto& alert : alerts_) {
        EXPECT_NE(alert.object, "Trojan.Hostile");
        EXPECT_NE(alert.object, "Trojan.Foreign");
    }

    ASSERT_TRUE(stopDaemon()->exitedWith(0)) << daemonLog();
    // Listed: the moved threat, the multi-component one and what its clean-up scan found (the
    // engine's name for the file); the deleted ones were resolved.
    tavrel::quarantine::KVQQuarantineDataStore store([] { return pl::Date::now(); });
    EXPECT_EQ(store.count(), 3u);
}

// A user's infected files are found on access after the user put links to root's folder in their
// paths (kLinkSwaps): the clean-up scans the multi-component threats get, which delete what stays
// infected, delete none of root's files. A last file the user did not swap shows the scans ran.
TEST_F(OnAccessDaemonTest, CleanupScansFollowNoLinkAUserSwappedIn) {
    writeSettings({{"EnableDisinfect", true}, {"NonDisinfectAction", "D"}});
    const std::string home = root_.path() + "/home";
    const std::string roots = root_.path() + "/private";
    const std::string infected = "head " + kTrojanMarker + " tail";
    makeLinkSwapFiles(home, roots, infected);
    ::chmod(roots.c_str(), 0700);
    const std::string control = home + "/control.bin";
    std::ofstream(control) << infected;
    ASSERT_EQ(
        ::chown(control.c_str(), tavrel::testing::kPlainUserId, tavrel::testing::kPlainUserId), 0);
    swapInLinksAsPlainUser(home, roots);
    startDaemon();

    for (const LinkSwap& swap : kLinkSwaps) {
        send(record(home + "/" + linkSwapFile(swap), 6, notification::kFlagMultiComponent,
                    "Trojan.Swapped." + swap.name));
    }
    send(record(control, 6, notification::kFlagMultiComponent, "Trojan.Control"));
    ASSERT_TRUE(waitFor([&] { return !std::filesystem::exists(control); }, 60s))
        << "the clean-up scans ran, in order" << daemonLog();
    expectRootsLinkSwapFilesHold(roots, infected);
}

// Vigimon beside the scan server, under the same root and on the same data set: its extension
// host (a script in the root's extensions folder) marks one folder.
class OnAccessEndToEndTest : public OnAccessDaemonTest {
  protected:
    void SetUp() override {
        OnAccessDaemonTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        std::filesystem::create_directories(guarded());
        ::chmod(guarded().c_str(), 0755);
    }

    void TearDown() override {
        tavrel::testing::stopVigimon(vigimon_, root_.path());
        OnAccessDaemonTest::TearDown();
    }

    std::string guarded() const { return root_.path() + "/guarded"; }

    void startVigimon() {
        vigimonLog_ = tavrel::UniqueFd(::open((root_.path() + "/vigimon.log").c_str(),
                                              O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
        std::string error;
        vigimon_ = tavrel::testing::launchVigimon(root_.path(), TAVREL_VIGIMON, TAVREL_KVQ_HOST,
                                                  guarded(), vigimonLog_.get(), &error);
        ASSERT_TRUE(vigimon_) << error;
    }

    std::string vigimonLog() const {
        std::ifstream file(root_.path() + "/vigimon.log");
        return std::string(std::istreambuf_iterator<char>(file), {});
    }

    tavrel::process::ChildProcess vigimon_;
    tavrel::UniqueFd vigimonLog_;
};

TEST_F(OnAccessEndToEndTest, ADeniedOpenIsMovedListedAndAlerted) {
    writeSettings({{"NonDisinfectAction", "M"}, {"NonDisinfectFolder", "/Infected"}});
    ::chmod(tavrel::paths::resolve(tavrel::paths::kCommonPreferences).c_str(), 0644);
    startDaemon();
    // The quarantine socket opens just after the scan socket.
    tavrel::UniqueFd socket;
    ASSERT_TRUE(waitFor([&] {
        socket = tavrel::scanclient::IPCConnection::clientSocketForPath(
            tavrel::paths::resolve(tavrel::paths::kQuarantineSocket));
        return static_cast<bool>(socket);
    })) << daemonLog();
    Client quarantine(std::move(socket));

    const std::string infected = guarded() + "/infected.bin";
    std::ofstream(infected) << "head " << kTrojanMarker << " tail";
    startVigimon();
    // The file opens until the host has marked the folder and Vigimon answers for it.
    int error = 0;
    ASSERT_TRUE(waitFor(
        [&] {
            const tavrel::UniqueFd file(::open(infected.c_str(), O_RDONLY | O_CLOEXEC));
            error = file ? 0 : errno;
            return error != 0;
        },
        30s))
        << vigimonLog();
    EXPECT_EQ(error, EPERM);

    ASSERT_TRUE(waitForAlerts(1)) << daemonLog() << vigimonLog();
    EXPECT_EQ(alerts_[0].object, "Trojan.Plain");
    EXPECT_EQ(actionsOf(alerts_[0].userInfo), std::vector<std::int64_t>{2});
    ASSERT_TRUE(waitFor([&] { return !quarantine.of("ThreatList").empty(); })) << daemonLog();
    const pl::Dictionary pushed = quarantine.of("ThreatList")[0];
    const pl::Array* threats = pushed.at("ThreatInfoList").ifArray();
    ASSERT_NE(threats, nullptr);
    ASSERT_EQ(threats->size(), 1u);
    EXPECT_EQ(textOf(*threats->at(0).ifDictionary(), kit::QDMThreatName), "Trojan.Plain");
    EXPECT_FALSE(std::filesystem::exists(infected));
    EXPECT_TRUE(std::filesystem::exists(root_.path() + "/Infected/infected.bin"));
    EXPECT_NE(productLog().find("com.tavrel.vigimon: "), std::string::npos) << productLog();
}

} // namespace
