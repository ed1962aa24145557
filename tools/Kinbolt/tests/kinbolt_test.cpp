// Kinbolt's arguments, and the real program against a real scan server: listing, a run to its
// end, a scan another process runs, an unloadable scan and no server.
#include "scanserver/app/tests/daemon_fixture.h"
#include "tools/Kinbolt/kinbolt.h"

#include <regex>

using namespace tavrel::scanserver::testing;
using tavrel::UniqueFd;
namespace process = tavrel::process;
namespace kinbolt = tavrel::kinbolt;

// Checks the parser alone, with no process started. Each row is a full argv whose first element is
// the program name, as main passes it, and the rows for uid operands walk the edges of what counts
// as a whole decimal number.
TEST(KinboltArguments, Table) {
    struct Case {
        std::vector<std::string> arguments;
        // When false, the row's remaining fields are never compared, so their values there mean
        // nothing.
        bool valid;
        bool list, quiet, verbose;
        std::string scan;
        std::optional<uid_t> uid;
    };
    // Between -q and -v the later one wins and clears the other: "-q -v" gives verbose alone, "-v
    // -q" quiet alone, and "-qv" behaves like "-q -v". -l accepts neither a switch nor an operand
    // beside it. The uid 4294967295 is refused, being what (uid_t)-1 becomes in 32 bits, while
    // 4294967294, one less, is still accepted.
    const Case cases[] = {
        {{"Kinbolt", "-l"}, true, true, false, false, "", std::nullopt},
        {{"Kinbolt", "-l", "-q"}, false, false, false, false, "", std::nullopt},
        {{"Kinbolt", "-v", "-l"}, false, false, false, false, "", std::nullopt},
        {{"Kinbolt", "-l", "ID"}, false, false, false, false, "", std::nullopt},
        {{"Kinbolt", "ID"}, true, false, false, false, "ID", std::nullopt},
        {{"Kinbolt", "ID", "501"}, true, false, false, false, "ID", 501},
        {{"Kinbolt", "-q", "-v", "ID"}, true, false, false, true, "ID", std::nullopt},
        {{"Kinbolt", "-v", "-q", "ID"}, true, false, true, false, "ID", std::nullopt},
        {{"Kinbolt", "-qv", "ID", "0"}, true, false, false, true, "ID", 0},
        {{"Kinbolt", "ID", "501", "extra"}, false, false, false, false, "", std::nullopt},
        {{"Kinbolt"}, false, false, false, false, "", std::nullopt},
        {{"Kinbolt", "-x", "ID"}, false, false, false, false, "", std::nullopt},
        {{"Kinbolt", "ID", "abc"}, false, false, false, false, "", std::nullopt},
        {{"Kinbolt", "ID", "12x"}, false, false, false, false, "", std::nullopt},
        {{"Kinbolt", "ID", "-1"}, false, false, false, false, "", std::nullopt},
        {{"Kinbolt", "ID", "4294967295"}, false, false, false, false, "", std::nullopt},
        {{"Kinbolt", "ID", "4294967294"}, true, false, false, false, "ID", 4294967294u},
    };
    for (const auto& test : cases) {
        std::string line;
        for (const auto& argument : test.arguments) {
            line += argument + " ";
        }
        // Leaves out the error pointer, so the rows with a bad uid also prove that the parser
        // copes with its null default.
        const auto parsed = kinbolt::parseArguments(test.arguments);
        // An ASSERT, because the comparisons below read through the optional: a row expected to
        // parse must not get there without a value.
        ASSERT_EQ(parsed.has_value(), test.valid) << line;
        if (!parsed) {
            continue;
        }
        EXPECT_EQ(parsed->list, test.list) << line;
        EXPECT_EQ(parsed->quiet, test.quiet) << line;
        EXPECT_EQ(parsed->verbose, test.verbose) << line;
        EXPECT_EQ(parsed->scan, test.scan) << line;
        // Compares optionals, so a missing uid and uid 0 stay distinct: the "-qv ID 0" row expects
        // 0, which nullopt would not equal.
        EXPECT_EQ(parsed->uid, test.uid) << line;
    }
    const std::string usage = kinbolt::usageText();
    EXPECT_EQ(usage.substr(0, usage.find('\n')), "usage: Kinbolt [-qv] scan [uid]");
    EXPECT_NE(usage.find("exit status: 0 nothing found, 1 threats found"), std::string::npos);
    std::string error;
    // A bad uid is the usage error that brings its own message; the text quotes the operand as it
    // was typed.
    EXPECT_FALSE(kinbolt::parseArguments({"Kinbolt", "ID", "abc"}, &error));
    EXPECT_EQ(error, "Kinbolt: \"abc\" is not a uid (a whole decimal number)");
    const auto help = kinbolt::parseArguments({"Kinbolt", "--help"});
    ASSERT_TRUE(help);
    EXPECT_TRUE(help->help);
}

// Runs the built program as a child process against the test's own root folder and collects what
// it wrote and how it ended. Tests first save scans through the define helpers, start the server
// if the case needs one, then call runKinbolt, whose Outcome they check.
class KinboltTest : public DaemonFixture {
  protected:
    struct Outcome {
        std::string output;
        std::string errors;
        process::ExitStatus status;
    };
    // Takes the arguments without the program name, which is put in front here. With an identity
    // the child runs as that user. Its two output files are opened by the test process beforehand,
    // so a plain user needs no right to create files in the root folder.
    Outcome runKinbolt(std::vector<std::string> arguments,
                       std::optional<process::Identity> identity = std::nullopt) {
        const std::string outputPath = root_.path() + "/kinbolt.out";
        const std::string errorPath = root_.path() + "/kinbolt.err";
        // O_TRUNC matters because a test may run the program several times: each Outcome then
        // holds the text of its own run and nothing left over from a longer one before it.
        UniqueFd output(::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        UniqueFd errors(::open(errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        process::LaunchOptions options;
        options.path = kBundleFolder + "/Kinbolt";
        options.arguments = {"Kinbolt"};
        options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
        // TAVREL_ROOT points the program at this test's folder tree, and TZ keeps its time stamps
        // independent of the machine's time zone.
        options.environment = {"TAVREL_ROOT=" + root_.path(), "TZ=UTC"};
        // Each pair is the test's descriptor and the number the child sees it under: 1 for
        // standard output, 2 for standard error.
        options.descriptors = {{output.get(), 1}, {errors.get(), 2}};
        options.identity = std::move(identity);
        auto child = process::launch(options);
        EXPECT_TRUE(child);
        Outcome outcome;
        // Serve the loop meanwhile: the test's own clients may be waiting for answers.
        std::optional<process::ExitStatus> status;
        // The predicate stores every poll in status, so the exit status is still at hand once the
        // wait ends. The limit is 120 seconds, since a whole scan may run in between.
        waitFor([&] { return (status = child.pollExit()).has_value(); }, 120s);
        EXPECT_TRUE(status.has_value());
        // If no exit was seen, a made-up status carrying SIGKILL takes its place, so the caller
        // still gets an Outcome and can print the text collected so far.
        outcome.status = status.value_or(process::ExitStatus{true, 0, SIGKILL});
        // Read only after the wait, when a child that has ended can add nothing more to either
        // file.
        std::ifstream outputFile(outputPath);
        outcome.output.assign(std::istreambuf_iterator<char>(outputFile), {});
        std::ifstream errorFile(errorPath);
        outcome.errors.assign(std::istreambuf_iterator<char>(errorFile), {});
        return outcome;
    }
    // The common case: one folder, owned by uid 0.
    void defineSystemScan(const std::string& identifier, const std::string& name,
                          const std::string& folder) {
        defineScan(identifier, name, {folder}, 0);
    }
    // A system scan for root, else the owner's own scan in the owner's folder.
    void defineScan(const std::string& identifier, const std::string& name,
                    const std::vector<std::string>& folders, uid_t owner) {
        auto scan = tavrel::scanclient::ClientScan::create();
        scan->setIdentifier(identifier);
        scan->setName(name);
        // Group 2 goes with root's system scans and group 4 with a user's own; the group and the
        // owner set on the next line must agree.
        scan->setGroup(owner == 0 ? 2 : 4);
        scan->setOwnerUID(owner);
        for (const std::string& folder : folders) {
            // Inserting at the current count appends, so the scan items keep the order of the
            // folders given.
            scan->scope().insertObjectInScanItemsAtIndex(
                scankit::QDMScanItem::scanItemWithPathEnabled(folder, true),
                scan->scope().countOfScanItems());
        }
        std::string error;
        // ASSERT macros work only in functions that return void, which is why this helper hands no
        // result back.
        ASSERT_TRUE(scan->saveScan(&error)) << error;
        if (owner != 0) {
            // The test process wrote the file, so it is handed to the owner afterwards, as if that
            // user had saved it. The path assumes the owner's home is /nonexistent below the root
            // folder; an owner with another home would need another path here. Giving a file away
            // takes root's rights.
            const std::string saved = root_.path() +
                                      "/nonexistent/Library/Application "
                                      "Support/Tavrel Anti-Virus/Scans/" +
                                      identifier + ".plist";
            ASSERT_EQ(::chown(saved.c_str(), owner, owner), 0) << saved;
        }
    }
};

// Starts no server: listing has to work from the saved definitions alone.
TEST_F(KinboltTest, ListsTheDefaultScanThenEveryDefinition) {
    defineSystemScan("NIGHTLY", "Nightly scan", scanFolder_);
    // Name and identifier are the same here, so the listing is expected to show the word once,
    // without a name in parentheses.
    defineSystemScan("PLAIN", "PLAIN", scanFolder_);
    const auto outcome = runKinbolt({"-l"});
    EXPECT_TRUE(outcome.status.exitedWith(0)) << outcome.errors;
    // The default scan by the identifier Kinbolt runs it by and the name the desktop shows.
    EXPECT_EQ(outcome.output.substr(0, outcome.output.find('\n')),
              "Scan This Mac (Scan This Computer)");
    // The newline in front ties the match to the start of a line. That is possible because the
    // default scan always holds the first line, so no defined scan is expected there.
    EXPECT_NE(outcome.output.find("\nNIGHTLY (Nightly scan)\n"), std::string::npos)
        << outcome.output;
    EXPECT_NE(outcome.output.find("\nPLAIN\n"), std::string::npos) << outcome.output;
}

// Follows one scan from start to finish. The results are split over two streams: threat lines and
// the verbose key changes on standard output, the start, end and counts on standard error.
TEST_F(KinboltTest, RunsAScanToItsEnd) {
    defineSystemScan("RUN", "Run me", scanFolder_);
    startDaemon();
    // -v is what brings the ExecutionState and Threats changes checked at the end; the operand 0
    // names root as the owner, matching the saved scan.
    const auto outcome = runKinbolt({"-v", "RUN", "0"});
    EXPECT_TRUE(outcome.status.exitedWith(kinbolt::kExitThreatsFound)) << outcome.errors;
    // The threat found, by its file and name, for scripts as for people.
    EXPECT_NE(outcome.output.find("\n" + scanFolder_ + "/trojan.bin: Trojan.Plain\n"),
              std::string::npos)
        << outcome.output;
    EXPECT_NE(outcome.errors.find("Starting scan RUN (Run me)"), std::string::npos)
        << outcome.errors;
    EXPECT_NE(outcome.errors.find("Scan complete"), std::string::npos) << outcome.errors;
    EXPECT_NE(outcome.errors.find("    Files:   2"), std::string::npos) << outcome.errors;
    EXPECT_NE(outcome.errors.find("    Threats: 1"), std::string::npos) << outcome.errors;
    EXPECT_NE(outcome.errors.find("    Errors:  0"), std::string::npos) << outcome.errors;
    // The scan keeps no log file: no "Log file:" line without a path.
    EXPECT_EQ(outcome.output.find("Log file:"), std::string::npos) << outcome.output;
    // Searched from the colon on, because a time stamp that differs from run to run stands before
    // it.
    EXPECT_NE(outcome.output.find(": ExecutionState: "), std::string::npos) << outcome.output;
    // A change is printed as old value, arrow, new value; with a single threat in the folder the
    // count steps once, from 0 to 1.
    EXPECT_NE(outcome.output.find(": Threats: 0 => 1\n"), std::string::npos) << outcome.output;
}

// The counterpart of the run above: a folder without a threat must give status 0 and keep standard
// output silent.
TEST_F(KinboltTest, ACleanScanEndsWithNothingFound) {
    const std::string clean = root_.path() + "/clean";
    std::filesystem::create_directories(clean);
    // The stream is a temporary, closed at the end of the statement, so the text is on disk before
    // the scan starts.
    std::ofstream(clean + "/plain.txt") << "nothing here";
    ::chmod(clean.c_str(), 0755);
    defineSystemScan("CLEAN", "Clean", clean);
    startDaemon();
    const auto outcome = runKinbolt({"CLEAN"});
    EXPECT_TRUE(outcome.status.exitedWith(kinbolt::kExitNothingFound)) << outcome.errors;
    EXPECT_NE(outcome.errors.find("    Threats: 0"), std::string::npos) << outcome.errors;
    // Without -v and without a threat nothing goes to standard output, so a script may take any
    // line there as a finding. The counts checked above are on standard error.
    EXPECT_EQ(outcome.output, "");
}

// Here the test itself is the other process: it starts the scan as a client of the server, over a
// folder that takes long enough for Kinbolt to find the scan still running.
TEST_F(KinboltTest, AScanAnotherProcessRunsIsLeftToIt) {
    defineSystemScan("BUSY", "Busy", longScanFolder());
    startDaemon();
    Client& client = connect();
    client.send(startMessage("BUSY", {longScanFolder()}, 0, 2));
    // Waiting for the first progress message makes sure the scan is under way. Launched earlier,
    // Kinbolt might come first and start the scan itself.
    ASSERT_TRUE(waitFor([&] { return !client.of("ScanProgress").empty(); }));
    const auto outcome = runKinbolt({"BUSY"});
    EXPECT_TRUE(outcome.status.exitedWith(0)) << outcome.errors;
    // The number in parentheses is the process that started the scan, here the test's own pid.
    EXPECT_NE(outcome.errors.find("Scan is already in progress (started by " +
                                  std::to_string(::getpid()) + ")"),
              std::string::npos)
        << outcome.errors;
    // Kinbolt's exit leaves the scan running, so the test that started it also cancels it, and
    // waits for ScanStopped before it ends.
    client.send({{"MessageType", "ScanCancel"}, {"ScanIdentifier", "BUSY"}});
    ASSERT_TRUE(waitFor([&] { return !client.of("ScanStopped").empty(); }));
}

// The order counts: the first run must come before startDaemon, and the later ones need the server
// up so that their failures have other causes.
TEST_F(KinboltTest, FailuresAndTheirStatus) {
    defineSystemScan("ALONE", "Alone", scanFolder_);
    // No server: a failed start.
    auto outcome = runKinbolt({"ALONE"});
    EXPECT_TRUE(outcome.status.exitedWith(kinbolt::kExitError)) << outcome.errors;
    startDaemon();
    outcome = runKinbolt({"NO-SUCH-SCAN"});
    EXPECT_TRUE(outcome.status.exitedWith(kinbolt::kExitError));
    EXPECT_NE(outcome.errors.find("NO-SUCH-SCAN: Invalid scan: "), std::string::npos)
        << outcome.errors;
    outcome = runKinbolt({"-l", "-q"});
    EXPECT_TRUE(outcome.status.exitedWith(kinbolt::kExitError));
    // Compares the whole stream, not a part: this usage error has no line of its own, so the usage
    // text must be all there is.
    EXPECT_EQ(outcome.errors, kinbolt::usageText());
    outcome = runKinbolt({"a", "b", "c"});
    EXPECT_TRUE(outcome.status.exitedWith(kinbolt::kExitError));
    // Root's scan started by a plain user: the server refuses it, and Kinbolt does not wait on.
    const uid_t plain = tavrel::testing::kPlainUserId;
    // The plain user serves as uid, gid and only group, so no right of root's is left to the
    // child. ALONE belongs to uid 0, which is why its start is refused.
    outcome = runKinbolt({"ALONE"}, process::Identity{plain, plain, {plain}});
    EXPECT_TRUE(outcome.status.exitedWith(kinbolt::kExitError)) << outcome.errors;
    EXPECT_NE(outcome.errors.find("the scan server refused the scan: StartScan message with "
                                  "invalid client user ID"),
              std::string::npos)
        << outcome.errors;
}

// Each wrong call by its exit status and the first line it shows (the log's copy on standard
// error names the process as "Kinbolt[<pid>]").
TEST_F(KinboltTest, WrongCallsFailWithWhatWentWrongFirst) {
    defineSystemScan("ALONE", "Alone", scanFolder_);
    // Cuts the text at its first newline and replaces the varying pid: "Kinbolt[4711] <Error>: x"
    // becomes "Kinbolt[<pid>] <Error>: x". A line without that prefix, such as the usage line,
    // passes unchanged, and empty text stays empty.
    const auto firstErrorLine = [](const std::string& errors) {
        return std::regex_replace(errors.substr(0, errors.find('\n')),
                                  std::regex("^Kinbolt\\[[0-9]+\\]"), "Kinbolt[<pid>]");
    };
    const uid_t plain = tavrel::testing::kPlainUserId;
    struct Case {
        const char* what;
        // Whether the case needs the server. False does not stop one that already runs, so such a
        // case has to stand before the first true one.
        bool daemon;
        std::vector<std::string> arguments;
        std::optional<process::Identity> identity;
        int status;
        std::string errors; // first line of standard error
        std::string output; // first line of standard output
    };
    // The usage errors show both shapes main can print: "--verbose" and "-l -q" begin straight
    // with the usage text, while the bad uid puts its own line ahead of it. Asked for with --help,
    // the same text goes to standard output with status 0.
    const Case cases[] = {
        {"missing daemon",
         false,
         {"-q", "ALONE"},
         {},
         2,
         "Kinbolt[<pid>] <Error>: Kinbolt: the scan could not be started: the scan server "
         "TavrelAntiVirus is not running (nobody listens on its scan socket)",
         ""},
        {"--help", false, {"--help"}, {}, 0, "", "usage: Kinbolt [-qv] scan [uid]"},
        {"unknown option",
         false,
         {"--verbose", "ALONE"},
         {},
         2,
         "usage: Kinbolt [-qv] scan [uid]",
         ""},
        {"uid not a number",
         false,
         {"ALONE", "abc"},
         {},
         2,
         "Kinbolt: \"abc\" is not a uid (a whole decimal number)",
         ""},
        {"bad id",
         true,
         {"NO-SUCH-SCAN"},
         {},
         2,
         "Kinbolt[<pid>] <Notice>: NO-SUCH-SCAN: Invalid scan: scan NO-SUCH-SCAN cannot be "
         "loaded: no such scan",
         ""},
        {"bad value", true, {"-l", "-q"}, {}, 2, "usage: Kinbolt [-qv] scan [uid]", ""},
        {"refused user",
         true,
         {"-q", "ALONE"},
         process::Identity{plain, plain, {plain}},
         2,
         "Kinbolt[<pid>] <Error>: Kinbolt: the scan server refused the scan: StartScan message "
         "with invalid client user ID",
         ""},
    };
    bool started = false; // the cases without the daemon come first
    for (const Case& c : cases) {
        // Started once, at the first case that asks for it, and kept for the rest of the table.
        if (c.daemon && !started) {
            startDaemon();
            started = true;
        }
        const auto outcome = runKinbolt(c.arguments, c.identity);
        EXPECT_TRUE(outcome.status.exitedWith(c.status)) << c.what << ": " << outcome.errors;
        EXPECT_EQ(firstErrorLine(outcome.errors), c.errors) << c.what;
        EXPECT_EQ(outcome.output.substr(0, outcome.output.find('\n')), c.output) << c.what;
    }
}

// Each item a scan could not scan is said on standard error with its path and why, quiet or not,
// and the count of errors names the scan's log; threats found still decide the status.
TEST_F(KinboltTest, SaysEachItemItCouldNotScanAndWhereTheScansLogIs) {
    const uid_t plain = tavrel::testing::kPlainUserId;
    // Never created, so that scanning it fails with "No such file or directory".
    const std::string missing = root_.path() + "/missing";
    const std::string locked = root_.path() + "/locked";
    std::filesystem::create_directories(locked);
    // Modes are set with chmod, since the umask can narrow those given at creation. The plain user
    // can list this folder and read open.txt but not secret.txt, which gives one file scanned and
    // one error.
    ASSERT_EQ(::chmod(locked.c_str(), 0755), 0);
    std::ofstream(locked + "/secret.txt") << "root's alone";
    ASSERT_EQ(::chmod((locked + "/secret.txt").c_str(), 0600), 0);
    std::ofstream(locked + "/open.txt") << "anyone's";
    ASSERT_EQ(::chmod((locked + "/open.txt").c_str(), 0644), 0);
    const std::string closed = root_.path() + "/closed";
    std::filesystem::create_directories(closed);
    // Mode 0700 shuts the plain user out of the folder itself. The error therefore names the
    // folder, private.txt inside is never reached, and the count of files stays 0.
    ASSERT_EQ(::chmod(closed.c_str(), 0700), 0);
    std::ofstream(closed + "/private.txt") << "root's alone";
    makePlainUserScanFolder();
    const std::string rootsLogs = root_.path() + "/Library/Logs/Tavrel Anti-Virus Scans/";
    // A user's scan logs to the user's own home, which is /nonexistent below the root folder, and
    // not to the Library folder root's scans use.
    const std::string usersLogs =
        root_.path() + "/nonexistent/Library/Logs/Tavrel Anti-Virus Scans/";
    // The system's own texts for ENOENT here and EACCES below, in the form that follows the path
    // in Kinbolt's line.
    const std::string missingReason = ": No such file or directory";
    const std::string refusedReason = ": Permission denied";
    struct Case {
        const char* what;
        std::string identifier;
        std::vector<std::string> folders;
        uid_t owner;
        std::vector<std::string> options;
        int status;
        std::string item;   // the line of the one item not scanned
        // The log puts the reason before the path, the other way round from Kinbolt's own line,
        // hence two separate texts.
        std::string logged; // the log's line for it, after its time stamp
        std::string log;
        int files; // files scanned; an item not read is an error, not one of them (-1: quiet)
    };
    // The first case has a threat and an error together and expects status 1, as the threat
    // decides; the other three have an error alone and expect 2. The quiet case shows that -q does
    // not silence the line for an item.
    const Case cases[] = {
        {"a missing path beside a threat",
         "MISSING-AND-THREAT",
         {scanFolder_, missing},
         0,
         {},
         kinbolt::kExitThreatsFound,
         "Kinbolt: cannot scan " + missing + missingReason,
         "Error: No such file or directory " + missing,
         rootsLogs + "MISSING-AND-THREAT.log",
         2},
        {"a missing path alone, quiet",
         "MISSING",
         {missing},
         0,
         {"-q"},
         kinbolt::kExitError,
         "Kinbolt: cannot scan " + missing + missingReason,
         "Error: No such file or directory " + missing,
         rootsLogs + "MISSING.log",
         -1},
        {"a file its user may not read",
         "LOCKED",
         {locked},
         plain,
         {},
         kinbolt::kExitError,
         "Kinbolt: cannot scan " + locked + "/secret.txt" + refusedReason,
         "Error: Permission denied " + locked + "/secret.txt",
         usersLogs + "LOCKED.log",
         1},
        {"a folder its user may not open",
         "CLOSED",
         {closed},
         plain,
         {},
         kinbolt::kExitError,
         "Kinbolt: cannot scan " + closed + refusedReason,
         "Error: Permission denied " + closed,
         usersLogs + "CLOSED.log",
         0},
    };
    for (const Case& test : cases) {
        // The description doubles as the scan's name; the identifier is what names the log file,
        // so it must match the log path in the table.
        defineScan(test.identifier, test.what, test.folders, test.owner);
    }
    startDaemon();
    for (const Case& test : cases) {
        // Options go in front of the scan identifier, the order the usage line gives.
        std::vector<std::string> arguments = test.options;
        arguments.push_back(test.identifier);
        const auto outcome =
            runKinbolt(arguments, test.owner == 0 ? std::nullopt
                                                  : std::optional(process::Identity{
                                                        test.owner, test.owner, {test.owner}}));
        EXPECT_TRUE(outcome.status.exitedWith(test.status)) << test.what << ": " << outcome.errors;
        // The newline put in front lets the item match as a whole line even when it is the very
        // first one.
        EXPECT_NE(("\n" + outcome.errors).find("\n" + test.item + "\n"), std::string::npos)
            << test.what << ": " << outcome.errors;
        EXPECT_NE(outcome.errors.find(" <Error>: Kinbolt: the scan met 1 error(s) on files, each "
                                      "said above; the scan's log: " +
                                      test.log + "\n"),
                  std::string::npos)
            << test.what << ": " << outcome.errors;
        // The table's -1 marks the quiet case, where the counts are not looked for.
        if (test.files >= 0) {
            EXPECT_NE(outcome.errors.find("    Files:   " + std::to_string(test.files) + "\n"),
                      std::string::npos)
                << test.what << ": " << outcome.errors;
            EXPECT_NE(outcome.errors.find("    Errors:  1\n"), std::string::npos)
                << test.what << ": " << outcome.errors;
        }
        std::ifstream logFile(test.log);
        const std::string logged(std::istreambuf_iterator<char>(logFile), {});
        // The leading space ends the time stamp and the newline ends the line, so nothing may
        // follow the path.
        EXPECT_NE(logged.find(" " + test.logged + "\n"), std::string::npos)
            << test.what << ": " << logged;
    }
}

// Virus data the engine cannot load (a data file changed after its set was built) stops the scan:
// Kinbolt says so with the scan log's own reason and ends in error, the stop counted among the
// errors, and the product log says which scan stopped and why.
TEST_F(KinboltTest, AScanTheVirusDataStoppedIsAnErrorWithItsReason) {
    // Appended, not rewritten, so the file keeps its former content and merely differs from what
    // its set was built with. This comes before startDaemon, so the server meets the changed file
    // from the start.
    std::ofstream(root_.path() + "/Library/Tavrel Anti-Virus/JDF/main.jdf", std::ios::app) << "#\n";
    defineSystemScan("STOPPED", "Stopped scan", scanFolder_);
    startDaemon();
    const auto outcome = runKinbolt({"STOPPED"});
    // The folder does hold a threat, but the scan stopped with 0 files scanned, so no finding
    // outranks the error and the status is 2.
    EXPECT_TRUE(outcome.status.exitedWith(kinbolt::kExitError)) << outcome.errors;
    const std::string log = root_.path() + "/Library/Logs/Tavrel Anti-Virus Scans/STOPPED.log";
    // The short items are spelled as std::string because a braced list in a range-for needs one
    // type throughout, and the last item, being joined from parts, is already one. The reason
    // keeps its own full stop, hence the ".;" before the log's path.
    for (const std::string& line :
         {std::string(": Scan stopped\n"), std::string("    Files:   0\n"),
          std::string("    Threats: 0\n"), std::string("    Errors:  1\n"),
          " <Error>: Kinbolt: the scan stopped before its end: The virus data is corrupt or "
          "missing.; the scan's log: " +
              log + "\n"}) {
        EXPECT_NE(outcome.errors.find(line), std::string::npos) << line << outcome.errors;
    }
    EXPECT_EQ(outcome.errors.find("Scan complete"), std::string::npos) << outcome.errors;
    // The single error counted is the stop itself and belongs to no file, so the line that sums up
    // errors on files must not appear.
    EXPECT_EQ(outcome.errors.find("error(s) on files"), std::string::npos) << outcome.errors;
    std::ifstream logFile(log);
    const std::string logged(std::istreambuf_iterator<char>(logFile), {});
    // The space before the newline is where the path stands in a file's error line; a stop has no
    // path, so that place is empty.
    EXPECT_NE(logged.find(" Error: The virus data is corrupt or missing. \n"), std::string::npos)
        << logged;
    // Anchored to the end of the log: the summary has to be its last line, after the error that
    // explains it.
    EXPECT_TRUE(logged.ends_with(" Scan stopped: files scanned 0, threats 0, errors 1\n"))
        << logged;
    const std::string productLog = root_.path() + "/Library/Logs/Tavrel Anti-Virus.log";
    std::string product;
    // The line may reach the product log after Kinbolt has ended, so the file is opened and read
    // afresh on each try. The text is kept outside the lambda so that a failure prints what was
    // last read. This log names the scan by its name, not its identifier.
    EXPECT_TRUE(waitFor([&] {
        std::ifstream file(productLog);
        product.assign(std::istreambuf_iterator<char>(file), {});
        return product.find("Scan \"Stopped scan\" stopped: The virus data is corrupt or "
                            "missing.\n") != std::string::npos;
    })) << product;
}
