/*
 * Exercises the service twice over: through a real client connection and by calling the responder
 * directly. ServiceThread runs the proxy on a run loop of its own, backed by a fake with fixed
 * answers, while the test thread acts as the client. The direct calls let a test choose the
 * caller's credentials, which a real connection would take from this process.
 */
#include "foundation/distantobject/distant_object.h"
#include "platform/log/capture.h"
#include "platform/testsupport/eventually.h"
#include "platform/testsupport/testsupport.h"
#include "scanserver/service/scan_server_service.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace tavrel {
namespace {

using namespace std::chrono_literals;

// The animation answer depends on the uid, so a lost or altered argument would show in the result.
class FakeScanServer final : public ScanServerQueries {
  public:
    bool shouldDisplayActiveScanAnimationForUID(std::uint32_t uid) override { return uid == 501; }
    bool isScanLocalDrivesRunningForUID(std::uint32_t) override { return true; }
    pl::Dictionary orvexVersionInfo() override {
        return {{"EngineVersion", pl::Value("5.2")}, {"DataVersion", pl::Value("2026.12.14")}};
    }
};

// The service on a run-loop thread of its own, as the scan server's main thread serves it.
class ServiceThread {
  public:
    // Loop and proxy are locals of the thread, so they are created, used and destroyed on it. The
    // constructor returns once started is set, which happens after vending and loopRef_ are
    // written, so both can then be read from the test thread.
    ServiceThread() {
        thread_ = std::thread([this] {
            RunLoop loop;
            ScanServerDOProxy proxy(loop, server_, "8.0.1", [this] { ++purges; });
            vending = proxy.isVending();
            loopRef_ = loop.ref();
            started = true;
            loop.run();
        });
        while (!started) {
            std::this_thread::sleep_for(5ms);
        }
    }
    // Stopping the loop lets the thread leave run and destroy the proxy; joining before the
    // members go keeps server_ alive until then.
    ~ServiceThread() {
        loopRef_.stop();
        thread_.join();
    }

    std::atomic<bool> started{false};
    std::atomic<bool> vending{false};
    std::atomic<int> purges{0};

  private:
    FakeScanServer server_;
    RunLoopRef loopRef_;
    std::thread thread_;
};

class ScanServerServiceTest : public ::testing::Test {
  protected:
    // Declared before rootEnv_, which takes its path from it.
    testing::ScopedTempDir root_;
    testing::ScopedEnv rootEnv_{"TAVREL_ROOT", root_.path().c_str()};
};

TEST_F(ScanServerServiceTest, TheFourMethodsAnswerOverTheService) {
    ServiceThread service;
    ASSERT_TRUE(service.vending);
    ScanServerProtocol();
    TavrelDistantObject client(std::string(kScanServerDOName), std::string(kScanServerProtocolName),
                               std::nullopt);
    EXPECT_EQ(client.forward("shouldDisplayActiveScanAnimationForUID:", {501}),
              ipc::Argument(true));
    EXPECT_EQ(client.forward("shouldDisplayActiveScanAnimationForUID:", {502}),
              ipc::Argument(false));
    EXPECT_EQ(client.forward("isScanLocalDrivesRunningForUID:", {0}), ipc::Argument(true));
    // The fake supplies two entries and the responder adds BuildNumber, here the "8.0.1" given to
    // the proxy.
    pl::Dictionary expected = {{"EngineVersion", pl::Value("5.2")},
                               {"DataVersion", pl::Value("2026.12.14")},
                               {"BuildNumber", pl::Value("8.0.1")}};
    EXPECT_EQ(client.forward("getOrvexVersionInfo", {}), ipc::Argument(pl::Value(expected)));
    client.forward("purgeLogFile", {});
    // The purge runs on the service thread, so the count is awaited before it is compared; the
    // exact 1 also catches a purge carried out twice.
    tavrel::testing::eventually([&] { return service.purges != 0; });
    EXPECT_EQ(service.purges, 1) << "root may purge";
}

// The first object still holds the name when the second tries to register, since its constructor
// has already waited for its own registration.
TEST_F(ScanServerServiceTest, ASecondServerVendsNothing) {
    ServiceThread first;
    ServiceThread second;
    EXPECT_TRUE(first.vending);
    EXPECT_FALSE(second.vending);
}

TEST_F(ScanServerServiceTest, PurgeIsRefusedForAPlainUserWithoutThePreferencesRight) {
    FakeScanServer server;
    int purges = 0;
    ScanServerResponder responder(server, "8.0.1", [&] { ++purges; });
    ipc::CallContext nobody;
    // An unprivileged uid without the preferences right, so the refusal path runs: no purge and
    // exactly one log message.
    nobody.caller = {0, 65534, 65534};
    log::ScopedLogCapture capture;
    responder.invoke("purgeLogFile", {}, nobody);
    EXPECT_EQ(purges, 0);
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"purgeLogFile refused for uid 65534"});
    ipc::CallContext root;
    // Same responder, now with uid 0: the count rises from 0 to 1, which shows the earlier refusal
    // came from the caller and not from a broken callback.
    root.caller = {0, 0, 0};
    responder.invoke("purgeLogFile", {}, root);
    EXPECT_EQ(purges, 1);
}

} // namespace
} // namespace tavrel
