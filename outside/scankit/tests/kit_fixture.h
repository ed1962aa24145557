// What the scan kit's tests share: a temporary root holding a virus data set, files written
// under it, the events an executor posts, and running a body as an unprivileged user (so that
// an unreadable file stays unreadable when the tests run as root). Test code only.
#pragma once

#include "outside/scankit/scan.h"
#include "outside/scankit/scan_executor.h"
#include "platform/notify/local_center.h"
#include "platform/testsupport/testsupport.h"

#include <condition_variable>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

namespace scankit::testing {

// Markers of the test data set.
inline const std::string kTrojanMarker = "TROJAN-MARKER-0001";
inline const std::string kTrojanName = "Trojan.Plain";
inline const std::string kTestFileName = "Test-File/Standard";

// The uid and gid tests drop to when they run as root.
inline constexpr uid_t kNobody = 65534;

// Collects the events one executor posts.
class EventRecorder {
  public:
    explicit EventRecorder(const QDMScanExecutor* executor);
    std::vector<pl::Dictionary> events() const;

  private:
    mutable std::mutex mutex_;
    std::vector<pl::Dictionary> events_;
    tavrel::notify::LocalNotificationCenter::Registration registration_;
};

class KitTest : public ::testing::Test {
  protected:
    void SetUp() override;
    // Signature lines a test's data set has beyond the test file and the trojan.
    virtual std::vector<std::string> extraSignatureLines() const { return {}; }
    // Writes the test's virus data set under the root, in place of any there (SetUp does).
    void installVirusData() const;

    // Writes a file below the root (parents made); its whole path.
    std::string writeFile(const std::string& relative, const std::string& content,
                          mode_t mode = 0644) const;
    std::string path(const std::string& relative) const { return root_.path() + "/" + relative; }
    // A scan of these paths with these options.
    static std::shared_ptr<QDMScan> scanOf(const std::vector<std::string>& paths,
                                           pl::Dictionary options = {});
    // Runs the scan to its end.
    static void runToEnd(const std::shared_ptr<QDMScan>& scan);

    tavrel::testing::ScopedRoot root_;
};

// Runs body in a child process, as kNobody when this process is root; its text result, or a
// text starting "child failed" when the child did not finish.
std::string runUnprivileged(const std::function<std::string()>& body);

std::string readWholeFile(const std::string& path);

} // namespace scankit::testing
