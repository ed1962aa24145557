// nqx-lookup: asks the running lookup daemon for one reputation, as its clients do, and prints
// the result dictionary, one "key: value" line per entry in key order. For the demo and tests.
//
//     nqx-lookup [--ip] [--timeout <seconds>] <address>
//
// It starts a job ("TavrelNqxRequest"), waits for the job's ".response" notification (from root
// or its own user only) and fetches the result. Exit status: 0 with a result; 1 when no job was
// started; 2 when no response came in time (the fetch is still tried once); 64 for bad usage.
//
// Threads: the main thread only (its run loop hears the notification).
#include "foundation/distantobject/distant_object.h"
#include "livelookup/daemon/nqx_protocol.h"
#include "platform/notify/distributed_center.h"
#include "platform/runloop/run_loop.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

struct Options {
    std::int32_t type = tavrel::kNqxQueryTypeUrl;
    double timeoutSeconds = 10;
    std::string address;
};

bool parse(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--ip") {
            options.type = tavrel::kNqxQueryTypeIp;
        } else if (argument == "--timeout" && i + 1 < argc) {
            options.timeoutSeconds = std::strtod(argv[++i], nullptr);
        } else if (options.address.empty() && !argument.starts_with("--")) {
            options.address = argument;
        } else {
            return false;
        }
    }
    return !options.address.empty() && options.timeoutSeconds > 0;
}

void printValue(const pl::Value& value) {
    if (const std::string* text = value.ifString()) {
        std::printf("%s\n", text->c_str());
    } else if (const auto number = value.ifInteger()) {
        std::printf("%lld\n", static_cast<long long>(*number));
    } else {
        std::printf("?\n");
    }
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, options)) {
        std::fprintf(stderr, "usage: nqx-lookup [--ip] [--timeout <seconds>] <address>\n");
        return 64;
    }
    tavrel::RunLoop loop;
    tavrel::ZTKNQXProtocol();
    tavrel::TavrelDistantObject daemon(tavrel::kZTKNQXServiceName, tavrel::kZTKNQXProtocolName,
                                       tavrel::kNqxStartedNotification);

    std::string jobId;
    bool responded = false;
    std::string error;
    auto observer = tavrel::notify::DistributedNotificationCenter::defaultCenter().addObserver(
        tavrel::kNqxResponseNotification, tavrel::kNqxNotificationObject,
        [&](const tavrel::notify::DistributedNotification& notification) {
            const auto id = notification.userInfo.find(tavrel::kNqxJobId);
            responded = responded ||
                        (id != notification.userInfo.end() && id->second.stringOr("") == jobId);
        },
        tavrel::notify::ObserverOptions{std::vector<uid_t>{0, ::geteuid()}}, &error);
    if (!observer) {
        std::fprintf(stderr, "nqx-lookup: cannot hear the daemon: %s\n", error.c_str());
    }

    const tavrel::ipc::Argument job =
        daemon.forward(tavrel::kStartNqxQueryJobSelector,
                       {pl::Value(std::int64_t{options.type}), pl::Value(options.address)});
    if (job.value().ifString() == nullptr) {
        std::printf("no job\n");
        return 1;
    }
    jobId = *job.value().ifString();
    const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::duration<double>(options.timeoutSeconds));
    loop.runUntil([&] { return responded; }, timeout);

    const tavrel::ipc::Argument result =
        daemon.forward(tavrel::kGetNqxQueryJobResultsSelector, {pl::Value(jobId)});
    const pl::Dictionary* dictionary = result.value().ifDictionary();
    if (dictionary == nullptr) {
        std::printf("no result\n");
        return 2;
    }
    for (const auto& [key, value] : *dictionary) {
        std::printf("%s: ", key.c_str());
        printValue(value);
    }
    return responded ? 0 : 2;
}
