/*
 * Builds the surroundings in which the scan tests run. SetUp opens the temporary root to other
 * users and writes a small virus data set there; a test then adds files, makes a scan of them and
 * runs it to its end. An event recorder can be tied to the scan's executor to keep what it posts.
 * For checks that depend on file permissions, a body runs in a forked child without root rights,
 * and its text comes back through a pipe.
 */
#include "outside/scankit/tests/kit_fixture.h"

#include "outside/orvex/dataset/data_set_writer.h"
#include "outside/scankit/event_keys.h"
#include "outside/scankit/scan_keys.h"

#include <filesystem>
#include <fstream>
#include <grp.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace scankit::testing {

EventRecorder::EventRecorder(const QDMScanExecutor* executor) {
    // The callback holds this, so the recorder must stay where it is while registered.
    // registration_ is the last member and therefore destroyed first, before the mutex and the
    // list that the callback uses.
    registration_ = tavrel::notify::LocalNotificationCenter::defaultCenter().addObserver(
        std::string(QDMEventNotification), executor,
        [this](const tavrel::notify::LocalNotification& notification) {
            std::lock_guard lock(mutex_);
            events_.push_back(notification.userInfo);
        });
}

std::vector<pl::Dictionary> EventRecorder::events() const {
    // Returns a copy made under the lock, so a caller can go through it while more events arrive.
    std::lock_guard lock(mutex_);
    return events_;
}

void KitTest::SetUp() {
    // The unprivileged children must reach the files.
    ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
    installVirusData();
}

void KitTest::installVirusData() const {
    orvex::dataset::Description description;
    std::vector<std::string> signatures{
        orvex::dataset::standardTestFileSignature() + ";disinfect=truncate",
        "threat|" + kTrojanName + "|pattern:" + orvex::dataset::hex(kTrojanMarker) + "|"};
    // A virtual call, made from SetUp and not from a constructor, so a derived test's override is
    // the one used.
    for (std::string& line : extraSignatureLines()) {
        signatures.push_back(std::move(line));
    }
    description.files.push_back({"main.jdf", "", "", std::move(signatures)});
    std::string error;
    ASSERT_TRUE(orvex::dataset::writeDataSet(description, root_.path(), &error)) << error;
    std::filesystem::permissions(root_.path() + "/Library", std::filesystem::perms(0755));
}

std::string KitTest::writeFile(const std::string& relative, const std::string& content,
                               mode_t mode) const {
    const std::string whole = path(relative);
    std::filesystem::create_directories(std::filesystem::path(whole).parent_path());
    std::ofstream(whole, std::ios::binary) << content;
    // Set after the stream has closed, which lets a test ask for a mode without read or write
    // permission; an explicit chmod is also not narrowed by the umask.
    EXPECT_EQ(::chmod(whole.c_str(), mode), 0);
    return whole;
}

std::shared_ptr<QDMScan> KitTest::scanOf(const std::vector<std::string>& paths,
                                         pl::Dictionary options) {
    auto scan = QDMScan::scan();
    scan->setName("Test scan");
    for (const std::string& each : paths) {
        // Inserting at the current count appends, so the items keep the order of paths.
        scan->scope().insertObjectInScanItemsAtIndex(
            QDMScanItem::scanItemWithPathEnabled(each, true), scan->scope().countOfScanItems());
    }
    pl::Dictionary merged = QDMScanConfiguration::defaultConfigOptions();
    // The given options win over the defaults, and keys the defaults lack are added.
    for (auto& [key, value] : options) {
        merged[key] = value;
    }
    scan->setConfiguration(std::make_shared<QDMScanConfiguration>(merged));
    return scan;
}

void KitTest::runToEnd(const std::shared_ptr<QDMScan>& scan) {
    scan->start();
    // Without an executor after start there is nothing to wait for.
    if (auto executor = scan->executor()) {
        executor->waitUntilFinished();
    }
}

std::string runUnprivileged(const std::function<std::string()>& body) {
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) {
        return "child failed: pipe";
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeEnds[0]);
        // Groups and gid go first: once setuid has given up root, the process may no longer change
        // them.
        if (::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
            ::_exit(3);
        }
        // Runs in the child's copy of memory, so variables the body changes, and test failures it
        // records, do not reach the parent; the returned text does.
        const std::string result = body();
        std::size_t written = 0;
        // A write to a pipe may take fewer bytes than offered, so it goes on from where the last
        // one stopped.
        while (written < result.size()) {
            const ssize_t count =
                ::write(pipeEnds[1], result.data() + written, result.size() - written);
            if (count <= 0) {
                ::_exit(4);
            }
            written += static_cast<std::size_t>(count);
        }
        ::_exit(0);
    }
    ::close(pipeEnds[1]);
    std::string result;
    char buffer[4096];
    ssize_t count = 0;
    // Reads to the end before waiting for the child: a result larger than the pipe's buffer would
    // otherwise leave both processes waiting. The end is seen because the parent has closed its
    // own write end.
    while ((count = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0) {
        result.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(pipeEnds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // The status printed is the raw wait status, not the exit code: on Linux and macOS a child
    // that could not drop its rights, exit code 3, shows as 768.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return "child failed: status " + std::to_string(status) + "\n" + result;
    }
    return result;
}

std::string readWholeFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    // A file that cannot be opened gives an empty string, the same as an empty file.
    content << file.rdbuf();
    return content.str();
}

} // namespace scankit::testing
