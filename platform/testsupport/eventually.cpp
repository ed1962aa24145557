#include "platform/testsupport/eventually.h"

#include <thread>

namespace tavrel::testing {

namespace {

// Short enough that a test waits little past the moment its condition holds, long enough that
// polling does not starve the threads it waits on (two processors in CI).
constexpr std::chrono::milliseconds kPollInterval{5};

} // namespace

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
    return eventually(condition, deadline, [] { std::this_thread::sleep_for(kPollInterval); });
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds deadline,
                const std::function<void()>& between) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= until) {
            return condition();
        }
        between();
    }
    return true;
}

void waitToShowNothingHappens(std::chrono::milliseconds window) {
    std::this_thread::sleep_for(window);
}

} // namespace tavrel::testing
