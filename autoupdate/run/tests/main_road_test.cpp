// The update road end to end, in a network namespace of its own: TavrelAutoUpdate, TavrelConfigD,
// TavrelAntiVirus, Vigimon and TavrelScanD as children under one temporary root, and the
// loopback server with a repository signed at test time. The interval fires the run; the new
// data set is fetched, installed by Fitwell and loaded by both engines.
#include "autoupdate/cidsync/gw_cidsync.h"
#include "autoupdate/run/tests/main_road_fixture.h"

namespace tavrel::autoupdate {
namespace {

TEST_F(MainRoadTest, IntervalRunFetchesInstallsAndBothEnginesLoadTheNewData) {
    ASSERT_NO_FATAL_FAILURE(startProduct());
    EXPECT_TRUE(eventually([&] { return openError(marked() + "/new.bin") == 0; }));
    EXPECT_EQ(webScanThreat("before", kNewContent), "");
    const std::optional<GWStatusRecord> shown = startAutoUpdate();
    ASSERT_TRUE(shown);

    const std::vector<GWStatusRecord> seen = follow(*shown);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(statesOf(seen), (std::vector<std::int32_t>{kGWStateChecking, kGWStateDownloading,
                                                         kGWStateInstalling, kGWStateUpdated}));
    std::int32_t grown = -1;
    for (const GWStatusRecord& record : seen) {
        if (record.state == kGWStateDownloading) {
            EXPECT_GE(record.information.download.current, grown);
            grown = record.information.download.current;
        }
    }
    EXPECT_GT(grown, 0);
    EXPECT_EQ(seen.back().trigger, kGWTriggerInterval);

    const std::string cid = served() + "/" + builder().recipe().cid;
    EXPECT_EQ(treeOf(cache()), treeOf(cid));
    EXPECT_EQ(dataVersionInForce(), "8.0.1");
    EXPECT_TRUE(wholeDataSetInForce());
    EXPECT_EQ(receiptVersion(), "8.0.1");
    EXPECT_FALSE(fs::exists(restartFolder()));
    EXPECT_TRUE(eventually([] {
        return !KVQGlobalSettingsClient(kKVQUpdatePreferencesServiceName)
                    .stringForKey("LastUpdated")
                    .value_or("")
                    .empty();
    }));
    const std::string prefix = "com.tavrel.autoupdate: ";
    EXPECT_TRUE(eventually([&] {
        const std::vector<std::string> entries = updateEntries();
        return entries.size() >= 3 &&
               std::vector<std::string>(entries.end() - 3, entries.end()) ==
                   std::vector<std::string>{prefix + "Info:\tChecked primary server " +
                                                server_->origin() + "/",
                                            prefix + "\tTavrel Anti-Virus was updated", prefix};
    })) << productLog();

    EXPECT_TRUE(eventually([&] { return openError(marked() + "/new.bin") == EPERM; }));
    EXPECT_TRUE(eventually([&] { return webScanThreat("after", kNewContent) == "Test.New"; }));

    // A second run finds the catalogue unchanged: nothing else is fetched.
    server_->clearRequests();
    ASSERT_EQ(gw_send_command("/var/run/com.tavrel.dzr.ipcs", kGWUpdateNow, 5s),
              std::optional<std::uint32_t>(0));
    const std::vector<GWStatusRecord> again = follow(seen.back());
    ASSERT_FALSE(again.empty());
    EXPECT_EQ(again.back().state, kGWStateUpToDate);
    EXPECT_EQ(again.back().information.word, 0);
    EXPECT_EQ(server_->requests().size(), 1u);
}

// A cancel while the server stalls mid-file ends the run as cancelled within two seconds; the
// restart folder keeps the files completed before, and the next run fetches only the rest.
TEST_F(MainRoadTest, CancelOfAStalledDownloadEndsTheRunAndTheNextRunFetchesTheRest) {
    const std::string stalled = startStalledIntervalRun();
    ASSERT_FALSE(HasFailure());
    GWStatusRecord known{};
    known.state = kGWStateUnknown;

    ASSERT_EQ(gw_send_command("/var/run/com.tavrel.dzr.ipcs", kGWCancelUpdate, 5s),
              std::optional<std::uint32_t>(0));
    EXPECT_TRUE(eventually(
        [&] { return gw_get_status(kWorld, known, 1s).value_or(known).state == kGWStateCancelled; },
        2s));
    EntrySet kept;
    ASSERT_EQ(gw_cidsync_restart(restartFolder() + "/rstrtidx.txt", kept), 0);
    EXPECT_GT(kept.size(), 0u);
    EXPECT_EQ(dataVersionInForce(), "1.0.0");

    server_->script(stalled, {});
    server_->clearRequests();
    ASSERT_EQ(gw_send_command("/var/run/com.tavrel.dzr.ipcs", kGWUpdateNow, 5s),
              std::optional<std::uint32_t>(0));
    EXPECT_TRUE(eventually(
        [&] { return gw_get_status(kWorld, known, 1s).value_or(known).state == kGWStateUpdated; },
        30s));
    for (const FileEntry& entry : kept.entries()) {
        EXPECT_FALSE(asked("/" + builder().recipe().cid + "/" + entry.path)) << entry.path;
    }
    EXPECT_TRUE(asked(stalled));
    EXPECT_EQ(dataVersionInForce(), "8.0.1");
}

} // namespace
} // namespace tavrel::autoupdate
