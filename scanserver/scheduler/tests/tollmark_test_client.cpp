// One call of the scheduler's protocol, for tests that call as another user:
//   tollmark_test_client schedule <name> <identifier> <owner> <day> <time>
//   tollmark_test_client unschedule <identifier> | rename <name> <identifier> | reload | list
// Prints the answer ("YES", "NO", the listing's lines or "nil") or "exception: <reason>", and
// exits 0 once it got an answer. Test code only.
#include "clients/scanserver/tollmark_protocol.h"
#include "foundation/distantobject/distant_object.h"
#include "platform/ipc/exception.h"

#include <cstdio>
#include <string>
#include <vector>

using namespace tavrel::scheduler;

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        return 2;
    }
    KVQTollmarkProtocol();
    tavrel::TavrelDistantObject proxy(kKVQTollmarkServiceName, kKVQTollmarkProtocolName,
                                      std::nullopt);
    std::string selector;
    tavrel::ipc::Arguments arguments;
    if (args[0] == "schedule" && args.size() == 6) {
        selector = kScheduleScan;
        arguments = {args[1], args[2], static_cast<std::int64_t>(std::stol(args[3])),
                     pl::Array{args[4]}, pl::Array{args[5]}};
    } else if (args[0] == "unschedule" && args.size() == 2) {
        selector = kUnscheduleScan;
        arguments = {args[1]};
    } else if (args[0] == "rename" && args.size() == 3) {
        selector = kRenameScan;
        arguments = {args[1], args[2]};
    } else if (args[0] == "reload") {
        selector = kReloadScheduledScans;
    } else if (args[0] == "list") {
        selector = kScheduledScanList;
    } else {
        return 2;
    }
    const auto answer = proxy.forwardIfAnswered(selector, std::move(arguments));
    if (!answer) {
        const auto& exception = proxy.recentException();
        std::printf("exception: %s\n", exception ? exception->reason.c_str() : "no answer");
        return 0;
    }
    if (const auto flag = answer->value().ifBool()) {
        std::printf("%s\n", *flag ? "YES" : "NO");
    } else if (const pl::Array* lines = answer->value().ifArray()) {
        for (const pl::Value& line : *lines) {
            std::printf("%s\n", line.ifString() ? line.ifString()->c_str() : "?");
        }
    } else {
        std::printf("nil\n");
    }
    return 0;
}
