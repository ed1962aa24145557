// TavrelScanD and TavrelConfigD as child processes under a temporary root, a virus-data set for
// them, and a requester that talks to the pools over their real services. Test code only.
#pragma once

#include "clients/scand/scan_protocol.h"
#include "clients/scand/scan_request.h"
#include "clients/scand/scan_result_waiter.h"
#include "platform/ipc/connection.h"
#include "platform/notify/distributed_center.h"
#include "platform/runloop/run_loop.h"
#include "platform/testsupport/testsupport.h"

#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavrel::scand::testing {

// Markers the test data set detects; none is stored whole in a source line of the data.
std::string chunkMarker();     // a threat found by pattern anywhere in the content
std::string unlistedTrigger(); // an error trigger answering 0x40224
std::string corruptTrigger();  // an error trigger answering 0x8004021a

// Writes the data set (data version `version`) under the current TAVREL_ROOT.
void writeDataSet(const std::string& root, const std::string& version);

class ChildProcess {
  public:
    // stdout and stderr go to logPath.
    ChildProcess(std::vector<std::string> argv, const std::string& logPath);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    void signal(int number);
    // The exit status, or nullopt when it did not end in time (then it is killed).
    std::optional<int> waitForExit(std::chrono::seconds patience);

  private:
    pid_t pid_ = -1;
};

// The sendRequest: side of a file requester: serves `content` through stream exchange blocks.
class FileRequester final : public ipc::DistantObject {
  public:
    explicit FileRequester(std::string content) : content_(std::move(content)) {}
    ipc::Argument invoke(const std::string& selector, ipc::Arguments arguments,
                         const ipc::CallContext& context) override;

    // Misbehaviours.
    std::uint32_t extraLength = 0; // added to the delivered length
    bool setErrorFlag = false;
    std::chrono::milliseconds delay{0};
    int reads = 0;

  private:
    std::string content_;
};

class ScanDaemonTest : public ::testing::Test {
  protected:
    static constexpr std::chrono::seconds kPatience{30};
    // How often a wait on the daemon's log or its services looks again: nothing on the test's
    // loop announces them.
    static constexpr std::chrono::milliseconds kLookAgain{20};

    void SetUp() override;
    void TearDown() override;

    // Starts TavrelConfigD (once) and TavrelScanD with these arguments; waits until `workers`
    // worker lines were logged (0: until the pools registered).
    void startScanD(std::vector<std::string> arguments, int workers);
    std::string scanLog() const;
    int countInLog(const std::string& text) const;
    bool waitForLog(const std::string& text, int count = 1);

    // A connection to a pool, with the suite's client tokens, read by the test's loop.
    std::shared_ptr<ipc::Connection> connect(const char* pool);
    std::shared_ptr<ipc::DistantObject> pool(const std::shared_ptr<ipc::Connection>& connection);

    // How a buffer request travels: whole in the one message, or by reference and read back.
    enum class Travel { Whole, ByReference };
    void submitBuffer(ipc::DistantObject& pool, const std::string& id, const std::string& bytes,
                      std::optional<pl::Dictionary> options = std::nullopt,
                      Travel travel = Travel::Whole);
    void submitFile(ipc::DistantObject& pool, const std::string& id,
                    std::shared_ptr<FileRequester> requester, std::int32_t handle = 7);
    // The scan ids the pools announced, in order.
    const std::vector<std::string>& announced() const { return results_->announced(); }
    bool waitForResult(const std::string& id, std::chrono::milliseconds patience = kPatience);
    std::optional<pl::Dictionary> fetch(ipc::DistantObject& pool, const std::string& id);
    // What a scan of these bytes answers in the web pool (submit, notification, fetch).
    pl::Dictionary scanBuffer(ipc::DistantObject& pool, const std::string& id,
                              const std::string& bytes, Travel travel = Travel::Whole);

    pl::Dictionary orvexVersion();
    void setCommonSetting(const std::string& key, const pl::Value& value);

    tavrel::testing::ScopedRoot root_;
    std::unique_ptr<RunLoop> loop_;
    std::unique_ptr<notify::DistributedNotificationCenter> center_;
    std::unique_ptr<ZTKScanResultWaiter> results_;
    std::unique_ptr<ChildProcess> configd_;
    std::unique_ptr<ChildProcess> scand_;
    std::string logPath_;
    std::vector<std::shared_ptr<ipc::ConnectionDelegate>> delegates_;
};

} // namespace tavrel::scand::testing
