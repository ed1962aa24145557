/*
 * Checks that hostBarrier passes on its body's result and turns what the body throws into the
 * given failure value, with errno set to ENOMEM for std::bad_alloc and EIO for the other cases.
 */
#include "enginehost/host_barrier.h"

#include <cerrno>
#include <functional>
#include <gtest/gtest.h>
#include <new>
#include <stdexcept>

namespace tavrel::engineplatform {
namespace {

TEST(HostBarrierTest, AnswersTheBodysResultOrTheFailureWithErrnoSaidWhy) {
    const struct {
        const char* name;
        std::function<int()> body;
        int result;
        int error; // errno after the call; 0: left as it was
    } cases[] = {
        {"returns", [] { return 7; }, 7, 0},
        {"allocation fails", []() -> int { throw std::bad_alloc(); }, -1, ENOMEM},
        {"anything else throws", []() -> int { throw std::runtime_error("x"); }, -1, EIO},
        {"throws a non-exception", []() -> int { throw 3; }, -1, EIO},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared first, so the 0 expected for the returning body shows that errno was left alone.
        errno = 0;
        EXPECT_EQ(hostBarrier(-1, c.body), c.result);
        EXPECT_EQ(errno, c.error);
    }
}

} // namespace
} // namespace tavrel::engineplatform
