// Scripting as scripts see it: the real desktop program on a session bus of its own, the real
// TavrelAntiVirus under a temporary root, and gdbus calls from the same user (script_session.sh
// under dbus-run-session), as an administrator or the plain user.
#include "clients/scanserver/scan_server_constants.h"
#include "desktop/testsupport/desktop_daemons.h"
#include "outside/scankit/scan_keys.h"
#include "platform/security/rights_database.h"

#include <sstream>

namespace tavrel::app::testing {
namespace {

const std::string kApplication = "com.tavrel.AntiVirus.Application.";
const std::string kScans = "com.tavrel.AntiVirus.Scans.";
// What a call without a result leaves in an answer line. The trailing space belongs to it, because
// several tests compare the whole answer for equality.
const std::string kNoReturn = "() ";

// Scan This Mac becomes "'Scan This Mac'". The inner quotes make gdbus read the text as a string,
// so that true or a number is not taken for another type, and the outer ones hold a text with
// spaces together. Nothing is escaped, so the text must hold no quotes of its own.
std::string quoted(const std::string& text) {
    return "\"'" + text + "'\"";
}

// Scans are defined on disk first, then script() runs the desktop program once with a list of
// calls and returns one answer for each. State inside the program lasts for one script() call;
// what the daemon and the definition files hold lasts for the whole test.
class ScriptingDaemonTest : public DesktopDaemonsTest {
  protected:
    // A definition of `group` 2 (the system folder) or 4 (owned by `owner`, in their folder).
    void define(const std::string& identifier, const std::string& name, std::uint32_t group,
                uid_t owner, const std::string& folder, pl::Dictionary extraOptions = {}) {
        auto scan = scanclient::ClientScan::create();
        scan->setIdentifier(identifier);
        scan->setName(name);
        scan->setGroup(group);
        scan->setOwnerUID(owner);
        scan->scope().insertObjectInScanItemsAtIndex(
            scankit::QDMScanItem::scanItemWithPathEnabled(folder, true), 0);
        // The options are taken out, changed and set back as a whole, so those not named in
        // extraOptions keep their values and a named one is overridden.
        pl::Dictionary options = scan->configuration()->configOptions();
        for (auto& [key, value] : extraOptions) {
            options[key] = value;
        }
        scan->configuration()->setConfigOptions(options);
        std::string error;
        ASSERT_TRUE(scan->saveScan(&error)) << error;
        // The test process has just written the file, so a user's scan is handed over to that user
        // here. The uid serves as the group id too. A failed ASSERT in this helper ends the helper
        // only, and the calling test goes on.
        if (group == 4) {
            const std::string file = userScanFolder(owner) + "/" + identifier + ".plist";
            ASSERT_EQ(::chown(file.c_str(), owner, owner), 0);
        }
    }
    void waitForRights() {
        // The server defines the system-scan rights as it starts, maybe after its socket answers.
        ASSERT_TRUE(waitFor([] {
            return security::getRight(scanclient::kKVQAuthorizationStopSystemScan) ==
                       security::RightsStatus::Success &&
                   security::getRight(scanclient::kKVQAuthorizationDeleteSystemScan) ==
                       security::RightsStatus::Success;
        }));
    }
    // Runs the program as `user` with the calls in order; their answers in the same order.
    std::vector<std::string> script(DesktopUser user, std::vector<std::string> calls) {
        // The "--" ends the options of dbus-run-session. What follows is the command it runs on
        // the new bus: the session script, with the program and then the calls as its arguments.
        std::vector<std::string> arguments = {"--", TAVREL_SCRIPT_SESSION, TAVREL_DESKTOP_PROGRAM};
        arguments.insert(arguments.end(), calls.begin(), calls.end());
        // The output file holds every earlier program's lines too.
        const std::size_t earlier = guiOutput().size();
        const auto status = runGuiProgram(user, "/usr/bin/dbus-run-session", arguments);
        // A bad exit is recorded without ending the run, so the answers that did come are still
        // compared and printed.
        EXPECT_TRUE(status && status->exitedWith(0)) << guiOutput();
        std::vector<std::string> answers;
        std::istringstream lines(guiOutput().substr(earlier));
        for (std::string line; std::getline(lines, line);) {
            // An answer line reads "CALL <call> => <answer>", and the 4 skips the arrow with its
            // two spaces: "CALL x => () " gives "() ". The first arrow splits the line, so a call
            // must not contain one.
            const auto arrow = line.find(" => ");
            if (line.rfind("CALL ", 0) == 0 && arrow != std::string::npos) {
                answers.push_back(line.substr(arrow + 4));
            }
        }
        // Padding keeps every index up to calls.size() valid when the program stops early. Answers
        // are matched by position alone, so a line missing in the middle moves the later ones up.
        answers.resize(calls.size(), "(no answer)");
        return answers;
    }
    // Starts a system scan of a long folder from the test's own client; returns once it runs.
    void startLongSystemScan(const std::string& identifier, const std::string& folder) {
        // This client stays connected beside the program under test, so a test can later look in
        // its messages for what the server reported about the scan.
        scanserver::testing::Client& starter = connect();
        starter.send(startMessage(identifier, {folder}, 0, 2));
        ASSERT_TRUE(waitFor([&] {
            for (const auto& message : starter.messages) {
                // Progress is the proof that the scan is running; the start message having been
                // sent would not be enough.
                if (scanserver::testing::textOf(message, "MessageType") == "ScanProgress") {
                    return true;
                }
            }
            return false;
        })) << daemonLog();
        // Set only after progress was seen, so tests may use starter_ only once this helper has
        // succeeded.
        starter_ = &starter;
    }
    // What the program wrote, for failure messages.
    std::string programLog(DesktopUser user) const {
        std::ifstream file(root_.path() + "/gui/home-" + std::to_string(uidOf(user)) +
                           "/program.log");
        return std::string(std::istreambuf_iterator<char>(file), {});
    }
    // Borrowed from connect() and not owned; null until startLongSystemScan succeeds.
    scanserver::testing::Client* starter_ = nullptr;
};

TEST_F(ScriptingDaemonTest, CommandsAnswerAndScanLocalVolumesStartsTheDefaultScanOnce) {
    startDaemons();
    // Called for the folder it makes; the default scan must still be running when the last call of
    // the list arrives.
    longScanFolder();
    // Serves as a probe: asking to start a scan that already runs gives an error saying so, which
    // tells the script that the scan is under way.
    const std::string skorlDefault = kScans + "Skorl " + quoted("Scan This Mac");
    std::vector<std::string> calls;
    for (const char* method : {"DisplayScanWindow", "DisplayPreferences",
                               "DisplayQuarantineManager", "DisplayAboutPanel"}) {
        calls.push_back(kApplication + method);
    }
    for (const char* command : {"display scanwindow", "display preferences",
                                "display quarantine manager", "scan everything"}) {
        calls.push_back(kApplication + "RunCommand " + quoted(command));
    }
    calls.push_back(kScans + "Names");
    calls.push_back(kApplication + "ScanLocalVolumes");
    // A call written "until|text|call" is repeated until its answer contains the text, and fills
    // one place in the answers. Without this wait the next two commands could arrive before the
    // scan runs and would not show that a second start is harmless.
    calls.push_back("until|already running|" + skorlDefault);
    calls.push_back(kApplication + "RunCommand " + quoted("scan local volumes"));
    calls.push_back(kApplication + "ScanLocalVolumes");
    calls.push_back(kScans + "GetProperty " + quoted("scan this mac") + " " +
                    quoted("scanningArchives"));
    calls.push_back(kScans + "Stop " + quoted("Scan This Mac"));
    const auto answers = script(DesktopUser::Admin, calls);
    // Places 0 to 3 are the four Display methods and 4 to 6 the known command texts. Place 7 is
    // "scan everything", which RunCommand must reject.
    for (std::size_t index = 0; index < 7; ++index) {
        EXPECT_EQ(answers[index], kNoReturn) << calls[index];
    }
    EXPECT_NE(answers[7].find("InvalidArgs"), std::string::npos) << "an unknown text";
    EXPECT_NE(answers[8].find("'Scan This Mac'"), std::string::npos);
    EXPECT_EQ(answers[9], kNoReturn);
    EXPECT_NE(answers[10].find("Script4: Cannot skorl a scan that is already running."),
              std::string::npos)
        << answers[10];
    EXPECT_EQ(answers[11], kNoReturn);
    EXPECT_EQ(answers[12], kNoReturn);
    EXPECT_EQ(answers[13], "('true',) ") << "names ignore case";
    // Stopping a scan that does not run is an error, so an empty reply here shows that the scan
    // was still going after the two repeated commands.
    EXPECT_EQ(answers[14], kNoReturn) << "the default scan still ran: neither command stopped it";
}

TEST_F(ScriptingDaemonTest, TheDefaultScanCannotBeDeletedAndTheWindowStays) {
    startDaemons();
    // Names comes last to show two things: the program still answers after the refusal, and the
    // default scan is still listed.
    const auto answers = script(DesktopUser::Admin,
                                {kApplication + "DisplayScanWindow",
                                 kScans + "Delete " + quoted("Scan This Mac"), kScans + "Names"});
    EXPECT_EQ(answers[0], kNoReturn);
    EXPECT_NE(answers[1].find("Script4: This scan may not be deleted."), std::string::npos)
        << answers[1] << programLog(DesktopUser::Admin);
    EXPECT_NE(answers[2].find("'Scan This Mac'"), std::string::npos)
        << answers[2] << programLog(DesktopUser::Admin);
}

TEST_F(ScriptingDaemonTest, ScanPropertiesReadAndSetWithTheirErrors) {
    startDaemons();
    define("USER-WEEKLY", "Weekly", 4, kAdminUserId, scanFolder_);
    // The stored action 7 matches none of the script actions, so reading the property must give
    // error 9 and not some default.
    define("USER-BROKEN", "Broken", 4, kAdminUserId, scanFolder_,
           {{std::string(scankit::QDMScanInfectedFileKey), true},
            {std::string(scankit::QDMScanInfectedFileActionKey), std::int64_t{7}}});
    define("SYSTEM-IDLE", "Nightly system", 2, 0, scanFolder_);
    const std::string weekly = quoted("Weekly");
    // The scan has to be quoted already, while the key is quoted here. The set helper below quotes
    // both its arguments and works on Weekly only.
    const auto get = [&](const std::string& scan, const std::string& key) {
        return kScans + "GetProperty " + scan + " " + quoted(key);
    };
    const auto set = [&](const std::string& key, const std::string& value) {
        return kScans + "SetProperty " + weekly + " " + quoted(key) + " " + quoted(value);
    };
    struct Step {
        std::string call;
        std::string answer;
    };
    const std::string folder = root_.path() + "/scan";
    // The order matters, since each get reads what the set before it left. The action is set by
    // name, then by the number of 'idel' (0x6964656c, sent as the decimal text 1768187244), then
    // by name again, so each form has to replace the other. The refused values are followed by no
    // read of their own.
    const std::vector<Step> steps = {
        {kScans + "Names", ""},
        {set("scanningArchives", "false"), kNoReturn},
        {get(weekly, "scanningArchives"), "('false',) "},
        {set("disinfecting", "true"), kNoReturn},
        {get(weekly, "disinfecting"), "('true',) "},
        {set("fullSkorl", "true"), kNoReturn},
        {get(weekly, "fullSkorl"), "('true',) "},
        {set("infectedFolderPath", folder + "/clean.txt"),
         "Script3: Argument is not a path to an existing folder"},
        {set("infectedFolderPath", "file://" + folder), kNoReturn},
        {get(weekly, "infectedFolderPath"), "('file://" + folder + "',) "},
        {set("scriptingInfectedFileAction", "QDMScanScriptActionMove"), kNoReturn},
        {get(weekly, "scriptingInfectedFileAction"), "('QDMScanScriptActionMove',) "},
        {set("scriptingInfectedFileAction", std::to_string(0x6964656c)), kNoReturn},
        {get(weekly, "scriptingInfectedFileAction"), "('QDMScanScriptActionDelete',) "},
        {set("scriptingInfectedFileAction", "QDMScanScriptActionNone"), kNoReturn},
        {get(weekly, "scriptingInfectedFileAction"), "('QDMScanScriptActionNone',) "},
        {set("scriptingInfectedFileAction", "move"),
         "Script6: unknown value for the infected file action"},
        {get(quoted("Broken"), "scriptingInfectedFileAction"),
         "Script9: Unknown action on infected file"},
        {get(weekly, "scriptStatus"),
         "('{QDMStatusThreats:0, QDMStatusErrors:0, QDMStatusFilesRemaining:0}',) "},
        {get(quoted("*"), "name"), "no such scan"},
        {kScans + "Skorl " + quoted("Nightly system"),
         "Script4: ZRC scheduled scan can not be started manually."},
        {kScans + "Stop " + weekly, "Script4: Cannot cancel a scan that is not running."},
    };
    std::vector<std::string> calls;
    for (const Step& step : steps) {
        calls.push_back(step.call);
    }
    const auto answers = script(DesktopUser::Admin, calls);
    // Step 0 expects an empty text, which find() would accept in any answer, so it is checked by
    // hand and the loop starts at 1.
    EXPECT_NE(answers[0].find("'Weekly'"), std::string::npos);
    for (std::size_t index = 1; index < steps.size(); ++index) {
        const std::string& answer = answers[index];
        // A part of the answer is enough, because gdbus puts its own words and the error name's
        // prefix around an error's text.
        EXPECT_NE(answer.find(steps[index].answer), std::string::npos)
            << steps[index].call << " answered " << answer;
    }
    // Read from disk after the program has ended, so these values were saved and not just held in
    // its memory.
    const auto stored = scankit::QDMScan::scanWithIdentifierForUID("USER-WEEKLY", kAdminUserId);
    ASSERT_TRUE(stored);
    EXPECT_FALSE(stored->configuration()->scanArchives()) << "a set is saved";
    EXPECT_EQ(stored->configuration()->infectedFolder(), folder);
}

TEST_F(ScriptingDaemonTest, SystemScansStopAndDeleteOnlyWithTheirRights) {
    startDaemons();
    // Without this wait a stop or delete could be judged before the server has defined its right,
    // and the refusals would prove nothing.
    waitForRights();
    const std::string longFolder = longScanFolder();
    // Two scans are needed: an idle one to delete and a running one to stop.
    define("SYSTEM-IDLE", "Idle system", 2, 0, scanFolder_);
    define("SYSTEM-RUN", "Running system", 2, 0, longFolder);
    const std::string file = scankit::systemScanFolder() + "/SYSTEM-IDLE.plist";
    startLongSystemScan("SYSTEM-RUN", longFolder);
    // The scan was started by another client, so the program has to learn from the server that it
    // runs before Stop makes sense. The probe cannot start it by accident, since system scans may
    // not be started by hand.
    const std::string waitRunning =
        "until|already running|" + kScans + "Skorl " + quoted("Running system");
    const std::string stop = kScans + "Stop " + quoted("Running system");
    const std::string remove = kScans + "Delete " + quoted("Idle system");

    // The plain user goes first, because the refused stop must leave the scan running for the
    // administrator's turn. Place 0 holds the answer of the waiting probe.
    auto plain = script(DesktopUser::Plain, {waitRunning, stop, remove});
    EXPECT_NE(plain[1].find("Script4: Cannot stop a system scan without authenticating "
                            "first."),
              std::string::npos)
        << plain[1];
    EXPECT_NE(plain[2].find("Script4: Cannot delete a system scan without "
                            "authenticating first."),
              std::string::npos)
        << plain[2];
    EXPECT_TRUE(std::filesystem::exists(file)) << "the refused delete left the scan";
    EXPECT_TRUE(starter_->of("ScanStopped").empty()) << "the refused stop left it running";

    // This is a new program on a new bus that knows nothing of the first run, so it has to wait
    // for the running scan again.
    auto admin = script(DesktopUser::Admin, {waitRunning, stop});
    EXPECT_EQ(admin[1], kNoReturn) << programLog(DesktopUser::Admin) << daemonLog();
    // The reply to the script and the server's message to the starter travel on different
    // connections, so the message may come later.
    EXPECT_TRUE(waitFor([&] { return !starter_->of("ScanStopped").empty(); })) << daemonLog();
}

TEST_F(ScriptingDaemonTest, ScansAreMadeAndTheirItemsAndExclusionsEditedByIndex) {
    startDaemons();
    const std::string fresh = quoted("Fresh");
    // Each step builds on the ones before. FRESH collides with Fresh because names ignore case.
    // The refused relative path adds nothing, so index 0 is still the only item when its path is
    // replaced, and index 3 is past the single exclusion. gdbus prints an empty string list as
    // "@as []", because an empty list does not show its type.
    const std::vector<std::pair<std::string, std::string>> steps = {
        {kScans + "Make " + fresh, kNoReturn},
        {kScans + "Make " + quoted("FRESH"), "Script6: This name is already in use."},
        {kScans + "AddScanItem " + fresh + " " + quoted("file:///srv/data"), kNoReturn},
        {kScans + "AddScanItem " + fresh + " " + quoted("relative/path"), "InvalidArgs"},
        // A colon path stays as it is.
        {kScans + "SetScanItemPathURL " + fresh + " 0 " + quoted("/:Users:ada"), kNoReturn},
        {kScans + "ScanItems " + fresh, "(['file:///:Users:ada'],) "},
        {kScans + "AddExclusion " + fresh + " " + quoted("/srv/data/cache/"), kNoReturn},
        {kScans + "Exclusions " + fresh, "(['/srv/data/cache/'],) "},
        {kScans + "RemoveExclusion " + fresh + " 3", "no such index"},
        {kScans + "RemoveExclusion " + fresh + " 0", kNoReturn},
        {kScans + "RemoveScanItem " + fresh + " 0", kNoReturn},
        {kScans + "ScanItems " + fresh, "(@as [],) "},
        {kScans + "Delete " + fresh, kNoReturn},
        {kScans + "Names", ""},
    };
    std::vector<std::string> calls;
    for (const auto& step : steps) {
        calls.push_back(step.first);
    }
    const auto answers = script(DesktopUser::Admin, calls);
    for (std::size_t index = 0; index < steps.size(); ++index) {
        EXPECT_NE(answers[index].find(steps[index].second), std::string::npos)
            << steps[index].first << " answered " << answers[index];
    }
    // The loop's empty text for Names matches anything, so the absence of the deleted scan is
    // checked here.
    EXPECT_EQ(answers.back().find("'Fresh'"), std::string::npos) << answers.back();
}

TEST_F(ScriptingDaemonTest, ThreatsAreNamedByTheirPathAndNeedTheUnlockedQuarantineManager) {
    startDaemons();
    // The plain user: the built-in rules unlock the Quarantine Manager for administrators only.
    const uid_t plain = uidOf(DesktopUser::Plain);
    const std::string home = root_.path() + "/gui/home-" + std::to_string(plain);
    const std::string folder = home + "/Downloads";
    // No program has run for this user yet, so the home folder is made here too, and all three
    // levels are then handed to the user. "~" in the calls below stands for this folder.
    std::filesystem::create_directories(folder);
    // The stream is a temporary that closes at the end of the statement, so the marker is on disk
    // before the scan reads the file.
    std::ofstream(folder + "/infected.bin")
        << "head " << scanserver::testing::kTrojanMarker << " tail";
    for (const std::string& path : {home, folder, folder + "/infected.bin"}) {
        ASSERT_EQ(::chown(path.c_str(), plain, plain), 0) << path;
    }
    define("USER-HOME", "Downloads", 4, plain, folder);
    const std::string threat = quoted("~/Downloads/infected.bin");
    const std::string quarantine = "com.tavrel.AntiVirus.QuarantineManager.";
    // The until step waits for the scan to report the file, since the later calls need the threat
    // in the list. ThreatName is only expected to return some string, so the test does not depend
    // on the name the engine gives. Cleaning is asked last to show that the refused clean-up
    // started nothing.
    const std::vector<std::pair<std::string, std::string>> steps = {
        {kScans + "Skorl " + quoted("Downloads"), kNoReturn},
        {"until|infected.bin|" + quarantine + "Threats", "/Downloads/infected.bin"},
        {quarantine + "ThreatName " + threat, "('"},
        {quarantine + "ThreatName " + quoted("~/Downloads/other.bin"), "no such threat"},
        {quarantine + "Cleanup " + threat,
         "Script4: Cannot cleanup a threat without authenticating first."},
        {quarantine + "RemoveFromList " + threat,
         "Script4: Cannot remove a threat from the quarantine database without authenticating "
         "first."},
        {quarantine + "Cleaning", "(false,) "},
    };
    std::vector<std::string> calls;
    for (const auto& step : steps) {
        calls.push_back(step.first);
    }
    const auto answers = script(DesktopUser::Plain, calls);
    for (std::size_t index = 0; index < steps.size(); ++index) {
        EXPECT_NE(answers[index].find(steps[index].second), std::string::npos)
            << steps[index].first << " answered " << answers[index]
            << programLog(DesktopUser::Plain);
    }
    // An error text could also contain the short piece looked for in step 2, so errors are ruled
    // out here.
    EXPECT_EQ(answers[2].find("Error"), std::string::npos) << answers[2];
}

} // namespace
} // namespace tavrel::app::testing
