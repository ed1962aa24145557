// The polkit backend against a fake authority on a private bus that stands in for the system
// bus: what it is asked, and how each answer (or none) comes back.
#include "platform/posix/unique_fd.h"
#include "platform/runloop/run_loop.h"
#include "platform/security/polkit_authorization.h"
#include "platform/security/tests/fake_authority.h"
#include "platform/security/tests/private_bus.h"
#include "platform/testsupport/testsupport.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-bus.h>
#include <thread>
#include <unistd.h>

namespace tavrel::security {
namespace {

using namespace std::chrono_literals;
using tavrel::testing::Answer;
using tavrel::testing::FakeAuthority;
using tavrel::testing::Question;

// The order of the members matters: the bus lives in the folder, and the environment variable that
// sends system bus connections to it needs its address. The authority is left to each test, so
// that one can begin without any.
class PolkitAuthorizationTest : public ::testing::Test {
  protected:
    testing::ScopedTempDir folder_;
    testing::PrivateBus bus_{folder_.path(), "system_bus"};
    testing::ScopedEnv systemBus_{"DBUS_SYSTEM_BUS_ADDRESS", bus_.address().c_str()};
    // Answers of the scripted authority may be slow on a loaded machine; only the silence test
    // holds the product's quiet time-out.
    PolkitAuthorization polkit_{std::chrono::milliseconds(30000)};
    // The test process asks about itself, so the subject that the authority records can be checked
    // against getpid() and getuid().
    const AuthorizationCaller self_{::getpid(), ::getuid(), ::getgid()};
};

TEST_F(PolkitAuthorizationTest, AsksForTheProcessAsSubjectAndInteractionOnlyWhenAllowed) {
    FakeAuthority authority(bus_.address());
    EXPECT_EQ(polkit_.checkRight("com.tavrel.zrc.StopScan", self_, Interaction::NotAllowed),
              AuthorizationStatus::Success);
    // An interactive ask from a thread without a run loop (a worker).
    AuthorizationStatus interactive = AuthorizationStatus::Denied;
    std::thread worker([&] {
        interactive =
            polkit_.checkRight("com.tavrel.scanning.destructive", self_, Interaction::Allowed);
    });
    // Joining comes before reading `interactive`, which the worker writes without a lock.
    worker.join();
    EXPECT_EQ(interactive, AuthorizationStatus::Success);

    const std::vector<Question> asked = authority.questions();
    ASSERT_EQ(asked.size(), 2u);
    for (const Question& question : asked) {
        EXPECT_EQ(question.subjectKind, "unix-process");
        EXPECT_EQ(question.pid, static_cast<std::uint32_t>(::getpid()));
        // Process ids are reused, so polkit identifies a process by its id together with its start
        // time.
        EXPECT_EQ(question.startTime, processStartTime(::getpid()));
        EXPECT_EQ(question.uid, static_cast<std::int32_t>(::getuid()));
    }
    EXPECT_EQ(asked[0].action, "com.tavrel.zrc.StopScan");
    // The flags follow the Interaction argument: 0 for NotAllowed here, 1 for Allowed in the
    // second question.
    EXPECT_EQ(asked[0].flags, 0u);
    EXPECT_EQ(asked[1].action, "com.tavrel.scanning.destructive");
    EXPECT_EQ(asked[1].flags, 1u);
}

// Challenge means that a user would have to authenticate, which a quiet ask cannot bring about,
// hence InteractionNotAllowed. Dismissed and Refused carry the same two flags, so Canceled can
// only come from the detail in the reply.
TEST_F(PolkitAuthorizationTest, AnswersBecomeStatuses) {
    FakeAuthority authority(bus_.address());
    const struct {
        Answer answer;
        AuthorizationStatus status;
    } cases[] = {
        {Answer::Authorized, AuthorizationStatus::Success},
        {Answer::Challenge, AuthorizationStatus::InteractionNotAllowed},
        {Answer::Dismissed, AuthorizationStatus::Canceled},
        {Answer::Refused, AuthorizationStatus::Denied},
    };
    for (const auto& each : cases) {
        authority.answer(each.answer);
        EXPECT_EQ(polkit_.checkRight("com.tavrel.preferences", self_, Interaction::NotAllowed),
                  each.status)
            << static_cast<int>(each.answer);
    }
}

TEST_F(PolkitAuthorizationTest, SilenceDeniesWithinASecond) {
    FakeAuthority authority(bus_.address());
    authority.answer(Answer::Silence);
    // Built with the default time-out, because the fixture's 30 seconds would hide what is
    // measured here.
    PolkitAuthorization quiet;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(quiet.checkRight("com.tavrel.cleanup", self_, Interaction::NotAllowed),
              AuthorizationStatus::Denied);
    const auto waited = std::chrono::steady_clock::now() - start;
    // Our second, late on a busy machine; not the bus's own 25 s.
    EXPECT_LT(waited, PolkitAuthorization::kQuietTimeout + 4s);
    // Exactly one question shows that the request did reach the authority and that it was not
    // asked again after the time-out.
    EXPECT_EQ(authority.questions().size(), 1u);
}

// A system bus that accepts and never speaks: setting the connection up counts against the quiet
// time-out too, as the wait a serving thread declares for these calls says.
TEST(PolkitSilentBusTest, ASilentBusDeniesWithinTheQuietTimeOut) {
    const testing::ScopedTempDir folder;
    const std::string path = folder.path() + "/silent_bus";
    const UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Strictly less, so that at least one byte of the zeroed sun_path remains after the copy to
    // end the string.
    ASSERT_LT(path.size(), sizeof address.sun_path);
    path.copy(address.sun_path, path.size());
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
              0);
    // Nothing ever calls accept(): the kernel completes connections into the backlog by itself, so
    // a client connects and then waits for a greeting that never comes.
    ASSERT_EQ(::listen(listener.get(), 8), 0);
    const testing::ScopedEnv systemBus{"DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + path).c_str()};
    const AuthorizationCaller self{::getpid(), ::getuid(), ::getgid()};
    PolkitAuthorization quiet;
    // Both calls need a bus connection, so each is timed by itself against the same limit.
    const struct {
        const char* call;
        std::function<bool()> denied;
    } cases[] = {
        {"NameHasOwner", [] { return !PolkitAuthorization::authorityAnswers(); }},
        {"CheckAuthorization",
         [&] {
             return quiet.checkRight("com.tavrel.cleanup", self, Interaction::NotAllowed) ==
                    AuthorizationStatus::Denied;
         }},
    };
    for (const auto& each : cases) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(each.denied()) << each.call;
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        // The allowance is half a second, far less than the 4 seconds in the test above, so a
        // time-out spent once on connecting and again on the call would show.
        EXPECT_LT(waited, PolkitAuthorization::kQuietTimeout + 500ms)
            << each.call << " waited " << waited.count() << " ms";
    }
}

// The bus works here but no one owns the polkit name, which must count as a denial. Once the
// authority starts, the same check turns true, so the earlier answer must not be remembered.
TEST_F(PolkitAuthorizationTest, NoAuthorityDeniesAndIsNotChosen) {
    EXPECT_FALSE(PolkitAuthorization::authorityAnswers());
    EXPECT_EQ(polkit_.checkRight("com.tavrel.cleanup", self_, Interaction::NotAllowed),
              AuthorizationStatus::Denied);
    FakeAuthority authority(bus_.address());
    EXPECT_TRUE(PolkitAuthorization::authorityAnswers());
}

TEST_F(PolkitAuthorizationTest, InteractionIsRefusedOnARunLoopThreadWithoutAsking) {
    FakeAuthority authority(bus_.address());
    // Having a RunLoop on this thread is enough for the refusal; it is never run. An interactive
    // ask would block the thread, and with it the loop, for as long as the user takes.
    RunLoop loop;
    EXPECT_EQ(polkit_.checkRight("com.tavrel.cleanup", self_, Interaction::Allowed),
              AuthorizationStatus::InteractionNotAllowed);
    // No question was recorded, so the refusal came before the authority was asked.
    EXPECT_TRUE(authority.questions().empty());
}

// The authority runs throughout, so "builtin" has to win over one that answers. An explicit choice
// also beats the root prefix: "polkit" holds with "/tmp/x". With no choice made, "/tmp/x" selects
// the other backend, while "/" counts as no prefix at all.
TEST_F(PolkitAuthorizationTest, TheBackendFollowsTheEnvironment) {
    FakeAuthority authority(bus_.address());
    const struct {
        const char* choice; // nullptr: unset
        const char* root;   // nullptr: unset
        bool polkit;
    } cases[] = {
        {"builtin", nullptr, false}, {"polkit", "/tmp/x", true},
        {nullptr, "/tmp/x", false}, // a root prefix: tests and the demo
        {nullptr, nullptr, true},   // the authority answers
        {nullptr, "/", true},
    };
    for (const auto& each : cases) {
        // Both variables are set anew for each case and put in place before the choice, which
        // reads them.
        const testing::ScopedEnv choice("TAVREL_AUTHORIZATION", each.choice);
        const testing::ScopedEnv root("TAVREL_ROOT", each.root);
        const auto backend = chooseAuthorizationBackend();
        EXPECT_EQ(dynamic_cast<PolkitAuthorization*>(backend.get()) != nullptr, each.polkit)
            << (each.choice ? each.choice : "unset") << " " << (each.root ? each.root : "unset");
    }
}

} // namespace
} // namespace tavrel::security
