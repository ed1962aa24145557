/*
 * Checks process names and effective uids against the kernel's own answers for this process, and
 * their absence for one that has ended.
 */
#include "platform/kernel/linux/proc_info.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tavrel::kernel::host {
namespace {

TEST(ProcInfo, DescribesALiveProcess) {
    std::array<char, 17> name{};
    ASSERT_EQ(::prctl(PR_GET_NAME, name.data()), 0);
    EXPECT_EQ(processShortName(::getpid()), name.data());
    EXPECT_EQ(processEffectiveUid(::getpid()), ::geteuid());
}

TEST(ProcInfo, AProcessThatHasGoneHasNoNameAndNoUid) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::_exit(0);
    }
    int status = 0;
    // Until it is waited for, an ended child remains as a zombie with its /proc entry; only then
    // is the pid gone.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(processShortName(child), "");
    EXPECT_EQ(processEffectiveUid(child), std::nullopt);
    EXPECT_EQ(processShortName(0), "");
}

} // namespace
} // namespace tavrel::kernel::host
