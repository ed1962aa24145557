// Test helper: posts or observes distributed notifications from a process of its own.
//
//   notify_helper post [--uid UID] NAME [OBJECT [KEY=VALUE ...]]
//       Posts once (as UID, after dropping every privilege, when given) and exits 0 on success.
//   notify_helper post-lines [--uid UID]
//       Posts each line of its standard input as a name (as UID, as post does), printing "posted"
//       or "failed" after each; exits 0 at the end of its input. One process for many posts.
//   notify_helper observe [--count N] [--accept-uid UID ...] NAME
//       Prints "ready" once it observes NAME, then one line per notification heard
//       (helper_protocol.h), and exits 0 after N of them (1 by default), 3 when a minute passes
//       first.
//   notify_helper tally [--uid UID] [--nice N] [--slow MICROSECONDS] COUNT NAME
//       Prints "ready" once it observes NAME (as UID when given, at scheduling priority N when
//       given), then hears notifications whose user info "index" counts 0, 1, ... COUNT-1 (taking
//       MICROSECONDS over each, when given) until the last is heard or reported missed, and prints
//       "heard H missed M unexplained U": U counts indices that were skipped without a report of
//       missed notifications covering them, or that came out of order. Exits 3 when thirty minutes
//       pass first.
#include "platform/notify/distributed_center.h"
#include "platform/notify/tests/helper_protocol.h"
#include "platform/runloop/run_loop.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <grp.h>
#include <optional>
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

// Takes a leading "--uid UID", becoming that user; false when the option is bad or the change
// fails.
bool takeUidOption(const std::vector<std::string_view>& arguments, std::size_t& next) {
    if (next + 1 < arguments.size() && arguments[next] == "--uid") {
        unsigned uid = 0;
        if (!parseNumber(arguments[next + 1], uid) || !becomeUser(uid)) {
            return false;
        }
        next += 2;
    }
    return true;
}

int post(const std::vector<std::string_view>& arguments) {
    std::size_t next = 0;
    if (!takeUidOption(arguments, next)) {
        return kUsage;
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

int postLines(const std::vector<std::string_view>& arguments) {
    std::size_t next = 0;
    if (!takeUidOption(arguments, next) || next != arguments.size()) {
        return kUsage;
    }
    char line[1024];
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
        std::string_view name(line);
        if (!name.empty() && name.back() == '\n') {
            name.remove_suffix(1);
        }
        std::string error;
        const bool posted =
            DistributedNotificationCenter::defaultCenter().post(name, {}, {}, &error);
        std::printf("%s\n", posted ? "posted" : ("failed: " + error).c_str());
        std::fflush(stdout);
    }
    return 0;
}

// Takes the "--option NUMBER" pairs in front of the last `positional` arguments through `take`
// (false: not an option it takes). The index of the first argument not taken; nullopt when a
// number does not parse.
template <typename Take>
std::optional<std::size_t> takeOptions(const std::vector<std::string_view>& arguments,
                                       std::size_t positional, Take take) {
    std::size_t next = 0;
    for (; next + positional < arguments.size(); next += 2) {
        unsigned number = 0;
        if (next + 1 >= arguments.size() || !parseNumber(arguments[next + 1], number)) {
            return std::nullopt;
        }
        if (!take(arguments[next], number)) {
            break;
        }
    }
    return next;
}

// Says "ready" once `registration` observes; false, saying why, when it does not.
bool sayReady(const DistributedNotificationCenter::Registration& registration,
              const std::string& error) {
    if (!registration) {
        std::fprintf(stderr, "notify_helper: %s\n", error.c_str());
        return false;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    return true;
}

// observe-default NAME: observes NAME on the default centre, which is never destroyed (as a
// daemon's is), until one notification arrives; then returns from main.
int observeDefault(const std::vector<std::string_view>& arguments) {
    if (arguments.size() != 1) {
        return kUsage;
    }
    tavrel::RunLoop loop;
    bool heard = false;
    std::string error;
    auto registration = DistributedNotificationCenter::defaultCenter().addObserver(
        std::string(arguments.front()), "", [&](const DistributedNotification&) { heard = true; },
        {}, &error);
    if (!sayReady(registration, error)) {
        return kFailed;
    }
    return loop.runUntil([&] { return heard; }, std::chrono::minutes(1)) ? 0 : kTimedOut;
}

int observe(const std::vector<std::string_view>& arguments) {
    unsigned count = 1;
    std::vector<uid_t> accepted;
    const auto next = takeOptions(arguments, 1, [&](std::string_view option, unsigned number) {
        if (option == "--count") {
            count = number;
        } else if (option == "--accept-uid") {
            accepted.push_back(number);
        } else {
            return false;
        }
        return true;
    });
    if (!next || *next + 1 != arguments.size()) {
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
        std::string(arguments[*next]), "",
        [&](const DistributedNotification& notification) {
            std::printf("%s\n", tavrel::notify::testing::describe(notification).c_str());
            std::fflush(stdout);
            ++heard;
        },
        options, &error);
    if (!sayReady(registration, error)) {
        return kFailed;
    }
    return loop.runUntil([&] { return heard >= count; }, std::chrono::minutes(1)) ? 0 : kTimedOut;
}

// What a tally observer has heard so far.
struct Tally {
    std::uint64_t heard = 0;
    std::uint64_t missed = 0;
    std::uint64_t unexplained = 0;
    std::uint64_t reportedSinceLast = 0; // missed reports since the last notification
    bool unknownMissed = false;          // a report that could not say how many
    std::int64_t lastIndex = -1;

    void hear(std::int64_t index) {
        ++heard;
        const std::uint64_t skipped =
            index > lastIndex ? static_cast<std::uint64_t>(index - lastIndex - 1) : 0;
        if (index <= lastIndex || (skipped != reportedSinceLast && !unknownMissed)) {
            ++unexplained;
        }
        lastIndex = std::max(lastIndex, index);
        reportedSinceLast = 0;
        unknownMissed = false;
    }
};

int tally(const std::vector<std::string_view>& arguments) {
    unsigned slowMicroseconds = 0;
    const auto taken = takeOptions(arguments, 2, [&](std::string_view option, unsigned number) {
        if (option == "--slow") {
            slowMicroseconds = number;
            return true;
        }
        if (option == "--nice") {
            errno = 0;
            return nice(static_cast<int>(number)) != -1 || errno == 0;
        }
        return option == "--uid" && becomeUser(number);
    });
    unsigned count = 0;
    if (!taken || arguments.size() != *taken + 2 || !parseNumber(arguments[*taken], count) ||
        count == 0) {
        return kUsage;
    }
    const std::size_t next = *taken;
    tavrel::RunLoop loop;
    DistributedNotificationCenter center(loop);
    Tally heard;
    tavrel::notify::ObserverOptions options;
    options.missed = [&](const tavrel::notify::MissedNotifications& missed) {
        heard.missed += missed.count;
        heard.reportedSinceLast += missed.count;
        heard.unknownMissed = heard.unknownMissed || missed.count == 0;
    };
    std::string error;
    auto registration = center.addObserver(
        std::string(arguments[next + 1]), "",
        [&](const DistributedNotification& notification) {
            const auto index = notification.userInfo.find("index");
            heard.hear(index == notification.userInfo.end() ? -1 : index->second.integerOr(-1));
            if (slowMicroseconds > 0) {
                usleep(slowMicroseconds);
            }
        },
        options, &error);
    if (!sayReady(registration, error)) {
        return kFailed;
    }
    // The last notifications may be missed ones, reported after the last heard.
    const bool done = loop.runUntil(
        [&] {
            return heard.lastIndex + 1 + static_cast<std::int64_t>(heard.reportedSinceLast) >=
                   std::int64_t{count};
        },
        std::chrono::minutes(30));
    std::printf("heard %llu missed %llu unexplained %llu\n",
                static_cast<unsigned long long>(heard.heard),
                static_cast<unsigned long long>(heard.missed),
                static_cast<unsigned long long>(heard.unexplained));
    std::fflush(stdout);
    return done ? 0 : kTimedOut;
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
    if (command == "post-lines") {
        return postLines(arguments);
    }
    if (command == "observe") {
        return observe(arguments);
    }
    if (command == "observe-default") {
        return observeDefault(arguments);
    }
    if (command == "tally") {
        return tally(arguments);
    }
    return kUsage;
}
