// The real TavrelAntiVirus: a threat listed by a scan leaves the quarantine store after its file
// was deleted and the virus data changed, through the quiet period, a fresh root worker and the
// rescan.
#include "scanserver/app/tests/daemon_fixture.h"
#include "scanserver/quarantine/quarantine_data_store.h"

#include <algorithm>

using namespace tavrel::scanserver::testing;

namespace {

class RescanDaemonTest : public DaemonFixture {
  protected:
    // The threats the daemon's store holds now.
    std::size_t listedThreats() {
        tavrel::quarantine::KVQQuarantineDataStore store(
            root_.path() + "/Library/Tavrel Anti-Virus", [] { return pl::Date::now(); });
        return store.allThreatIDs().size();
    }
};

TEST_F(RescanDaemonTest, AVirusDataChangeRescansAndADeletedThreatFileLeavesTheList) {
    startDaemon({"TAVREL_RESCAN_QUIET_SECONDS=1"});
    Client& client = connect();
    client.send(startMessage("LISTING", {scanFolder_}));
    ASSERT_TRUE(waitFor([&] { return !client.of("ScanStopped").empty(); })) << daemonLog();
    ASSERT_EQ(listedThreats(), 1u);
    const std::vector<pid_t> before = workers();

    std::filesystem::remove(scanFolder_ + "/trojan.bin");
    std::filesystem::permissions(root_.path() + "/Library/Tavrel Anti-Virus/JDF",
                                 std::filesystem::perms(0750));
    ASSERT_TRUE(waitFor([&] { return listedThreats() == 0; }, 30s)) << daemonLog();
    const std::vector<pid_t> after = workers();
    EXPECT_TRUE(std::any_of(after.begin(), after.end(), [&](pid_t pid) {
        return std::find(before.begin(), before.end(), pid) == before.end();
    })) << "the rescan ran in a fresh root worker";
    // Its scan log names it as people read it.
    std::string logs;
    for (const auto& entry : std::filesystem::directory_iterator(
             root_.path() + "/Library/Logs/Tavrel Anti-Virus Scans")) {
        std::ifstream file(entry.path());
        logs.append(std::istreambuf_iterator<char>(file), {});
    }
    EXPECT_NE(logs.find(" Scan started: Quarantine Rescanner\n"), std::string::npos) << logs;
}

} // namespace
