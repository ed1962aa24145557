// nqx-lookup: asks the running lookup daemon for one reputation, as its clients do, and prints
// the result dictionary, one "key: value" line per entry in key order, with what a coded value
// means after two blanks in brackets ("NqxRiskLevel: h  (high risk: ...)"). For the demo and
// tests.
//
//     nqx-lookup [--ip] [--timeout <seconds>] [--] <address>
//
// It asks in one call ("TavrelNqxRequest", runNqxQueryJobOfType:forAddress:), answered with the
// result once the lookup ends. Exit status: 0 with a result; 1 when no job was started (the
// daemon is not running, does not serve this user, or refused the job; which one is said); 2 for
// a wrong command line (the usage on standard error); 3 when the daemon found the address invalid
// (its result is printed too); 4 when no answer came in time, or the daemon went before it
// answered. --help prints the usage and exits 0. Anything starting with "-" before "--" is an
// option: an address never does.
//
// Threads: the main thread only (its run loop hears the answer).
#include "clients/livelookup/nqx_protocol.h"
#include "foundation/distantobject/distant_object.h"
#include "platform/ipc/exception.h"
#include "platform/runloop/run_loop.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

struct Options {
    std::int32_t type = tavrel::kNqxQueryTypeUrl;
    double timeoutSeconds = 10;
    std::string address;
};

constexpr const char* kUsage = "usage: nqx-lookup [--ip] [--timeout <seconds>] [--] <address>\n"
                               "exit status: 0 answered, 1 no lookup started (daemon not running "
                               "or refused),\n"
                               "             2 wrong command line, 3 invalid address, 4 no "
                               "answer in time\n";
constexpr int kExitUsage = 2;
constexpr int kExitNoAnswer = 4;

enum class Parse { Lookup, Help, Wrong };

// Seconds as a positive decimal number with nothing after it; none for anything else.
std::optional<double> seconds(const char* text) {
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    if (end == text || *end != '\0' || !(value > 0) || value > 86400) {
        return std::nullopt;
    }
    return value;
}

Parse parse(int argc, char** argv, Options& options) {
    bool operandsOnly = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (!operandsOnly && argument == "--help") {
            return Parse::Help;
        }
        if (!operandsOnly && argument == "--") {
            operandsOnly = true;
        } else if (!operandsOnly && argument == "--ip") {
            options.type = tavrel::kNqxQueryTypeIp;
        } else if (!operandsOnly && argument == "--timeout" && i + 1 < argc) {
            const auto value = seconds(argv[++i]);
            if (!value) {
                std::fprintf(stderr, "nqx-lookup: --timeout takes seconds above 0, not \"%s\"\n",
                             argv[i]);
                return Parse::Wrong;
            }
            options.timeoutSeconds = *value;
        } else if (options.address.empty() && (operandsOnly || !argument.starts_with("-"))) {
            options.address = argument;
        } else if (!operandsOnly && argument.starts_with("-")) {
            std::fprintf(stderr, "nqx-lookup: unknown option \"%.*s\"\n",
                         static_cast<int>(argument.size()), argument.data());
            std::fputs(kUsage, stderr);
            return Parse::Wrong;
        } else {
            std::fputs(kUsage, stderr);
            return Parse::Wrong;
        }
    }
    if (options.address.empty()) {
        std::fputs(kUsage, stderr);
        return Parse::Wrong;
    }
    return Parse::Lookup;
}

// Why no job was started, as far as this client can tell: the daemon's rule is root and its
// own user only.
void explainNoJob(tavrel::TavrelDistantObject& daemon, const std::string& address) {
    if (const auto& exception = daemon.recentException()) {
        std::fprintf(stderr, "nqx-lookup: TavrelNQXD could not be asked: %s\n",
                     exception->reason.c_str());
        return;
    }
    const auto connection = daemon.connection();
    if (connection == nullptr) {
        std::fprintf(stderr, "nqx-lookup: TavrelNQXD is not running (nobody serves \"%s\")\n",
                     tavrel::kZTKNQXServiceName);
        return;
    }
    const uid_t server = connection->peerCredentials().uid;
    const uid_t self = ::geteuid();
    if (self != 0 && self != server) {
        std::fprintf(stderr,
                     "nqx-lookup: TavrelNQXD (uid %u) does not serve this user (uid %u); it "
                     "serves root and its own user\n",
                     static_cast<unsigned>(server), static_cast<unsigned>(self));
        return;
    }
    std::fprintf(stderr, "nqx-lookup: TavrelNQXD started no job for \"%s\" (see its log)\n",
                 address.c_str());
}

// What a coded value of the result means; empty for values that say it themselves (names,
// texts). Risk levels: only "h" has a rule behind it (the web protection blocks the address);
// categories are numbers of the lookup service's own list, which the suite does not name.
std::string meaningOf(std::string_view key, const pl::Value& value) {
    const std::string text = value.stringOr("");
    if (key == tavrel::kNqxRiskLevel) {
        if (text == "h") {
            return "high risk: the web protection blocks it";
        }
        return text.empty() ? "no risk level: allowed" : "not high risk: allowed";
    }
    if (key == tavrel::kNqxCategory) {
        return "content category number of the lookup service";
    }
    if (key == tavrel::kNqxRuleUriId) {
        return "the service's rule that matched, in hexadecimal";
    }
    if (key == tavrel::kNqxReturnCode) {
        return text == "0" ? "the lookup answered" : "the lookup's error code";
    }
    if (key == tavrel::kNQXQueryType) {
        const std::int64_t type = value.integerOr(0);
        return type == tavrel::kNqxQueryTypeUrl  ? "URL lookup"
               : type == tavrel::kNqxQueryTypeIp ? "IP address lookup"
                                                 : "";
    }
    return "";
}

void printField(const std::string& key, const pl::Value& value) {
    std::string shown = "?";
    if (const std::string* text = value.ifString()) {
        shown = *text;
    } else if (const auto number = value.ifInteger()) {
        shown = std::to_string(*number);
    }
    const std::string meaning = meaningOf(key, value);
    if (meaning.empty()) {
        std::printf("%s: %s\n", key.c_str(), shown.c_str());
    } else {
        std::printf("%s: %s  (%s)\n", key.c_str(), shown.c_str(), meaning.c_str());
    }
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    switch (parse(argc, argv, options)) {
    case Parse::Help:
        std::fputs(kUsage, stdout);
        return 0;
    case Parse::Wrong:
        return kExitUsage;
    case Parse::Lookup:
        break;
    }
    tavrel::RunLoop loop;
    tavrel::ZTKNQXProtocol();
    // No start-up notification: a one-shot client does not wait for the daemon to come.
    tavrel::TavrelDistantObject daemon(tavrel::kZTKNQXServiceName, tavrel::kZTKNQXProtocolName,
                                       std::nullopt);
    // The call's own time-out is the one asked for, past the process-wide default too.
    daemon.setTimeout(options.timeoutSeconds);
    // Connected first, so that an absent daemon or one of another user is told apart from one
    // that refused.
    bool reachable = false;
    try {
        reachable = daemon.rootProxy() != nullptr;
    } catch (const ns::Exception& exception) {
        daemon.setRecentException(exception);
    }
    if (!reachable) {
        explainNoJob(daemon, options.address);
        return 1;
    }

    std::optional<tavrel::ipc::CallOutcome> outcome;
    const bool sent =
        daemon.forwardAsync(tavrel::kRunNqxQueryJobSelector,
                            {pl::Value(std::int64_t{options.type}), pl::Value(options.address)},
                            [&](tavrel::ipc::CallOutcome answer) { outcome = std::move(answer); });
    if (!sent) {
        explainNoJob(daemon, options.address);
        return 1;
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::duration<double>(options.timeoutSeconds));
    loop.runUntil([&] { return outcome.has_value(); }, wait);
    if (!outcome || !outcome->succeeded()) {
        std::fprintf(stderr, "nqx-lookup: no result from TavrelNQXD within %g s\n",
                     options.timeoutSeconds);
        return kExitNoAnswer;
    }
    const pl::Dictionary* dictionary = outcome->result.value().ifDictionary();
    if (dictionary == nullptr) { // nil: the daemon started no job
        explainNoJob(daemon, options.address);
        return 1;
    }
    for (const auto& [key, value] : *dictionary) {
        printField(key, value);
    }
    std::fflush(stdout);
    const auto verdict = dictionary->find(tavrel::kNqxResultString);
    if (verdict != dictionary->end() && verdict->second.stringOr("") == tavrel::kNqxInvalidUri) {
        std::fprintf(stderr, "nqx-lookup: TavrelNQXD found the address invalid: \"%s\"\n",
                     options.address.c_str());
        return 3;
    }
    return 0;
}
