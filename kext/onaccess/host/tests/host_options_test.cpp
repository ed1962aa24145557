/*
 * Checks parseKvqHostOptions alone: no host is started and no path has to exist. The tests cover
 * the values taken over, the guard chosen when nothing is marked, and the refusals. That default
 * depends on TAVREL_ROOT, so the tests that look at it set up the root themselves.
 */
#include "kext/onaccess/host/kvq_host.h"
#include "platform/testsupport/testsupport.h"

#include <gtest/gtest.h>

namespace tavrel::kvq::host {
namespace {

using kernel::host::MarkKind;

TEST(KvqHostOptions, MarksAndLimitsComeFromTheCommandLine) {
    tavrel::testing::ScopedRoot root;
    std::string error;
    const auto options = parseKvqHostOptions(
        {"--mark-directory", "/tmp/a", "--mark-mount", "/tmp/b", "--mark-filesystem", "/tmp/c",
         "--wait-limit-ms", "250", "--accessing-threads", "3", "--ready-fd", "5"},
        error);
    ASSERT_TRUE(options) << error;
    ASSERT_EQ(options->interception.marks.size(), 3u);
    EXPECT_EQ(options->interception.marks[0].kind, MarkKind::Directory);
    EXPECT_EQ(options->interception.marks[1].kind, MarkKind::Mount);
    EXPECT_EQ(options->interception.marks[2].kind, MarkKind::FileSystem);
    EXPECT_EQ(options->interception.marks[2].path, "/tmp/c");
    EXPECT_EQ(options->waitLimit, std::chrono::milliseconds(250));
    EXPECT_EQ(options->interception.accessingThreads, 3u);
    EXPECT_EQ(options->readyFd, 5);
}

// Runs the same empty command line under a temporary root and under the real one, since the prefix
// decides both the folder and whether interception is optional.
TEST(KvqHostOptions, TheRootOrTheRootPrefixIsGuardedByDefault) {
    std::string error;
    {
        // The inner scope ends this root before the second half sets the variable its own way.
        tavrel::testing::ScopedRoot root;
        const auto options = parseKvqHostOptions({}, error);
        ASSERT_TRUE(options);
        EXPECT_TRUE(options->interception.marks.empty());
        ASSERT_TRUE(options->interception.guard);
        EXPECT_EQ(options->interception.guard->folder, root.path());
        EXPECT_TRUE(options->interceptionOptional);
        const auto marked = parseKvqHostOptions({"--mark-directory", "/tmp/m"}, error);
        ASSERT_TRUE(marked);
        // One mark is enough to switch the default guard off.
        EXPECT_FALSE(marked->interception.guard);
        const auto guarded =
            parseKvqHostOptions({"--guard", "/tmp/g", "--network-volumes", "1"}, error);
        ASSERT_TRUE(guarded) << error;
        ASSERT_TRUE(guarded->interception.guard);
        EXPECT_EQ(guarded->interception.guard->folder, "/tmp/g");
        EXPECT_TRUE(guarded->interception.guard->networkVolumes);
    }
    // From here the prefix is empty, so "/" is guarded and a failed interception is no longer
    // tolerated.
    tavrel::testing::ScopedEnv realRoot("TAVREL_ROOT", nullptr);
    const auto options = parseKvqHostOptions({}, error);
    ASSERT_TRUE(options);
    EXPECT_TRUE(options->interception.marks.empty());
    ASSERT_TRUE(options->interception.guard);
    EXPECT_EQ(options->interception.guard->folder, "/");
    EXPECT_FALSE(options->interception.guard->networkVolumes);
    EXPECT_FALSE(options->interceptionOptional);
}

TEST(KvqHostOptions, BadCommandLinesAreRefused) {
    // Most cases fail on a limit: 99999999999999 fits a 64-bit long but exceeds the 86400000 ms of
    // a day, and 70000 exceeds 65535. The first has no value at all, and the last has a valid
    // number but an unknown name.
    const std::vector<std::vector<std::string>> cases{
        {"--mark-directory"},
        {"--wait-limit-ms", "-1"},
        {"--wait-limit-ms", "99999999999999"},
        {"--accessing-threads", "0"},
        {"--accessing-threads", "x"},
        {"--ready-fd", "70000"},
        {"--guard", ""},
        {"--network-volumes", "2"},
        {"--network-type", ""},
        {"--unknown", "1"},
    };
    for (const auto& arguments : cases) {
        // Fresh in each round, so that a message left by the case before cannot satisfy the check
        // below.
        std::string error;
        EXPECT_FALSE(parseKvqHostOptions(arguments, error)) << arguments[0];
        EXPECT_FALSE(error.empty());
    }
}

} // namespace
} // namespace tavrel::kvq::host
