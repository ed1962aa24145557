// Gantry on the update road: an administrator's cancel of a real run whose download the server
// holds up, through the setuid helper installed under the test root.
#include "autoupdate/run/tests/main_road_fixture.h"
#include "outside/scankit/authorization.h"
#include "platform/paths/paths.h"
#include "platform/security/authorization.h"
#include "platform/security/rights_database.h"
#include "platform/testsupport/program_run.h"
#include "platform/testsupport/testsupport.h"

namespace tavrel::autoupdate {
namespace {

using namespace std::chrono_literals;

TEST_F(MainRoadTest, GantryCancelsAStalledDownloadForAnAdministrator) {
    const std::string gantry = in(paths::kGantryProgram);
    fs::create_directories(fs::path(gantry).parent_path());
    fs::copy_file(TAVREL_GANTRY, gantry);
    ASSERT_EQ(::chown(gantry.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(gantry.c_str(), 04755), 0);
    ASSERT_EQ(security::setRight(security::kSystemPrivilegeAdminRight, pl::Value("allow")),
              security::RightsStatus::Success);
    startStalledIntervalRun();
    ASSERT_FALSE(HasFailure());
    GWStatusRecord known{};
    known.state = kGWStateUnknown;

    // The agent's request: its external form, Gantry's path with its NUL, the command.
    const auto form =
        scankit::QDMAuthorizationRef(std::string(security::kSystemPrivilegeAdminRight))
            .externalForm();
    ASSERT_TRUE(form);
    const auto length = static_cast<std::uint32_t>(gantry.size() + 1);
    const std::string request = std::string(form->begin(), form->end()) +
                                std::string(reinterpret_cast<const char*>(&length), sizeof length) +
                                gantry + std::string(1, '\0') + "C";
    const testing::SocketPairRun run =
        testing::runOnSocketPair(testing::asPlainUser({gantry}), request);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, "Y");
    // Cancelling at once, cancelled at the run's next report.
    const GWStatusRecord cancelling = gw_get_status(kWorld, known, 5s).value_or(known);
    EXPECT_TRUE(cancelling.state == kGWStateCancelling || cancelling.state == kGWStateCancelled)
        << cancelling.state;
    EXPECT_TRUE(eventually(
        [&] { return gw_get_status(kWorld, known, 1s).value_or(known).state == kGWStateCancelled; },
        5s));
}

} // namespace
} // namespace tavrel::autoupdate
