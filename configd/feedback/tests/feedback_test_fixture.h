// Shared fixture of the feature-feedback tests: the daemon's four groups with standardised files
// under a temporary root, an installed product 9.0.6, and a machine that reports Mac OS X 10.6.8
// on a 64-bit kernel.
#pragma once

#include "configd/core/app_control_preferences.h"
#include "configd/core/common_preferences.h"
#include "configd/core/device_control_preferences.h"
#include "configd/core/tests/settings_test_fixture.h"
#include "configd/core/update_preferences.h"
#include "configd/feedback/feedback_report_name.h"
#include "platform/paths/paths.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::testing {

// Scripted answers of the platform's version queries for major.minor.bugFix.
inline GQJSystemInfo::GestaltQuery gestaltFor(int major, int minor, int bugFix) {
    // Captures the numbers by value, so the query can be stored and called after this function has
    // returned.
    return [=](sysinfo::GestaltSelector selector) -> std::optional<std::int32_t> {
        switch (selector) {
        case sysinfo::GestaltSelector::SystemVersion:
            // Packs one decimal digit into four bits, which leaves minor and bug fix a single
            // digit each, held at 9: 10.6.8 gives 0x1068, but 10.4.11 gives 0x1049. Only the
            // separate selectors can tell 11 from 9.
            return ((major / 10) << 12) | ((major % 10) << 8) | (std::min(minor, 9) << 4) |
                   std::min(bugFix, 9);
        case sysinfo::GestaltSelector::SystemVersionMajor:
            return major;
        case sysinfo::GestaltSelector::SystemVersionMinor:
            return minor;
        case sysinfo::GestaltSelector::SystemVersionBugFix:
            return bugFix;
        }
        return std::nullopt;
    };
}

// Gives the system digits 1006084. The result is a fresh object, so a test may replace one query
// without affecting another test.
inline KVQFeedbackSystemQueries snowLeopard64() {
    KVQFeedbackSystemQueries system;
    system.gestalt = gestaltFor(10, 6, 8);
    system.byteOrder = [] { return std::optional<long>(1234); };
    system.machineName = [] { return std::optional<std::string>("x86_64"); };
    return system;
}

// Splits at the dots and keeps empty labels: "a..b" gives "a", "" and "b", and an empty name gives
// one empty label.
inline std::vector<std::string> labelsOf(std::string_view name) {
    std::vector<std::string> labels;
    std::size_t start = 0;
    // The step moves start past the dot just found before it searches again; in the other order
    // the same dot would be found without end.
    for (std::size_t dot = name.find('.'); dot != std::string_view::npos;
         start = dot + 1, dot = name.find('.', start)) {
        labels.emplace_back(name.substr(start, dot - start));
    }
    // No dot follows the last label, so the loop leaves it for this line.
    labels.emplace_back(name.substr(start));
    return labels;
}

// Owns the four groups and makes them anew whenever SetUp runs, which a test may do itself between
// table cases.
class FeedbackGroupsTest : public SettingsTest {
  protected:
    void SetUp() override {
        // The source of the product digits 090006 in the expected names.
        writeSuiteFile(paths::kProductInfo, {{"ProductVersion", pl::Value("9.0.6")}});
        common_ = standardised<KVQCommonPreferences>();
        deviceControl_ = standardised<KVQDeviceControlPreferences>();
        appControl_ = standardised<KVQAppControlPreferences>();
        update_ = standardised<KVQUpdatePreferences>();
        // Drops whatever was posted while the groups were being made, so a test sees only what its
        // own steps cause.
        clearPosted();
    }

    // Makes a new group on each call and standardises its file before handing it out, so defaults
    // are in place before a test reads or changes a setting.
    template <typename Group> std::shared_ptr<Group> standardised() {
        auto group = std::make_shared<Group>(environment());
        group->standardizePreferenceFile();
        return group;
    }

    // Stores a value the way an internal write does: no sender, nothing announced.
    static void store(KVQGlobalSettings& group, std::string_view key, pl::Value value) {
        group.setObjectForKeyChangeTypeSender(value, key, KVQModificationType::Modified,
                                              std::nullopt);
    }

    // Read from the group rather than fixed in the tests. The "?" cannot equal a 32-character
    // label, so a missing ID makes the comparison fail visibly.
    std::string machineId() {
        return common_->stringForKey(self_, "NimbrelMachineID").value_or("?");
    }

    // Null until SetUp has run. A second SetUp replaces the pointers, so references taken from the
    // old groups must not be kept.
    std::shared_ptr<KVQCommonPreferences> common_;
    std::shared_ptr<KVQDeviceControlPreferences> deviceControl_;
    std::shared_ptr<KVQAppControlPreferences> appControl_;
    std::shared_ptr<KVQUpdatePreferences> update_;
};

} // namespace tavrel::testing
