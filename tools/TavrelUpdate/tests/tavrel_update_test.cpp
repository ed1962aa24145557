// TavrelUpdate against a daemon of the test's own under a temporary root: every state and
// information word to the exact bytes of both outputs and the exit status, the percentages, the
// socket failures and the signals.
#include "clients/autoupdate/update_errors.h"
#include "clients/autoupdate/update_message.h"
#include "platform/testsupport/program_run.h"
#include "platform/testsupport/testsupport.h"
#include "tools/TavrelUpdate/tavrel_update.h"
#include "tools/TavrelUpdate/tests/fake_update_daemon.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <sys/stat.h>

namespace tavrel::tavrelupdate {
namespace {

using namespace autoupdate;
using testing::FakeUpdateDaemon;
using testing::record;
using testing::transfer;
namespace fs = std::filesystem;

// The version shown here is the one that SetUp() writes into the bundle's Info.plist, so the two
// must change together.
const std::string kBanner = "Tavrel AutoUpdate Tool\nVersion 8.0\n\n";
// Goes to standard error, for a checking record whose server type is the primary one, as record()
// sets it.
const std::string kChecking = "Checking primary server...\n\n";
// Expected together with status 22, for a state or an information word that the tool has no text
// for.
const std::string kSwitch = "TavrelUpdate: OutputStatus switch\n";

// Gives each test a root of its own with the socket directory and a bundle of version 8.0. The
// sockets themselves come from the FakeUpdateDaemon that a test creates, since some tests need
// them absent.
class TavrelUpdateTest : public ::testing::Test {
  protected:
    // The root directory is opened to other users because the plain user's run has to reach the
    // world socket and the bundle beneath it.
    void SetUp() override {
        ::chmod(root_.path().c_str(), 0755);
        fs::create_directories(root_.path() + "/var/run");
        writeVersion("8.0");
    }

    // Replaces the whole Info.plist on each call, so a test can change the version between two
    // runs of the tool. The stream is a temporary, closed at the end of the statement, so the file
    // is complete before the tool starts.
    void writeVersion(const std::string& version) {
        const std::string contents =
            root_.path() + "/Library/Tavrel Anti-Virus/TavrelAutoUpdate.app/Contents";
        fs::create_directories(contents);
        std::ofstream(contents + "/Info.plist")
            << "<plist><dict><key>CFBundleShortVersionString</key><string>" << version
            << "</string></dict></plist>";
    }

    ::tavrel::testing::ProgramRun runTool(bool asPlainUser = false) {
        // The call returns when the tool has ended, with its outputs and status collected. The
        // daemon therefore has to be playing on its own thread before this is called.
        std::vector<std::string> argv = {TAVREL_UPDATE_TOOL};
        if (asPlainUser) {
            argv = ::tavrel::testing::asPlainUser(argv);
        }
        return ::tavrel::testing::runProgram(argv);
    }

    ::tavrel::testing::ScopedRoot root_;
};

// Both texts are what the record adds to the fixed start of each output; the loop puts kBanner and
// kChecking in front before it compares.
struct StateCase {
    const char* what;
    GWStatusRecord record;
    std::string output; // after the banner
    std::string errors; // after "Checking primary server..."
    int status;
};

// A run under way (checking), then the record; a record after which the tool goes on is followed
// by "stopped", which ends it silently with 0.
TEST_F(TavrelUpdateTest, EveryStateAndInformationWord) {
    // record() names the primary server, so the secondary one is set by hand; the server type
    // alone chooses between the two "Checking" lines.
    GWStatusRecord secondary = record(kGWStateChecking);
    secondary.server.type = kGWServerSecondaryHttp;
    // Percentages are rounded down to a multiple of ten: 3 of 4 is 75% and prints "Copied 70%".
    // For each error state the table also tries the first word past its last text, such as 10 for
    // state 6, which has to give kSwitch and 22.
    const std::vector<StateCase> cases = {
        {"up to date", record(0), "Tavrel Anti-Virus is up to date\n\n", "", 0},
        {"updated", record(1), "", "Tavrel Anti-Virus was updated\n\n", 0},
        {"downloading", transfer(2, 200, 100), "", "Downloaded 50%\n", 0},
        {"copying", transfer(3, 4, 3), "", "Copied 70%\n", 0},
        {"secondary", secondary, "", "Checking secondary server...\n\n", 0},
        {"installing", record(5), "", "Updating Tavrel Anti-Virus...\n\n", 0},
        {"download 0", record(6, 0), "", "Access was denied!\n\n", 1},
        {"download 1", record(6, 1), "", "Proxy authenication required!\n\n", 1},
        {"download 2", record(6, 2), "", "Connection timed out!\n\n", 1},
        {"download 3", record(6, 3), "", "Server could not be found!\n\n", 1},
        {"download 4", record(6, 4), "", "Server was not available! \n\n", 1},
        {"download 5", record(6, 5), "", "Server was not available!\n\n", 1},
        {"download 6", record(6, 6), "", "Server error occured!\n\n", 1},
        {"download 7", record(6, 7), "", "Unexpected error occured!\n\n", 1},
        {"download 8", record(6, 8), "", "URL is invalid!\n\n", 1},
        {"download 9", record(6, 9), "", "Proxy server was not available!\n\n", 1},
        {"download 10", record(6, 10), "", kSwitch, 22},
        {"download -1", record(6, -1), "", kSwitch, 22},
        {"copy 0", record(7, 0), "", "Server was not available!\n\n", 1},
        {"copy 1", record(7, 1), "", "Server error occured\n\n", 1},
        {"copy 2", record(7, 2), "", "Server was not available!\n\n", 1},
        {"copy 3", record(7, 3), "", "Unexpected error occured!\n\n", 1},
        {"copy 4", record(7, 4), "", kSwitch, 22},
        {"update 0", record(8, 0), "", "Update failed!\n\n", 1},
        {"update 1", record(8, 1), "", "Verification failed!\n\n", 1},
        {"update 2", record(8, 2), "", "Unexpected error occured!\n\n", 1},
        {"update 3", record(8, 3), "", "Update failed!\n\n", 1},
        {"update 4", record(8, 4), "", "Unexpected error occured!\n\n", 1},
        {"update 5", record(8, 5), "", "The new virus data could not be loaded!\n\n", 1},
        {"update 6", record(8, 6), "", kSwitch, 22},
        {"check 0", record(9, 0), "", "Server is invalid!\n\n", 1},
        {"check 1", record(9, 1), "", "Server is invalid!\n\n", 1},
        {"check 2", record(9, 2), "", "Unexpected error occured!\n\n", 1},
        {"check 3", record(9, 3), "", kSwitch, 22},
        {"mount 0", record(10, 0), "", "Server could not be found!\n\n", 1},
        {"mount 1", record(10, 1), "", "Server could not be found!\n\n", 1},
        {"mount 2", record(10, 2), "", "Server could not be found!\n\n", 1},
        {"mount 3", record(10, 3), "", "URL is invalid!\n\n", 1},
        {"mount 4", record(10, 4), "", kSwitch, 22},
        {"cancelling", record(11), "", "Cancelling update...\n\n", 0},
        {"cancelled", record(12), "", "Update was cancelled!\n\n", 1},
        {"stopped", record(13), "", "", 0},
        {"unknown", record(14), "", "", 0},
        {"not configured", record(15), "Tavrel AutoUpdate is not configured!\n\n", "", 1},
        {"library download", transfer(16, 0, 0), "", "Downloading...\n\n", 0},
        {"state 17", record(17), "", kSwitch, 22},
    };
    for (const StateCase& c : cases) {
        SCOPED_TRACE(c.what);
        FakeUpdateDaemon daemon(root_.path());
        daemon.play([&](FakeUpdateDaemon& d) {
            ASSERT_TRUE(d.openPoll(record(kGWStateChecking)));
            // post() is false when the record ended the tool, as an error state does. After a
            // record such as "installing" it is true, and the tool needs the stopped record to
            // end.
            if (d.post(c.record)) {
                d.post(record(kGWStateStopped));
            }
        });
        const auto run = runTool();
        // The script has to be over before the results are judged, so that its own failures are
        // recorded under this case's trace.
        daemon.join();
        EXPECT_EQ(run.output, kBanner + c.output);
        EXPECT_EQ(run.errors, kChecking + c.errors);
        EXPECT_EQ(run.status, c.status);
        // bind() fails on a name that exists, and the daemon leaves its files behind, so both go
        // before the next case.
        fs::remove(root_.path() + "/var/run/com.tavrel.dzr.ipc");
        fs::remove(root_.path() + "/var/run/com.tavrel.dzr.ipcs");
    }
}

// Posts 143 download records in steps of 7 and one final record, and expects just eleven progress
// lines, from 0% to 100%. A line is due when the rounded percentage changes, not for each report.
TEST_F(TavrelUpdateTest, PercentagesOnceEachHoweverManyReports) {
    FakeUpdateDaemon daemon(root_.path());
    daemon.play([](FakeUpdateDaemon& d) {
        ASSERT_TRUE(d.openPoll(record(kGWStateChecking)));
        for (std::uint32_t current = 0; current <= 1000; current += 7) {
            ASSERT_TRUE(d.post(transfer(kGWStateDownloading, 1000, current)));
        }
        // The loop stops at 994 of 1000, which rounds down to 90%, so the 100% line needs a record
        // of its own.
        ASSERT_TRUE(d.post(transfer(kGWStateDownloading, 1000, 1000)));
        d.post(record(kGWStateUpdated));
    });
    const auto run = runTool();
    daemon.join();
    std::string lines;
    for (int percentage = 0; percentage <= 100; percentage += 10) {
        lines += "Downloaded " + std::to_string(percentage) + "%\n";
    }
    // The empty line before the final text closes the block of progress lines; without progress
    // the same text follows directly, as in the "updated" case of the state table.
    EXPECT_EQ(run.errors, kChecking + lines + "\nTavrel Anti-Virus was updated\n\n");
    EXPECT_EQ(run.status, 0);
}

// Five records of the library download, with growing sizes, must give one "Downloading..." and no
// percentage, even though each has a total and a current size.
TEST_F(TavrelUpdateTest, LibraryDownloadIsAnnouncedOnce) {
    FakeUpdateDaemon daemon(root_.path());
    daemon.play([](FakeUpdateDaemon& d) {
        ASSERT_TRUE(d.openPoll(transfer(kGWStateWnpxDownloading, 10, 10)));
        for (std::uint32_t size = 20; size <= 50; size += 10) {
            ASSERT_TRUE(d.post(transfer(kGWStateWnpxDownloading, size, size)));
        }
        d.post(record(kGWStateUpdated));
    });
    const auto run = runTool();
    daemon.join();
    // kChecking is missing because the first record is already a library download: the tool prints
    // the state it finds, not a fixed sequence.
    EXPECT_EQ(run.errors, "Downloading...\n\nTavrel Anti-Virus was updated\n\n");
    EXPECT_EQ(run.status, 0);
}

// No total yet prints nothing; sizes past 2 GiB are unsigned and the division exact.
TEST_F(TavrelUpdateTest, PercentageOfNoTotalAndOfSizesPast2GiB) {
    // The unsigned sizes go through transfer() into signed casts, so the tool must read them back
    // as unsigned. 3,999,999,999 of 4,000,000,000 is just short of 100% and rounds down to 90%,
    // which a rounded floating-point quotient could miss. A total of 0 must not be divided by and
    // prints no line.
    struct Case {
        const char* what;
        std::uint32_t total;
        std::uint32_t current;
        std::string line;
    } cases[] = {
        {"no total", 0, 5, ""},
        {"half of 3 GB", 3'000'000'000u, 1'500'000'000u, "Copied 50%\n"},
        {"nearly all of 4 GB", 4'000'000'000u, 3'999'999'999u, "Copied 90%\n"},
        {"all of 4 GB", 4'294'967'295u, 4'294'967'295u, "Copied 100%\n"},
        {"a byte of 3 GB", 3'000'000'000u, 1, "Copied 0%\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeUpdateDaemon daemon(root_.path());
        daemon.play([&](FakeUpdateDaemon& d) {
            ASSERT_TRUE(d.openPoll(record(kGWStateChecking)));
            // The tool has to stay on the poll after a progress record, including the one without
            // a total; a false here means that it ended or hung.
            ASSERT_TRUE(d.post(transfer(kGWStateCopying, c.total, c.current)));
            d.post(record(kGWStateStopped));
        });
        const auto run = runTool();
        daemon.join();
        EXPECT_EQ(run.errors, kChecking + c.line);
        EXPECT_EQ(run.status, 0);
        fs::remove(root_.path() + "/var/run/com.tavrel.dzr.ipc");
        fs::remove(root_.path() + "/var/run/com.tavrel.dzr.ipcs");
    }
}

// Nobody serves a socket the tool needs: it says that the daemon is not running, naming the
// socket as it is on this machine, and fails; without the daemon it shows no banner either.
TEST_F(TavrelUpdateTest, DaemonAbsentIsSaidToBeNotRunning) {
    // Left without its end on purpose: the cases add "s)" for the privileged socket or ")" for the
    // world socket, so the message is checked to name the socket that failed.
    const std::string notRunning =
        "TavrelUpdate: the update service TavrelAutoUpdate is not running (nobody listens on "
        "its socket " +
        root_.path() + "/var/run/com.tavrel.dzr.ipc";
    // Each arrangement is a function, run just before its case and not when the table is built.
    // The order matters: the last one deletes the bundle, while the first expects version 8.0 in
    // the banner.
    const struct {
        const char* what;
        std::function<std::unique_ptr<FakeUpdateDaemon>()> arrange;
        std::string output;
        std::string errors;
    } cases[] = {
        {"the privileged socket gone",
         [&] {
             auto daemon = std::make_unique<FakeUpdateDaemon>(root_.path());
             // Removing the name makes a new connection fail although the daemon still holds the
             // listening descriptor. The world socket stays, so the tool gets its first status,
             // shows the banner and fails at the update request, which it makes as root.
             fs::remove(root_.path() + "/var/run/com.tavrel.dzr.ipcs");
             daemon->play([](FakeUpdateDaemon& d) {
                 ASSERT_TRUE(d.openPoll(record(kGWStateUpToDate)));
                 EXPECT_TRUE(d.pollClosed());
             });
             return daemon;
         },
         kBanner, notRunning + "s)\n"},
        {"no daemon", [] { return nullptr; }, "", notRunning + ")\n"},
        {"no daemon and no bundle",
         [&] {
             fs::remove_all(root_.path() + "/Library");
             return nullptr;
         },
         "", notRunning + ")\n"},
    };
    // The socket files are not removed between these cases. After the first one the world socket's
    // file is still there with no listener, so the later cases meet a refused connection rather
    // than a missing file, and the message has to be the same.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::unique_ptr<FakeUpdateDaemon> daemon = c.arrange();
        const auto run = runTool();
        if (daemon) {
            daemon->join();
        }
        EXPECT_EQ(run.output, c.output);
        EXPECT_EQ(run.errors, c.errors);
        EXPECT_EQ(run.status, 1);
    }
}

// The version as ASCII of at most 255 characters, else none.
TEST_F(TavrelUpdateTest, BannerVersion) {
    // The limit is tried on both sides: 255 characters are shown whole, and 256 give an empty
    // version, not a shortened one. The last case ends in a two-byte UTF-8 character, and one such
    // character empties the whole version.
    const struct {
        std::string version;
        std::string shown;
    } cases[] = {
        {"8.0.1", "8.0.1"},
        {std::string(255, '9'), std::string(255, '9')},
        {std::string(256, '9'), ""},
        {"8.0\xc3\xa9", ""},
    };
    // The banner the tool shows before the daemon's first status (not configured, which ends it).
    const auto banner = [&] {
        // A daemon is needed even for the banner, since the tool prints none when nobody listens.
        // The result of openPoll() is dropped because "not configured" ends the tool, which makes
        // it false.
        FakeUpdateDaemon daemon(root_.path());
        daemon.play([](FakeUpdateDaemon& d) { d.openPoll(record(kGWStateNotConfigured)); });
        const std::string output = runTool().output;
        daemon.join();
        fs::remove(root_.path() + "/var/run/com.tavrel.dzr.ipc");
        fs::remove(root_.path() + "/var/run/com.tavrel.dzr.ipcs");
        // Cuts off the message that follows the banner. If that message is absent, find() gives
        // npos and the whole output is kept, so the comparison shows what came instead.
        return output.substr(0, output.find("Tavrel AutoUpdate is not configured!"));
    };
    for (const auto& c : cases) {
        writeVersion(c.version);
        EXPECT_EQ(banner(), "Tavrel AutoUpdate Tool\nVersion " + c.shown + "\n\n");
    }
    // With no bundle to read, the version is empty but the line and its spacing stay.
    fs::remove_all(root_.path() + "/Library");
    EXPECT_EQ(banner(), "Tavrel AutoUpdate Tool\nVersion \n\n");
}

// A reply that ends early, at each of the three exchanges that read one.
TEST_F(TavrelUpdateTest, ShortReplies) {
    // The error text names the exchange that failed, except for the long poll. kChecking is
    // expected in that last case alone, as there a checking record was printed before the short
    // reply.
    const struct {
        const char* what;
        std::function<void(FakeUpdateDaemon&)> script;
        std::string errors;
    } cases[] = {
        {"first status", [](FakeUpdateDaemon& d) { d.answerShort(2083); },
         "Error: wrong reply size (kGWGetStatus)!\n\n"},
        {"first status, nothing", [](FakeUpdateDaemon& d) { d.answerShort(0); },
         "Error: wrong reply size (kGWGetStatus)!\n\n"},
        {"update request",
         [](FakeUpdateDaemon& d) {
             // A finished state makes the tool ask for a run, and this request gets 100 bytes of
             // its reply before serve() closes the connection.
             ASSERT_TRUE(d.openPoll(record(kGWStateUpToDate)));
             d.serve(kGWUpdateNow, kGWAccepted, 100);
         },
         "Error: wrong reply size (kGWUpdateNow)!\n\n"},
        {"long poll",
         [](FakeUpdateDaemon& d) {
             // openPoll() has left a request parked, so answerShort() cuts the reply to the long
             // poll here and not the first one.
             ASSERT_TRUE(d.openPoll(record(kGWStateChecking)));
             d.answerShort(2000);
         },
         kChecking + "Error: wrong reply size!\n\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeUpdateDaemon daemon(root_.path());
        daemon.play(c.script);
        const auto run = runTool();
        daemon.join();
        EXPECT_EQ(run.errors, c.errors);
        EXPECT_EQ(run.status, 1);
        fs::remove(root_.path() + "/var/run/com.tavrel.dzr.ipc");
        fs::remove(root_.path() + "/var/run/com.tavrel.dzr.ipcs");
    }
}

// From a finished state the tool asks for a run: root on the privileged socket, others on the
// world socket; a refusal ends it with 1.
TEST_F(TavrelUpdateTest, UpdateRequestBySocketAndRefusal) {
    // Fails rather than skips, so that a run without root cannot pass for one that tested both
    // sockets.
    if (::geteuid() != 0) {
        GTEST_FAIL() << "the plain user's run needs root to switch to it";
    }
    for (const bool plain : {false, true}) {
        SCOPED_TRACE(plain ? "plain user" : "root");
        // Starts at the expected value, so a script that stops at openPoll() reports that failure
        // alone. The script's thread writes it, and the test reads it after join(), which orders
        // the two.
        bool privileged = !plain;
        FakeUpdateDaemon daemon(root_.path());
        daemon.play([&](FakeUpdateDaemon& d) {
            // The tool finds the failed result of an earlier run. Its text, "Verification
            // failed!", must not appear, because the expected errors hold kChecking alone.
            ASSERT_TRUE(d.openPoll(record(kGWStateUpdateError, 1)));
            privileged = d.serve(kGWUpdateNow, kGWAccepted);
            // The run's progress comes over the poll that has been parked since openPoll(), not
            // over the connection that carried the update request.
            ASSERT_TRUE(d.post(record(kGWStateChecking)));
            d.post(record(kGWStateUpToDate));
        });
        const auto run = runTool(plain);
        daemon.join();
        EXPECT_EQ(privileged, !plain);
        EXPECT_EQ(run.output, kBanner + "Tavrel Anti-Virus is up to date\n\n");
        EXPECT_EQ(run.errors, kChecking);
        EXPECT_EQ(run.status, 0);
        fs::remove(root_.path() + "/var/run/com.tavrel.dzr.ipc");
        fs::remove(root_.path() + "/var/run/com.tavrel.dzr.ipcs");
    }
    // The refusal is tested as root only. The poll is still open at that point, and the tool has
    // to end by itself without a further record.
    FakeUpdateDaemon daemon(root_.path());
    daemon.play([](FakeUpdateDaemon& d) {
        ASSERT_TRUE(d.openPoll(record(kGWStateUpToDate)));
        d.serve(kGWUpdateNow, kGWRefused);
    });
    const auto run = runTool();
    daemon.join();
    EXPECT_EQ(run.output, kBanner);
    EXPECT_EQ(run.errors, "Unable to perform an update at this time!\n\n");
    EXPECT_EQ(run.status, 1);
}

// Every information word the daemon writes (the enumerations of update_errors.h) has a text of
// its own in the tool, ending its line, and no word past them has.
TEST(TavrelUpdateTexts, EveryWordTheDaemonWritesHasAText) {
    // Ties the tool's texts to the daemon's enumerations: a word added there without a text here
    // fails, and so does a text left over after the last word.
    for (const std::int32_t state : kGWErrorStates) {
        const std::int32_t count = gw_error_word_count(state);
        // With a count of 0 the loop below would check nothing and the state would pass unnoticed.
        ASSERT_GT(count, 0) << state;
        for (std::int32_t word = 0; word < count; ++word) {
            SCOPED_TRACE(::testing::Message() << state << "/" << word);
            const char* text = tu_error_text(state, word);
            ASSERT_NE(text, nullptr);
            EXPECT_TRUE(std::string_view(text).ends_with("\n")) << text;
        }
        // Words count from 0, so `count` is the first one past the end.
        EXPECT_EQ(tu_error_text(state, count), nullptr) << state;
    }
}

// "--help" says what the tool does; any other argument gets the usage and asks no daemon (none
// listens here: a tool that asked would print a socket error).
TEST_F(TavrelUpdateTest, ArgumentsGetHelpOrUsageAndAskNothing) {
    const std::string usage = "Usage: TavrelUpdate [--help]\n";
    // "--help" has to be the sole argument and match exactly: "--help x", "--help=" and "-h" are
    // wrong arguments, and an empty string counts as one too.
    const struct {
        std::vector<std::string> arguments;
        int status;
        bool help;
    } cases[] = {
        {{"--help"}, 0, true},       {{"ignored"}, 2, false}, {{"-h"}, 2, false},
        {{"--help", "x"}, 2, false}, {{""}, 2, false},        {{"--help="}, 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.front());
        std::vector<std::string> argv = {TAVREL_UPDATE_TOOL};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        const auto run = ::tavrel::testing::runProgram(argv);
        EXPECT_EQ(run.status, c.status);
        if (c.help) {
            // The help goes to standard output and begins with the same usage line that a wrong
            // argument gets on standard error. Only the start of the text is fixed here, so its
            // wording can change further on.
            EXPECT_TRUE(run.output.starts_with(usage + "\nStarts an update")) << run.output;
            EXPECT_TRUE(run.output.ends_with("\n")) << run.output;
            EXPECT_EQ(run.errors, "");
        } else {
            EXPECT_EQ(run.output, "");
            EXPECT_EQ(run.errors, usage);
        }
    }
}

// The first status may already end the tool: no update is asked for, and the message goes to
// standard output with status 1.
TEST_F(TavrelUpdateTest, NotConfiguredAtStart) {
    FakeUpdateDaemon daemon(root_.path());
    daemon.play([](FakeUpdateDaemon& d) { d.openPoll(record(kGWStateNotConfigured)); });
    const auto run = runTool();
    daemon.join();
    EXPECT_EQ(run.output, kBanner + "Tavrel AutoUpdate is not configured!\n\n");
    EXPECT_EQ(run.errors, "");
    EXPECT_EQ(run.status, 1);
}

// The signal has to end the tool through its own message and status 1, not through the default
// action, which would kill it without a word.
TEST_F(TavrelUpdateTest, SigpipeEndsWithOne) {
    FakeUpdateDaemon daemon(root_.path());
    daemon.play([](FakeUpdateDaemon& d) {
        ASSERT_TRUE(d.openPoll(record(kGWStateChecking)));
        // openPoll() has to come first: it learns the tool's process id, and its return shows that
        // the tool is waiting in the long poll.
        d.signalTool(SIGPIPE);
        EXPECT_TRUE(d.pollClosed());
    });
    const auto run = runTool();
    daemon.join();
    EXPECT_EQ(run.errors, kChecking + "\nError: Signal SIGPIPE received!\n\n");
    EXPECT_EQ(run.status, 1);
}

// Ctrl-C asks for a cancel: accepted, the long poll shows its end; refused, the tool ends with 0
// and leaves the run alone.
TEST_F(TavrelUpdateTest, InterruptAsksForCancel) {
    {
        // The daemon lives in a block of its own so that it is gone before the second one binds
        // the same names.
        FakeUpdateDaemon daemon(root_.path());
        daemon.play([](FakeUpdateDaemon& d) {
            ASSERT_TRUE(d.openPoll(record(kGWStateChecking)));
            d.signalTool(SIGINT);
            // The cancel arrives on a new connection while the poll stays parked. It is expected
            // on the privileged socket because the tool runs as root here.
            EXPECT_TRUE(d.serve(kGWCancelUpdate, kGWAccepted));
            ASSERT_TRUE(d.post(record(kGWStateCancelling)));
            d.post(record(kGWStateCancelled));
        });
        const auto run = runTool();
        daemon.join();
        // The extra newline on standard output comes with the Ctrl-C; the refused cancel below
        // expects it too.
        EXPECT_EQ(run.output, kBanner + "\n");
        EXPECT_EQ(run.errors, kChecking + "Cancelling update...\n\nUpdate was cancelled!\n\n");
        // An accepted cancel does not end the tool by itself. It follows the poll to the cancelled
        // record, and that gives the 1.
        EXPECT_EQ(run.status, 1);
    }
    fs::remove(root_.path() + "/var/run/com.tavrel.dzr.ipc");
    fs::remove(root_.path() + "/var/run/com.tavrel.dzr.ipcs");
    FakeUpdateDaemon daemon(root_.path());
    daemon.play([](FakeUpdateDaemon& d) {
        ASSERT_TRUE(d.openPoll(record(kGWStateChecking)));
        d.signalTool(SIGINT);
        d.serve(kGWCancelUpdate, kGWRefused);
        // No record is posted after the refusal, so the close shows that the tool ended because of
        // the refusal alone.
        EXPECT_TRUE(d.pollClosed());
    });
    const auto run = runTool();
    daemon.join();
    EXPECT_EQ(run.output, kBanner + "\n");
    // Nothing is printed about the refusal; beyond the newline, the status of 0 is its one sign.
    EXPECT_EQ(run.errors, kChecking);
    EXPECT_EQ(run.status, 0);
}

} // namespace
} // namespace tavrel::tavrelupdate
