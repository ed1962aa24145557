// The binding with the real engine: test data written under a temporary root, the standard test
// file opened through the real on-access extension and scanned through the worker's stream.
#include "kext/onaccess/host/tests/test_daemon.h"
#include "kext/onaccess/kvq.h"
#include "onaccess/orvex/orvex_stream.h"
#include "onaccess/orvex/vg_orvex.h"
#include "onaccess/tests/reporting_fixture.h"
#include "outside/orvex/dataset/data_set_writer.h"
#include "outside/orvex/dataset/standard_test_file.h"
#include "platform/kernel/linux/linux_kernel.h"
#include "platform/testsupport/eventually.h"

#include <algorithm>
#include <fcntl.h>
#include <future>
#include <thread>
#include <unistd.h>

namespace tavrel::onaccess::testing {
namespace {

class RealEngineTest : public ReportingTest {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "the extension takes connections from root only";
        }
        logDebugMessages_ = true;
        orvex::dataset::Description data;
        data.files.push_back({"main.jdf", "", "", {orvex::dataset::standardTestFileSignature()}});
        std::string error;
        ASSERT_TRUE(orvex::dataset::writeDataSet(data, root_.path(), &error)) << error;
        ASSERT_EQ(kvq::kvq_start(kernel_, extension_), 0);
        ASSERT_EQ(daemon_.connect(), 0);
        ASSERT_EQ(kvq::testing::kvq_command(kvq::KVQ_CMD_ACTIVATE), 0);
    }
    void TearDown() override {
        vg_orvex_destroy(&first_);
        vg_orvex_destroy(&second_);
        if (extension_) {
            daemon_.disconnect();
            for (int attempt = 0; attempt < 500 && kvq::kvq_stop(*extension_) == EBUSY; ++attempt) {
                std::this_thread::sleep_for(10ms);
            }
            kernel_.waitForCallbacks();
        }
    }

    // The records with `text` that arrive: at least one is waited for, then a further one is
    // given a window to arrive anyway (records travel to the receiver after their send).
    int countLogs(std::string_view text) {
        int count = 0;
        const auto take = [&] {
            for (const std::string& line : takeLogTexts()) {
                count += line.find(text) != std::string::npos ? 1 : 0;
            }
        };
        (void)tavrel::testing::eventually([&] {
            take();
            return count > 0;
        });
        tavrel::testing::waitToShowNothingHappens(200ms);
        take();
        return count;
    }

    kernel::host::LinuxKernel kernel_{
        {.longestSleep = std::chrono::milliseconds(2000), .log = [](std::string_view) {}}};
    kvq::kvq_extension_ptr extension_;
    kvq::testing::TestDaemon daemon_;
    vg_worker_context first_, second_;
};

TEST_F(RealEngineTest, TheStandardTestFileIsFoundThroughTheExtension) {
    vg_orvex_init(0, &first_);
    vg_orvex_init(1, &second_);
    EXPECT_EQ(countLogs("Reset engine by loading virus data"), 1); // slot 0 only
    EXPECT_EQ(vg_orvex_archive_options(), (std::vector<std::string>{"GZip", "Zip"}));

    const std::string path = root_.path() + "/eicar.com";
    std::ofstream(path, std::ios::binary) << orvex::dataset::standardTestFile();
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    auto verdict = std::async(std::launch::async, [this, file = std::move(file)]() mutable {
        return kernel_.injectAccess(std::move(file), 1, 501, kernel::KAUTH_VNODE_READ_DATA);
    });
    ASSERT_TRUE(daemon_.nextRequest(5s));

    // The second worker scans: its instance shares the data slot 0 loaded.
    second_.stream->socket = daemon_.fd();
    second_.stream->position = 0;
    second_.stream->threatFound = 0;
    void* results = nullptr;
    const ORVEX_RESULT result =
        second_.engine->slots->ScanStream(second_.engine, "", &TAVREL_IID_ORVEXSTREAM2,
                                          second_.stream, &TAVREL_IID_ENUM_SKORLRESULTS2, &results);
    EXPECT_EQ(result, ORVEX_S_THREAT);
    ASSERT_NE(results, nullptr);
    static_cast<OrvexEnumerator*>(results)->slots->Release(static_cast<OrvexEnumerator*>(results));
    ASSERT_TRUE(daemon_.complete(kvq::KVQ_RESULT_DENY));
    EXPECT_EQ(verdict.get(), kernel::KAUTH_RESULT_DENY);
}

} // namespace
} // namespace tavrel::onaccess::testing
