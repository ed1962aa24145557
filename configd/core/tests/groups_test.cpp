/*
 * Runs one set of default-value checks over four settings groups, then pins details of the common
 * and the device-control group. A table pairs each group's domain and service name with a factory,
 * so that a test can build the group afresh on the fixture's environment. The tests standardise a
 * group's preference file first and then compare the property list on disk with what the group
 * reports in memory.
 */
#include "configd/core/app_control_preferences.h"
#include "configd/core/common_preferences.h"
#include "configd/core/device_control_preferences.h"
#include "configd/core/tests/settings_test_fixture.h"
#include "configd/core/update_preferences.h"

#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavrel::testing {
namespace {

using ::testing::IsEmpty;
using ::testing::MatchesRegex;

struct GroupCase {
    std::string_view domain;
    std::string_view serviceName;
    std::function<std::unique_ptr<KVQGlobalSettings>(KVQSettingsEnvironment)> make;
};

// The lambda captures nothing, so the table can be built before any fixture exists; the
// environment arrives when a test calls make.
template <typename Group> GroupCase groupCase() {
    return {Group::kDomain, Group::kServiceName, [](KVQSettingsEnvironment environment) {
                return std::make_unique<Group>(std::move(environment));
            }};
}

const GroupCase kGroups[] = {
    groupCase<KVQCommonPreferences>(),
    groupCase<KVQDeviceControlPreferences>(),
    groupCase<KVQAppControlPreferences>(),
    groupCase<KVQUpdatePreferences>(),
};

class GroupsTest : public SettingsTest {};

TEST_F(GroupsTest, StandardisedFilesHoldEveryDefaultSilently) {
    for (const GroupCase& groupCase : kGroups) {
        SCOPED_TRACE(groupCase.domain);
        std::unique_ptr<KVQGlobalSettings> group = groupCase.make(environment());
        EXPECT_EQ(group->serviceName(), groupCase.serviceName);
        group->standardizePreferenceFile();
        group->registerDefaults();

        const pl::Dictionary onDisk = domainFile(groupCase.domain);
        const pl::Dictionary defaults = group->defaults();
        // Equal sizes together with the lookup of each default key rule out extra keys in the file
        // as well as missing ones.
        ASSERT_EQ(onDisk.size(), defaults.size());
        for (const auto& [key, value] : defaults) {
            SCOPED_TRACE(key);
            ASSERT_EQ(onDisk.count(key), 1u);
            // The machine id is no fixed value, since another object registers a different one, so
            // here only its presence is checked.
            if (key != KVQCommonPreferences::kMachineIdKey) {
                EXPECT_EQ(onDisk.at(key), value);
            }
        }
    }
    // Checked once after the loop, so a change announced by any of the four groups fails the test.
    EXPECT_THAT(posted(), IsEmpty());
}

TEST_F(GroupsTest, StandardisationKeepsStoredValuesAndTheFirstMachineId) {
    // The inner scope destroys the first group before the second is built on the same file, which
    // imitates a restart.
    std::string firstMachineId;
    {
        KVQCommonPreferences common(environment());
        common.standardizePreferenceFile();
        firstMachineId = *domainFile("com.tavrel.kvq").at("NimbrelMachineID").ifString();
        common.setBoolForKeySender(self_, false, "AutoLaunch", std::nullopt);
    }
    EXPECT_THAT(firstMachineId, MatchesRegex("[0-9a-f]{32}"));
    KVQCommonPreferences restarted(environment());
    restarted.standardizePreferenceFile();
    restarted.registerDefaults();
    const pl::Dictionary onDisk = domainFile("com.tavrel.kvq");
    EXPECT_EQ(onDisk.at("NimbrelMachineID"), pl::Value(firstMachineId));
    EXPECT_EQ(onDisk.at("AutoLaunch"), pl::Value(false));
    // The new object's registered default is a different id, so the match above can only come from
    // the stored value being kept.
    EXPECT_NE(restarted.registeredDefaults().at("NimbrelMachineID"), pl::Value(firstMachineId));
}

TEST_F(GroupsTest, DeviceKeysStartAsTheInteger1) {
    KVQDeviceControlPreferences group(environment());
    group.standardizePreferenceFile();
    const pl::Dictionary onDisk = domainFile("com.tavrel.dc");
    for (const char* key : {"DevicesRemovableStorage", "DevicesFloppyDrive", "DevicesOpticalDrive",
                            "DevicesEncryptedStorage", "DevicesModem", "DevicesWireless",
                            "DevicesBluetooth", "DevicesInfrared"}) {
        EXPECT_EQ(onDisk.at(key), pl::Value(1)) << key;
    }
}

} // namespace
} // namespace tavrel::testing
