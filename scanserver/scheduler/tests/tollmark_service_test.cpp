// The scheduler as the scan server vends it: the test host program on "KVQTollmark" under a
// temporary root, called over its real socket, as root and as a plain user.
#include "clients/scanserver/tollmark_protocol.h"
#include "foundation/distantobject/distant_object.h"
#include "platform/notify/distributed_center.h"
#include "platform/plist/atomic_file.h"
#include "platform/testsupport/child_process.h"
#include "platform/testsupport/eventually.h"
#include "platform/testsupport/testsupport.h"
#include "scanserver/scheduler/tests/scheduler_test_helpers.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tavrel::scheduler {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr uid_t kServiceUser = testing::kPlainUserId;

class TollmarkServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "the scheduler serves as root";
        }
        ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
        fs::create_directories(systemFolder_);
        fs::create_directories(root_.path() + "/etc"); // the host watches the time zone there
        makeUserFolder();
        fs::create_directories(fs::path(kinbolt_).parent_path());
        fs::create_directories(records_);
        ASSERT_EQ(::chmod(records_.c_str(), 01777), 0);
        // One record per scan: launches run as different users.
        std::ofstream(kinbolt_) << "#!/bin/sh\necho \"$1 $2 $(id -u)\" > " << records_
                                << "/launch.$1\n";
        ASSERT_EQ(::chmod(kinbolt_.c_str(), 0755), 0);
    }

    // nobody's home under the root prefix, the user's own from its home down.
    void makeUserFolder() {
        fs::create_directories(userFolder_);
        const fs::path home = fs::path(root_.path()) / "nonexistent";
        for (fs::path path = userFolder_; path != home.parent_path(); path = path.parent_path()) {
            ASSERT_EQ(::chown(path.c_str(), kServiceUser, kServiceUser), 0);
        }
    }

    void startHost() {
        host_ = testing::ChildProcess::start({TOLLMARK_TEST_HOST});
        ASSERT_TRUE(host_);
        ASSERT_TRUE(host_->waitForLine("ready", 60s));
    }

    void writeDefinition(const std::string& path, pl::Dictionary definition, uid_t owner) {
        ASSERT_TRUE(pl::writeFile(path, pl::Value(std::move(definition)), pl::Format::Xml));
        ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
    }

    std::vector<std::string> launches() const {
        std::vector<std::string> lines;
        for (const auto& entry : fs::directory_iterator(records_)) {
            std::ifstream file(entry.path());
            for (std::string line; std::getline(file, line);) {
                lines.push_back(line);
            }
        }
        std::sort(lines.begin(), lines.end());
        return lines;
    }

    testing::ScopedRoot root_;
    std::string systemFolder_ =
        root_.path() + "/Library/Application Support/Tavrel Anti-Virus/Scans";
    std::string userFolder_ =
        root_.path() + "/nonexistent/Library/Application Support/Tavrel Anti-Virus/Scans";
    std::string kinbolt_ =
        root_.path() + "/Library/Tavrel Anti-Virus/TavrelAntiVirus.app/Contents/MacOS/Kinbolt";
    std::string records_ = root_.path() + "/records";
    RunLoop loop_;
    std::unique_ptr<testing::ChildProcess> host_;
};

TEST_F(TollmarkServiceTest, ScheduleRenameAndUnscheduleWithTheirNotifications) {
    startHost();
    notify::DistributedNotificationCenter center(loop_);
    std::vector<std::string> heard;
    auto handler = [&](const notify::DistributedNotification& notification) {
        heard.push_back(notification.name + " " +
                        *notification.userInfo.at(kKVQPreferenceScanIdentifier).ifString());
    };
    auto scheduled = center.addObserver(kKVQScanScheduledNotification, "", handler);
    auto unscheduled = center.addObserver(kKVQScanUnscheduledNotification, "", handler);
    ASSERT_TRUE(scheduled && unscheduled);

    KVQTollmarkProtocol();
    TavrelDistantObject proxy(kKVQTollmarkServiceName, kKVQTollmarkProtocolName, std::nullopt);
    const auto answer =
        proxy.forward(kScheduleScan, {"Nightly", "nightly", std::int64_t{0},
                                      pl::Array{"Monday", "Friday"}, pl::Array{"03:00"}});
    EXPECT_EQ(answer.value().ifBool(), true);
    EXPECT_EQ(proxy.forward(kScanIsScheduled, {"nightly"}).value().ifBool(), true);
    proxy.forward(kRenameScan, {"Every night", "nightly"});
    ASSERT_FALSE(proxy.recentException());

    const auto list = proxy.forward(kScheduledScanList, {});
    const pl::Array* lines = list.value().ifArray();
    ASSERT_TRUE(lines != nullptr);
    ASSERT_EQ(lines->size(), 2u);
    for (const pl::Value& line : *lines) {
        const std::string& text = *line.ifString();
        EXPECT_TRUE(text.starts_with("nightly" + std::string(29, ' ') + " | ")) << text;
        EXPECT_TRUE(text.ends_with(" | 03:00:00 | Every night")) << text;
    }
    EXPECT_TRUE(proxy.forward(kNextScheduledScanDate, {}).value().ifDate());

    EXPECT_EQ(proxy.forward(kUnscheduleScan, {"nightly"}).value().ifBool(), true);
    EXPECT_EQ(proxy.forward(kUnscheduleScan, {"unknown"}).value().ifBool(), false);
    EXPECT_TRUE(proxy.forward(kNextScheduledScanDate, {}).isNil());

    ASSERT_TRUE(loop_.runUntil([&] { return heard.size() >= 2; }, 30s));
    tavrel::testing::runToShowNothingHappens(loop_, 200ms); // the unknown identifier posts nothing
    EXPECT_EQ(heard,
              (std::vector<std::string>{"KVQScanScheduled nightly", "KVQScanUnscheduled nightly"}));
}

TEST_F(TollmarkServiceTest, APlainUserSchedulesOnlyItsOwnScans) {
    startHost();
    const std::string user = std::to_string(kServiceUser);
    auto asUser = [&](std::vector<std::string> call) {
        call.insert(call.begin(), TOLLMARK_TEST_CLIENT);
        return testing::commandOutput(testing::asPlainUser(call));
    };
    // Another owner, or root: refused.
    EXPECT_TRUE(asUser({"schedule", "Roots", "rootscan", "0", "Monday", "03:00"})
                    .starts_with("exception:"));
    EXPECT_TRUE(
        asUser({"schedule", "Other", "other", "1", "Monday", "03:00"}).starts_with("exception:"));
    // Its own: allowed, and then only it (or root) may rename or unschedule it.
    EXPECT_EQ(asUser({"schedule", "Mine", "mine", user, "Monday", "03:00"}), "YES\n");

    KVQTollmarkProtocol();
    TavrelDistantObject proxy(kKVQTollmarkServiceName, kKVQTollmarkProtocolName, std::nullopt);
    proxy.forward(kScheduleScan,
                  {"Roots", "rootscan", std::int64_t{0}, pl::Array{"Monday"}, pl::Array{"04:00"}});
    EXPECT_TRUE(asUser({"unschedule", "rootscan"}).starts_with("exception:"));
    EXPECT_TRUE(asUser({"rename", "Taken", "rootscan"}).starts_with("exception:"));
    EXPECT_TRUE(asUser({"schedule", "Taken", "rootscan", user, "Monday", "03:00"})
                    .starts_with("exception:"));
    // Reload is root's: the plain user's call changes nothing.
    asUser({"reload"});
    EXPECT_EQ(proxy.forward(kScanIsScheduled, {"rootscan"}).value().ifBool(), true);
    // Listing is for anyone.
    const std::string listing = asUser({"list"});
    EXPECT_NE(listing.find("| Roots\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find("| Mine\n"), std::string::npos) << listing;
    EXPECT_EQ(asUser({"unschedule", "mine"}), "YES\n");
}

// A definition due a few seconds ahead starts Kinbolt: as root for the system folder, as the
// user for the user's folder, whatever that file says its owner is.
TEST_F(TollmarkServiceTest, DueDefinitionsStartKinboltAsTheirOwners) {
    startHost();
    // Eight seconds ahead in whole seconds, counted just before the reload: schedules count from
    // five seconds after it, which leaves a loaded machine three seconds to get there.
    const auto [due, day, time] = testing::dueIn(8);
    // Copies of the bindings: clang 14 (clang-tidy) cannot capture a structured binding.
    auto definition = [day = day, time = time](const std::string& identifier) {
        return pl::Dictionary{{"Name", identifier},
                              {"Identifier", identifier},
                              {"ScheduleEnabled", true},
                              {"ScheduleDays", pl::Array{day}},
                              {"ScheduleTimes", pl::Array{time}}};
    };
    writeDefinition(systemFolder_ + "/system.plist", definition("system"), 0);
    auto claim = definition("users");
    claim["OwnerUID"] = std::int64_t{0};
    writeDefinition(userFolder_ + "/users.plist", claim, kServiceUser);

    KVQTollmarkProtocol();
    TavrelDistantObject proxy(kKVQTollmarkServiceName, kKVQTollmarkProtocolName, std::nullopt);
    proxy.forward(kReloadScheduledScans, {});
    ASSERT_EQ(proxy.forward(kScanIsScheduled, {"users"}).value().ifBool(), true);
    const std::string user = std::to_string(kServiceUser);
    tavrel::testing::eventually([&] { return launches().size() >= 2; }, 20s);
    EXPECT_EQ(launches(), (std::vector<std::string>{"system 0 0", "users " + user + " " + user}));
}

} // namespace
} // namespace tavrel::scheduler
