/*
 * Runs one scan through the scan server from the command line, prints what it found and turns the
 * outcome into an exit status. parseArguments() makes the words into a request, and run() either
 * lists the scans or looks one up, watches it, starts it and turns a run loop until it ends.
 * ScanKVO and two notification observers are attached before the start, because the wait ends
 * through what they record. Reports of threats and errors follow after the wait, when the scan's
 * counts are final.
 */
#include "tools/Kinbolt/kinbolt.h"

#include "clients/scanserver/quarantine_listing.h"
#include "clients/scanserver/scan_server_constants.h"
#include "clients/scanserver/shown_scan_name.h"
#include "outside/scankit/event_keys.h"
#include "outside/scankit/scan_keys.h"
#include "outside/scankit/threat_keys.h"
#include "platform/ipc/exception.h"
#include "platform/log/client.h"
#include "platform/notify/local_center.h"
#include "platform/posix/decimal_text.h"
#include "platform/runloop/run_loop.h"

#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <ctime>
#include <getopt.h>
#include <unistd.h>

namespace tavrel::kinbolt {

namespace {

// The client is built on the first call and shared from then on, by progress lines and errors
// alike.
const log::Client& logClient() {
    static const log::Client client("Kinbolt", std::string(log::kDefaultFacility),
                                    log::Options::StdErr);
    return client;
}

// For progress and notices. It does not look at the quiet flag itself, so callers that honour -q
// must test it first.
void logLine(const std::string& text) {
    logClient().log(log::Level::Notice, text);
}

// Brings the number types a scan reports to one integer so that changed() can compare them. Reals
// are tried first and cut off, so 57.9 becomes 57; a value that is no number gives 0.
std::int64_t integerOf(const pl::Value& value) {
    if (const auto real = value.ifReal()) {
        return static_cast<std::int64_t>(*real); // the amount completed shows truncated
    }
    if (const auto unsignedValue = value.ifUnsigned()) {
        return static_cast<std::int64_t>(*unsignedValue);
    }
    return value.integerOr(0);
}

// ScanKVO observes each of these. The execution state and the starting process steer the program;
// the others serve the verbose output alone.
constexpr std::string_view kWatchedKeys[] = {
    scankit::QDMScanThreatsKey,         scankit::QDMScanErrorsKey,
    scankit::QDMScanFilesRemainingKey,  scankit::QDMScanFilesScannedKey,
    scankit::QDMScanAmountCompletedKey, scankit::QDMScanStartedByPIDKey,
    scankit::QDMScanExecutionStateKey};

} // namespace

// Builds one line for each component of a threat, as "file: threat", so a threat in three files
// gives three lines with the same name. Components that are not dictionaries are skipped, and a
// missing field becomes empty text.
std::vector<std::string> threatLines(const pl::Dictionary& threat) {
    const auto text = [](const pl::Dictionary& fields, std::string_view key) {
        const auto found = fields.find(key);
        return found == fields.end() ? std::string() : found->second.stringOr("");
    };
    const std::string name = text(threat, scankit::QDMThreatName);
    std::vector<std::string> lines;
    const auto components = threat.find(scankit::QDMThreatComponents);
    if (components != threat.end() && components->second.ifArray() != nullptr) {
        for (const pl::Value& component : *components->second.ifArray()) {
            if (const pl::Dictionary* fields = component.ifDictionary()) {
                lines.push_back(text(*fields, scankit::QDMThreatComponentFilePath) + ": " + name);
            }
        }
    }
    // A threat whose list entry has no usable components still gets a line, so its name is not
    // lost from the output.
    if (lines.empty()) {
        lines.push_back("(file not shown to this user): " + name);
    }
    return lines;
}

// The exit statuses described here are a promise to scripts, so this text has to change together
// with the returns in run().
const char* usageText() {
    return "usage: Kinbolt [-qv] scan [uid]\n"
           "       Kinbolt -l\n"
           "       -l => list all scan identifiers\n"
           "       -q => Be completely quiet (only errors are displayed)\n"
           "       -v => enable verbose output\n"
           "       scan => The scan identifier\n"
           "       uid  => The scan's owner (used for locating scan file)\n"
           "exit status: 0 nothing found, 1 threats found (one line each: file: threat),\n"
           "             2 errors (on files, or the scan could not run or stopped before its\n"
           "               end)\n";
}

// An empty return means the words cannot be used. `error` is filled only for a bad uid; for other
// mistakes it stays untouched, which lets a caller tell the two apart. The first word is the
// program's name, as getopt expects.
std::optional<Arguments> parseArguments(const std::vector<std::string>& arguments,
                                        std::string* error) {
    // Handled before getopt, whose option letters know no long names; --help beside other words is
    // therefore refused.
    if (arguments.size() == 2 && arguments[1] == "--help") {
        Arguments help;
        help.help = true;
        return help;
    }
    std::vector<char*> argv;
    // getopt wants writable, null-terminated C strings. `copies` owns that text and must not grow
    // or shrink once the pointers into it are taken.
    std::vector<std::string> copies = arguments;
    for (auto& argument : copies) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    Arguments parsed;
    bool quietOrVerbose = false;
    optind = 0; // a full re-initialisation of getopt
    // getopt prints no message of its own; an unknown letter simply reaches the default case.
    opterr = 0;
    int option = 0;
    while ((option = ::getopt(static_cast<int>(copies.size()), argv.data(), ":lqv")) != -1) {
        switch (option) {
        case 'l':
            parsed.list = true;
            break;
        case 'q':
            parsed.quiet = true;
            // Of -q and -v the later one wins: "-q -v" is verbose, "-v -q" is quiet.
            parsed.verbose = false;
            quietOrVerbose = true;
            break;
        case 'v':
            parsed.verbose = true;
            parsed.quiet = false;
            quietOrVerbose = true;
            break;
        default:
            return std::nullopt;
        }
    }
    const std::vector<std::string> operands(copies.begin() + optind, copies.end());
    if (parsed.list) {
        // -l stands alone: with -q, -v or a scan it is refused rather than having the extra words
        // ignored.
        if (quietOrVerbose || !operands.empty()) {
            return std::nullopt;
        }
        return parsed;
    }
    if (operands.empty() || operands.size() > 2) {
        return std::nullopt;
    }
    parsed.scan = operands[0];
    if (operands.size() == 2) {
        parsed.uid = uidFromDecimal(operands[1]);
        if (!parsed.uid) {
            // The caller may pass no place for the message; the return is empty either way.
            if (error != nullptr) {
                *error = "Kinbolt: \"" + operands[1] + "\" is not a uid (a whole decimal number)";
            }
            return std::nullopt;
        }
    }
    return parsed;
}

// Adds one observer for each watched key. The callbacks hold `this`, so the watcher must stay
// where it is while they are registered. run() builds it before starting the scan, so that the
// first changes are noticed.
ScanKVO::ScanKVO(scankit::QDMScan& scan, bool verbose, std::FILE* output)
    : verbose_(verbose), output_(output) {
    for (const std::string_view key : kWatchedKeys) {
        registrations_.push_back(scan.addObserver(
            std::string(key),
            [this](std::string_view changedKey, const pl::Value& oldValue,
                   const pl::Value& newValue) { changed(changedKey, oldValue, newValue); }));
    }
}

// A pid of 0 means that no starter has been announced, and counts as our own scan.
bool ScanKVO::startedByMe() const {
    affinity_.check();
    return startedByPID_ == 0 || startedByPID_ == static_cast<std::int64_t>(::getpid());
}

// Formats the time once a second at most: many changes can arrive within one second, and they
// reuse the text kept in stamp_.
std::string ScanKVO::timeStamp() {
    const std::time_t now = std::time(nullptr);
    if (now != stampedSecond_) {
        std::tm local{};
        ::localtime_r(&now, &local);
        char text[26] = {};
        // When strftime returns 0 the buffer's contents are undefined, so it is emptied before
        // being used as a string.
        if (std::strftime(text, sizeof(text), "%F %T", &local) == 0) {
            text[0] = '\0';
        }
        stamp_ = text;
        stampedSecond_ = now;
    }
    return stamp_;
}

// Receives each observed change. The verbose line is optional, but the state recorded below it is
// not: run() waits on it with or without -v.
void ScanKVO::changed(std::string_view key, const pl::Value& oldValue, const pl::Value& newValue) {
    affinity_.check();
    const std::int64_t before = integerOf(oldValue);
    const std::int64_t after = integerOf(newValue);
    // Compared as whole numbers, so progress from 57.2 to 57.9 prints nothing and the step to 58.0
    // prints "57 => 58".
    if (verbose_ && before != after) {
        // The key is a string_view without a promised terminator, hence the explicit length in the
        // format.
        std::fprintf(output_, "%s: %.*s: %d => %d\n", timeStamp().c_str(),
                     static_cast<int>(key.size()), key.data(), static_cast<int>(before),
                     static_cast<int>(after));
        // Flushed line by line, so a reader behind a pipe sees progress while the scan runs.
        std::fflush(output_);
    }
    if (key == scankit::QDMScanExecutionStateKey) {
        executionState_ = after;
    } else if (key == scankit::QDMScanStartedByPIDKey && after != 0) {
        // A change back to 0 does not get here, so the last announced pid is kept and
        // startedByMe() can still answer after the wait.
        startedByPID_ = after;
    }
}

namespace {

// The identifier, which is what Kinbolt runs, and the name a person knows the scan by when that
// differs.
void printListLine(std::FILE* output, const std::string& identifier, const std::string& name) {
    const std::string shown = scanclient::shownScanName(identifier, name);
    // Without a differing name the identifier stands alone, so it is never printed twice on one
    // line.
    if (shown.empty() || shown == identifier) {
        std::fprintf(output, "%s\n", identifier.c_str());
    } else {
        std::fprintf(output, "%s (%s)\n", identifier.c_str(), shown.c_str());
    }
}

} // namespace

// The default scan comes first, then the identifiers that are found. One line each, with the
// identifier in front because that is the word to pass back to Kinbolt.
int listScans(std::FILE* output) {
    printListLine(output, scankit::QDMScan::defaultScanIdentifier(),
                  scankit::QDMScan::defaultScanName());
    for (const std::string& identifier : scankit::QDMScan::allScanIdentifiers()) {
        std::string name;
        try {
            name = scanclient::ClientScan::scanWithIdentifier(identifier)->name();
        } catch (const ns::Exception&) {
            // A scan that cannot be loaded is still listed, by its identifier alone; one bad
            // definition must not end the list.
            name.clear();
        }
        printListLine(output, identifier, name);
    }
    return 0;
}

// Prints the files and names behind the scan's threat ids. It needs the run loop for its request,
// so run() calls it after its own wait is over. With no ids it returns before asking for anything.
void printThreatsFound(const scanclient::ClientScan& scan, RunLoop& loop, std::FILE* output) {
    if (scan.threatIDs().empty()) {
        return;
    }
    // The scan socket tells a scan's client only the quarantine ids of what it found; the
    // quarantine list holds their files and names.
    const scanclient::QuarantineListing listing =
        scanclient::fetchQuarantineList(loop, std::chrono::seconds(10));
    // Failing to get the list is logged as an error but does not change the exit status, which
    // run() takes from the scan's own count.
    if (!listing.threats) {
        logClient().log(log::Level::Error,
                        "Kinbolt: the threats found cannot be named: " + listing.failure);
        return;
    }
    // Goes by this scan's ids and not by the list, which may also hold threats from other scans.
    for (const std::uint64_t identifier : scan.threatIDs()) {
        const pl::Dictionary* threat = scanclient::listedThreat(*listing.threats, identifier);
        if (threat == nullptr) {
            continue; // cleaned or removed meanwhile
        }
        for (const std::string& line : threatLines(*threat)) {
            std::fprintf(output, "%s\n", line.c_str());
        }
    }
    std::fflush(output);
}

namespace {

// "Kinbolt: cannot scan <path>: <why>" for an item the scan could not scan, as the server relayed
// it.
std::string fileErrorLine(const pl::Dictionary& event) {
    // A field the event lacks becomes empty text, so an incomplete event still gives a line.
    const auto text = [&](std::string_view key) {
        const auto found = event.find(key);
        return found == event.end() ? std::string() : found->second.stringOr("");
    };
    return "Kinbolt: cannot scan " + text(scankit::QDMEventFilePath) + ": " +
           text(scankit::QDMEventReason);
}

// The log the scan server announced for this run, else the one the definition names.
std::string scanLogOf(const scanclient::ClientScan& scan) {
    // An announced log wins even over a different one in the definition. The result may be empty,
    // and run() then leaves the log out of its messages.
    return scan.getLocalLog().value_or(scan.logPath());
}

} // namespace

// Carries out the parsed request and returns the exit status. The order is fixed: look the scan
// up, attach the observers, start, wait, then judge. Refusal comes first among the judgements,
// then a scan someone else started, and last the counts, because each of them makes the later ones
// meaningless.
int run(const Arguments& arguments, std::FILE* output, std::FILE* errors) {
    if (arguments.help) {
        std::fputs(usageText(), output);
        return kExitNothingFound;
    }
    if (arguments.list) {
        return listScans(output);
    }
    RunLoop loop;
    std::shared_ptr<scanclient::ClientScan> scan;
    try {
        // With a uid the scan is looked up among that user's scans, otherwise by the plain lookup.
        // Both throw for a scan that cannot be used.
        scan = arguments.uid ? scanclient::ClientScan::scanWithIdentifierForUID(arguments.scan,
                                                                                *arguments.uid)
                             : scanclient::ClientScan::scanWithIdentifier(arguments.scan);
    } catch (const ns::Exception& failure) {
        // Said even with -q, since it is an error and not progress.
        logLine(arguments.scan + ": Invalid scan: " + failure.reason + "\n");
        return kExitError;
    }
    if (!arguments.quiet) {
        // The name is added only when it says more than the identifier already does.
        if (scan->name() == arguments.scan) {
            logLine("Starting scan '" + arguments.scan + "'\n");
        } else {
            logLine("Starting scan " + arguments.scan + " (" + scan->name() + ")");
        }
    }
    // A scan that keeps no log has no path to show.
    if (arguments.verbose && !scan->logPath().empty()) {
        std::fprintf(output, "Log file: %s\n", scan->logPath().c_str());
        std::fflush(output);
    }
    // Must exist before the start, because the wait below asks it whether to go on.
    ScanKVO watcher(*scan, arguments.verbose, output);
    // A start the server refuses (not this user's scan, a scan this user may not watch) never
    // runs: nothing else would end the wait, and a scheduled Kinbolt would wait forever.
    std::optional<std::string> refusal;
    const auto refusals = notify::LocalNotificationCenter::defaultCenter().addObserver(
        std::string(scanclient::kClientScanServerErrorNotification), scan.get(),
        [&refusal](const notify::LocalNotification& notification) {
            const auto text = notification.userInfo.find(scanclient::kScanErrorKey);
            // A refusal without a reason still fills the optional, with empty text. Being filled
            // is what ends the wait, so this must not be left unset.
            refusal = text != notification.userInfo.end() ? text->second.stringOr("") : "";
        });
    // Each item the scan could not scan, as it is met: a scan of many such items keeps none.
    const auto fileErrors = notify::LocalNotificationCenter::defaultCenter().addObserver(
        std::string(scanclient::kClientScanFileErrorNotification), scan.get(),
        [errors](const notify::LocalNotification& notification) {
            // Goes to `errors` and not `output`, so a script reading the threat lines does not
            // meet these among them. It does not depend on -q.
            std::fprintf(errors, "%s\n", fileErrorLine(notification.userInfo).c_str());
            std::fflush(errors);
        });
    scan->setTerminateOnClientExit(true);
    // The real user id decides here, not the effective one.
    const bool started = scan->startAsRoot(::getuid() == 0);
    // Without a connection nothing would ever end the wait: a failed start.
    if (!started || !scan->connection()) {
        logClient().log(log::Level::Error,
                        "Kinbolt: the scan could not be started: the scan server TavrelAntiVirus "
                        "is not running (nobody listens on its scan socket)");
        return kExitError;
    }
    // Until the next event that ends the wait, not the end of a slice.
    const auto waiting = [&] { return watcher.keepRunning() && !refusal; };
    // Each slice lasts up to a second and ends early once the wait is over. The outer loop starts
    // the next slice, so a long scan is not cut off by the slice's limit.
    while (waiting()) {
        loop.runUntil([&waiting] { return !waiting(); }, std::chrono::seconds(1));
    }
    // Tested before anything is read from the scan: a refused scan never ran, so its counts would
    // look like a clean result.
    if (refusal) {
        logClient().log(log::Level::Error,
                        "Kinbolt: the scan server refused the scan: " + *refusal);
        return kExitError;
    }
    // Another process started this scan, so its pid is told and no counts or threats are printed
    // for it.
    if (!watcher.startedByMe()) {
        if (!arguments.quiet) {
            logLine("Scan is already in progress (started by " + std::to_string(watcher.owner()) +
                    ")");
        }
        return kExitNothingFound;
    }
    const bool stopped = !scan->ranToItsEnd();
    const std::string stopReason = scan->stopReason();
    // With -q the summary and the threat lines are both left out; the exit status still tells that
    // threats were found.
    if (!arguments.quiet) {
        logLine(stopped ? "Scan stopped" : "Scan complete");
        logLine("    Files:   " + std::to_string(scan->filesScanned()));
        logLine("    Threats: " + std::to_string(scan->threats()));
        logLine("    Errors:  " + std::to_string(scan->errors()));
        printThreatsFound(*scan, loop, output);
    }
    // Said whether or not threats were found: their status wins, the errors are still told.
    const std::string log = scanLogOf(*scan);
    // Empty when no log is known, so both messages below can append it without a test.
    const std::string logNamed = log.empty() ? std::string() : "; the scan's log: " + log;
    if (stopped) {
        // A scan that stopped found nothing because it looked at nothing more: never a clean end.
        logClient().log(log::Level::Error,
                        "Kinbolt: the scan stopped before its end: " +
                            (stopReason.empty() ? std::string("it was cancelled, or its scanner "
                                                              "ended")
                                                : stopReason) +
                            logNamed);
    }
    // The scan counts the fatal error that stopped it among its errors; it named no file.
    const std::uint64_t errorsOnFiles =
        scan->errors() - (!stopReason.empty() && scan->errors() > 0 ? 1 : 0);
    // With a stop reason, 3 counted errors mean 2 on files, and 1 means none, so no message. The
    // test for more than 0 in the subtraction keeps the unsigned count from wrapping round when no
    // error was counted.
    if (errorsOnFiles > 0) {
        logClient().log(log::Level::Error, "Kinbolt: the scan met " +
                                               std::to_string(errorsOnFiles) +
                                               " error(s) on files, each said above" + logNamed);
    }
    // Threats outrank errors: a scan that stopped early or met unreadable files, but found
    // something, still reports threats.
    if (scan->threats() > 0) {
        return kExitThreatsFound;
    }
    // Uses the full error count, including the fatal one left out above. A scan that stopped
    // without counting an error also ends as an error, because the rest was not looked at.
    return stopped || scan->errors() > 0 ? kExitError : kExitNothingFound;
}

} // namespace tavrel::kinbolt
