/*
 * Checks the command line first and only then speaks to the scheduler, through one proxy made in
 * runTollmark() and handed to listScheduledScans() or changeSchedule(). After a call the code
 * looks for an exception, then for an absent service, and only then at the answer, since an empty
 * answer alone does not tell which of these happened. Listings and "not scheduled" go to standard
 * output, complaints about the command line or the service to standard error, and progress and
 * exceptions to the logger.
 */
#include "tools/Tollmark/tollmark_command.h"

#include "clients/scanserver/tollmark_protocol.h"
#include "foundation/distantobject/distant_object.h"
#include "foundation/logger/logger.h"
#include "outside/scankit/scan.h"
#include "platform/ipc/exception.h"
#include "platform/posix/decimal_text.h"

#include <cstdio>
#include <getopt.h>
#include <optional>
#include <set>

namespace tavrel::tollmark {
namespace {

using namespace tavrel::scheduler;

constexpr std::size_t kSeparatorLength = 112;

constexpr const char* kUsage = "Tollmark -l\nTollmark -s scanID [ownerUID]\nTollmark -u scanID\n";

// A wrong command line: what was wrong, and the usage, on standard error.
int usageError(const std::string& what = "") {
    // With no message only the usage is printed, for command lines where the usage says enough.
    if (!what.empty()) {
        std::fprintf(stderr, "%s\n", what.c_str());
    }
    std::fputs(kUsage, stderr);
    return kExitUsage;
}

void logLine(const std::string& text) {
    tavrellogger_log(log::Level::Notice, text);
}

// A proxy answers nothing, and keeps no exception, when nobody serves its name: said here,
// since the call then failed although no exception tells so.
bool serviceAbsent(const std::optional<ipc::Argument>& answer, TavrelDistantObject& proxy) {
    // Judges the call just made on this proxy. An answer or an exception rules out an absent
    // service; the exception is left to the caller to report, so false does not mean that the call
    // succeeded.
    if (answer || proxy.recentException()) {
        return false;
    }
    std::fprintf(stderr,
                 "Tollmark: the scheduler service \"%s\" is not running (the scan server "
                 "TavrelAntiVirus serves it)\n",
                 std::string(kKVQTollmarkServiceName).c_str());
    return true;
}

// The scheduler keeps the entry of an unscheduled scan (its name stays) and lists it with blank
// date, day and time columns, which read as a scheduled scan with its fields lost: said here.
std::string withUnscheduledSaid(const std::string& line) {
    // The blank date, day and time columns are 25, 9 and 8 wide. These widths must match the lines
    // the scheduler sends; otherwise nothing is found and the line is printed unchanged.
    const std::string blankColumns = " | " + std::string(25, ' ') + " | " + std::string(9, ' ') +
                                     " | " + std::string(8, ' ') + " | ";
    const std::size_t found = line.find(blankColumns);
    if (found == std::string::npos) {
        return line;
    }
    std::string said = "not scheduled";
    // Fills the three columns and the two separators between them, 25 + 3 + 9 + 3 + 8 = 48
    // characters, so the name column stays in line with the other rows.
    said.resize(25 + 3 + 9 + 3 + 8, ' ');
    return line.substr(0, found) + " | " + said + " | " + line.substr(found + blankColumns.size());
}

int listScheduledScans(TavrelDistantObject& proxy) {
    const std::optional<ipc::Argument> answered = proxy.forwardIfAnswered(kScheduledScanList, {});
    // Has to come before serviceAbsent(), which answers false for an exception too; without this
    // check an empty answer would be dereferenced below.
    if (const auto& exception = proxy.recentException()) {
        logLine("Error occurred getting scheduled scan list : " + exception->reason + "\n");
        return kExitFailed;
    }
    if (serviceAbsent(answered, proxy)) {
        return kExitFailed;
    }
    // Holds a value here: an empty answer has left above, either as an exception or as an absent
    // service.
    const ipc::Argument& answer = *answered;
    std::printf("Scheduled Scans\n%s\n", std::string(kSeparatorLength, '~').c_str());
    // An answer that is no array leaves just the heading, and entries that are no strings are
    // passed over; both still count as done.
    if (const pl::Array* lines = answer.value().ifArray()) {
        for (const pl::Value& line : *lines) {
            if (const std::string* text = line.ifString()) {
                std::printf("%s\n", withUnscheduledSaid(*text).c_str());
            }
        }
    }
    return kExitDone;
}

// Answers success, so removing a schedule twice is no failure for a script.
int saidNotScheduled(const std::string& identifier) {
    std::printf("Tollmark: scan %s is not scheduled: nothing to unschedule\n", identifier.c_str());
    return kExitDone;
}

// Loads the scan, then asks the scheduler to change it. Expects one or two operands, which
// runTollmark() has checked, and reads operands[0] without a check of its own.
int changeSchedule(TavrelDistantObject& proxy, Command command,
                   const std::vector<std::string>& operands) {
    const std::string& identifier = operands[0];
    // Empty only for an owner operand that is no uid. Without that operand the 0 merely passes the
    // check below; the lookup then does not use it.
    const std::optional<uid_t> owner =
        operands.size() > 1 ? uidFromDecimal(operands[1]) : std::optional<uid_t>(0);
    if (!owner) {
        return usageError("Tollmark: \"" + operands[1] +
                          "\" is not an owner uid (a whole decimal number)");
    }
    logLine("Trying to obtain scan: " + identifier + " | " +
            (operands.size() > 1 ? operands[1] : std::string("(null)")));
    std::shared_ptr<scankit::QDMScan> scan;
    try {
        // The owner decides only which lookup is used. What is sent to the scheduler later comes
        // from the loaded scan.
        scan = operands.size() > 1 ? scankit::QDMScan::scanWithIdentifierForUID(identifier, *owner)
                                   : scankit::QDMScan::scanWithIdentifier(identifier);
    } catch (const ns::Exception& exception) {
        logLine(identifier + ": Invalid scan: " + exception.reason + "\n");
        return kExitFailed;
    }
    const std::string description = scan->name() + " (" + scan->identifier() + ")";
    std::optional<ipc::Argument> answer;
    if (command == Command::Schedule) {
        const scankit::QDMScanSchedule schedule = scan->schedule();
        // The scheduler would answer YES and keep no timer: nothing would ever run.
        if (schedule.days.empty() || schedule.timesAsArray().empty()) {
            std::fprintf(stderr,
                         "Tollmark: scan %s has no schedule to follow (its definition names no "
                         "days or no times): nothing was scheduled\n",
                         identifier.c_str());
            return kExitFailed;
        }
        logLine("Scheduling scan: " + description);
        pl::Array days(schedule.days.begin(), schedule.days.end());
        pl::Array times;
        // Times are sent as the text of description(), not as GJXTime objects.
        for (const scankit::GJXTime& time : schedule.timesAsArray()) {
            times.emplace_back(time.description());
        }
        // The owner goes out as a signed 32-bit number widened to 64 bits: uid 4294967294 is sent
        // as -2, while 1000 stays 1000.
        answer = proxy.forwardIfAnswered(
            kScheduleScan, {scan->name(), scan->identifier(),
                            static_cast<std::int64_t>(static_cast<std::int32_t>(scan->ownerUID())),
                            std::move(days), std::move(times)});
        // Only logged here; the check after both branches turns it into the failure status.
        if (const auto& exception = proxy.recentException()) {
            logLine("Error occurred scheduling scan : " + exception->reason);
        }
    } else {
        // A scan that is not scheduled is where "-u" would leave it, whether the scheduler never
        // held it or still holds it from an earlier "-u" (the entry stays, with its name): both
        // are done, alike, so that a script removing a schedule fails only when one remains.
        const std::optional<ipc::Argument> scheduled =
            proxy.forwardIfAnswered(kScanIsScheduled, {scan->identifier()});
        if (const auto& exception = proxy.recentException()) {
            logLine("Error occurred unscheduling scan : " + exception->reason);
            return kExitFailed;
        }
        if (serviceAbsent(scheduled, proxy)) {
            return kExitFailed;
        }
        // An answer that is no boolean counts as not scheduled, and no request to unschedule is
        // sent.
        if (!scheduled->value().ifBool().value_or(false)) {
            return saidNotScheduled(identifier);
        }
        logLine("Unscheduling scan: " + description);
        answer = proxy.forwardIfAnswered(kUnscheduleScan, {scan->identifier()});
        if (const auto& exception = proxy.recentException()) {
            logLine("Error occurred unscheduling scan : " + exception->reason);
        }
    }
    // serviceAbsent() prints its own message, and an exception was already logged in the branch
    // above, so nothing more is said here.
    if (serviceAbsent(answer, proxy) || proxy.recentException()) {
        return kExitFailed;
    }
    // A call the proxy swallowed answers nil, which is NO.
    const bool done = answer && answer->value().ifBool().value_or(false);
    if (!done && command == Command::Unschedule) {
        return saidNotScheduled(identifier); // its entry went meanwhile
    }
    // Only scheduling gets this far with NO, since the same answer to unscheduling has returned
    // just above.
    if (!done) {
        std::fprintf(stderr, "Tollmark: the scheduler did not schedule scan %s\n",
                     identifier.c_str());
        return kExitFailed;
    }
    return kExitDone;
}

} // namespace

// Lets getopt read the options and takes what follows them as operands. It judges neither the
// number of operands nor the caller; runTollmark() does that.
ParsedCommandLine parseCommandLine(const std::vector<std::string>& arguments) {
    // getopt starts reading at index 1, so a program name has to fill index 0. The pointers
    // collected below point into these strings, so storage must not change until parsing is over.
    std::vector<std::string> storage = {"Tollmark"};
    storage.insert(storage.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& text : storage) {
        argv.push_back(text.data());
    }
    // Ends the list as in a real argv; the count passed to getopt leaves this null out.
    argv.push_back(nullptr);

    std::set<char> options;
    bool unknownOption = false;
    ::optind = 0; // start over, also after an earlier parse in this process
    ::opterr = 0;
    int option;
    // The "+" stops getopt at the first operand, so words are never reordered and optind is also
    // the right index into storage. For "-s ID 5" it ends at 2, and the operands are "ID" and "5".
    // An option after an operand, as in "-s ID -l", is taken as an operand.
    while ((option = ::getopt(static_cast<int>(argv.size() - 1), argv.data(), "+:lsu")) != -1) {
        if (option == '?' || option == ':') {
            unknownOption = true;
        } else {
            options.insert(static_cast<char>(option));
        }
    }
    ParsedCommandLine parsed;
    parsed.operands.assign(storage.begin() + ::optind, storage.end());
    // The command is still Usage by default. An unknown option wins over the checks below, so "-l
    // -s -x" shows the usage and not the message about too many options.
    if (arguments.empty() || unknownOption) {
        return parsed; // usage
    }
    if (options.size() > 1) {
        parsed.command = Command::TooManyOptions;
        return parsed;
    }
    if (options.empty()) {
        parsed.command = Command::OperandsWithoutOption;
        return parsed;
    }
    const char chosen = *options.begin();
    // The set can hold only l, s or u, so what is neither l nor s is u.
    parsed.command = chosen == 'l'   ? Command::List
                     : chosen == 's' ? Command::Schedule
                                     : Command::Unschedule;
    return parsed;
}

int runTollmark(const std::vector<std::string>& arguments, uid_t caller) {
    // Matched only when it stands alone. "--help -l" goes on to getopt, which knows no long
    // options, and ends as a usage error.
    if (arguments.size() == 1 && arguments[0] == "--help") {
        std::fputs(kUsage, stdout);
        return kExitDone;
    }
    const ParsedCommandLine parsed = parseCommandLine(arguments);
    switch (parsed.command) {
    case Command::Usage:
        // Usage stands for two cases: no arguments is a request for help and succeeds, anything
        // else was an unknown option and fails with 2.
        if (!arguments.empty()) {
            return usageError();
        }
        std::fputs(kUsage, stdout);
        return kExitDone;
    case Command::TooManyOptions:
        return usageError("Too many options specified, only one can be specified at a time.");
    case Command::OperandsWithoutOption:
        return usageError(
            "Invalid option(s) specified, re-run without options to display a valid list.");
    case Command::List:
    case Command::Schedule:
    case Command::Unschedule:
        break;
    }
    // Comes before the operand count, so a plain user gets this refusal with status 1 even when
    // operands are missing. Listing is open to every user.
    if (parsed.command != Command::List && caller != 0) {
        std::fputs("You must be an Administrator to modify scan schedules.\n", stderr);
        return kExitFailed;
    }
    // Listing takes no operands; the other two take the scan and, if given, its owner.
    const bool operandsFit = parsed.command == Command::List
                                 ? parsed.operands.empty()
                                 : parsed.operands.size() == 1 || parsed.operands.size() == 2;
    if (!operandsFit) {
        return usageError();
    }
    KVQTollmarkProtocol();
    TavrelDistantObject proxy(std::string(kKVQTollmarkServiceName),
                              std::string(kKVQTollmarkProtocolName), std::nullopt);
    if (parsed.command == Command::List) {
        return listScheduledScans(proxy);
    }
    return changeSchedule(proxy, parsed.command, parsed.operands);
}

} // namespace tavrel::tollmark
