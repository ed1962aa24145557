// The program tavrel-antivirus on a private session bus beside the real daemons: D-Bus
// activation, ScanFinderItems and ScanUrl called with gdbus, a second launch, the desktop file.
// What the program did is read from the scan logs the scan server's workers write: one log per
// scan, naming the threats it found.
#include "desktop/testsupport/desktop_daemons.h"
#include "platform/testsupport/program_run.h"
#include "platform/testsupport/testsupport.h"

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <unistd.h>
#include <vector>

namespace tavrel::app::testing {
namespace {

using namespace std::chrono_literals;

// The same binary goes into the bus's service file and into the direct launch of the third test,
// so an activated first instance and a launched second one are the same program.
const std::string kProgram = TAVREL_SHELL_PROGRAM;
const std::string kSourceFolder = TAVREL_SHELL_SOURCE_FOLDER;

// A file that cannot be opened gives an empty string and no error. Callers notice a missing file
// only through the text or size they then check.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// Builds a whole desktop session per test: two threat files under a temporary root, the daemons,
// then a private bus. Nothing here launches the program for activation; the first call addressed
// to com.tavrel.AntiVirus makes the bus start it from the service file. It is therefore the bus's
// child and not the test's, which is why TearDown() has to ask for its process id.
class ShellProgramTest : public DesktopDaemonsTest {
  protected:
    void SetUp() override {
        DesktopDaemonsTest::SetUp();
        // A fatal assertion inside a called function returns only from that function, so each step
        // that can fail is followed by this check before the next one builds on it.
        if (HasFatalFailure()) {
            return;
        }
        for (const char* name : {"first", "second"}) {
            // Both files are called trojan.bin and differ only by folder, so a log has to be
            // matched against the full path to tell them apart.
            const std::string folder = root_.path() + "/" + name;
            std::filesystem::create_directories(folder);
            ::chmod(folder.c_str(), 0755);
            // The temporary stream closes at the end of the statement, so the content is on disk
            // before the path is recorded for the tests.
            std::ofstream(folder + "/trojan.bin") << "x " << scanserver::testing::kTrojanMarker;
            threatFiles_.push_back(folder + "/trojan.bin");
        }
        startDaemons();
        if (HasFatalFailure()) {
            return;
        }
        // The bus comes last: only a call over it activates the program, so the program cannot run
        // ahead of the daemons. No check follows, because GoogleTest skips the test body after a
        // fatal failure in SetUp().
        startBus();
    }
    void TearDown() override {
        // False when SetUp() gave up before the bus was launched; then no program was activated
        // either.
        if (bus_) {
            // The bus must still be alive to answer this, so the program is killed first and the
            // bus after it. A reply such as "(uint32 4711,)" yields 4711. When nobody owns the
            // name, gdbus ends with a non-zero status and there is nothing to kill.
            const auto run =
                gdbus({"call", "--dest", "org.freedesktop.DBus", "--object-path",
                       "/org/freedesktop/DBus", "--method",
                       "org.freedesktop.DBus.GetConnectionUnixProcessID", "com.tavrel.AntiVirus"});
            std::smatch pid;
            if (run.status == 0 &&
                std::regex_search(run.output, pid, std::regex("uint32 (\\d+)"))) {
                ::kill(std::stoi(pid[1]), SIGKILL);
            }
            // The signal only asks for the end. The wait gives the bus up to 10 s to be gone
            // before the base class tears down what lies beneath it.
            bus_.signal(SIGKILL);
            bus_.waitForExit(10s);
        }
        DesktopDaemonsTest::TearDown();
    }

    // The environment the activated program inherits from the bus daemon.
    std::vector<std::string> programEnvironment() const {
        // A home inside the test root keeps settings and runtime files away from the real user's.
        // Creating it again for a second launch does no harm.
        const std::string home = root_.path() + "/gui/home-0";
        std::filesystem::create_directories(home);
        // The offscreen platform lets Qt run without a display. The bus address is left out on
        // purpose: a session bus hands its own address to the programs it activates, while a
        // program launched directly has to be given it.
        std::vector<std::string> environment = {"TAVREL_ROOT=" + root_.path(),
                                                std::string("TAVREL_ADMIN_GROUP=") +
                                                    kAdminGroupName,
                                                "TAVREL_AUTHORIZATION=builtin",
                                                "QT_QPA_PLATFORM=offscreen",
                                                "PATH=/usr/bin:/bin",
                                                "HOME=" + home,
                                                "XDG_CONFIG_HOME=" + home + "/.config",
                                                "XDG_RUNTIME_DIR=" + home};
        // Sanitizer settings of the test run are passed on so that an instrumented program obeys
        // them too. A variable that is unset is omitted, not passed as an empty one.
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
            if (const char* value = std::getenv(name)) {
                environment.push_back(std::string(name) + "=" + value);
            }
        }
        return environment;
    }

    // Writes the service file and the configuration, launches the daemon on them, points this
    // process at its socket and waits for an answer. The files come first because the daemon reads
    // its configuration as it starts.
    void startBus() {
        const std::string folder = root_.path() + "/bus";
        std::filesystem::create_directories(folder + "/services");
        // Name has to be the bus name the callers use, or the bus finds nothing to activate for
        // it. The quotes around Exec keep a program path with spaces in one word.
        std::ofstream(folder + "/services/com.tavrel.AntiVirus.service")
            << "[D-BUS Service]\nName=com.tavrel.AntiVirus\nExec=\"" << kProgram << "\"\n";
        // A Unix socket address holds 108 bytes of path on Linux, so the temporary root must not
        // lie too deep.
        socket_ = folder + "/socket";
        // D-Bus refuses what no policy rule allows. Without the own rule the program could not
        // take its name, and without the send rule gdbus could not reach it.
        std::ofstream(folder + "/session.conf")
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
               "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>unix:path="
            << socket_ << "</listen><servicedir>" << folder
            << "/services</servicedir><policy context=\"default\"><allow send_destination=\"*\" "
               "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
               // A busy machine's start of the program may outlast the bus's own 25 s.
               "<limit name=\"service_start_timeout\">120000</limit></busconfig>\n";
        process::LaunchOptions options;
        options.path = "/usr/bin/dbus-daemon";
        // The first argument is the program's own name, by convention. With --nofork the daemon
        // stays the process that launch() returned, so the signal and wait in TearDown() reach the
        // daemon itself.
        options.arguments = {options.path, "--config-file=" + folder + "/session.conf", "--nofork",
                             "--nopidfile"};
        options.environment = programEnvironment();
        // Output and errors share one log, which the activation test prints when its first call
        // fails. The descriptor itself is close-on-exec; the daemon gets it as 1 and 2.
        busLog_ = UniqueFd(
            ::open((folder + "/bus.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
        options.descriptors.push_back({busLog_.get(), 1});
        options.descriptors.push_back({busLog_.get(), 2});
        std::string error;
        bus_ = process::launch(options, &error);
        ASSERT_TRUE(bus_) << error;
        // gdbus --session finds its bus through this variable, so it must be set before the first
        // gdbus call below.
        busAddress_.emplace("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket_).c_str());
        // A launched daemon need not be listening yet, hence the polling. GetId is answered by the
        // bus itself, so asking repeatedly activates nothing.
        ASSERT_TRUE(waitFor(
            [&] {
                return tavrel::testing::runProgram({"/usr/bin/gdbus", "call", "--session", "--dest",
                                                    "org.freedesktop.DBus", "--object-path",
                                                    "/org/freedesktop/DBus", "--method",
                                                    "org.freedesktop.DBus.GetId"})
                           .status == 0;
            },
            30s));
    }

    // The first argument must be the subcommand, because --session belongs right behind it:
    // {"call", "--dest", ...} becomes gdbus call --session --dest ... An empty list makes at(0)
    // throw.
    tavrel::testing::ProgramRun gdbus(std::vector<std::string> arguments) {
        std::vector<std::string> argv = {"/usr/bin/gdbus", arguments.at(0), "--session"};
        argv.insert(argv.end(), arguments.begin() + 1, arguments.end());
        return tavrel::testing::runProgram(argv);
    }
    // The argument is in GVariant text form: 'text' in single quotes for a string, ['a', 'b'] for
    // a list. A path containing a single quote would break that form.
    tavrel::testing::ProgramRun call(const std::string& method, const std::string& argument) {
        std::vector<std::string> arguments = {"call",
                                              "--dest",
                                              "com.tavrel.AntiVirus",
                                              "--object-path",
                                              "/com/tavrel/AntiVirus",
                                              "--method",
                                              "com.tavrel.AntiVirus.Application." + method};
        // Reopen is called without parameters; an empty string handed to gdbus would count as one.
        if (!argument.empty()) {
            arguments.push_back(argument);
        }
        return gdbus(arguments);
    }

    // The scan logs the workers wrote, and how many name each threat file.
    std::vector<std::string> scanLogs() const {
        std::vector<std::string> logs;
        const std::filesystem::path folder = root_.path() + "/Library/Logs";
        std::error_code error;
        // The overloads taking an error code do not throw. If the folder does not exist yet, the
        // loop ends at once and the result is empty, which a polling caller takes as "not yet".
        for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
             !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
            // The file with this name is not counted; otherwise it would add to the number of
            // scans, and tests expecting exactly one log would fail.
            if (it->is_regular_file() && it->path().filename() != "Tavrel Anti-Virus.log") {
                logs.push_back(readFile(it->path()));
            }
        }
        return logs;
    }
    // Waits for `count` scan logs of ended scans; answers them.
    std::vector<std::string> waitForLogs(std::size_t count) {
        // Refilled by each poll, so the answer and the failure message both show what the last
        // poll saw.
        std::vector<std::string> logs;
        // EXPECT and not ASSERT, since GoogleTest's fatal assertions need a function returning
        // void. On a time-out the incomplete list is still returned. More logs than asked for also
        // satisfy the wait, so the tests compare the size themselves.
        EXPECT_TRUE(waitFor(
            [&] {
                logs = scanLogs();
                return logs.size() >= count &&
                       std::all_of(logs.begin(), logs.end(), [](const std::string& log) {
                           // A log is read once its scan has ended.
                           return log.find("Scan completed") != std::string::npos;
                       });
            },
            120s))
            << logs.size() << " logs; " << daemonLog();
        return logs;
    }
    // Neither threat path is part of the other, as they differ in /first/ and /second/, so a plain
    // search is unambiguous.
    static bool names(const std::string& log, const std::string& path) {
        return log.find(path) != std::string::npos;
    }

    // In the order SetUp() made them: 0 lies in "first", 1 in "second".
    std::vector<std::string> threatFiles_;
    process::ChildProcess bus_;
    UniqueFd busLog_;
    std::string socket_;
    // Empty until the bus has been launched. It lasts until the fixture is destroyed, after
    // TearDown(), whose gdbus call still needs the address.
    std::optional<tavrel::testing::ScopedEnv> busAddress_;
};

TEST_F(ShellProgramTest, ActivationStartsTheProgramAndTwoPathsMakeOneScan) {
    // The first question starts the program, and waits for it: on a busy machine its start
    // outlasted five tries of `gdbus introspect`, which takes no time-out of the caller's.
    const tavrel::testing::ProgramRun introspection = gdbus(
        {"call", "--timeout", "55", "--dest", "com.tavrel.AntiVirus", "--object-path",
         "/com/tavrel/AntiVirus", "--method", "org.freedesktop.DBus.Introspectable.Introspect"});
    ASSERT_EQ(introspection.status, 0)
        << introspection.errors << readFile(root_.path() + "/bus/bus.log");
    EXPECT_NE(introspection.output.find("<method name=\"ScanFinderItems\">"), std::string::npos);
    EXPECT_NE(introspection.output.find("<method name=\"ScanUrl\">"), std::string::npos);
    // Both paths travel in one call, as ['.../first/trojan.bin', '.../second/trojan.bin']. One log
    // naming both shows one scan; a scan for each path would leave two logs.
    const auto run =
        call("ScanFinderItems", "['" + threatFiles_[0] + "', '" + threatFiles_[1] + "']");
    ASSERT_EQ(run.status, 0) << run.errors;
    const auto logs = waitForLogs(1);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_TRUE(names(logs[0], threatFiles_[0]) && names(logs[0], threatFiles_[1])) << logs[0];
    // Made after the logs were counted, so nothing this call does can change that count.
    EXPECT_NE(call("ScanFinderItems", "['relative/path']").status, 0) << "relative paths refused";
}

TEST_F(ShellProgramTest, ARemoteUrlStartsNothingAndAFileUrlScans) {
    // The remote URL is accepted with status 0 too, so only the logs can tell that it scanned
    // nothing. It carries the path of a real threat file: a program that ignored the host would
    // leave that path in a log.
    ASSERT_EQ(call("ScanUrl", "'http://example.org/" + threatFiles_[0] + "'").status, 0);
    ASSERT_EQ(call("ScanUrl", "'file://" + threatFiles_[1] + "'").status, 0);
    const auto logs = waitForLogs(1);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_TRUE(names(logs[0], threatFiles_[1]));
    EXPECT_FALSE(names(logs[0], threatFiles_[0]));
}

TEST_F(ShellProgramTest, ASecondLaunchAndTheDesktopActionHandTheirPathsToTheFirst) {
    // Starts the first instance, with no scan of its own to add a log.
    ASSERT_EQ(call("Reopen", "").status, 0) << "activation by a call without paths";
    // A second launch, as the desktop action's Exec runs it with %F given two paths.
    const std::string desktop = readFile(kSourceFolder + "/tavrel-antivirus.desktop");
    // Searching from the action's heading onwards skips an Exec line of the main entry above it.
    const std::size_t action = desktop.find("[Desktop Action scan]");
    ASSERT_NE(action, std::string::npos);
    const std::size_t exec = desktop.find("\nExec=", action);
    ASSERT_NE(exec, std::string::npos);
    // exec is the index of the newline and "\nExec=" is 6 characters long. For "\nExec=abc\n" at
    // index 0 the closing newline is at 9, so 9 - 0 - 6 = 3 characters are taken: abc.
    const std::string line = desktop.substr(exec + 6, desktop.find('\n', exec + 1) - exec - 6);
    EXPECT_EQ(line, "\"/Applications/Tavrel Anti-Virus.app/Contents/MacOS/tavrel-antivirus\" %F");
    process::LaunchOptions options;
    options.path = kProgram;
    // The two files stand where %F does in the action's line; the program is the built one, not
    // the path that line names.
    options.arguments = {kProgram, threatFiles_[0], threatFiles_[1]};
    options.environment = programEnvironment();
    // The bus does not start this instance, so it has to be told where the first one can be
    // reached.
    options.environment.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + socket_);
    auto second = process::launch(options);
    ASSERT_TRUE(second);
    // Ending by itself with 0 is part of what is tested: a second launch that stayed open as its
    // own program would run into this time-out.
    const auto status = second.waitForExit(60s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exitedWith(0));
    const auto logs = waitForLogs(1);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_TRUE(names(logs[0], threatFiles_[0]) && names(logs[0], threatFiles_[1])) << logs[0];
}

TEST_F(ShellProgramTest, TheDesktopFileValidates) {
    // Looks at the file in the source folder; the installed copies are tested below.
    const auto run = tavrel::testing::runProgram(
        {"/usr/bin/desktop-file-validate", kSourceFolder + "/tavrel-antivirus.desktop"});
    EXPECT_EQ(run.status, 0) << run.output << run.errors;
}

// The installed entry, file-manager actions and icons, as a desktop finds them under the prefix.
TEST(DesktopEntry, HasItsIconInTheThemeSizesAndIsNoFoldersOrBinarysDefaultOpener) {
    const tavrel::testing::ScopedTempDir prefix;
    // Installs just the desktop component into a temporary prefix, so the system's own folders
    // stay untouched.
    const auto install =
        tavrel::testing::runProgram({TAVREL_CMAKE_COMMAND, "--install", TAVREL_BUILD_FOLDER,
                                     "--prefix", prefix.path(), "--component", "desktop"});
    ASSERT_EQ(install.status, 0) << install.output << install.errors;
    const std::string share = prefix.path() + "/share";
    const std::string entry = readFile(share + "/applications/tavrel-antivirus.desktop");
    EXPECT_NE(entry.find("\nIcon=tavrel-antivirus\n"), std::string::npos) << entry;
    for (const int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
        const std::string png = share + "/icons/hicolor/" + std::to_string(size) + "x" +
                                std::to_string(size) + "/apps/tavrel-antivirus.png";
        const std::string bytes = readFile(png);
        // PNG signature, then the IHDR chunk: width and height, big-endian, at 16 and 20.
        ASSERT_GE(bytes.size(), 24u) << png;
        // Byte 0 of the signature is not a letter, so the readable part starts at 1.
        EXPECT_EQ(bytes.substr(1, 3), "PNG") << png;
        // Reads the low two of the field's four bytes: at 16 these are bytes 18 and 19, and 256 is
        // stored there as 1 and 0, giving (1 << 8) | 0. The casts matter for 128, whose byte 0x80
        // would be negative in a signed char. Reading at 20 reaches byte 23, hence the demand for
        // 24 bytes above.
        const auto word = [&bytes](std::size_t at) {
            return (static_cast<unsigned char>(bytes[at + 2]) << 8) |
                   static_cast<unsigned char>(bytes[at + 3]);
        };
        EXPECT_EQ(word(16), size) << png;
        EXPECT_EQ(word(20), size) << png;
    }
    // The desktop database, from which desktops and xdg-mime pick the programs offered for a
    // type (and a default when none is set): this program is offered for no type at all.
    const auto database =
        tavrel::testing::runProgram({"/usr/bin/update-desktop-database", share + "/applications"});
    ASSERT_EQ(database.status, 0) << database.errors;
    const std::string cache = readFile(share + "/applications/mimeinfo.cache");
    EXPECT_EQ(cache.find("tavrel-antivirus"), std::string::npos) << cache;
    // The file managers' "Scan with Tavrel Anti-Virus" runs what the entry's action runs.
    const std::size_t action = entry.find("[Desktop Action scan]");
    ASSERT_NE(action, std::string::npos);
    const std::size_t exec = entry.find("\nExec=", action);
    ASSERT_NE(exec, std::string::npos);
    // Unlike the third shell test, this keeps the "Exec=" in front: for "\nExec=abc\n" it takes 9
    // - 0 - 1 = 8 characters, Exec=abc.
    const std::string execLine = entry.substr(exec + 1, entry.find('\n', exec + 1) - exec - 1);
    for (const char* menu : {"/kio/servicemenus/tavrel-antivirus-scan.desktop",
                             "/file-manager/actions/tavrel-antivirus-scan.desktop"}) {
        const std::string text = readFile(share + menu);
        EXPECT_NE(text.find("Name=Scan with Tavrel Anti-Virus\n"), std::string::npos) << menu;
        // The newlines on both sides demand the whole line; a longer command that merely begins
        // the same does not match.
        EXPECT_NE(text.find("\n" + execLine + "\n"), std::string::npos) << menu;
        EXPECT_NE(text.find("all/all;"), std::string::npos) << menu;
    }
}

// The words of a launcher's Exec line as a desktop or D-Bus splits them: double quotes hold a
// word with spaces, and inside them a backslash takes the next character as it is.
std::vector<std::string> execWords(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    // Tells an empty quoted word from a mere run of spaces: a  "" b gives three words, the middle
    // one empty, while the double space adds none.
    bool inWord = false;
    bool quoted = false;
    for (std::size_t at = 0; at < line.size(); ++at) {
        const char c = line[at];
        // Takes the next character and steps over it, so "a\"b" yields a"b. Outside quotes, or as
        // the last character of the line, a backslash is an ordinary character.
        if (quoted && c == '\\' && at + 1 < line.size()) {
            word += line[++at];
        } else if (c == '"') {
            // A quote does not end the word, so a"b c" is the single word ab c.
            quoted = !quoted;
            inWord = true;
        } else if (c == ' ' && !quoted) {
            if (inWord) {
                words.push_back(word);
            }
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    // The last word has no space behind it to close it.
    if (inWord) {
        words.push_back(word);
    }
    return words;
}

// Every launcher the desktop component installs, Exec lines and all, even when the install names
// no TAVREL_ROOT and when it names the demo's.
TEST(DesktopEntry, EveryInstalledLauncherStartsTheProgramInstalledWithIt) {
    struct Case {
        const char* root;                // TAVREL_ROOT for the install; nullptr: unset
        std::vector<std::string> before; // the words before the program
    };
    const Case cases[] = {
        {nullptr, {}},
        {"/tmp/tavrel-demo", {"/usr/bin/env", "TAVREL_ROOT=/tmp/tavrel-demo"}},
    };
    for (const Case& each : cases) {
        // Set before the install and kept for the whole round, since the install takes the root
        // from its environment. Each round has its own prefix too, so no launcher of the previous
        // one can be read.
        const tavrel::testing::ScopedEnv root("TAVREL_ROOT", each.root);
        const tavrel::testing::ScopedTempDir prefix;
        const auto install =
            tavrel::testing::runProgram({TAVREL_CMAKE_COMMAND, "--install", TAVREL_BUILD_FOLDER,
                                         "--prefix", prefix.path(), "--component", "desktop"});
        ASSERT_EQ(install.status, 0) << install.output << install.errors;
        const std::string program = prefix.path() + "/bin/tavrel-antivirus";
        std::size_t execLines = 0;
        std::size_t resolved = 0;
        for (const char* launcher : {"/applications/tavrel-antivirus.desktop",
                                     "/kio/servicemenus/tavrel-antivirus-scan.desktop",
                                     "/file-manager/actions/tavrel-antivirus-scan.desktop",
                                     "/dbus-1/services/com.tavrel.AntiVirus.service"}) {
            std::istringstream text(readFile(prefix.path() + "/share" + launcher));
            for (std::string line; std::getline(text, line);) {
                if (!line.starts_with("Exec=")) {
                    continue;
                }
                ++execLines;
                std::vector<std::string> words = execWords(line.substr(5));
                // Guards the index below: there must be at least one word after the expected
                // prefix.
                ASSERT_GT(words.size(), each.before.size()) << launcher << ": " << line;
                // For the demo's root the words are /usr/bin/env, TAVREL_ROOT=/tmp/tavrel-demo,
                // the program and perhaps %F. Index 2 is the program, and the resize leaves the
                // first two for comparison. The program is copied out because the resize destroys
                // it.
                const std::string started = words[each.before.size()];
                words.resize(each.before.size());
                EXPECT_EQ(words, each.before) << launcher << ": " << line;
                EXPECT_EQ(started, program) << launcher << ": " << line;
                // Both checks are needed, as a folder can pass the access test for execution as
                // well.
                if (std::filesystem::is_regular_file(started) &&
                    ::access(started.c_str(), X_OK) == 0) {
                    ++resolved;
                }
            }
        }
        // Four files hold five Exec lines. The fixed number catches a launcher that is missing or
        // lost its line, which the loop would pass over without checking anything.
        EXPECT_EQ(execLines, 5u);
        EXPECT_EQ(resolved, execLines) << "Exec lines naming an executable file";
        // What the launchers start is the application itself.
        std::vector<std::string> command = each.before;
        // Runs the program the way the launchers do, through env with the demo's root in the
        // second case.
        command.insert(command.end(), {program, "--help"});
        const auto help = tavrel::testing::runProgram(command);
        EXPECT_EQ(help.status, 0) << help.errors;
        EXPECT_EQ(tavrel::testing::firstLine(help.output),
                  "usage: tavrel-antivirus [--] [FILE | FOLDER]...");
    }
}

} // namespace
} // namespace tavrel::app::testing
