// The real scan server under a temporary root, over its real scan socket: starts and their
// refusals, the road of a scan into the threat list, attach, cancel and delete rights, workers'
// identities and ends, and the daemon's life (root only, the lock, the stale socket, SIGTERM,
// hostile clients).
#include "clients/scanserver/scan_server_constants.h"
#include "outside/scankit/scan.h"
#include "outside/scankit/scan_archive.h"
#include "outside/scankit/scan_configuration.h"
#include "outside/scankit/scan_definitions.h"
#include "platform/notify/distributed_center.h"
#include "platform/plist/atomic_file.h"
#include "platform/security/rights_database.h"
#include "platform/sysinfo/sysinfo.h"
#include "platform/testsupport/eventually.h"
#include "platform/testsupport/program_run.h"
#include "scanserver/app/tests/daemon_fixture.h"
#include "scanserver/quarantine/quarantine_data_store.h"

#include <algorithm>
#include <csignal>
#include <set>
#include <sstream>
#include <sys/resource.h>
#include <sys/syscall.h>

using namespace tavrel::scanserver::testing;
using tavrel::UniqueFd;
namespace process = tavrel::process;
namespace scanclient = tavrel::scanclient;

namespace {

constexpr uid_t kPlain = tavrel::testing::kPlainUserId;

std::string fileText(const std::string& path);

std::map<std::string, std::string> procStatus(pid_t pid) {
    std::map<std::string, std::string> fields;
    std::istringstream file(fileText("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(file, line)) {
        const auto colon = line.find(':');
        if (colon != std::string::npos) {
            const auto start = line.find_first_not_of(" \t", colon + 1);
            std::string value = start == std::string::npos ? std::string() : line.substr(start);
            value.erase(value.find_last_not_of(" \t") + 1);
            fields[line.substr(0, colon)] = value;
        }
    }
    return fields;
}

// "" also for a /proc file whose process has just ended (the read fails with ESRCH).
std::string fileText(const std::string& path) {
    try {
        std::ifstream file(path);
        return std::string(std::istreambuf_iterator<char>(file), {});
    } catch (const std::exception&) {
        return std::string();
    }
}

// How a process of the plain user fares taking descriptor `descriptor` of process `pid` with
// pidfd_getfd: 0 taken, 1 refused (EPERM), 2 and up another failure.
int plainUserTakingDescriptor(pid_t pid, int descriptor) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(kPlain) != 0 || ::setuid(kPlain) != 0) {
            ::_exit(2);
        }
        const long pidfd = ::syscall(SYS_pidfd_open, pid, 0);
        if (pidfd < 0) {
            ::_exit(3);
        }
        const long taken = ::syscall(SYS_pidfd_getfd, pidfd, descriptor, 0);
        ::_exit(taken >= 0 ? 0 : errno == EPERM ? 1 : 4);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return 5;
    }
    return WEXITSTATUS(status);
}

} // namespace

class ScanServerTest : public DaemonFixture {};

TEST_F(ScanServerTest, GoesByItsProgramNameInPsAndInItsLog) {
    startDaemon();
    EXPECT_EQ(tavrel::testing::processName(daemon_.pid()), "TavrelAntiVirus");
    ASSERT_TRUE(waitFor([&] { return daemonLog().find('\n') != std::string::npos; }));
    const std::string firstLine = tavrel::testing::firstLine(daemonLog());
    EXPECT_TRUE(firstLine.starts_with("TavrelAntiVirus[" + std::to_string(daemon_.pid()) + "] <"))
        << firstLine;
}

TEST_F(ScanServerTest, RoadOfAScanToTheThreatList) {
    startDaemon();
    Client& starter = connect();
    Client& watcher = connect();
    watcher.send({{"MessageType", "ScanConnect"}, {"ScanIdentifier", "ROAD"}});
    ASSERT_TRUE(waitFor([&] { return !watcher.of("ScanIdle").empty(); }));
    starter.send(startMessage("ROAD", {scanFolder_}));
    ASSERT_TRUE(waitFor([&] { return !starter.of("ScanStopped").empty(); })) << daemonLog();
    ASSERT_TRUE(waitFor([&] { return !watcher.of("ScanStopped").empty(); }));
    for (Client* client : {&starter, &watcher}) {
        EXPECT_FALSE(client->of("ScanProgress").empty());
        EXPECT_EQ(client->of("LogCreated").size(), 1u);
        ASSERT_EQ(client->of("ThreatList").size(), 1u);
        EXPECT_EQ(textOf(client->of("ThreatList")[0], "ScanIdentifier"), "ROAD");
        EXPECT_EQ(numberOf(client->of("ScanStopped")[0], "ScanComplete"), 1);
        // Threat events are never relayed as they are.
        for (const auto& message : client->messages) {
            EXPECT_FALSE(message.contains("EventSeverity"));
        }
    }
    // Every relay reached both, in the same order.
    std::vector<std::string> starterTypes;
    std::vector<std::string> watcherTypes;
    for (const auto& message : starter.messages) {
        starterTypes.push_back(textOf(message, "MessageType"));
    }
    for (const auto& message : watcher.messages) {
        if (textOf(message, "MessageType") != "ScanIdle") {
            watcherTypes.push_back(textOf(message, "MessageType"));
        }
    }
    EXPECT_EQ(starterTypes, watcherTypes);

    // The threat is in the store, also after a restart.
    clients_.clear();
    ASSERT_TRUE(stopDaemon()->exitedWith(0)) << daemonLog();
    startDaemon();
    ASSERT_TRUE(stopDaemon()->exitedWith(0)) << daemonLog();
    tavrel::quarantine::KVQQuarantineDataStore store([] { return pl::Date::now(); });
    EXPECT_EQ(store.count(), 1u);
}

// Every scan's log is its owner's and the administrators' group's to read, as root's logs are:
// a user's worker cannot give its log that group, the server does.
TEST_F(ScanServerTest, AUsersScanLogIsReadByTheAdministratorsGroup) {
    const auto admin = tavrel::sysinfo::adminGroupId();
    ASSERT_TRUE(admin.has_value()) << "the machine has no admin, sudo or wheel group";
    makePlainUserScanFolder();
    startDaemon();
    Client& plain = connect(kPlain, kPlain);
    plain.send(startMessage("USERS-LOG", {scanFolder_}, kPlain));
    ASSERT_TRUE(waitFor([&] { return !plain.of("ScanStopped").empty(); })) << daemonLog();
    ASSERT_EQ(plain.of("LogCreated").size(), 1u) << daemonLog();
    const std::string log = textOf(plain.of("LogCreated")[0], "ScanLog");
    EXPECT_EQ(log,
              root_.path() + "/nonexistent/Library/Logs/Tavrel Anti-Virus Scans/USERS-LOG.log");
    struct stat info {};
    ASSERT_EQ(::stat(log.c_str(), &info), 0) << log;
    EXPECT_EQ(info.st_uid, kPlain);
    EXPECT_EQ(info.st_gid, *admin) << daemonLog();
    EXPECT_EQ(info.st_mode & 07777, 0640u);
}

// The scan's exclusions travel in its archive and the worker honours them: the threat in an
// excluded file, or in an excluded folder, is neither reported nor kept.
TEST_F(ScanServerTest, AScanReportsNothingItsExclusionsCover) {
    startDaemon();
    const std::pair<const char*, std::string> cases[] = {
        {"EXCLUDED-FILE", scanFolder_ + "/trojan.bin"},
        {"EXCLUDED-FOLDER", scanFolder_ + "/"},
    };
    for (const auto& [identifier, rule] : cases) {
        Client& starter = connect();
        auto scan = scanOf(identifier, {scanFolder_});
        scan->configuration()->setExclusionItems({scankit::QDMExclusionItem(rule)});
        starter.send(startMessageOf(identifier, *scan));
        ASSERT_TRUE(waitFor([&] { return !starter.of("ScanStopped").empty(); })) << daemonLog();
        EXPECT_EQ(numberOf(starter.of("ScanStopped")[0], "ScanComplete"), 1) << identifier;
        EXPECT_TRUE(starter.of("ThreatList").empty()) << identifier;
    }
    clients_.clear();
    ASSERT_TRUE(stopDaemon()->exitedWith(0)) << daemonLog();
    tavrel::quarantine::KVQQuarantineDataStore store([] { return pl::Date::now(); });
    EXPECT_EQ(store.count(), 0u);
}

TEST_F(ScanServerTest, StartRefusalsAndWhichWorkerRunsAScan) {
    startDaemon();
    // No archive, wrong class, a peer that is not the owner, a form without the right.
    struct Case {
        const char* name;
        uid_t uid;
        pl::Dictionary message;
        std::string error;
    };
    auto wrongClass = startMessage("W", {scanFolder_});
    {
        auto plain = std::make_shared<scankit::QDMScan>();
        scankit::QDMKeyedArchiver archiver;
        wrongClass["ArchivedScan"] = archiver.archivedDataWithRootObject(*plain);
    }
    // A refused start naming an infected folder: nothing makes it as root.
    const std::string infectedFolder = root_.path() + "/made-by-root";
    pl::Dictionary notOwner;
    {
        auto scan = scanclient::ClientScan::create();
        scan->setIdentifier("O");
        scan->setOwnerUID(0);
        auto options = scankit::QDMScanConfiguration::defaultConfigOptions();
        options["InfectedFile"] = true;
        options["InfectedFileAction"] = 0;
        options["InfectedFolder"] = infectedFolder;
        auto configuration = scankit::QDMScanConfiguration::defaultConfiguration();
        configuration->setConfigOptions(options);
        scan->setConfiguration(configuration);
        notOwner = {{"MessageType", "ScanStart"},
                    {"ScanIdentifier", "O"},
                    {"ArchivedScan", scan->encodeAsServerScan()}};
    }
    auto withForm = startMessage("F", {scanFolder_}, kPlain);
    withForm["AuthorizationExternalForm"] = pl::Data(32, 0x41);
    const Case cases[] = {
        {"no archive",
         0,
         {{"MessageType", "ScanStart"}, {"ScanIdentifier", "N"}},
         "StartScan message sent without scan data"},
        {"wrong class", 0, wrongClass, "StartScan message sent with invalid scan data"},
        {"garbage archive",
         0,
         {{"MessageType", "ScanStart"}, {"ScanIdentifier", "G"}, {"ArchivedScan", pl::Data(9, 7)}},
         "StartScan message sent with invalid scan data"},
        {"not the owner", kPlain, notOwner, "StartScan message with invalid client user ID"},
        {"form without the right", kPlain, withForm,
         "StartScan message with invalid ScanningAuthorizationForm"},
    };
    for (const auto& test : cases) {
        Client& client = connect(test.uid, test.uid);
        client.send(test.message);
        ASSERT_TRUE(waitFor([&] { return !client.errors().empty(); })) << test.name;
        EXPECT_EQ(client.errors(), std::vector<std::string>{test.error}) << test.name;
    }
    EXPECT_TRUE(workers().empty()) << "no refused start reaches a worker";
    EXPECT_FALSE(std::filesystem::exists(infectedFolder));

    // A plain user's scan without a form runs in that user's own worker.
    const std::string longFolder = longScanFolder();
    Client& plain = connect(kPlain, kPlain);
    plain.send(startMessage("PLAIN", {longFolder}, kPlain));
    ASSERT_TRUE(waitFor([&] { return workers().size() == 1; })) << daemonLog();
    const pid_t worker = workers().front();
    ASSERT_TRUE(waitFor([&] {
        return fileText("/proc/" + std::to_string(worker) + "/comm") == "TavrelAVAgent\n";
    }));
    auto status = procStatus(worker);
    EXPECT_EQ(status["Uid"], "65534\t65534\t65534\t65534");
    EXPECT_EQ(status["Gid"], "65534\t65534\t65534\t65534");
    EXPECT_EQ(status["Groups"], "65534");
    const std::string statText = fileText("/proc/" + std::to_string(worker) + "/stat");
    ASSERT_NE(statText.rfind(')'), std::string::npos) << statText;
    std::istringstream stat(statText.substr(statText.rfind(')') + 2));
    std::string skip;
    for (int field = 3; field < 19; ++field) {
        stat >> skip;
    }
    int nice = 0;
    stat >> nice;
    // The worker's nice value is the daemon's plus ten, and the daemon has this test's own (a
    // run under nice starts above zero); 19 is the highest there is.
    EXPECT_EQ(nice, std::min(19, ::getpriority(PRIO_PROCESS, 0) + 10));
    std::set<int> descriptors;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(worker) + "/fd")) {
        descriptors.insert(std::stoi(entry.path().filename().string()));
    }
    // The worker's own: 0 to 3 inherited, anything from 4 up opened by the worker itself after
    // the exec (its connection's eventfd, the engine's files), never the server's.
    EXPECT_TRUE(descriptors.contains(3));
    // The new name comes before the new environment is in place: an exec under way reads empty.
    std::string environment;
    EXPECT_TRUE(waitFor([&] {
        environment = fileText("/proc/" + std::to_string(worker) + "/environ");
        return !environment.empty();
    }));
    EXPECT_EQ(environment, "TAVREL_ROOT=" + root_.path() + std::string(1, '\0'));

    // A second start of the running scan gets a snapshot naming it.
    plain.send(startMessage("PLAIN", {longFolder}, kPlain));
    ASSERT_TRUE(waitFor([&] {
        for (const auto& message : plain.of("ScanProgress")) {
            if (textOf(message, "ScanIdentifier") == "PLAIN" && message.contains("FilesScanned") &&
                message.contains("StartedByPID")) {
                return true;
            }
        }
        return false;
    }));
    // Non-dumpable from its first step on (the exec itself leaves it dumpable for the moment
    // before main runs): a process of its own user cannot take its connection.
    EXPECT_TRUE(waitFor([&] { return plainUserTakingDescriptor(worker, 3) == 1; }));
    plain.send({{"MessageType", "ScanCancel"}, {"ScanIdentifier", "PLAIN"}});
    ASSERT_TRUE(waitFor([&] { return !plain.of("ScanStopped").empty(); }));
    EXPECT_EQ(numberOf(plain.of("ScanStopped")[0], "ScanComplete"), 0);

    // Root's scan runs in the root worker, a second process.
    Client& root = connect();
    root.send(startMessage("ROOTSCAN", {longFolder}));
    ASSERT_TRUE(waitFor([&] {
        for (pid_t pid : workers()) {
            if (procStatus(pid)["Uid"] == "0\t0\t0\t0" &&
                fileText("/proc/" + std::to_string(pid) + "/comm") == "TavrelAVAgent\n") {
                return true;
            }
        }
        return false;
    }));
    root.send({{"MessageType", "ScanCancel"}, {"ScanIdentifier", "ROOTSCAN"}});
    ASSERT_TRUE(waitFor([&] { return !root.of("ScanStopped").empty(); }));
}

TEST_F(ScanServerTest, APlainUserHoldingTheRightScansInTheRootWorker) {
    const auto admin = tavrel::sysinfo::adminGroupId();
    ASSERT_TRUE(admin.has_value()) << "the machine has no admin, sudo or wheel group";
    startDaemon();
    const std::string longFolder = longScanFolder();
    process::LaunchOptions options;
    options.path = "/usr/bin/setpriv";
    options.arguments = {"/usr/bin/setpriv",
                         "--reuid",
                         std::to_string(kPlain),
                         "--regid",
                         std::to_string(*admin),
                         "--clear-groups",
                         TAVREL_RIGHTS_CLIENT,
                         "RIGHTS",
                         longFolder};
    options.environment = {"TAVREL_ROOT=" + root_.path()};
    auto client = process::launch(options);
    ASSERT_TRUE(client);
    const auto rootWorkerRuns = [&] {
        for (pid_t pid : workers()) {
            if (procStatus(pid)["Uid"] == "0\t0\t0\t0" &&
                fileText("/proc/" + std::to_string(pid) + "/comm") == "TavrelAVAgent\n") {
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(waitFor(rootWorkerRuns)) << daemonLog();
    EXPECT_EQ(workers().size(), 1u) << "no worker of the plain user";
    Client& root = connect();
    root.send({{"MessageType", "ScanConnect"}, {"ScanIdentifier", "RIGHTS"}});
    root.send({{"MessageType", "ScanCancel"}, {"ScanIdentifier", "RIGHTS"}});
    ASSERT_TRUE(waitFor([&] { return !root.of("ScanStopped").empty(); }));
    std::optional<process::ExitStatus> status;
    ASSERT_TRUE(waitFor([&] { return (status = client.pollExit()).has_value(); }));
    EXPECT_TRUE(status->exitedWith(0));
}

TEST_F(ScanServerTest, AttachCancelAndDeleteRights) {
    startDaemon();
    const std::string longFolder = longScanFolder();
    // A system scan defined on disk, owned by root.
    auto system = scanclient::ClientScan::create();
    system->setIdentifier("SYSTEM-SCAN");
    system->setName("Nightly");
    system->setGroup(2);
    std::string error;
    ASSERT_TRUE(system->saveScan(&error)) << error;

    Client& owner = connect(kPlain, kPlain);
    owner.send(startMessage("USERSCAN", {longFolder}, kPlain));
    ASSERT_TRUE(waitFor([&] { return !owner.of("ScanProgress").empty(); }));
    Client& root = connect();
    root.send(startMessage("SYSRUN", {longFolder}, 0, 2));
    ASSERT_TRUE(waitFor([&] { return !root.of("ScanProgress").empty(); }));

    constexpr uid_t kOther = 4242;
    struct Case {
        const char* name;
        uid_t uid;
        pl::Dictionary message;
        std::string expected; // the error text, or a message type
    };
    const Case cases[] = {
        {"unknown scan: idle record",
         kOther,
         {{"MessageType", "ScanConnect"}, {"ScanIdentifier", "NOBODY"}},
         "ScanIdle"},
        {"another user's scan",
         kOther,
         {{"MessageType", "ScanConnect"}, {"ScanIdentifier", "USERSCAN"}},
         "ScanServer connectScan sent by a client that may not watch the scan"},
        {"another user's running scan by start", kOther,
         startMessage("USERSCAN", {longFolder}, kOther),
         "ScanServer startScan sent by a client that may not watch the scan"},
        {"a system scan anyone may watch",
         kOther,
         {{"MessageType", "ScanConnect"}, {"ScanIdentifier", "SYSRUN"}},
         "ScanProgress"},
        {"root watches any scan",
         0,
         {{"MessageType", "ScanConnect"}, {"ScanIdentifier", "USERSCAN"}},
         "ScanProgress"},
        {"cancel without identifier",
         kOther,
         {{"MessageType", "ScanCancel"}},
         "ScanServer cancelScan sent without a scan identifier"},
        {"cancel unknown",
         kOther,
         {{"MessageType", "ScanCancel"}, {"ScanIdentifier", "X"}},
         "ScanServer cancelScan sent with unknown scan identifier"},
        {"cancel unattached",
         kOther,
         {{"MessageType", "ScanCancel"}, {"ScanIdentifier", "USERSCAN"}},
         "ScanServer cancelScan sent by different client"},
        {"delete a running scan",
         0,
         {{"MessageType", "ScanDelete"}, {"ScanIdentifier", "USERSCAN"}},
         "ScanError"},
        {"delete root's system scan as a plain user",
         kOther,
         {{"MessageType", "ScanDelete"},
          {"ScanIdentifier", "SYSTEM-SCAN"},
          {"ScanName", "Nightly"}},
         "ScanServer deleteScan sent by a client that may not delete the scan"},
    };
    for (const auto& test : cases) {
        Client& client = connect(test.uid, test.uid);
        client.send(test.message);
        ASSERT_TRUE(waitFor([&] { return !client.messages.empty(); })) << test.name;
        const auto& reply = client.messages.front();
        const std::string type = textOf(reply, "MessageType");
        if (type == "ScanError" && reply.contains("ScanError")) {
            EXPECT_EQ(textOf(reply, "ScanError"), test.expected) << test.name;
        } else {
            EXPECT_EQ(type, test.expected) << test.name;
        }
        if (std::string(test.name) == "delete a running scan") {
            EXPECT_EQ(textOf(reply, "ScanContext"), "ScanDelete");
            EXPECT_EQ(textOf(reply, "ScanErrorMessage"), "kDeleteFailedScanRunning");
        }
    }
    // A watcher of a system scan may not cancel it; its starter may.
    Client& watcher = connect(kOther, kOther);
    watcher.send({{"MessageType", "ScanConnect"}, {"ScanIdentifier", "SYSRUN"}});
    watcher.send({{"MessageType", "ScanCancel"}, {"ScanIdentifier", "SYSRUN"}});
    ASSERT_TRUE(waitFor([&] { return !watcher.errors().empty(); }));
    EXPECT_EQ(watcher.errors()[0],
              "ScanServer cancelScan sent by a client that may not cancel the scan");
    root.send({{"MessageType", "ScanCancel"}, {"ScanIdentifier", "SYSRUN"}});
    ASSERT_TRUE(waitFor([&] { return !root.of("ScanStopped").empty(); }));
    ASSERT_TRUE(waitFor([&] { return !watcher.of("ScanStopped").empty(); }));
    owner.send({{"MessageType", "ScanCancel"}, {"ScanIdentifier", "USERSCAN"}});
    ASSERT_TRUE(waitFor([&] { return !owner.of("ScanStopped").empty(); }));

    // Root deletes the system scan: its file goes and "KVQSystemScansRemoved" names it.
    std::optional<pl::Dictionary> removed;
    auto observation = tavrel::notify::DistributedNotificationCenter::defaultCenter().addObserver(
        "KVQSystemScansRemoved", "",
        [&](const tavrel::notify::DistributedNotification& notification) {
            removed = notification.userInfo;
        });
    const std::string definition =
        tavrel::paths::resolve(tavrel::paths::kScansDir) + "/SYSTEM-SCAN.plist";
    ASSERT_TRUE(std::filesystem::exists(definition));
    root.send({{"MessageType", "ScanDelete"},
               {"ScanIdentifier", "SYSTEM-SCAN"},
               {"ScanName", "Nightly"}});
    ASSERT_TRUE(waitFor([&] { return !std::filesystem::exists(definition); }));
    ASSERT_TRUE(waitFor([&] { return removed.has_value(); }));
    const pl::Dictionary expected{
        {"ScanInfo",
         pl::Array{pl::Dictionary{{"Name", "Nightly"}, {"Identifier", "SYSTEM-SCAN"}}}}};
    EXPECT_EQ(*removed, expected);
}

TEST_F(ScanServerTest, TerminateOnClientExitCancelsAndWorkerEndsStopTheScan) {
    startDaemon();
    const std::string longFolder = longScanFolder();
    // The starting client goes away: the scan is cancelled, a watcher sees it stop.
    auto starter =
        std::make_unique<Client>(scanclient::IPCConnection::clientSocketForPath(socketPath_));
    starter->send(startMessage("EXIT", {longFolder}, 0, 4, true));
    Client& watcher = connect();
    watcher.send({{"MessageType", "ScanConnect"}, {"ScanIdentifier", "EXIT"}});
    ASSERT_TRUE(waitFor([&] { return !watcher.of("ScanProgress").empty(); }));
    starter.reset();
    ASSERT_TRUE(waitFor([&] { return !watcher.of("ScanStopped").empty(); }));
    EXPECT_EQ(numberOf(watcher.of("ScanStopped")[0], "ScanComplete"), 0);

    // The worker killed mid-scan: "ScanStopped" false.
    Client& client = connect();
    client.send(startMessage("KILLED", {longFolder}));
    ASSERT_TRUE(waitFor([&] { return !client.of("ScanProgress").empty(); }));
    ASSERT_TRUE(waitFor([&] { return !workers().empty(); }));
    for (pid_t worker : workers()) {
        ::kill(worker, SIGKILL);
    }
    ASSERT_TRUE(waitFor([&] { return !client.of("ScanStopped").empty(); }));
    EXPECT_EQ(numberOf(client.of("ScanStopped")[0], "ScanComplete"), 0);

    // A user whose primary group is 0: the child ends with status 1, no scan ran.
    Client& groupZero = connect(kPlain, 0);
    groupZero.send(startMessage("GROUPZERO", {scanFolder_}, kPlain));
    ASSERT_TRUE(waitFor([&] { return !groupZero.of("ScanStopped").empty(); })) << daemonLog();
    EXPECT_EQ(numberOf(groupZero.of("ScanStopped")[0], "ScanComplete"), 0);
    EXPECT_TRUE(groupZero.of("LogCreated").empty());
    EXPECT_NE(daemonLog().find("CHILD_REQUIRES(setgid(0) == -1) failed"), std::string::npos);
}

TEST_F(ScanServerTest, AMissingWorkerProgramStopsTheScan) {
    // The server alone in a bundle folder.
    const std::string bundle = root_.path() + "/bundle";
    std::filesystem::create_directories(bundle);
    std::filesystem::copy_file(kBundleFolder + "/TavrelAntiVirus", bundle + "/TavrelAntiVirus");
    startDaemon({}, bundle);
    Client& client = connect();
    client.send(startMessage("NOAGENT", {scanFolder_}));
    ASSERT_TRUE(waitFor([&] { return !client.of("ScanStopped").empty(); }));
    EXPECT_EQ(numberOf(client.of("ScanStopped")[0], "ScanComplete"), 0);
    // The worker left the pool: the next start tries again and stops the same way.
    client.send(startMessage("NOAGENT2", {scanFolder_}));
    ASSERT_TRUE(waitFor([&] { return client.of("ScanStopped").size() == 2; }));
}

TEST_F(ScanServerTest, IdleWorkersQuitAtTheNextFiring) {
    startDaemon({"TAVREL_WORKER_CLEANUP_SECONDS=1"});
    Client& client = connect();
    client.send(startMessage("IDLE", {scanFolder_}));
    ASSERT_TRUE(waitFor([&] { return !client.of("ScanStopped").empty(); }));
    ASSERT_TRUE(waitFor([&] { return workers().empty(); }, 10s));
}

// A stop ends the workers before the server: a worker busy in a scan, and one that never reads
// its quit (killed once the server has waited long enough), are gone and reaped by the time the
// server has exited.
TEST_F(ScanServerTest, NoWorkerOutlivesTheServer) {
    // The server beside a worker program that holds its socket, never reads it, and says its pid.
    const std::string stubbornBundle = root_.path() + "/stubborn";
    std::filesystem::create_directories(stubbornBundle);
    std::filesystem::copy_file(kBundleFolder + "/TavrelAntiVirus",
                               stubbornBundle + "/TavrelAntiVirus");
    const std::string stubbornPid = root_.path() + "/stubborn.pid";
    std::ofstream(stubbornBundle + "/TavrelAVAgent")
        << "#!/bin/sh\necho $$ > '" << stubbornPid << "'\nexec /bin/sleep 600\n";
    ::chmod((stubbornBundle + "/TavrelAVAgent").c_str(), 0755);
    const std::string longFolder = longScanFolder();

    struct Case {
        const char* name;
        std::string bundle;
        std::string scanned;
    };
    for (const Case& check :
         {Case{"busy", kBundleFolder, longFolder}, Case{"stubborn", stubbornBundle, scanFolder_}}) {
        startDaemon({}, check.bundle);
        Client& client = connect();
        client.send(startMessage(check.name, {check.scanned}));
        std::vector<pid_t> started;
        ASSERT_TRUE(waitFor([&] {
            started = workers();
            const std::string said = fileText(stubbornPid);
            if (!said.empty()) {
                started.push_back(std::stoi(said));
            }
            return !started.empty();
        })) << check.name;
        if (check.bundle == kBundleFolder) {
            ASSERT_TRUE(waitFor([&] { return !client.of("ScanProgress").empty(); }));
        }

        clients_.clear();
        EXPECT_TRUE(stopDaemon()->exitedWith(0)) << check.name;
        for (const pid_t worker : started) {
            errno = 0;
            EXPECT_EQ(::kill(worker, 0), -1) << check.name << " worker " << worker;
            EXPECT_EQ(errno, ESRCH) << check.name << " worker " << worker;
            ::kill(worker, SIGKILL);
        }
        std::filesystem::remove(stubbornPid);
    }
}

TEST_F(ScanServerTest, DaemonLife) {
    // Not root: 13.
    {
        process::LaunchOptions options;
        options.path = "/usr/bin/setpriv";
        options.arguments = tavrel::testing::asPlainUser({kBundleFolder + "/TavrelAntiVirus"});
        options.environment = {"TAVREL_ROOT=" + root_.path()};
        auto outcome = process::launch(options);
        ASSERT_TRUE(outcome);
        EXPECT_TRUE(outcome.waitForExit(30s)->exitedWith(13));
    }
    // A stale socket file is replaced.
    std::filesystem::create_directories(root_.path() + "/var/run");
    {
        UniqueFd stale(::socket(AF_UNIX, SOCK_STREAM, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath_.c_str());
        ASSERT_EQ(::bind(stale.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    // A passive right defined already stays as it is; the missing rights are created.
    ASSERT_EQ(tavrel::security::setRight("com.tavrel.scanning.passive", pl::Value("allow")),
              tavrel::security::RightsStatus::Success);
    startDaemon();
    // The rights are made just after the scan socket opens.
    ASSERT_TRUE(waitFor([] {
        return tavrel::security::getRight("com.tavrel.preferences") ==
               tavrel::security::RightsStatus::Success;
    }));
    pl::Value passive;
    EXPECT_EQ(tavrel::security::getRight("com.tavrel.scanning.passive", &passive),
              tavrel::security::RightsStatus::Success);
    EXPECT_EQ(passive, pl::Value("allow"));
    for (const char* right :
         {"com.tavrel.scanning.destructive", "com.tavrel.cleanup", "com.tavrel.preferences"}) {
        pl::Value definition;
        ASSERT_EQ(tavrel::security::getRight(right, &definition),
                  tavrel::security::RightsStatus::Success)
            << right;
        EXPECT_EQ(definition.find("timeout")->integerOr(0), 300) << right;
    }
    const std::string pidPath = root_.path() + "/var/run/com.tavrel.kvq.pid";
    EXPECT_EQ(fileText(pidPath), std::to_string(daemon_.pid()) + "\n");

    // A second instance stops at the lock and leaves the first's socket alone.
    {
        process::LaunchOptions options;
        options.path = kBundleFolder + "/TavrelAntiVirus";
        options.arguments = {"TavrelAntiVirus"};
        options.environment = {"TAVREL_ROOT=" + root_.path()};
        auto second = process::launch(options);
        ASSERT_TRUE(second);
        EXPECT_TRUE(second.waitForExit(30s)->exitedWith(EWOULDBLOCK));
        Client& client = connect();
        client.send({{"MessageType", "ScanConnect"}, {"ScanIdentifier", "ALIVE"}});
        ASSERT_TRUE(waitFor([&] { return !client.of("ScanIdle").empty(); }));
    }

    // Garbage, a half frame and a client that never reads hold nobody else up.
    {
        UniqueFd garbage = connectAs(socketPath_, kPlain, kPlain);
        ASSERT_EQ(::write(garbage.get(), "\xff\xff\xff\xffGARBAGE", 11), 11);
        UniqueFd half = connectAs(socketPath_, kPlain, kPlain);
        ASSERT_EQ(::write(half.get(), "\x00\x00\x01\x00bpl", 7), 7);
        UniqueFd stalled = connectAs(socketPath_, kPlain, kPlain);
        // Many small requests whose answers it never reads.
        Client writer(std::move(stalled));
        for (int index = 0; index < 2000; ++index) {
            writer.send(
                {{"MessageType", "ScanConnect"}, {"ScanIdentifier", "S" + std::to_string(index)}});
        }
        writer.connection->setDelegate(nullptr);
        Client& other = connect(kPlain, kPlain);
        const auto sent = std::chrono::steady_clock::now();
        other.send({{"MessageType", "ScanConnect"}, {"ScanIdentifier", "OTHER"}});
        ASSERT_TRUE(waitFor([&] { return !other.of("ScanIdle").empty(); }, 10s));
        std::printf("answer beside hostile clients: %lld ms\n",
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - sent)
                                               .count()));
    }

    // At most 64 connections per plain user; root is never refused.
    {
        std::vector<UniqueFd> more;
        UniqueFd first = connectAs(socketPath_, 4343, 4343, 70, &more);
        ASSERT_TRUE(first);
        ASSERT_EQ(more.size(), 69u);
        more.push_back(std::move(first));
        const auto closedByServer = [&more] {
            int closed = 0;
            for (auto& socket : more) {
                char byte = 0;
                closed += ::recv(socket.get(), &byte, 1, MSG_DONTWAIT) == 0 ? 1 : 0;
            }
            return closed;
        };
        tavrel::testing::eventually([&] { return closedByServer() >= 6; });
        EXPECT_EQ(closedByServer(), 6);
        Client& rootClient = connect();
        rootClient.send({{"MessageType", "ScanConnect"}, {"ScanIdentifier", "ROOT"}});
        ASSERT_TRUE(waitFor([&] { return !rootClient.of("ScanIdle").empty(); }, 10s));
        EXPECT_NE(daemonLog().find("refused a scan-socket connection of uid 4343"),
                  std::string::npos);
    }

    // SIGTERM: exit 0, the socket and the pid file gone.
    clients_.clear();
    EXPECT_TRUE(stopDaemon()->exitedWith(0));
    EXPECT_FALSE(std::filesystem::exists(socketPath_));
    EXPECT_FALSE(std::filesystem::exists(pidPath));
}

// The services the server hosts beside its scan socket: the scheduler, loaded from the system
// scan folder at start, answers Tollmark, and the two notification sockets are served.
// Tollmark's listing of the scheduled scans, or nothing when it did not end with 0.
std::string tollmarkListing(const std::string& root) {
    const std::string output = root + "/tollmark.out";
    UniqueFd out(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    process::LaunchOptions options;
    options.path = TAVREL_TOLLMARK_PROGRAM;
    options.arguments = {"Tollmark", "-l"};
    options.environment = {"TAVREL_ROOT=" + root};
    options.descriptors.push_back({out.get(), 1});
    auto tool = process::launch(options);
    EXPECT_TRUE(tool);
    auto status = tool.waitForExit(30s);
    return status && status->exitedWith(0) ? fileText(output) : std::string();
}

TEST_F(ScanServerTest, HostsTheSchedulerAndTheNotificationSockets) {
    const std::string systemScans =
        root_.path() + "/Library/Application Support/Tavrel Anti-Virus/Scans";
    std::filesystem::create_directories(systemScans);
    const pl::Dictionary nightly{{"Name", "Nightly scan"},
                                 {"Identifier", "nightly"},
                                 {"ScheduleEnabled", true},
                                 {"ScheduleDays", pl::Array{"Monday"}},
                                 {"ScheduleTimes", pl::Array{"03:00"}}};
    ASSERT_TRUE(pl::writeFile(systemScans + "/nightly.plist", pl::Value(nightly), pl::Format::Xml));
    startDaemon();
    for (const char* socket : {"/var/run/com.tavrel.kvq.ipc", "/var/run/com.tavrel.kvq.ipcs"}) {
        struct stat status {};
        ASSERT_TRUE(waitFor([&] { return ::lstat((root_.path() + socket).c_str(), &status) == 0; }))
            << socket << "\n"
            << daemonLog();
        EXPECT_TRUE(S_ISSOCK(status.st_mode)) << socket;
    }

    const auto listing = [&] { return tollmarkListing(root_.path()); };
    // The service is vended once the loop runs, with the schedule read at start.
    std::string text;
    ASSERT_TRUE(waitFor([&] {
        text = listing();
        return text.find("Scheduled Scans") != std::string::npos &&
               text.find("Nightly scan") != std::string::npos;
    })) << text
        << daemonLog();
    EXPECT_EQ(stopDaemon()->code, 0);
}

namespace {

// Who sends a cancel or delete of a system-scan right matrix.
enum class Caller { Root, Admin, Plain };

std::vector<std::string> commandAs(Caller caller, std::vector<std::string> argv) {
    if (caller == Caller::Root) {
        return argv;
    }
    // uid 1 ("daemon") is the administrators' group's one member in this test.
    const std::string id = caller == Caller::Admin ? "1" : std::to_string(kPlain);
    std::vector<std::string> command = {"/usr/bin/setpriv", "--reuid", id,
                                        "--regid",          id,        "--clear-groups"};
    command.insert(command.end(), argv.begin(), argv.end());
    return command;
}

// A delete that a right lets through, of a scan its caller does not find, leaves that scan's
// schedule alone: an administrator's form does not reach another user's schedule by its
// identifier.
TEST_F(ScanServerTest, ADeleteOfAScanItsCallerCannotFindKeepsItsSchedule) {
    const std::string folder = scankit::userScanFolder(kPlain).value_or("");
    ASSERT_FALSE(folder.empty());
    std::filesystem::create_directories(folder);
    const pl::Dictionary weekly{{"Name", "Plain weekly"},
                                {"Identifier", "PLAINWEEKLY"},
                                {"ScanGroup", 4},
                                {"ScheduleEnabled", true},
                                {"ScheduleDays", pl::Array{"Monday"}},
                                {"ScheduleTimes", pl::Array{"03:00"}}};
    const std::string file = folder + "/PLAINWEEKLY.plist";
    ASSERT_TRUE(pl::writeFile(file, pl::Value(weekly), pl::Format::Xml));
    for (std::filesystem::path at = file; at.string().size() > root_.path().size() + 1;
         at = at.parent_path()) {
        ASSERT_EQ(::chown(at.c_str(), kPlain, kPlain), 0) << at;
    }
    startDaemon({"TAVREL_ADMIN_GROUP=daemon"});
    ASSERT_TRUE(waitFor([&] {
        return tollmarkListing(root_.path()).find("Plain weekly") != std::string::npos;
    })) << daemonLog();

    const auto run = tavrel::testing::runProgram(commandAs(
        Caller::Admin, {TAVREL_RIGHTS_CLIENT, "--send", "ScanDelete", "PLAINWEEKLY", "own"}));
    ASSERT_EQ(run.status, 0) << run.errors;
    EXPECT_TRUE(tavrel::testing::firstLine(run.output).starts_with("accepted")) << run.output;
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(stopDaemon()->code, 0);
    // The scheduler names every unschedule in the log, whatever asked for it.
    EXPECT_EQ(daemonLog().find("unscheduleScanWithIdentifier: PLAINWEEKLY"), std::string::npos)
        << daemonLog();
}

} // namespace

TEST_F(ScanServerTest, SystemScanStopAndDeleteRightsByCallerGroupAndForm) {
    startDaemon({"TAVREL_ADMIN_GROUP=daemon"});
    const std::string longFolder = longScanFolder();
    // The server defines the rights as it starts, not necessarily before its socket answers.
    for (const std::string_view right : {scanclient::kKVQAuthorizationStopSystemScan,
                                         scanclient::kKVQAuthorizationDeleteSystemScan}) {
        pl::Value definition;
        ASSERT_TRUE(waitFor([&] {
            return tavrel::security::getRight(right, &definition) ==
                   tavrel::security::RightsStatus::Success;
        })) << right;
        EXPECT_EQ(definition, pl::Value("authenticate-admin"));
    }
    // Group 2 in the system folder; group 4 root's own, in root's scan folder.
    const auto define = [](const std::string& identifier, std::uint32_t group) {
        auto scan = scanclient::ClientScan::create();
        scan->setIdentifier(identifier);
        scan->setName(identifier);
        scan->setGroup(group);
        std::string error;
        EXPECT_TRUE(scan->saveScan(&error)) << error;
        const std::string folder =
            group == 2 ? scankit::systemScanFolder() : scankit::userScanFolder(0).value_or("");
        return folder + "/" + identifier + ".plist";
    };
    const std::map<std::uint32_t, std::string> identifiers = {{2, "SYS2"}, {4, "USR4"}};
    const auto ask = [&](Caller caller, const std::string& type, const std::string& identifier,
                         const std::string& form) {
        const auto run = tavrel::testing::runProgram(
            commandAs(caller, {TAVREL_RIGHTS_CLIENT, "--send", type, identifier, form}));
        EXPECT_EQ(run.status, 0) << run.errors;
        return tavrel::testing::firstLine(run.output);
    };
    struct Case {
        Caller caller;
        std::uint32_t group;
        const char* form;
        bool cancelAccepted;
        bool deleteAccepted;
        bool deleteRemoves; // an accepted delete of a scan its caller cannot find removes nothing
    };
    const Case cases[] = {
        {Caller::Root, 2, "own", true, true, true},
        {Caller::Root, 2, "other", true, true, true},
        {Caller::Root, 2, "none", true, true, true},
        {Caller::Root, 4, "own", true, true, true},
        {Caller::Root, 4, "other", true, true, true},
        {Caller::Root, 4, "none", true, true, true},
        {Caller::Admin, 2, "own", true, true, true},
        {Caller::Admin, 2, "other", false, false, false},
        {Caller::Admin, 2, "none", false, false, false},
        // The destructive scanning right an administrator's form proves lets a delete through,
        // but the definition of root's user scan is not among those an administrator finds.
        {Caller::Admin, 4, "own", false, true, false},
        {Caller::Admin, 4, "other", false, false, false},
        {Caller::Admin, 4, "none", false, false, false},
        {Caller::Plain, 2, "own", false, false, false},
        {Caller::Plain, 2, "other", false, false, false},
        {Caller::Plain, 2, "none", false, false, false},
        {Caller::Plain, 4, "own", false, false, false},
        {Caller::Plain, 4, "other", false, false, false},
        {Caller::Plain, 4, "none", false, false, false},
    };
    for (const Case& test : cases) {
        const std::string& identifier = identifiers.at(test.group);
        SCOPED_TRACE(identifier + " by " + std::to_string(static_cast<int>(test.caller)) +
                     " form " + test.form);
        const std::string file = define(identifier, test.group);
        ASSERT_TRUE(std::filesystem::exists(file));
        const std::string answer = ask(test.caller, "ScanDelete", identifier, test.form);
        EXPECT_EQ(answer.starts_with("accepted"), test.deleteAccepted) << answer;
        EXPECT_EQ(!std::filesystem::exists(file), test.deleteRemoves);
    }

    // Cancels of running scans: each started by root, which watches it; an accepted cancel stops
    // it (and it is started again), a refused one leaves it running.
    std::map<std::uint32_t, Client*> starters;
    std::map<std::uint32_t, std::size_t> acceptedCancels;
    const auto startRunning = [&](std::uint32_t group) {
        Client& starter = *starters.at(group);
        const std::size_t from = starter.messages.size();
        starter.send(startMessage(identifiers.at(group), {longFolder}, 0, group));
        ASSERT_TRUE(waitFor([&] {
            for (std::size_t index = from; index < starter.messages.size(); ++index) {
                if (textOf(starter.messages[index], "MessageType") == "ScanProgress") {
                    return true;
                }
            }
            return false;
        })) << daemonLog();
    };
    for (const auto& [group, identifier] : identifiers) {
        define(identifier, group);
        starters[group] = &connect();
        acceptedCancels[group] = 0;
        startRunning(group);
    }
    for (const Case& test : cases) {
        const std::string& identifier = identifiers.at(test.group);
        SCOPED_TRACE(identifier + " by " + std::to_string(static_cast<int>(test.caller)) +
                     " form " + test.form);
        const std::string answer = ask(test.caller, "ScanCancel", identifier, test.form);
        EXPECT_EQ(answer.starts_with("accepted"), test.cancelAccepted) << answer;
        if (test.cancelAccepted) {
            Client& starter = *starters.at(test.group);
            const std::size_t stopped = ++acceptedCancels[test.group];
            ASSERT_TRUE(waitFor([&] { return starter.of("ScanStopped").size() >= stopped; }));
            startRunning(test.group);
        }
    }
    // Refused cancels stopped nothing: the one stop now is the first since the last accepted.
    for (const auto& [group, identifier] : identifiers) {
        Client& starter = *starters.at(group);
        starter.send({{"MessageType", "ScanCancel"}, {"ScanIdentifier", identifier}});
        const std::size_t stoppedBefore = acceptedCancels[group];
        ASSERT_TRUE(waitFor([&] { return starter.of("ScanStopped").size() > stoppedBefore; }));
        EXPECT_EQ(starter.of("ScanStopped").size(), stoppedBefore + 1) << identifier;
    }
}
