// The update road's fixture: TavrelAutoUpdate, TavrelConfigD, TavrelAntiVirus, Vigimon and
// TavrelScanD as children under one temporary root, in a network namespace of its own, and the
// loopback server with a repository signed at test time; and what a test reads of them after a
// run (the states a long poll sees, the product log, the engines' answers). Root only. Test code
// only.
#pragma once

#include "autoupdate/install/tests/install_fixture.h"
#include "autoupdate/run/tests/road_support.h"
#include "autoupdate/testserver/update_test_server.h"
#include "clients/autoupdate/update_client.h"
#include "clients/scand/scan_protocol.h"
#include "clients/scand/scan_request.h"
#include "foundation/distantobject/profile_data.h"
#include "foundation/settingsclient/settings_client.h"
#include "foundation/settingsclient/settings_protocol.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/proxy.h"
#include "platform/notify/distributed_center.h"
#include "platform/plist/atomic_file.h"
#include "platform/runloop/run_loop.h"
#include "platform/testsupport/child_process.h"
#include "platform/testsupport/product_log.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <map>
#include <optional>
#include <sched.h>
#include <sstream>
#include <vector>

namespace tavrel::autoupdate {

using testing::eventually;
using testing::openError;

inline constexpr std::string_view kWorld = "/var/run/com.tavrel.dzr.ipc";
// The daemon's update lock, in the update road's root-only folder.
inline constexpr const char* kRunLock = "/var/run/com.tavrel/dzr/update.lock";
// What the new data set finds and the one in force does not.
inline const std::string kNewContent = "new data 1";

class ScanClientTokens final : public ipc::ConnectionDelegate {
  public:
    pl::Data authenticationDataForComponents() override { return systemProfileData(); }
    bool authenticateComponentsWithData(const pl::Data& data) override {
        return data == clientProfileData();
    }
};

class MainRoadTest : public InstallFixture {
  public:
    void SetUp() override {
        // Loopback alone, with a default route through it: the daemon's worker wants one.
        ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
        ASSERT_EQ(std::system("ip link set lo up && ip route add default dev lo"), 0);
        InstallFixture::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        fs::remove_all(cache()); // the first run brings everything
        fs::create_directories(in("/Library/Extensions"));
        fs::create_directories(marked());
        std::ofstream(marked() + "/new.bin") << kNewContent;
        fs::copy(TAVREL_AUTOUPDATE_BUNDLE, in(kProduct) + "/TavrelAutoUpdate.app",
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        ASSERT_TRUE(builder().writeRepository(served(), &error_)) << error_;
        server_ = std::make_unique<updateserver::UpdateTestServer>(
            updateserver::ServerOptions{.folder = served()});
        ASSERT_TRUE(server_->start(&error_)) << error_;

        writeSettings("/Library/Preferences/com.tavrel.dzr.plist",
                      "<key>PrimaryServerType</key><integer>1</integer>"
                      "<key>PrimaryServerURL</key><string>" +
                          server_->origin() +
                          "/</string><key>PrimaryServerProxy</key><integer>2</integer>"
                          "<key>UpdateInterval</key><integer>1</integer>");
        writeSettings("/Library/Preferences/com.tavrel.kvq.plist", "");
        // The extension host marks the folder of the file that only the new data finds.
        const std::string host = in("/Library/Extensions/com.tavrel.kext.kvq");
        std::ofstream(host) << "#!/bin/sh\necho $$ > " << in("/host.pid") << "\nexec "
                            << TAVREL_KVQ_HOST << " --mark-directory " << marked() << " \"$@\"\n";
        ::chmod(host.c_str(), 0755);
    }

    void TearDown() override {
        for (auto* child : {&autoUpdate_, &scanD_, &vigimon_, &scanServer_, &settings_}) {
            if (*child) {
                (*child)->terminate();
            }
        }
        pid_t host = 0;
        if (std::ifstream(in("/host.pid")) >> host; host > 0) {
            ::kill(host, SIGKILL);
        }
        InstallFixture::TearDown();
    }

    std::string served() const { return in("/served"); }
    std::string marked() const { return in("/marked"); }

    void writeSettings(const std::string& file, const std::string& keys) {
        const std::string path = in(file);
        std::ofstream(path) << "<plist><dict>" << keys << "</dict></plist>";
        ::chmod(path.c_str(), 0644);
    }

    void startSettings() {
        settings_ = testing::ChildProcess::start({TAVREL_CONFIGD});
        ASSERT_TRUE(settings_);
        ASSERT_TRUE(eventually([] {
            return ipc::Connection::connectWithRegisteredName("com.tavrel.CommonPreferences") !=
                       nullptr &&
                   ipc::Connection::connectWithRegisteredName(kKVQUpdatePreferencesServiceName) !=
                       nullptr;
        }));
    }

    void startProduct() {
        ASSERT_NO_FATAL_FAILURE(startSettings());
        scanServer_ = testing::ChildProcess::start({TAVREL_SCAN_SERVER});
        ASSERT_TRUE(scanServer_);
        ASSERT_TRUE(
            eventually([&] { return fs::exists(in("/var/run/com.tavrel.kvq.ipcs")); }, 90s));
        vigimon_ = testing::ChildProcess::start({TAVREL_VIGIMON});
        ASSERT_TRUE(vigimon_);
        ASSERT_TRUE(
            eventually([&] { return fs::exists(in("/var/run/com.tavrel.kvq.vg.ipcs")); }, 90s));
        scanD_ = testing::ChildProcess::start({TAVREL_SCAND});
        ASSERT_TRUE(scanD_);
        ASSERT_TRUE(eventually(
            [] {
                return ipc::Connection::connectWithRegisteredName(scand::kWebScanPoolName) !=
                       nullptr;
            },
            90s));
    }

    // The update daemon, its last run `lastRunAgo` before: by default 55 s, so that the one-minute
    // interval is due 5 s after the start. Answers the record it shows once ready.
    std::optional<GWStatusRecord>
    startAutoUpdate(std::chrono::seconds lastRunAgo = std::chrono::seconds(55)) {
        const std::string caches = in("/Library/Caches/com.tavrel.dzr");
        EXPECT_TRUE(pl::writeFile(
            caches + "/tavrelautoupdate.plist",
            pl::Value(pl::Dictionary{
                {"LastState", pl::Value(std::int64_t{kGWStateUpToDate})},
                {"LastTrigger", pl::Value(std::int64_t{kGWTriggerInterval})},
                {"LastServerType", pl::Value(std::int64_t{kGWServerPrimaryHttp})},
                {"LastServerURL", pl::Value(server_->origin() + "/")},
                {"LastTimeStamp",
                 pl::Value(static_cast<std::int64_t>(::time(nullptr) - lastRunAgo.count()))}}),
            pl::Format::Xml));
        autoUpdate_ = testing::ChildProcess::start({TAVREL_AUTOUPDATE});
        if (!autoUpdate_ || !autoUpdate_->waitForLine("TavrelAutoUpdate ready", 30s)) {
            return std::nullopt;
        }
        GWStatusRecord unknown{};
        unknown.state = kGWStateUnknown;
        return gw_get_status(kWorld, unknown, 5s);
    }

    static std::vector<GWStatusRecord> follow(GWStatusRecord known) {
        return roadtest::follow(known, 60s);
    }

    static std::vector<std::int32_t> statesOf(const std::vector<GWStatusRecord>& seen) {
        return roadtest::statesOf(seen);
    }

    // The threat TavrelScanD's web pool names for these bytes ("" for none).
    std::string webScanThreat(const std::string& id, const std::string& bytes) {
        RunLoop loop;
        notify::DistributedNotificationCenter center(loop);
        bool announced = false;
        auto observer =
            center.addObserver(scand::kScanResultsNotification, {},
                               [&](const notify::DistributedNotification& posted) {
                                   const auto found = posted.userInfo.find(scand::kScanIdKey);
                                   announced = announced || (found != posted.userInfo.end() &&
                                                             found->second.stringOr("") == id);
                               });
        auto connection = ipc::Connection::connectWithRegisteredName(scand::kWebScanPoolName);
        if (!connection) {
            return "<no pool>";
        }
        auto tokens = std::make_shared<ScanClientTokens>();
        connection->setDelegate(tokens);
        connection->scheduleOn(loop);
        auto pool = connection->rootProxy();
        pool->setProtocolForProxy(&scand::ZTKScanProtocol());
        auto request = std::make_shared<scand::ZTKScanRequest>();
        request->scanID = id;
        request->fileName = "http://example.test/" + id;
        request->scanType = scand::kScanTypeBuffer;
        request->networkBuffer.assign(bytes.begin(), bytes.end());
        pool->call(scand::kScanSelector, {ipc::Argument(request)});
        if (!loop.runUntil([&] { return announced; }, 30s)) {
            return "<no result>";
        }
        const ipc::Argument answer = pool->call(scand::kGetScanResultsSelector, {id});
        const pl::Dictionary* result = answer.value().ifDictionary();
        if (result == nullptr) {
            return "<no result>";
        }
        const auto threat = result->find(scand::kScanThreatKey);
        return threat == result->end() ? "" : threat->second.stringOr("");
    }

    // The server holds the manifest's download up mid-body; answers the manifest's target.
    std::string stallManifest() {
        const std::string stalled = "/" + builder().recipe().cid + "/manifest.dat";
        updateserver::PathScript stall;
        stall.fault = updateserver::BodyFault::StallMidBody;
        server_->script(stalled, stall);
        return stalled;
    }

    // The interval's run, held up by the server in the manifest's download, which the daemon
    // shows; answers the manifest's target.
    std::string startStalledIntervalRun() {
        const std::string stalled = stallManifest();
        startSettings();
        if (HasFatalFailure()) {
            return stalled;
        }
        const std::optional<GWStatusRecord> shown = startAutoUpdate();
        EXPECT_TRUE(shown);
        EXPECT_TRUE(eventually([&] { return asked(stalled); }, std::chrono::seconds(30)));
        GWStatusRecord known{};
        known.state = kGWStateUnknown;
        EXPECT_EQ(gw_get_status(kWorld, known, std::chrono::seconds(5)).value_or(known).state,
                  kGWStateDownloading);
        return stalled;
    }

    // Whether the server was asked for `target` since its requests were last cleared.
    bool asked(const std::string& target) const {
        const std::vector<updateserver::LoggedRequest> requests = server_->requests();
        return std::any_of(
            requests.begin(), requests.end(),
            [&](const updateserver::LoggedRequest& r) { return r.target == target; });
    }

    // The product log without the time on each line.
    std::string productLog() const {
        return testing::productLogWithoutTimes(
            readWhole(in("/Library/Logs/Tavrel Anti-Virus.log")));
    }

    // The update daemon's entries, without the time of day.
    std::vector<std::string> updateEntries() const {
        std::vector<std::string> entries;
        std::istringstream lines(productLog());
        for (std::string line; std::getline(lines, line);) {
            if (line.starts_with("com.tavrel.autoupdate: ")) {
                entries.push_back(line.substr(0, line.find(" at ")));
            }
        }
        return entries;
    }

    static std::map<std::string, std::string> treeOf(const std::string& folder) {
        return roadtest::treeOf(folder);
    }

    std::unique_ptr<updateserver::UpdateTestServer> server_;
    std::unique_ptr<testing::ChildProcess> settings_;
    std::unique_ptr<testing::ChildProcess> scanServer_;
    std::unique_ptr<testing::ChildProcess> vigimon_;
    std::unique_ptr<testing::ChildProcess> scanD_;
    std::unique_ptr<testing::ChildProcess> autoUpdate_;
};

} // namespace tavrel::autoupdate
