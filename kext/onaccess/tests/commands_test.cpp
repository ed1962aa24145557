// The "machdep.kvq" commands: who may run them and what each does.
#include "kext/onaccess/tests/kvq_test_support.h"

#include <cerrno>
#include <cstring>

namespace tavrel::kvq::testing {
namespace {

using kernel::KAUTH_RESULT_DENY;

// Writes command records to the extension's sysctl as different callers and checks both the answer
// and its effect on file accesses. command() sends a record, as root unless the test names another
// caller, and held() then shows whether an access still waits for a verdict. Activation,
// exclusions and path rules last from one command to the next, so the order of commands matters,
// and activation needs a connected daemon first.
TEST_F(KvqTest, EveryCommandIsForRootOnly) {
    daemon = connect();
    struct Case {
        std::uint32_t command;
        std::string_view text;
        int root_answer;
    };
    // The order of the rows matters: DEACTIVATE answers 0 because ACTIVATE came before it, and
    // INCLUDE_SELF because EXCLUDE_SELF did. A code past the last command gets EPERM even for
    // root.
    const Case cases[] = {
        {KVQ_CMD_ACTIVATE, "", 0},
        {KVQ_CMD_DEACTIVATE, "", 0},
        {KVQ_CMD_PROBE, "", 0},
        {KVQ_CMD_EXCLUDE_SELF, "", 0},
        {KVQ_CMD_INCLUDE_SELF, "", 0},
        {KVQ_CMD_ADD_PATH_RULE, "/tmp/", 0},
        {KVQ_CMD_CLEAR_PATH_RULES, "", 0},
        {KVQ_CMD_SCAN_NETWORK, "", 0},
        {KVQ_CMD_SKIP_NETWORK, "", 0},
        {KVQ_CMD_SCAN_XATTR, "", 0},
        {KVQ_CMD_SKIP_XATTR, "", 0},
        {KVQ_CMD_ABORT, "", 0},
        {12, "", EPERM},
        {0xffffffffu, "", EPERM},
    };
    for (const Case& c : cases) {
        // The user goes first, so a refused command that still took effect could change root's
        // answer: had the user's ACTIVATE worked, root's would get EPERM.
        EXPECT_EQ(command(c.command, kUser, c.text), EPERM) << "command " << c.command;
        EXPECT_EQ(command(c.command, kDaemon, c.text), c.root_answer) << "command " << c.command;
    }
}

TEST_F(KvqTest, AUserCannotLetAHeldFileGo) {
    activate();
    auto file = kernel.makeFile("/tmp/held", "data");
    auto access = open_async(file);
    ASSERT_TRUE(daemon->receive());
    ASSERT_TRUE(kernel.waitForSleepers("onaccessctl_scan"));

    EXPECT_EQ(command(KVQ_CMD_ABORT, kUser), EPERM);
    EXPECT_EQ(command(KVQ_CMD_DEACTIVATE, kUser), EPERM);
    // An abort would have ended this sleep and a deactivation the listening; both go on.
    EXPECT_EQ(kernel.sleeperCount("onaccessctl_scan"), 1u);
    EXPECT_TRUE(kernel.listening());

    ASSERT_EQ(daemon->send(complete(KVQ_RESULT_DENY)), 0);
    EXPECT_EQ(access.get(), KAUTH_RESULT_DENY);
}

TEST_F(KvqTest, AUserCannotExcludeItselfOrChangeTheRules) {
    activate();
    answer_all(*daemon, KVQ_RESULT_ALLOW);
    auto file = kernel.makeFile("/tmp/a", "data");

    EXPECT_EQ(command(KVQ_CMD_EXCLUDE_SELF, kUser), EPERM);
    EXPECT_TRUE(held(file, kUser));

    ASSERT_EQ(command(KVQ_CMD_ADD_PATH_RULE, kDaemon, "/tmp/*"), 0);
    EXPECT_FALSE(held(file, kUser));
    EXPECT_EQ(command(KVQ_CMD_CLEAR_PATH_RULES, kUser), EPERM);
    // Still skipped, so the refused clear left the rule in place; after root's clear the same
    // access is held again.
    EXPECT_FALSE(held(file, kUser));
    ASSERT_EQ(command(KVQ_CMD_CLEAR_PATH_RULES, kDaemon), 0);
    EXPECT_TRUE(held(file, kUser));
}

TEST_F(KvqTest, ActivationNeedsADaemonAndHappensOnce) {
    EXPECT_EQ(command(KVQ_CMD_ACTIVATE), EPERM) << "no daemon connected, even for root";
    daemon = connect();
    // A failed registration must leave the extension inactive, or the retry below would get EPERM
    // as a second activation does.
    kernel.failNext(FakeOperation::ListenScope);
    EXPECT_EQ(command(KVQ_CMD_ACTIVATE), ENOMEM);
    EXPECT_FALSE(kernel.listening());
    EXPECT_EQ(command(KVQ_CMD_ACTIVATE), 0);
    EXPECT_TRUE(kernel.listening());
    EXPECT_EQ(command(KVQ_CMD_ACTIVATE), EPERM);
    EXPECT_EQ(command(KVQ_CMD_DEACTIVATE), 0);
    EXPECT_FALSE(kernel.listening());
    EXPECT_EQ(command(KVQ_CMD_DEACTIVATE), EPERM);
}

TEST_F(KvqTest, EachIncludeRemovesOneExclusion) {
    activate();
    answer_all(*daemon, KVQ_RESULT_ALLOW);
    auto file = kernel.makeFile("/tmp/a", "data");
    const kernel::Caller scanner{.pid = 150, .uid = 0};

    ASSERT_EQ(command(KVQ_CMD_EXCLUDE_SELF, scanner), 0);
    EXPECT_FALSE(held(file, scanner));
    EXPECT_TRUE(held(file, kReader)) << "only the caller is excluded";
    EXPECT_EQ(command(KVQ_CMD_INCLUDE_SELF, scanner), 0);
    EXPECT_TRUE(held(file, scanner));
    // The first include used up the one exclusion, so a second finds none and is refused even for
    // root.
    EXPECT_EQ(command(KVQ_CMD_INCLUDE_SELF, scanner), EPERM);
}

TEST_F(KvqTest, AWriteThatIsNotOneRecordIsRefused) {
    const Message record = command_record(KVQ_CMD_PROBE);
    EXPECT_EQ(kernel.sysctlWrite(KVQ_SYSCTL_NAME, kDaemon, {}), EINVAL);
    // 100 bytes are less than the 1028 of a record. The same record is accepted in full at the
    // end, so the short size and the failed copy alone caused the refusals.
    EXPECT_EQ(kernel.sysctlWrite(KVQ_SYSCTL_NAME, kDaemon, std::span(record).first(100)), EINVAL);
    kernel.failNext(FakeOperation::SysctlCopyIn, EFAULT);
    EXPECT_EQ(kernel.sysctlWrite(KVQ_SYSCTL_NAME, kDaemon, record), EFAULT);
    EXPECT_EQ(kernel.sysctlWrite(KVQ_SYSCTL_NAME, kDaemon, record), 0);
}

TEST_F(KvqTest, ExclusionsAndRulesNeedMemory) {
    activate();
    answer_all(*daemon, KVQ_RESULT_ALLOW);
    auto file = kernel.makeFile("/tmp/a", "data");
    kernel.failNext(FakeOperation::Allocate);
    EXPECT_EQ(command(KVQ_CMD_EXCLUDE_SELF, kRootReader), ENOMEM);
    kernel.failNext(FakeOperation::Allocate);
    EXPECT_EQ(command(KVQ_CMD_ADD_PATH_RULE, kDaemon, "/tmp/"), ENOMEM);
    // The failed exclusion must leave nothing behind: the caller that asked for it is still held.
    EXPECT_TRUE(held(file, kRootReader));
}

TEST_F(KvqTest, ARuleIsKeptAsItsFirst1023Characters) {
    activate();
    answer_all(*daemon, KVQ_RESULT_ALLOW);
    const std::string kept = "/" + std::string(1022, 'a');
    const std::string rule = kept + std::string(2000 - kept.size(), 'b');
    // 4 + 2000 = 2004 bytes, longer than the 1028 of a record and still accepted; the text beyond
    // what a rule can keep is dropped.
    Message record(4 + rule.size());
    const std::uint32_t code = KVQ_CMD_ADD_PATH_RULE;
    std::memcpy(record.data(), &code, sizeof code);
    std::memcpy(record.data() + 4, rule.data(), rule.size());
    ASSERT_EQ(kernel.sysctlWrite(KVQ_SYSCTL_NAME, kDaemon, record), 0);

    // The rule is cut to a slash and 1022 a's, so a path of just those matches although the text
    // sent went on with 977 b's. The next path is also 1023 characters long but ends in x, which
    // shows that the last kept character still counts.
    EXPECT_FALSE(held(kernel.makeFile(kept, "data")));
    EXPECT_TRUE(held(kernel.makeFile("/" + std::string(1021, 'a') + "x", "data")));
}

TEST_F(KvqTest, ExclusionsEndWithTheLastConnectionOfTheProcessThatMadeThem) {
    daemon = connect();
    auto second = connect();
    ASSERT_EQ(command(KVQ_CMD_ACTIVATE), 0);
    const kernel::Caller other_root{.pid = 150, .uid = 0};
    ASSERT_EQ(command(KVQ_CMD_EXCLUDE_SELF, kDaemon), 0);
    ASSERT_EQ(command(KVQ_CMD_EXCLUDE_SELF, other_root), 0);
    answer_all(*daemon, KVQ_RESULT_ALLOW);
    answer_all(*second, KVQ_RESULT_ALLOW);
    auto file = kernel.makeFile("/tmp/a", "data");

    // The second connection keeps the extension listening, so the access below passes because of
    // the exclusion and not because nobody listens.
    daemon->disconnect();
    EXPECT_FALSE(held(file, kDaemon)) << "the daemon still has a connection";

    second->disconnect();
    // A new process may now have the crashed daemon's id.
    auto next = connect({.pid = 101, .uid = 0});
    // The extension stopped listening when its last connection went, so it has to be activated
    // again before an access can be held.
    ASSERT_EQ(command(KVQ_CMD_ACTIVATE, {.pid = 101, .uid = 0}), 0);
    answer_all(*next, KVQ_RESULT_ALLOW);
    EXPECT_TRUE(held(file, kDaemon));
    EXPECT_FALSE(held(file, other_root)) << "exclusions of other processes stay";
}

} // namespace
} // namespace tavrel::kvq::testing
