// The scan questions of the menu-bar agent, answered by a ScanServer in this process (root) while
// real workers run scans of each group.
#include "scanserver/app/tests/daemon_fixture.h"
#include "scanserver/server/scan_server.h"

using namespace tavrel::scanserver::testing;
using tavrel::scanserver::ScanServer;
using tavrel::scanserver::ScanWorker;
using tavrel::scanserver::ScanWorkerPool;

class ScanServerQueriesTest : public DaemonFixture {};

// Starts a scan owned by one user, then one of all local drives, and checks after each step who
// sees the animation.
TEST_F(ScanServerQueriesTest, AnimationAndLocalDrivesFollowTheRunningScans) {
    ScanWorker::setWorkerProgramPath(kBundleFolder + "/TavrelAVAgent");
    std::filesystem::create_directories(root_.path() + "/var/run");
    // Declared outside the inner block because the server keeps a reference to the pool and has to
    // be destroyed first.
    ScanWorkerPool pool(loop_, 1h);
    {
        ScanServer server(loop_, pool, nullptr);
        server.start();
        EXPECT_FALSE(server.getVersionInfo().empty());
        EXPECT_FALSE(server.shouldDisplayActiveScanAnimationForUID(501));

        const std::string longFolder = longScanFolder();
        Client& client = connect();
        // Group 4 owned by 501 counts for that user alone: 501 gets the animation, 502 does not,
        // and no local-drives scan is reported.
        client.send(startMessage("USER501", {longFolder}, 501, 4));
        ASSERT_TRUE(
            waitFor([&] { return server.scanCount() == 1 && !client.of("ScanProgress").empty(); }));
        EXPECT_TRUE(server.shouldDisplayActiveScanAnimationForUID(501));
        EXPECT_FALSE(server.shouldDisplayActiveScanAnimationForUID(502));
        EXPECT_FALSE(server.isScanLocalDrivesRunningForUID(501));

        // Group 1 counts for everybody, so 502 now gets the animation and even 12345, which owns
        // no scan, is told that local drives are being scanned.
        client.send(startMessage("DRIVES", {longFolder}, 0, 1));
        ASSERT_TRUE(waitFor([&] { return server.scanCount() == 2; }));
        EXPECT_TRUE(server.shouldDisplayActiveScanAnimationForUID(502));
        EXPECT_TRUE(server.isScanLocalDrivesRunningForUID(12345));

        for (const char* scan : {"USER501", "DRIVES"}) {
            client.send({{"MessageType", "ScanCancel"}, {"ScanIdentifier", scan}});
        }
        ASSERT_TRUE(waitFor([&] { return client.of("ScanStopped").size() == 2; }));
        EXPECT_FALSE(server.shouldDisplayActiveScanAnimationForUID(502));
        EXPECT_FALSE(server.isScanLocalDrivesRunningForUID(0));
        clients_.clear();
        server.stop();
    }
    // Workers end asynchronously, so the loop runs on until none is active or quitting.
    pool.quitAll();
    ASSERT_TRUE(waitFor([&] { return pool.activeCount() + pool.quittingCount() == 0; }));
    ScanWorker::setWorkerProgramPath("");
}
