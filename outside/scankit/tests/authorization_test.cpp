/*
 * Checks which callers are granted a right, given the external form of an authorization and the
 * caller's credentials. The fixture defines four rights before each test and leaves a fifth
 * undefined, so that both a refusal by rule and a missing rule are covered. The central test
 * crosses those rights with three callers and three forms; the others cover the database itself, a
 * process asking on its own behalf and a database file with loose permissions.
 */
#include "outside/scankit/authorization.h"
#include "platform/paths/paths.h"
#include "platform/security/authorization.h"
#include "platform/security/rights_database.h"
#include "platform/testsupport/testsupport.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using scankit::authorizationExternalFormDataContainsRight;
using scankit::QDMAuthorization;
using tavrel::ipc::PeerCredentials;

constexpr const char* kPassive = "com.tavrel.scanning.passive";
constexpr const char* kDestructive = "com.tavrel.scanning.destructive";
constexpr const char* kOpen = "com.tavrel.test.open";
constexpr const char* kClosed = "com.tavrel.test.closed";
constexpr const char* kUndefined = "com.tavrel.test.undefined";

// The rights as the scan server defines them, plus an allow, a deny and an undefined right;
// "nogroup" stands in for the administrators, so that user nobody (65534) is an administrator
// and user daemon (1) is not.
class AuthorizationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // This right is given by the name of a rule, the next one by a full dictionary, so both
        // ways of defining a right are in use.
        ASSERT_EQ(tavrel::security::setRight(kPassive, pl::Value("is-admin")),
                  tavrel::security::RightsStatus::Success);
        ASSERT_EQ(
            tavrel::security::setRight(
                kDestructive,
                pl::Value(pl::Dictionary{
                    {"class", "user"}, {"group", "admin"}, {"shared", true}, {"timeout", 300}})),
            tavrel::security::RightsStatus::Success);
        tavrel::security::setRight(kOpen, pl::Value(pl::Dictionary{{"class", "allow"}}));
        tavrel::security::setRight(kClosed, pl::Value(pl::Dictionary{{"class", "deny"}}));
    }
    // Both members are constructed with the fixture, before SetUp runs, so the rights are written
    // with this root and this administrators' group already in force.
    tavrel::testing::ScopedRoot root_;
    tavrel::testing::ScopedEnv admin_{"TAVREL_ADMIN_GROUP", "nogroup"};
};

TEST_F(AuthorizationTest, TheDatabaseKnowsWhatWasSetAndNothingElse) {
    pl::Value definition;
    EXPECT_EQ(tavrel::security::getRight(kPassive, &definition),
              tavrel::security::RightsStatus::Success);
    EXPECT_EQ(definition, pl::Value("is-admin"));
    // The database can be asked without a place for the definition when just the status matters.
    EXPECT_EQ(tavrel::security::getRight(kUndefined), tavrel::security::RightsStatus::Undefined);
}

TEST_F(AuthorizationTest, RightByCallerByForm) {
    // The process id is real because the form belongs to this process; the user and group are
    // replaced for each caller below.
    const PeerCredentials self = tavrel::ipc::ownCredentials();
    const auto ownForm = scankit::QDMAuthorizationRef(kPassive).externalForm();
    ASSERT_TRUE(ownForm);
    ASSERT_EQ(ownForm->size(), 32u);

    // Another process's form: made by a child, which then waits so its pid stays its own.
    int pipeFds[2];
    // The pipe carries the child's form and also makes the parent wait, since the read blocks
    // until the child has written.
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        const auto form = scankit::QDMAuthorizationRef(kPassive).externalForm();
        ssize_t ignored = ::write(pipeFds[1], form->data(), form->size());
        (void)ignored;
        ::pause();
        // Leaves without the exit handlers and buffered output the child inherited from the test
        // program.
        _exit(0);
    }
    pl::Data otherForm(32);
    // A pipe delivers so small a write in one piece, so a single read can ask for all 32 bytes.
    ASSERT_EQ(::read(pipeFds[0], otherForm.data(), otherForm.size()), 32);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    // The bytes are genuine and just the last one is missing, so a refusal can be blamed on the
    // length alone.
    pl::Data shortForm(ownForm->begin(), ownForm->begin() + 31);

    struct Caller {
        const char* name;
        uid_t uid;
        gid_t gid;
        bool administrator;
    };
    const Caller callers[] = {
        {"root", 0, 0, true}, {"admin group", 65534, 65534, true}, {"other", 1, 1, false}};
    struct Right {
        const char* name;
        bool forAdministrators;
        bool forOthers;
    };
    const Right rights[] = {{kPassive, true, false},
                            {kDestructive, true, false},
                            {kOpen, true, true},
                            {kClosed, false, false},
                            {kUndefined, false, false}};
    // Five rights by three callers give 15 rounds, each trying the three forms.
    for (const Right& right : rights) {
        for (const Caller& caller : callers) {
            SCOPED_TRACE(std::string(right.name) + " for " + caller.name);
            const PeerCredentials peer{self.pid, caller.uid, caller.gid};
            // For example, the destructive right is expected for root and for uid 65534, but not
            // for uid 1.
            const bool expected = caller.administrator ? right.forAdministrators : right.forOthers;
            EXPECT_EQ(authorizationExternalFormDataContainsRight(*ownForm, right.name, peer),
                      expected)
                << "own form";
            // This must fail even for the right open to everyone, which shows that the form is
            // judged as well as the caller.
            EXPECT_FALSE(authorizationExternalFormDataContainsRight(otherForm, right.name, peer))
                << "another process's form";
            EXPECT_FALSE(authorizationExternalFormDataContainsRight(shortForm, right.name, peer))
                << "31 bytes";
        }
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

TEST_F(AuthorizationTest, AProcessAsksForItself) {
    // Run as root here: root holds every administrators' right, not a denied or undefined one.
    if (::geteuid() == 0) {
        // Interaction is not allowed here, so root must get the right without being asked
        // anything.
        EXPECT_TRUE(
            QDMAuthorization::createAuthorizationRefWithRightInteractionAllowed(kPassive, false));
    }
    // Interaction is allowed for these two, and still it must not turn a denied or undefined right
    // into a granted one.
    EXPECT_FALSE(
        QDMAuthorization::createAuthorizationRefWithRightInteractionAllowed(kClosed, true));
    EXPECT_FALSE(
        QDMAuthorization::createAuthorizationRefWithRightInteractionAllowed(kUndefined, true));
}

TEST_F(AuthorizationTest, ADatabaseOthersMayWriteIsNotTrusted) {
    const std::string path = tavrel::paths::resolve(tavrel::security::kRightsDatabasePath);
    // Mode 0666 lets every user write the file. The right set in SetUp must then read as
    // undefined, although its entry is still there.
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    EXPECT_EQ(tavrel::security::getRight(kOpen), tavrel::security::RightsStatus::Undefined);
}

} // namespace
