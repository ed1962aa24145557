// Test helper: posts or observes distributed notifications from a process of its own.
//
//   notify_helper post [--uid UID] NAME [OBJECT [KEY=VALUE ...]]
//       Posts once (as UID, after dropping every privilege, when given) and exits 0 on success.
//   notify_helper observe [--count N] [--accept-uid UID ...] NAME
//       Prints "ready" once it observes NAME, then one line per notification heard
//       (helper_protocol.h), and exits 0 after N of them (1 by default), 3 when a minute passes
//       first.
#include "platform/notify/distributed_center.h"
#include "platform/notify/tests/helper_protocol.h"
#include "platform/runloop/run_loop.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <grp.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

using tavrel::notify::DistributedNotification;
using tavrel::notify::DistributedNotificationCenter;

constexpr int kUsage = 64;
constexpr int kFailed = 1;
constexpr int kTimedOut = 3;

bool parseNumber(std::string_view text, unsigned& number) {
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    return error == std::errc() && end == text.data() + text.size();
}

bool becomeUser(uid_t uid) {
    if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) {
        std::perror("notify_helper: cannot change user");
        return false;
    }
    return true;
}

int post(const std::vector<std::string_view>& arguments) {
    std::size_t next = 0;
    if (next + 1 < arguments.size() && arguments[next] == "--uid") {
        unsigned uid = 0;
        if (!parseNumber(arguments[next + 1], uid) || !becomeUser(uid)) {
            return kUsage;
        }
        next += 2;
    }
    if (next >= arguments.size()) {
        return kUsage;
    }
    std::string_view name = arguments[next++];
    std::string_view object = next < arguments.size() ? arguments[next++] : std::string_view();
    pl::Dictionary userInfo;
    for (; next < arguments.size(); ++next) {
        if (!tavrel::notify::testing::addUserInfoArgument(arguments[next], userInfo)) {
            return kUsage;
        }
    }
    std::string error;
    if (!DistributedNotificationCenter::defaultCenter().post(name, object, userInfo, &error)) {
        std::fprintf(stderr, "notify_helper: %s\n", error.c_str());
        return kFailed;
    }
    return 0;
}

int observe(const std::vector<std::string_view>& arguments) {
    unsigned count = 1;
    std::vector<uid_t> accepted;
    std::size_t next = 0;
    for (; next + 1 < arguments.size(); next += 2) {
        unsigned number = 0;
        if (!parseNumber(arguments[next + 1], number)) {
            return kUsage;
        }
        if (arguments[next] == "--count") {
            count = number;
        } else if (arguments[next] == "--accept-uid") {
            accepted.push_back(number);
        } else {
            break;
        }
    }
    if (next + 1 != arguments.size()) {
        return kUsage;
    }
    tavrel::RunLoop loop;
    DistributedNotificationCenter center(loop);
    tavrel::notify::ObserverOptions options;
    if (!accepted.empty()) {
        options.acceptedUids = accepted;
    }
    unsigned heard = 0;
    std::string error;
    auto registration = center.addObserver(
        std::string(arguments[next]), "",
        [&](const DistributedNotification& notification) {
            std::printf("%s\n", tavrel::notify::testing::describe(notification).c_str());
            std::fflush(stdout);
            ++heard;
        },
        options, &error);
    if (!registration) {
        std::fprintf(stderr, "notify_helper: %s\n", error.c_str());
        return kFailed;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    return loop.runUntil([&] { return heard >= count; }, std::chrono::minutes(1)) ? 0 : kTimedOut;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string_view> arguments(argv + 1, argv + argc);
    if (arguments.empty()) {
        return kUsage;
    }
    std::string_view command = arguments.front();
    arguments.erase(arguments.begin());
    if (command == "post") {
        return post(arguments);
    }
    if (command == "observe") {
        return observe(arguments);
    }
    return kUsage;
}
