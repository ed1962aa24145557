// The service's start and stop on the fake kernel: what a failed start leaves, the wait for the
// kernel to let go of the filter, and properties.
#include "kext/websocketfilter/tests/netsift_fixture.h"

#include <algorithm>

namespace tavrel::hkb::testing {
namespace {

// Counts lines, not occurrences: a line that holds the text twice counts once.
std::size_t countLines(const std::vector<std::string>& lines, std::string_view text) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find(text) != std::string::npos;
    });
}

// Uses a kernel of its own, since the fixture's SetUp insists on a start that succeeds. The
// injected EPERM is the "error 1" in the expected line.
TEST(NetsiftStartTest, AFilterThatCannotRegisterFailsTheStartAndPublishesNothing) {
    kernel::fake::FakeKernel kernel;
    kernel.socketFilterTable().failNextRegistration(EPERM);
    EXPECT_FALSE(netsift_start(kernel));
    EXPECT_FALSE(kernel.serviceRegistry().published(kNetsiftServiceClass));
    EXPECT_NE(kernel.logText().find("com.tavrel.hkb:[Error] <socket_filter.cpp | start | "),
              std::string::npos);
    EXPECT_NE(kernel.logText().find("Unable to regiser IPv4 filter: error 1\n"), std::string::npos);
    // No fixture cleans up here, and the local kernel is about to go out of scope.
    tavrel_kext_log_attach(nullptr);
}

TEST_F(NetsiftTest, StartPublishesTheLevelAndTheUserClientClass) {
    // Level 2 is Error, which start sets over the Info level the log has when loaded.
    EXPECT_EQ(service->property(kHKBLogLevelKey), pl::Value(2));
    EXPECT_EQ(service->property("IOUserClientClass"),
              pl::Value("com_tavrel_tervola_nke_ZTKNetsiftInterface"));
    // Start sets the level to Error, so its own Info line is not printed.
    EXPECT_EQ(countLines(kernel.logLines(), "Started"), 0u);
    EXPECT_TRUE(kernel.socketFilterTable().registered(kHkbFilterHandle));
}

TEST_F(NetsiftTest, StopGivesUpWaitingForTheUnregisteredReportAfterThreeSeconds) {
    // Start left the level at Error, which would hide the waiting lines and the Info line counted
    // below.
    tavrel_kext_log_set_level(TAVREL_KEXT_LOG_DEBUG);
    // With the report held back, stop can't see the filter as unregistered and has to run its wait
    // to the end.
    kernel.socketFilterTable().holdUnregisteredReports(true);
    // Time is the fake kernel's own uptime, so the wait can be checked to the millisecond.
    const auto started = kernel.uptime();
    // Fetched before stop, so that the filter can still be asked afterwards whether the late
    // report reached it.
    com_tavrel_tervola_nke_SocketFilter* kept = service->socketFilter();
    service->stop();
    EXPECT_EQ(kernel.uptime() - started, std::chrono::milliseconds(3002)); // 2 ms + 300 x 10 ms
    EXPECT_EQ(countLines(kernel.logLines(), "Waiting for unregister process to complete..."), 300u);
    EXPECT_EQ(countLines(kernel.logLines(), "[Info] <netsift_service.cpp | stop | "), 1u);
    // The kernel's late report still finds the filter alive.
    kernel.socketFilterTable().holdUnregisteredReports(false);
    EXPECT_TRUE(kept->unregisterComplete());
}

// The test still holds the client connection after stop, so a call on it can be made. It must be
// answered with "not open" instead of reaching the filter.
TEST_F(NetsiftTest, StopEndsTheClientsAndTurnsRedirectionOff) {
    ASSERT_EQ(callMethod(*counterpart, kNetsiftSetRedirectPortNumber, {7000}).result, 0);
    service->stop();
    EXPECT_FALSE(kernel.serviceRegistry().published(kNetsiftServiceClass));
    EXPECT_EQ(callMethod(*counterpart, kNetsiftSetRedirectPortNumber, {7001}).result,
              kernel::kIOReturnNotOpen);
    EXPECT_FALSE(kernel.socketFilterTable().registered(kHkbFilterHandle));
}

// The rows run in order on one service. The first moves the level from 2 to 0, and the later ones
// expect that 0 to survive. Level 9 is answered with success yet changes nothing, while the text
// "0" isn't converted to a number but refused.
TEST_F(NetsiftTest, SetPropertiesTakesOnlyANumericLevel) {
    struct Case {
        const char* what;
        pl::Value properties;
        kernel::IOReturn answer;
        int level;
    };
    pl::Value debug;
    debug.set("HKBLogLevel", 0);
    pl::Value tooHigh;
    tooHigh.set("HKBLogLevel", 9);
    pl::Value text;
    text.set("HKBLogLevel", "0");
    pl::Value other;
    other.set("Something", 0);
    const Case cases[] = {
        {"level 0", debug, kernel::kIOReturnSuccess, 0},
        {"level 9 leaves it", tooHigh, kernel::kIOReturnSuccess, 0},
        {"not a number", text, kernel::kIOReturnBadArgument, 0},
        {"without the key", other, kernel::kIOReturnUnsupported, 0},
        {"not a dictionary", pl::Value(1), kernel::kIOReturnUnsupported, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(kernel.serviceRegistry().setProperties(kNetsiftServiceClass, c.properties),
                  c.answer);
        EXPECT_EQ(tavrel_kext_log_get_level(), c.level);
        // The published property and the log's own level must stay in step, after refused requests
        // too.
        EXPECT_EQ(service->property(kHKBLogLevelKey), pl::Value(c.level));
    }
}

} // namespace
} // namespace tavrel::hkb::testing
