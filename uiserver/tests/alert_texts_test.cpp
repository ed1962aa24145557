// What the alerts say: the threat alert's seen set, count and bodies over the reset period, the
// file another user's, and the device-control alert's titles and bodies.
#include "platform/testsupport/program_run.h"
#include "platform/testsupport/testsupport.h"
#include "uiserver/alert_texts.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavrel::uiserver {
namespace {

// Checks the wording and the bookkeeping behind both alerts without opening a window. Threat cases
// build a dictionary, hand it to a ThreatAlertState and compare outcome, texts, button flag and
// count; the state remembers ids between calls, so the order of the steps matters. In this process
// a fixed answer replaces the file lookup, while the real lookup runs in a probe program, started
// as a plain user because file permissions do not hold root back. Device cases keep no state: each
// list of events goes straight to deviceAlertTexts.
pl::Dictionary threat(std::uint64_t id, const std::string& name, std::vector<std::int64_t> actions,
                      bool cleanupStarted = false, const std::string& path = "/gone/file") {
    pl::Array actionList;
    for (std::int64_t action : actions) {
        actionList.push_back(pl::Value(action));
    }
    // The path sits one level down, in a component inside the ThreatComponents array, so a case
    // can drop the path by erasing that single key.
    pl::Dictionary component{{"FilePath", pl::Value(path)}};
    return pl::Dictionary{{"ThreatId", pl::Value(id)},
                          {"ThreatName", pl::Value(name)},
                          {"Actions", pl::Value(actionList)},
                          {"OnAccessCleanupStarted", pl::Value(cleanupStarted)},
                          {"ThreatComponents", pl::Value(pl::Array{pl::Value(component)})}};
}

enum class Step { Threat, TimerReset };

// Each row acts on the state the rows before it left behind. Adding, removing or moving a row
// changes the counts in the later bodies.
struct ThreatStep {
    const char* name;
    Step step;
    pl::Dictionary threat;
    ThreatAlertState::Outcome outcome;
    const char* body;           // prefix, when shown
    std::optional<bool> button; // set for a several-threats body
};

// The cases of one period and the next, in order, on one alert state.
TEST(ThreatAlertState, SeenSetCountAndBodiesOverThePeriod) {
    using Outcome = ThreatAlertState::Outcome;
    // Ids 1 to 4 bring the count to 4, and the repeat of id 1 adds nothing. After the reset id 1
    // is new again, and id 9 makes 2. The button follows the newest threat's actions: {3} gives
    // false, {2} true, {2, 8} false although 2 is present, and an empty list true.
    const ThreatStep steps[] = {
        {"first threat", Step::Threat, threat(1, "EICAR-Test", {}), Outcome::Show,
         "'Virus/Spyware' EICAR-Test has been detected and blocked", std::nullopt},
        {"same id again", Step::Threat, threat(1, "EICAR-Test", {}), Outcome::AlreadySeen, "",
         std::nullopt},
        {"second threat 10 s later, deleted", Step::Threat, threat(2, "Other", {3}), Outcome::Show,
         "2 threats have been detected", false},
        {"third, moved", Step::Threat, threat(3, "Third", {2}), Outcome::Show,
         "3 threats have been detected", true},
        {"fourth, code 8", Step::Threat, threat(4, "Fourth", {2, 8}), Outcome::Show,
         "4 threats have been detected", false},
        {"timer reset", Step::TimerReset, {}, Outcome::Show, "", std::nullopt},
        {"first id after the reset", Step::Threat, threat(1, "EICAR-Test", {0}, true),
         Outcome::Show,
         "'Virus/Spyware' EICAR-Test has been detected.\nCleanup will be performed automatically.",
         std::nullopt},
        {"markup in the name", Step::Threat, threat(9, "<b>x</b>", {}), Outcome::Show,
         "2 threats have been detected", true},
    };
    // False means that no file is hidden from the user, so these rows never end as NotForUser.
    ThreatAlertState state([](const std::string&) { return false; });
    for (const ThreatStep& step : steps) {
        SCOPED_TRACE(step.name);
        if (step.step == Step::TimerReset) {
            // A reset row checks the count alone; its outcome, body and button columns are not
            // read.
            state.resetThreatsSeen();
            EXPECT_EQ(state.threatCount(), 0u);
            continue;
        }
        const auto result = state.displayAlertForThreat(step.threat);
        EXPECT_EQ(result.outcome, step.outcome);
        if (result.outcome == Outcome::Show) {
            EXPECT_EQ(result.texts.title, "Threat detected by Tavrel");
            // Only the length the row gives is compared, so the text after it may vary. A body
            // shorter than that still fails, because substr then returns the whole shorter text.
            EXPECT_EQ(result.texts.body.substr(0, std::string(step.body).size()), step.body);
        }
        // The flag must be empty, not false, for a repeat and for the first threat of a period.
        EXPECT_EQ(result.quarantineEnabled, step.button);
    }
}

TEST(ThreatAlertState, ActionTextAndMissingComponents) {
    // True makes every file that is looked up count as hidden.
    ThreatAlertState state([](const std::string&) { return true; });
    // No components: taken as a file that does not exist, so the hidden-file rule never applies.
    pl::Dictionary noComponents = threat(5, "Name", {3});
    noComponents.erase("ThreatComponents");
    const auto result = state.displayAlertForThreat(noComponents);
    ASSERT_EQ(result.outcome, ThreatAlertState::Outcome::Show);
    EXPECT_NE(result.texts.body.find("'Virus/Spyware' Name has been detected.\n"),
              std::string::npos);
    EXPECT_NE(result.texts.body.find("deleted"), std::string::npos) << result.texts.body;
    // A hidden file is not marked seen: nothing counts.
    EXPECT_EQ(state.displayAlertForThreat(threat(6, "Hidden", {})).outcome,
              ThreatAlertState::Outcome::NotForUser);
    // The one counted threat is id 5 from above.
    EXPECT_EQ(state.threatCount(), 1u);
}

// As a plain user: a file that exists but is not readable gives no alert; one that is readable,
// or gone, does.
TEST(ThreatAlertState, FilesAsAPlainUser) {
    // An assertion, not a skip: without root this test fails.
    ASSERT_EQ(::geteuid(), 0u) << "needs root to act as a plain user";
    tavrel::testing::ScopedTempDir dir;
    // The plain user must be able to pass through this folder. Otherwise looking up "open" and
    // "gone" would be refused too, just as for the file in the closed folder.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string secret = dir.path() + "/secret";
    const std::string open = dir.path() + "/open";
    std::ofstream(secret) << "x";
    std::ofstream(open) << "x";
    // Set explicitly, because the mode of a file made by ofstream depends on the umask.
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    ASSERT_EQ(::chmod(open.c_str(), 0644), 0);
    const std::string closedFolder = dir.path() + "/closed";
    // Here the file's own mode does not matter: 0700 on the folder refuses the lookup itself. That
    // must not be mistaken for a file that is gone.
    ASSERT_EQ(::mkdir(closedFolder.c_str(), 0700), 0);
    std::ofstream(closedFolder + "/inside") << "x";
    const std::pair<std::string, std::string> cases[] = {
        {secret, "not for user"},
        {closedFolder + "/inside", "not for user"},
        {open, "shown"},
        {dir.path() + "/gone", "shown"},
    };
    for (const auto& [path, outcome] : cases) {
        SCOPED_TRACE(path);
        // The probe creates its state without a predicate, so the default file check runs with the
        // plain user's rights. A new process for each path also starts with an empty seen set,
        // which is needed because the probe uses id 7 every time.
        const auto run =
            tavrel::testing::runProgram(tavrel::testing::asPlainUser({TAVREL_ALERT_PROBE, path}));
        // The probe returns 0 for all three outcomes and 2 for a wrong argument count, so the
        // outcome itself has to be read from the output.
        ASSERT_EQ(run.status, 0) << run.errors;
        EXPECT_EQ(run.output, outcome + "\n");
    }
}

pl::Value deviceEvent(std::int64_t right, std::int64_t type) {
    return pl::Value(pl::Dictionary{{"com.tavrel.devctrl.device.right", pl::Value(right)},
                                    {"com.tavrel.devctrl.device.devicetype", pl::Value(type)}});
}

struct DeviceCase {
    const char* name;
    pl::Array events;
    const char* title;
    const char* body;
};

TEST(DeviceAlertTexts, TitlesAndBodies) {
    // One event gives a sentence naming the device. Two events of type 2 give the plural wording
    // but list the type once. Types 1 and 4 together get the "Devices blocked" title and the
    // general body, even though both are read-only.
    const DeviceCase cases[] = {
        {"one blocked removable storage",
         {deviceEvent(2, 1)},
         "Devices blocked",
         "This computer has attempted to use a removable storage device in a way that is not "
         "consistent with your organization's security policy."},
        {"one read-only wireless",
         {deviceEvent(4, 4)},
         "Write access blocked",
         "This computer has attempted to use a wireless device. Your organization's security "
         "policy "
         "only allows read access to this device."},
        {"two read-only secure storages",
         {deviceEvent(4, 2), deviceEvent(4, 2)},
         "Write access blocked",
         "This computer has attempted to use devices of the following types listed below. Your "
         "organization's security policy only allows read access to these devices.\n\n\tSecure "
         "removable storage"},
        {"types 1 and 4, read-only",
         {deviceEvent(4, 1), deviceEvent(4, 4)},
         "Devices blocked",
         "This computer has attempted to use devices of the following types in ways that are not "
         "consistent with your organization's security policy:\n\n\tRemovable storage\n\tWireless"},
        {"unknown type",
         {deviceEvent(2, 5)},
         "Devices blocked",
         "This computer has attempted to use an unknown device in a way that is not consistent "
         "with "
         "your organization's security policy."},
    };
    for (const DeviceCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto texts = deviceAlertTexts(c.events);
        ASSERT_TRUE(texts);
        EXPECT_EQ(texts->title, c.title);
        EXPECT_EQ(texts->body, c.body);
    }
    // An empty list gives no texts at all, not a pair of empty strings.
    EXPECT_FALSE(deviceAlertTexts({}));
}

} // namespace
} // namespace tavrel::uiserver
