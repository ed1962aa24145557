#include "platform/runloop/run_loop.h"
#include "platform/runloop/task.h"

#include <array>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace tavrel {
namespace {

using namespace std::chrono_literals;

constexpr auto kQueuePatience = 30s;

// A capture that counts its runs and shows, through its use count, whether a task still holds it.
struct Probe {
    int runs = 0;
};

// One task made from a callable of each kind the loop is given: small enough to be kept inside
// the task, too large for it, and a std::function.
std::vector<Task (*)(const std::shared_ptr<Probe>&)> taskMakers() {
    return {
        [](const std::shared_ptr<Probe>& probe) -> Task { return [probe] { ++probe->runs; }; },
        [](const std::shared_ptr<Probe>& probe) -> Task {
            std::array<char, 4 * Task::kInlineBytes> padding{};
            return [probe, padding] { probe->runs += 1 + padding[0]; };
        },
        [](const std::shared_ptr<Probe>& probe) -> Task {
            std::function<void()> function = [probe] { ++probe->runs; };
            return function;
        },
    };
}

TEST(TaskTest, ACallableOfAnySizeRunsThroughMovesAndIsReleasedOnce) {
    for (const auto& make : taskMakers()) {
        auto probe = std::make_shared<Probe>();
        auto other = std::make_shared<Probe>();
        {
            Task task = make(probe);
            ASSERT_TRUE(task);
            Task moved(std::move(task));
            EXPECT_FALSE(task); // NOLINT(bugprone-use-after-move): a moved-from task is empty
            moved();
            Task assigned = make(other);
            assigned = std::move(moved); // the task it held is released
            EXPECT_EQ(other.use_count(), 1);
            assigned();
            EXPECT_EQ(probe->runs, 2);
            EXPECT_EQ(probe.use_count(), 2);
        }
        EXPECT_EQ(probe.use_count(), 1);
        EXPECT_EQ(other->runs, 0);
    }
}

TEST(TaskTest, AnEmptyFunctionMakesAnEmptyTaskThatTheLoopRefuses) {
    void (*none)() = nullptr;
    std::vector<Task> tasks;
    tasks.emplace_back(std::function<void()>());
    tasks.emplace_back(none);
    tasks.emplace_back(nullptr);
    tasks.emplace_back();
    for (Task& task : tasks) {
        EXPECT_FALSE(task);
        EXPECT_THROW(task(), std::bad_function_call);
        RunLoop loop;
        EXPECT_FALSE(loop.post(std::move(task)));
    }
}

// Tasks posted by running tasks fill the loop's queue while its oldest slots are being emptied,
// so that it grows with its tasks wrapped around its end.
TEST(PostTest, TasksPostedByRunningTasksKeepTheirOrderWhileTheQueueGrows) {
    RunLoop loop;
    std::vector<int> ran;
    std::vector<int> expected;
    constexpr int kFirst = 10;
    for (int first = 0; first < kFirst; ++first) {
        loop.post([&, first] {
            ran.push_back(first);
            for (int child = 0; child < 3; ++child) {
                loop.post([&ran, first, child] { ran.push_back(100 + 3 * first + child); });
            }
        });
        expected.push_back(first);
    }
    for (int first = 0; first < kFirst; ++first) {
        for (int child = 0; child < 3; ++child) {
            expected.push_back(100 + 3 * first + child);
        }
    }
    ASSERT_TRUE(loop.runUntil([&] { return ran.size() == expected.size(); }, kQueuePatience));
    EXPECT_EQ(ran, expected);
}

} // namespace
} // namespace tavrel
