// Launching real programs: the descriptor map, the environment, the identity and priority, the
// child's failure texts, and ends by exit and by signal seen on a run loop.
#include "platform/process/process.h"
#include "platform/testsupport/eventually.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <sys/resource.h>
#include <unistd.h>

using namespace std::chrono_literals;
using tavrel::RunLoop;
using tavrel::UniqueFd;
namespace process = tavrel::process;

namespace {

// Both ends are created without close-on-exec, so an exec alone would leave them open in a child;
// only the closing done by launch keeps unmapped ends out of it.
struct Pipe {
    Pipe() {
        int ends[2];
        if (::pipe(ends) == 0) {
            read = UniqueFd(ends[0]);
            write = UniqueFd(ends[1]);
        }
    }
    std::string drain() {
        // The parent's own write end has to go first: read reports the end of the pipe only when
        // no write end is open anywhere, so keeping this one would block the loop forever. After
        // this call the pipe can no longer be mapped into a child.
        write.reset();
        std::string text;
        char buffer[4096];
        ssize_t got = 0;
        while ((got = ::read(read.get(), buffer, sizeof(buffer))) > 0) {
            text.append(buffer, static_cast<std::size_t>(got));
        }
        return text;
    }
    UniqueFd read;
    UniqueFd write;
};

// Runs `script` under /bin/sh with its output and errors captured; answers output, errors and
// the exit status.
struct Outcome {
    std::string output;
    std::string errors;
    process::ExitStatus status;
};

// Appends mappings for 1 and 2 to the caller's own, so options must not target those numbers
// already: launch refuses two mappings onto one number. Failures are reported with EXPECT because
// ASSERT needs a function returning void.
Outcome run(process::LaunchOptions options) {
    Pipe output;
    Pipe errors;
    options.descriptors.push_back({output.write.get(), 1});
    options.descriptors.push_back({errors.write.get(), 2});
    std::string error;
    auto child = process::launch(options, &error);
    EXPECT_TRUE(child) << error;
    Outcome outcome;
    // Reads before waiting, since a child that fills a pipe nobody empties would never exit.
    // Output is read to its end before errors, so programs run here should write little to
    // descriptor 2.
    outcome.output = output.drain();
    outcome.errors = errors.drain();
    auto status = child.waitForExit(10s);
    EXPECT_TRUE(status.has_value());
    if (status) {
        outcome.status = *status;
    }
    return outcome;
}

// PATH is the whole environment, just enough for scripts to find tools such as id, cut and sed;
// nothing from the test's own environment can be relied on.
process::LaunchOptions shell(const std::string& script) {
    process::LaunchOptions options;
    options.path = "/bin/sh";
    options.arguments = {"sh", "-c", script};
    options.environment = {"PATH=/usr/bin:/bin"};
    return options;
}

} // namespace

TEST(Process, OnlyMappedDescriptorsReachTheChild) {
    // Inheritable descriptors of the parent at low and high numbers, and a mapping onto 3: the
    // program holds 0 to 3 and nothing else, 3 being the mapped pipe.
    Pipe mapped;
    UniqueFd stray(::open("/dev/null", O_RDONLY));
    // F_DUPFD picks the lowest free number from 40 up and leaves close-on-exec clear, so this copy
    // too would survive an exec unless launch closes it.
    UniqueFd strayHigh(::fcntl(stray.get(), F_DUPFD, 40));
    ASSERT_TRUE(stray && strayHigh);
    process::LaunchOptions options;
    options.path = "/bin/sleep";
    options.arguments = {"sleep", "30"};
    options.descriptors.push_back({mapped.write.get(), 3});
    auto child = process::launch(options);
    ASSERT_TRUE(child);
    const std::string procFolder = "/proc/" + std::to_string(child.pid());
    const auto openDescriptors = [&] {
        std::set<int> descriptors;
        std::error_code gone;
        // With the error code, a folder that cannot be opened yields an empty set instead of an
        // exception, and the polling below simply tries again.
        for (const auto& entry : std::filesystem::directory_iterator(procFolder + "/fd", gone)) {
            descriptors.insert(std::stoi(entry.path().filename().string()));
        }
        return descriptors;
    };
    // Wait for the exec to finish: the command line becomes sleep's before the kernel closes
    // the descriptors marked close-on-exec, so the set is looked at until it settles. An
    // inherited stray never goes.
    const std::set<int> expected{0, 1, 2, 3};
    std::set<int> descriptors;
    tavrel::testing::eventually([&] {
        std::ifstream commandLine(procFolder + "/cmdline");
        std::string first;
        std::getline(commandLine, first, '\0');
        // Until the exec, the command line is still the one copied from the test program, so the
        // first test fails and the set stays empty. The last set seen is kept outside the lambda
        // for the check that follows, which also judges a timeout.
        return first == "sleep" && (descriptors = openDescriptors()) == expected;
    });
    EXPECT_EQ(descriptors, expected);
    // The link of a pipe descriptor names the pipe itself, so equal links prove that 3 is the
    // mapped pipe and not merely some open descriptor.
    EXPECT_EQ(std::filesystem::read_symlink(procFolder + "/fd/3"),
              std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(mapped.write.get())));
    EXPECT_TRUE(child.signal(SIGKILL));
    EXPECT_TRUE(child.waitForExit(10s));
}

TEST(Process, EnvironmentIsExactlyTheOneGiven) {
    process::LaunchOptions options;
    options.path = "/usr/bin/env";
    options.arguments = {"env"};
    options.environment = {"TAVREL_ROOT=/tmp/x"};
    ::setenv("TAVREL_PROCESS_TEST_LEAK", "1", 1);
    const auto outcome = run(options);
    ::unsetenv("TAVREL_PROCESS_TEST_LEAK");
    // An exact comparison: the variable set in the parent just before the launch would show up as
    // a further line.
    EXPECT_EQ(outcome.output, "TAVREL_ROOT=/tmp/x\n");
}

TEST(Process, IdentityGroupsAndPriority) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root";
    }
    // Field 19 of stat is the nice value. Splitting at spaces works because the name, (sh), holds
    // none, and $$ stays the shell's own pid inside the substitution.
    auto options = shell("echo $(id -u) $(id -g) $(id -G) $(cut -d' ' -f19 /proc/$$/stat)");
    options.identity = process::Identity{65534, 65534, {65534}};
    options.niceIncrement = 10;
    const auto outcome = run(options);
    EXPECT_TRUE(outcome.status.exitedWith(0)) << outcome.errors;
    const int parentNice = ::getpriority(PRIO_PROCESS, 0);
    // With the parent at 0 the line ends in 10. The sum holds for a parent at up to 9, as the
    // kernel caps nice at 19.
    EXPECT_EQ(outcome.output, "65534 65534 65534 " + std::to_string(parentNice + 10) + "\n");
}

TEST(Process, ANewSessionLeadsItsOwnSessionAndGroup) {
    // Fields 6 and 5 of /proc/<pid>/stat after the name: session and process group.
    const std::string fields = "set -- $(sed 's/.*) //' /proc/$$/stat); echo $$ $3 $4";
    // sed drops everything through the name, leaving state, parent, group and session as $1 to $4,
    // hence $3 and $4.
    auto options = shell(fields);
    options.newSession = true;
    const auto own = run(options);
    ASSERT_TRUE(own.status.exitedWith(0)) << own.errors;
    std::istringstream words(own.output);
    pid_t pid = 0;
    pid_t group = 0;
    pid_t session = 0;
    words >> pid >> group >> session;
    EXPECT_EQ(group, pid);
    EXPECT_EQ(session, pid);

    const auto inherited = run(shell(fields));
    std::istringstream again(inherited.output);
    again >> pid >> group >> session;
    EXPECT_EQ(session, ::getsid(0));
}

TEST(Process, AUserWithGroupZeroNeverRunsTheProgram) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root";
    }
    auto options = shell("echo ran");
    // Group 0 stays the child's own group after the drop, so setgid(0) still succeeds, the proof
    // that root is gone fails, and the child exits before the exec.
    options.identity = process::Identity{65534, 0, {0}};
    const auto outcome = run(options);
    EXPECT_TRUE(outcome.status.exitedWith(1));
    EXPECT_EQ(outcome.output, "");
    // The searched text stops before the line number, so edits to process.cpp do not disturb it.
    EXPECT_NE(outcome.errors.find("CHILD_REQUIRES(setgid(0) == -1) failed @ process.cpp:"),
              std::string::npos)
        << outcome.errors;
}

TEST(Process, LookupPutsThePrimaryGroupFirst) {
    std::string error;
    auto identity = process::lookupIdentity(0, 0, &error);
    ASSERT_TRUE(identity) << error;
    ASSERT_FALSE(identity->groups.empty());
    EXPECT_EQ(identity->groups.front(), 0U);
    EXPECT_FALSE(process::lookupIdentity(4'000'000'000U, 1, &error));
    EXPECT_NE(error.find("no account"), std::string::npos);
}

TEST(Process, FailedExecIsStatusOneWithTheReason) {
    process::LaunchOptions options;
    options.path = "/nonexistent/program";
    options.arguments = {"program"};
    const auto outcome = run(options);
    EXPECT_TRUE(outcome.status.exitedWith(1));
    // The text arrives through the mapped descriptor 2, so the mappings are already in place when
    // the exec fails.
    EXPECT_EQ(outcome.errors, "execve() failed - No such file or directory\n");
}

TEST(Process, BadMapsAreRefusedBeforeAnyFork) {
    auto options = shell("true");
    // Both entries target 3. The refusal comes back as an empty handle with a text, not as a child
    // ending with status 1.
    options.descriptors = {{0, 3}, {1, 3}};
    std::string error;
    EXPECT_FALSE(process::launch(options, &error));
    EXPECT_EQ(error, "two descriptors mapped to one number");
}

TEST(Process, RunLoopHearsExitCodesAndKillingSignals) {
    RunLoop loop;
    auto exiting = process::launch(shell("exit 7"));
    // exec replaces the shell, so the signal sent below kills sleep itself rather than a shell
    // that would leave it running.
    auto sleeping = process::launch(shell("exec sleep 30"));
    ASSERT_TRUE(exiting && sleeping);
    std::optional<process::ExitStatus> exited;
    std::optional<process::ExitStatus> killed;
    int calls = 0;
    exiting.watchExit(loop, [&](process::ExitStatus status) {
        exited = status;
        ++calls;
    });
    sleeping.watchExit(loop, [&](process::ExitStatus status) {
        killed = status;
        ++calls;
    });
    ASSERT_TRUE(loop.runUntil([&] { return exited.has_value(); }, 10s));
    EXPECT_TRUE(exited->exitedWith(7));
    EXPECT_TRUE(sleeping.signal(SIGKILL));
    ASSERT_TRUE(loop.runUntil([&] { return killed.has_value(); }, 10s));
    EXPECT_TRUE(killed->signaled);
    EXPECT_EQ(killed->signal, SIGKILL);
    // Keeps the loop turning after both ends, so that a second delivery from either watch would
    // raise the count above 2.
    tavrel::testing::runToShowNothingHappens(loop, 50ms);
    EXPECT_EQ(calls, 2);
    EXPECT_FALSE(sleeping.signal(SIGKILL)); // reaped: the number may belong to someone else
}

TEST(Process, AHandedOverChildIsReapedWhenItEnds) {
    RunLoop loop;
    auto child = process::launch(shell("sleep 0.2"));
    ASSERT_TRUE(child);
    // Read before the move, which leaves the handle without its child.
    const pid_t pid = child.pid();
    process::reapWhenEnded(std::move(child), loop);
    const auto gone = [pid] { return ::kill(pid, 0) != 0; }; // a zombie still answers kill
    ASSERT_TRUE(loop.runUntil(gone, 10s));
}
