/*
 * Checks how the live-lookup configuration file is created, merged with an existing file and
 * rewritten after a settings change. Most tests call the writer directly, on a fixture that
 * provides the product folder and a standardised common group. The last one connects the writer to
 * a real notification center and run loop, to show when the rewrite happens. Contents are compared
 * by reading the file back from disk.
 */
#include "configd/core/nqx_configuration.h"
#include "configd/core/tests/settings_test_fixture.h"
#include "platform/log/capture.h"
#include "platform/notify/distributed_center.h"
#include "platform/paths/paths.h"
#include "platform/plist/atomic_file.h"
#include "platform/runloop/run_loop.h"
#include "platform/sysinfo/sysinfo.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavrel::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The customer id expected in the file as long as no customer-id file has been delivered.
constexpr std::string_view kBusinessDefaultId = "c4d2a7e19b3f4c088e5a1f6b2d907e34";

class NQXConfigurationTest : public SettingsTest {
  protected:
    void SetUp() override {
        // The writer does not make this folder itself; the failed-write test relies on that by
        // removing it.
        std::filesystem::create_directories(resolved(paths::kProductDir));
        common_ = std::make_shared<KVQCommonPreferences>(environment());
        // Standardising stores a machine id in the domain, which machineId() then reads back for
        // the expected contents.
        common_->standardizePreferenceFile();
    }

    std::string path() const { return resolved(paths::kLiveLookupConfiguration); }

    // An unreadable file, or one whose root is not a dictionary, gives an empty dictionary, so a
    // comparison fails cleanly instead of dereferencing a missing value.
    pl::Dictionary onDisk() const {
        pl::DecodeResult read = pl::readFile(path());
        return read && read.value->isDictionary() ? *read.value->ifDictionary() : pl::Dictionary{};
    }

    std::string machineId() {
        return common_->stringForKey(self_, "NimbrelMachineID").value_or("?");
    }

    std::shared_ptr<KVQCommonPreferences> common_;
};

TEST_F(NQXConfigurationTest, ANewFileHoldsTheDefaultsAndTheIds) {
    KVQNQXConfiguration writer(common_);
    ASSERT_TRUE(writer.createConfiguration());
    // The whole dictionary is compared, so an unexpected extra key fails the test just as a
    // missing one does.
    EXPECT_EQ(onDisk(), (pl::Dictionary{
                            {"NQXHexIDCustomer", pl::Value(kBusinessDefaultId)},
                            {"NQXHexIDMachine", pl::Value(machineId())},
                            {"NQXServerList", pl::Value("00010203")},
                            {"NQXTopLevelDomain", pl::Value("nqx.invalid")},
                            {"NQXTimeout", pl::Value(250)},
                            {"NQXTTLFile", pl::Value(60)},
                            {"NQXMaxSessions", pl::Value(10)},
                        }));
    struct stat status {};
    ASSERT_EQ(::stat(path().c_str(), &status), 0);
    // The mask 07777 drops the file-type bits but keeps setuid, setgid and sticky, so the mode
    // must be exactly 0644.
    EXPECT_EQ(status.st_mode & 07777, 0644u);
    // Only a root process can hand a file to root and the administrators' group, so ownership is
    // checked only then; group 0 is expected where no such group is found.
    if (::geteuid() == 0) {
        EXPECT_EQ(status.st_uid, 0u);
        EXPECT_EQ(status.st_gid, sysinfo::adminGroupId().value_or(0));
    }
    // The decoded dictionary does not tell which plist format was written; the first five bytes
    // do.
    std::ifstream in(path());
    std::string start(5, '\0');
    in.read(start.data(), 5);
    EXPECT_EQ(start, "<?xml");
}

TEST_F(NQXConfigurationTest, AdministratorsEditsAreKeptOnlyTheIdsFollowTheSettings) {
    // The seed has an outdated customer id, no machine id, two edited values and an unknown key.
    // Only the two ids may change: the edits and "Extra" stay, and defaults the seed leaves out,
    // such as "NQXTTLFile", are not filled in.
    writeSuiteFile(paths::kLiveLookupConfiguration,
                   {{"NQXHexIDCustomer", pl::Value("old")},
                    {"NQXTimeout", pl::Value(500)},
                    {"NQXTopLevelDomain", pl::Value("lookup.example")},
                    {"Extra", pl::Value(true)}});
    KVQNQXConfiguration writer(common_);
    ASSERT_TRUE(writer.createConfiguration());
    EXPECT_EQ(onDisk(), (pl::Dictionary{{"NQXHexIDCustomer", pl::Value(kBusinessDefaultId)},
                                        {"NQXHexIDMachine", pl::Value(machineId())},
                                        {"NQXTimeout", pl::Value(500)},
                                        {"NQXTopLevelDomain", pl::Value("lookup.example")},
                                        {"Extra", pl::Value(true)}}));
}

TEST_F(NQXConfigurationTest, AFileThatDoesNotParseIsReplacedByDefaults) {
    // The tags are never closed, so there is nothing to merge with, and creation must still
    // succeed.
    writeSuiteText(paths::kLiveLookupConfiguration, "<plist><dict>");
    KVQNQXConfiguration writer(common_);
    ASSERT_TRUE(writer.createConfiguration());
    EXPECT_EQ(onDisk().at("NQXTimeout"), pl::Value(250));
}

TEST_F(NQXConfigurationTest, AFailedWriteIsLoggedAsAnError) {
    // A missing folder makes the write fail even when the tests run as root, which removing write
    // permission would not.
    std::filesystem::remove_all(resolved(paths::kProductDir));
    KVQNQXConfiguration writer(common_);
    // The capture starts right before the call, so the count of one covers that call alone.
    log::ScopedLogCapture capture;
    EXPECT_FALSE(writer.createConfiguration());
    ASSERT_EQ(capture.records().size(), 1u);
    EXPECT_EQ(capture.records()[0].level, log::Level::Error);
    EXPECT_THAT(capture.records()[0].message,
                HasSubstr("Cannot write the live-lookup configuration file"));
}

// The file is never created up front, so its mere existence shows whether the handler wrote it.
TEST_F(NQXConfigurationTest, OnlyACustomerIdChangeRewritesTheFile) {
    KVQNQXConfiguration writer(common_);
    writer.handleGlobalSettingsDidChange(
        {{std::string(KVQGlobalSettingsKeyModified), pl::Value("AutoLaunch")}});
    EXPECT_FALSE(std::filesystem::exists(path()));
    writer.handleGlobalSettingsDidChange(
        {{std::string(KVQGlobalSettingsKeyModified), pl::Value("NimbrelCustomerID")}});
    EXPECT_TRUE(std::filesystem::exists(path()));
}

// Builds its own environment instead of using SettingsTest, because the group has to post through
// the same center that the writer observes.
TEST(NQXConfigurationDeliveryTest, ACustomerIdChangeRewritesTheFileFromTheRunLoopNotTheWrite) {
    ScopedRoot root;
    std::filesystem::create_directories(paths::resolve(paths::kProductDir));
    RunLoop loop;
    notify::DistributedNotificationCenter center(loop);
    KVQSettingsEnvironment environment{std::make_shared<DistributedNotificationPoster>(center),
                                       std::make_shared<InMemoryCredentialStore>(),
                                       {}};
    auto common = std::make_shared<KVQCommonPreferences>(environment);
    common->standardizePreferenceFile();
    KVQNQXConfiguration writer(common);
    ASSERT_TRUE(writer.startObserving(center));
    ASSERT_TRUE(writer.createConfiguration());

    const std::string delivered = "00112233445566778899aabbccddeeff";
    {
        // The temporary stream is destroyed at the end of its statement, so the id has reached the
        // file before the group reads it.
        std::filesystem::create_directories(
            std::filesystem::path(paths::resolve(paths::kCustomerIdFile)).parent_path());
        std::ofstream(paths::resolve(paths::kCustomerIdFile)) << delivered;
    }
    // An unreadable file or a missing key gives an empty string, which equals neither id, so the
    // wait below simply goes on.
    auto fileCustomerId = [] {
        pl::DecodeResult read = pl::readFile(paths::resolve(paths::kLiveLookupConfiguration));
        const pl::Value* id = read ? read.value->find("NQXHexIDCustomer") : nullptr;
        return id != nullptr ? id->stringOr("") : std::string();
    };
    // Reading the key makes the group notice the delivered id and announce the change. The caller
    // gets the new id at once, while the file must still hold the old one because the loop has not
    // run yet.
    EXPECT_EQ(common->stringForKey(CallerIdentity::thisProcess(), "NimbrelCustomerID"), delivered);
    EXPECT_EQ(fileCustomerId(), kBusinessDefaultId);
    // Running the loop delivers the notification; 30 s is only the limit, as the wait ends once
    // the new id is in the file.
    EXPECT_TRUE(loop.runUntil([&] { return fileCustomerId() == delivered; }, 30s));
}

} // namespace
} // namespace tavrel::testing
