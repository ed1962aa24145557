/*
 * Asks the threat functions about hand-made threat dictionaries and compares their answers and log
 * texts. Two builders assemble the dictionaries and leave optional keys out altogether, because an
 * absent key has a meaning of its own to the functions. One table sends its threats through the
 * yes-or-no questions, the path list and both log texts; the smaller tests cover partial clean-up,
 * the component limit, the dropping of a serialisation and the time stamp.
 */
#include "outside/scankit/threat_functions.h"
#include "outside/scankit/threat_keys.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace scankit {
namespace {

// Location and file path are separate arguments because different functions read them: the log
// prefers the location, while the path list takes only the file path.
pl::Value component(std::string location, std::string path, std::string originalPath = "") {
    pl::Value value;
    value.set(QDMThreatComponentLocationInformation, location);
    value.set(QDMThreatComponentFilePath, path);
    // An original place marks a component that has left it, so the keys are written only when
    // there is one. ThreatInvalidateSerialisation counts a component with a non-empty original
    // location as out of place.
    if (!originalPath.empty()) {
        value.set(QDMThreatComponentOriginalLocation, originalPath);
        value.set(QDMThreatComponentOriginalFilePath, originalPath);
    }
    return value;
}

// Actions are listed oldest first, as the functions look only at the last one.
pl::Dictionary threat(pl::Array components, pl::Array actions, bool disinfectable,
                      std::optional<int> scanType) {
    pl::Value value;
    value.set(QDMThreatName, "Test-Threat");
    value.set(QDMThreatComponents, std::move(components));
    if (!actions.empty()) {
        value.set(QDMThreatActions, std::move(actions));
    }
    value.set(QDMThreatIsDisinfectable, disinfectable);
    // Without a scan type the key stays absent, which ThreatFoundByOnAccess answers with yes.
    if (scanType) {
        value.set(QDMThreatScanType, *scanType);
    }
    // The value is a dictionary after the first set, so there is something to dereference; the
    // result is a copy, since the value ends with this function.
    return *value.ifDictionary();
}

struct ThreatCase {
    const char* what;
    pl::Dictionary threat;
    bool foundByOnAccess;
    bool moved;
    bool failedCleanup;
    bool cleanupable;
    std::vector<std::string> paths;
    // Begins with the quote that closes the threat's name, because the check appends it directly
    // to that name.
    std::string actionLineEnd; // "" when no action is logged
};

TEST(ThreatFunctions, AnswerAboutThreatDictionaries) {
    // Only the last action counts: {4, 7} ends in a failed delete, while {5, 3} ends in a deletion
    // and so is no failure. The vanished component has an original path but no current one, so it
    // is neither moved nor cleanupable. In the last row /tmp/c has a location but no file path and
    // drops out of the path list, and the log line names the place of the first component, /tmp/b.
    const std::vector<ThreatCase> cases = {
        {"found on demand, nothing done",
         threat({component("/tmp/a", "/tmp/a")}, {}, true, 1),
         false,
         false,
         false,
         true,
         {"/tmp/a"},
         ""},
        {"no scan type counts as on access",
         threat({component("/tmp/a", "/tmp/a")}, {}, true, {}),
         true,
         false,
         false,
         true,
         {"/tmp/a"},
         ""},
        {"moved into the infected folder",
         threat({component("/inf/a", "/inf/a", "/tmp/a")}, {2}, true, 0),
         true,
         true,
         false,
         true,
         {"/inf/a"},
         "' in /tmp/a moved to /inf/a"},
        {"a component that vanished is not moved",
         threat({component("", "", "/tmp/a")}, {}, true, 0),
         true,
         false,
         false,
         false,
         {},
         ""},
        {"failed delete is the latest action",
         threat({component("/tmp/a", "/tmp/a")}, {4, 7}, true, 1),
         false,
         false,
         true,
         true,
         {"/tmp/a"},
         "' in /tmp/a could not be deleted"},
        {"an earlier failure followed by a deletion",
         threat({component("/tmp/a", "/tmp/a")}, {5, 3}, true, 1),
         false,
         false,
         false,
         true,
         {"/tmp/a"},
         "' in /tmp/a deleted"},
        {"not disinfectable",
         threat({component("/tmp/a", "/tmp/a")}, {4}, false, 0),
         true,
         false,
         false,
         false,
         {"/tmp/a"},
         "' in /tmp/a not disinfected: no disinfection available"},
        {"multi-component paths in order, empty paths skipped",
         threat({component("/tmp/b", "/tmp/b"), component("/tmp/c", ""),
                 component("/tmp/a", "/tmp/a")},
                {1}, true, 1),
         false,
         false,
         false,
         true,
         {"/tmp/b", "/tmp/a"},
         "' in /tmp/b disinfected"},
    };
    for (const ThreatCase& row : cases) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(ThreatFoundByOnAccess(row.threat), row.foundByOnAccess);
        EXPECT_EQ(ThreatHasBeenMoved(row.threat), row.moved);
        EXPECT_EQ(ThreatFailedAutomaticCleanup(row.threat), row.failedCleanup);
        EXPECT_EQ(ThreatIsCleanupable(row.threat), row.cleanupable);
        EXPECT_EQ(ThreatComponentFilePaths(row.threat), row.paths);
        const std::string actionLine = threatActionLogString(row.threat);
        if (row.actionLineEnd.empty()) {
            EXPECT_EQ(actionLine, "");
        } else {
            // Only the end is compared, as the line starts with a time stamp that changes from run
            // to run.
            EXPECT_TRUE(actionLine.ends_with("Threat: 'Test-Threat" + row.actionLineEnd))
                << actionLine;
            // Both lines are stamped with the time of the call (these events carry no detection
            // date), and a busy machine lets a second pass between the two calls.
            const auto withoutStamp = [](const std::string& line) {
                const std::size_t words = line.find(" Threat: ");
                return words == std::string::npos ? line : line.substr(words);
            };
            // The full text puts the action line after a line break, so its last line must say the
            // same as the action line alone.
            const std::string logged = threatLogString(row.threat);
            const std::size_t lastLine = logged.rfind('\n');
            // Must stop the test here: npos + 1 wraps to 0, and the comparison below would then
            // take the whole text for its last line.
            ASSERT_NE(lastLine, std::string::npos) << logged;
            EXPECT_EQ(withoutStamp(logged.substr(lastLine + 1)), withoutStamp(actionLine));
        }
    }
}

TEST(ThreatFunctions, PartiallyCleanedUpWhenSomeComponentsWereDisinfectedAndOthersNot) {
    // Gives a component a result of 1, of 0 or none at all. Only 1 counts as disinfected; 0 and an
    // absent result both count as left over.
    const auto withResult = [](std::optional<int> result) {
        pl::Value value = component("/tmp/a", "/tmp/a");
        if (result) {
            value.set(QDMThreatComponentDisinfectionResult, *result);
        }
        return value;
    };
    const struct {
        const char* what;
        pl::Array components;
        bool partially;
    } cases[] = {
        {"no components", {}, false},
        {"nothing disinfected", {withResult(0), withResult({})}, false},
        {"everything disinfected", {withResult(1), withResult(1)}, false},
        {"one of two disinfected", {withResult(1), withResult(0)}, true},
        {"one disinfected, one without a result", {withResult({}), withResult(1)}, true},
    };
    // The answer is yes only when both kinds occur, so an empty list gives no, and so does a list
    // where all components fared alike.
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(ThreatHasBeenPartiallyCleanedUp(threat(row.components, {}, true, 1)),
                  row.partially);
    }
}

TEST(ThreatFunctions, LimitsKeepTheNewestComponentsAndDropStaleSerialisations) {
    pl::Array many;
    // 300 components against a limit of 128: the first 172 are erased and numbers 172 to 299 stay,
    // so the last one must be unchanged.
    for (int index = 0; index < 300; ++index) {
        many.push_back(component("/tmp/" + std::to_string(index), "/tmp/" + std::to_string(index)));
    }
    pl::Dictionary limited = threat(many, {}, true, 1);
    limited[std::string(QDMThreatSerialisation)] = pl::Data{1, 2, 3};
    ThreatLimitToMaxComponents(limited);
    ThreatInvalidateSerialisation(limited);
    const pl::Array& kept = *limited[std::string(QDMThreatComponents)].ifArray();
    ASSERT_EQ(kept.size(), 128u);
    EXPECT_EQ(kept.back(), many.back());
    EXPECT_TRUE(limited.contains(QDMThreatSerialisation)) << "every component is still in place";

    // The second component has no current location and does have an original one. One component
    // out of place is enough to drop the serialisation of the whole threat.
    pl::Dictionary gone =
        threat({component("/tmp/a", "/tmp/a"), component("", "", "/tmp/b")}, {}, true, 1);
    gone[std::string(QDMThreatSerialisation)] = pl::Data{1};
    ThreatInvalidateSerialisation(gone);
    EXPECT_FALSE(gone.contains(QDMThreatSerialisation));
}

TEST(ThreatFunctions, TimeStampIsDateAndTime) {
    const std::string stamp = threatTimeStamp();
    // Ten characters of date, a space and eight of time make 19. The size has to be settled before
    // the characters are indexed, since the stamp is empty when the local time cannot be worked
    // out.
    ASSERT_EQ(stamp.size(), 19u) << stamp;
    EXPECT_EQ(stamp[4], '-');
    EXPECT_EQ(stamp[10], ' ');
    EXPECT_EQ(stamp[13], ':');
}

} // namespace
} // namespace scankit
