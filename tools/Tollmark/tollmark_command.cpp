#include "tools/Tollmark/tollmark_command.h"

#include "foundation/distantobject/distant_object.h"
#include "foundation/logger/logger.h"
#include "outside/scankit/scan.h"
#include "platform/ipc/exception.h"
#include "scanserver/scheduler/tollmark_protocol.h"

#include <cstdio>
#include <cstdlib>
#include <getopt.h>
#include <optional>
#include <set>

namespace tavrel::tollmark {
namespace {

using namespace tavrel::scheduler;

constexpr std::size_t kSeparatorLength = 112;

void printUsage() {
    std::printf("Tollmark -l\nTollmark -s scanID [ownerUID]\nTollmark -u scanID\n");
}

void logLine(const std::string& text) {
    tavrellogger_log(log::Level::Notice, text);
}

// The kit's intValue of a text: leading digits, 0 for anything else.
uid_t ownerOperand(const std::string& text) {
    return static_cast<uid_t>(std::atoi(text.c_str()));
}

// A proxy answers nothing, and keeps no exception, when nobody serves its name: said here,
// since the call then failed although no exception tells so.
bool serviceAbsent(const std::optional<ipc::Argument>& answer, TavrelDistantObject& proxy) {
    if (answer || proxy.recentException()) {
        return false;
    }
    std::fprintf(stderr,
                 "Tollmark: the scheduler service \"%s\" is not running (the scan server "
                 "TavrelAntiVirus serves it)\n",
                 std::string(kKVQTollmarkServiceName).c_str());
    return true;
}

int listScheduledScans(TavrelDistantObject& proxy) {
    const std::optional<ipc::Argument> answered = proxy.forwardIfAnswered(kScheduledScanList, {});
    if (const auto& exception = proxy.recentException()) {
        logLine("Error occurred getting scheduled scan list : " + exception->reason + "\n");
        return 1;
    }
    if (serviceAbsent(answered, proxy)) {
        return 1;
    }
    const ipc::Argument& answer = *answered;
    std::printf("Scheduled Scans\n%s\n", std::string(kSeparatorLength, '~').c_str());
    if (const pl::Array* lines = answer.value().ifArray()) {
        for (const pl::Value& line : *lines) {
            if (const std::string* text = line.ifString()) {
                std::printf("%s\n", text->c_str());
            }
        }
    }
    return 0;
}

int changeSchedule(TavrelDistantObject& proxy, Command command,
                   const std::vector<std::string>& operands) {
    const std::string& identifier = operands[0];
    logLine("Trying to obtain scan: " + identifier + " | " +
            (operands.size() > 1 ? operands[1] : std::string("(null)")));
    std::shared_ptr<scankit::QDMScan> scan;
    try {
        scan =
            operands.size() > 1
                ? scankit::QDMScan::scanWithIdentifierForUID(identifier, ownerOperand(operands[1]))
                : scankit::QDMScan::scanWithIdentifier(identifier);
    } catch (const ns::Exception& exception) {
        logLine(identifier + ": Invalid scan: " + exception.reason + "\n");
        return 1;
    }
    const std::string description = scan->name() + " (" + scan->identifier() + ")";
    std::optional<ipc::Argument> answer;
    if (command == Command::Schedule) {
        logLine("Scheduling scan: " + description);
        const scankit::QDMScanSchedule schedule = scan->schedule();
        pl::Array days(schedule.days.begin(), schedule.days.end());
        pl::Array times;
        for (const scankit::GJXTime& time : schedule.timesAsArray()) {
            times.emplace_back(time.description());
        }
        answer = proxy.forwardIfAnswered(
            kScheduleScan, {scan->name(), scan->identifier(),
                            static_cast<std::int64_t>(static_cast<std::int32_t>(scan->ownerUID())),
                            std::move(days), std::move(times)});
        if (const auto& exception = proxy.recentException()) {
            logLine("Error occurred scheduling scan : " + exception->reason);
        }
    } else {
        logLine("Unscheduling scan: " + description);
        answer = proxy.forwardIfAnswered(kUnscheduleScan, {scan->identifier()});
        if (const auto& exception = proxy.recentException()) {
            logLine("Error occurred unscheduling scan : " + exception->reason);
        }
    }
    serviceAbsent(answer, proxy);
    // A call the proxy swallowed answers nil, which is NO.
    return answer && answer->value().ifBool().value_or(false) ? 0 : 1;
}

} // namespace

ParsedCommandLine parseCommandLine(const std::vector<std::string>& arguments) {
    std::vector<std::string> storage = {"Tollmark"};
    storage.insert(storage.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& text : storage) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);

    std::set<char> options;
    bool unknownOption = false;
    ::optind = 0; // start over, also after an earlier parse in this process
    ::opterr = 0;
    int option;
    while ((option = ::getopt(static_cast<int>(argv.size() - 1), argv.data(), "+:lsu")) != -1) {
        if (option == '?' || option == ':') {
            unknownOption = true;
        } else {
            options.insert(static_cast<char>(option));
        }
    }
    ParsedCommandLine parsed;
    parsed.operands.assign(storage.begin() + ::optind, storage.end());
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
    parsed.command = chosen == 'l'   ? Command::List
                     : chosen == 's' ? Command::Schedule
                                     : Command::Unschedule;
    return parsed;
}

int runTollmark(const std::vector<std::string>& arguments, uid_t caller) {
    const ParsedCommandLine parsed = parseCommandLine(arguments);
    switch (parsed.command) {
    case Command::Usage:
        printUsage();
        return 0;
    case Command::TooManyOptions:
        std::printf("Too many options specifed, only one can be specified at a time.\n");
        return 1;
    case Command::OperandsWithoutOption:
        std::printf(
            "Invalid option(s) specifed, re-run without options to display a valid list.\n");
        return 1;
    case Command::List:
    case Command::Schedule:
    case Command::Unschedule:
        break;
    }
    if (parsed.command != Command::List && caller != 0) {
        std::printf("You must be an Administrator to modify scan schedules.\n");
        return 1;
    }
    const bool operandsFit = parsed.command == Command::List
                                 ? parsed.operands.empty()
                                 : parsed.operands.size() == 1 || parsed.operands.size() == 2;
    if (!operandsFit) {
        printUsage();
        return 0;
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
