// nqx-lookup: asks the running lookup daemon for one reputation, as its clients do, and prints
// the result dictionary, one "key: value" line per entry in key order, with what a coded value
// means after two blanks in brackets ("NqxRiskLevel: h  (high risk: ...)"). For the demo and
// tests.
//
//     nqx-lookup [--ip] [--timeout <seconds>] [--] <address>
//
// It starts a job ("TavrelNqxRequest"), waits for the job's ".response" notification (from root
// or its own user only) and fetches the result. When notifications from the daemon were dropped
// on their way (the notification centre says so), it fetches at once: the result may be ready. Exit
// status: 0 with a result; 1 when no job was started (the daemon is not running, does not serve
// this user, or refused the job; which one is said); 2 for a wrong command line (the usage on
// standard error); 3 when the daemon found the address invalid (its result is printed too); 4
// when no response came in time (the fetch is still tried once). --help prints the usage and
// exits 0. Anything starting with "-" before "--" is an option: an address never does.
//
// Threads: the main thread only (its run loop hears the notification).
#include "clients/livelookup/nqx_protocol.h"
#include "foundation/distantobject/distant_object.h"
#include "platform/ipc/exception.h"
#include "platform/notify/distributed_center.h"
#include "platform/runloop/run_loop.h"

#include <algorithm>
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
    // Hearing the response takes a socket in the notification folder: the daemon is asked to be
    // there first, so that a lookup without it makes nothing on the machine.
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

    std::string jobId;
    bool responded = false;
    bool mayHaveMissed = false;
    std::string error;
    tavrel::notify::ObserverOptions hearing{std::vector<uid_t>{0, ::geteuid()}};
    hearing.missed = [&](const tavrel::notify::MissedNotifications&) { mayHaveMissed = true; };
    auto observer = tavrel::notify::DistributedNotificationCenter::defaultCenter().addObserver(
        tavrel::kNqxResponseNotification, tavrel::kNqxNotificationObject,
        [&](const tavrel::notify::DistributedNotification& notification) {
            const auto id = notification.userInfo.find(tavrel::kNqxJobId);
            responded = responded ||
                        (id != notification.userInfo.end() && id->second.stringOr("") == jobId);
        },
        std::move(hearing), &error);
    if (!observer) {
        std::fprintf(stderr, "nqx-lookup: cannot hear the daemon: %s\n", error.c_str());
    }

    const tavrel::ipc::Argument job =
        daemon.forward(tavrel::kStartNqxQueryJobSelector,
                       {pl::Value(std::int64_t{options.type}), pl::Value(options.address)});
    if (job.value().ifString() == nullptr) {
        explainNoJob(daemon, options.address);
        return 1;
    }
    jobId = *job.value().ifString();
    const auto fetch = [&]() -> std::optional<pl::Dictionary> {
        const tavrel::ipc::Argument result =
            daemon.forward(tavrel::kGetNqxQueryJobResultsSelector, {pl::Value(jobId)});
        const pl::Dictionary* dictionary = result.value().ifDictionary();
        return dictionary == nullptr ? std::nullopt : std::optional(*dictionary);
    };
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::duration<double>(options.timeoutSeconds));
    std::optional<pl::Dictionary> fetched;
    while (true) {
        mayHaveMissed = false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        loop.runUntil([&] { return responded || mayHaveMissed; },
                      std::max(left, std::chrono::milliseconds(0)));
        if (!responded && !mayHaveMissed) {
            break;
        }
        fetched = fetch();
        // A missed notification may have been ours; a result not ready yet comes with its own.
        responded = responded || fetched.has_value();
        if (responded || std::chrono::steady_clock::now() >= deadline) {
            break;
        }
    }
    if (!responded) {
        fetched = fetch();
    }
    if (!fetched) {
        std::fprintf(stderr, "nqx-lookup: no result from TavrelNQXD within %g s\n",
                     options.timeoutSeconds);
        return kExitNoAnswer;
    }
    const pl::Dictionary* dictionary = &*fetched;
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
    return responded ? 0 : kExitNoAnswer;
}
