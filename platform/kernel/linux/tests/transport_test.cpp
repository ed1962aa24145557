/*
 * Exercises the kernel-control and sysctl transport between a LinuxKernel and the client calls
 * that connect and write to it. The fixture runs the kernel in the test process, and a shared
 * Recorder turns its callbacks into text events that a test waits for and compares. Control data
 * goes out through enqueueData and comes back as send events, while a sysctl write blocks until
 * its handler's answer or an error returns. The later tests cover what happens around a slow
 * handler: unregistering, wait scopes, cancelling, and a separate host process that is stopped and
 * continued.
 */
#include "platform/kernel/client/kernel_client.h"
#include "platform/kernel/linux/linux_kernel.h"
#include "platform/testsupport/eventually.h"
#include "platform/testsupport/testsupport.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace tavrel::kernel::host {
namespace {

using namespace std::chrono_literals;

constexpr Uid kNobody = 65534;

// The result is a view into the caller's characters, so the text must outlive its use; the callers
// here pass string literals.
std::span<const std::byte> bytesOf(std::string_view text) {
    return std::as_bytes(std::span(text));
}

// Runs `body` in a child process under uid nobody (when root) and answers its result; the
// caller's own uid is not root otherwise, so the body runs there directly.
int runAsNobody(const std::function<int()>& body) {
    // The child gets a copy of the test's memory, so a failed expectation inside the body would be
    // lost. Its verdict comes back as the exit status, which keeps 8 bits: EPERM fits, a negative
    // result would not.
    if (::geteuid() != 0) {
        return body();
    }
    const pid_t child = ::fork();
    if (child == 0) {
        // The group goes first, because after setuid the process no longer has the right to change
        // it. _exit leaves without running the parent's destructors and exit handlers a second
        // time.
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
            ::_exit(255);
        }
        ::_exit(body());
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        // -1 is no errno value, so a failed fork or a killed child cannot pass for the refusal a
        // test expects.
        return -1;
    }
    return WEXITSTATUS(status);
}

// Writes down what the kernel calls, in order, and answers with values the test chose. The
// callbacks run on the kernel's threads, so mutex_ guards the lists and each new event wakes
// waitFor. A test sets refusal or answer before it starts the call that should receive it.
class Recorder final : public ControlCallbacks, public SysctlHandler {
  public:
    int connect(const ControlPeer& peer, void*& unitInfo) override {
        std::lock_guard lock(mutex_);
        // The event is recorded even when the connection is then refused, so it shows that the
        // callback ran, not that the connection stands.
        events.push_back("connect " + std::to_string(peer.unit));
        peers.push_back(peer);
        // The kernel hands this pointer back with later callbacks; disconnect compares it with
        // this and adds " ?" to the event on a mismatch, which makes an exact comparison of events
        // fail.
        unitInfo = this;
        changed_.notify_all();
        return refusal;
    }
    int disconnect(ControlUnit unit, void* unitInfo) override {
        std::lock_guard lock(mutex_);
        events.push_back("disconnect " + std::to_string(unit) + (unitInfo == this ? "" : " ?"));
        changed_.notify_all();
        return 0;
    }
    int send(ControlUnit unit, void*, Packet&& message) override {
        std::lock_guard lock(mutex_);
        const auto bytes = message.bytes();
        events.push_back("send " + std::to_string(unit) + " " +
                         std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        changed_.notify_all();
        return 0;
    }
    int setOption(ControlUnit, void*, int, std::span<const std::byte>) override { return 0; }
    int getOption(ControlUnit, void*, int, std::span<std::byte>, std::size_t&) override {
        return 0;
    }
    int handle(SysctlRequest& request) override {
        std::string text(request.newLength(), '\0');
        const int copied = request.copyIn(std::as_writable_bytes(std::span(text)));
        // Probes the end of an empty write: asking for one byte when newLength() is 0 must give
        // EINVAL. For "record" the length is 6, so the second copyIn is skipped and the answer
        // depends on the first copy alone.
        std::array<std::byte, 1> beyond;
        std::lock_guard lock(mutex_);
        writers.push_back(request.caller());
        events.push_back("sysctl " + text);
        if (copied != 0 || (request.newLength() == 0 && request.copyIn(beyond) != EINVAL)) {
            return EFAULT;
        }
        return answer;
    }

    // The count is the total since the Recorder was made, not since the last wait: after one
    // connect and two sends the test waits for 3. The 5 s limit turns a missing event into a
    // failure instead of a hang.
    bool waitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 5s, [&] { return events.size() >= count; });
    }
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mutex_);
        return events;
    }

    int refusal = 0;
    int answer = 0;
    std::vector<std::string> events;
    std::vector<ControlPeer> peers;
    std::vector<Caller> writers;

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
};

// Takes one receive of at most 256 bytes. A closed connection and an error both give an empty
// string, so compare with non-empty text.
std::string receiveText(int fd) {
    std::array<char, 256> buffer{};
    const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
    return got > 0 ? std::string(buffer.data(), static_cast<std::size_t>(got)) : std::string();
}

class TransportTest : public ::testing::Test {
  protected:
    int registerControl(bool privileged = false) {
        ControlRegistration registration{.name = "com.tavrel.test", .privileged = privileged};
        return kernel.registerControl(registration, recorder, control);
    }

    void SetUp() override {
        // Processes running as nobody must reach the endpoints under the temporary root.
        ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
    }

    // Members are destroyed in reverse order, so the kernel goes before the recorder and before
    // the temporary root.
    testing::ScopedRoot root;
    Recorder recorder; // outlives the kernel, whose connection threads call it
    LinuxKernel kernel{HostOptions{.longestSleep = 50ms, .log = [](std::string_view) {}}};
    ControlId control = 0;
};

// Follows one connection from connect to disconnect, then checks that the control can be removed
// and its name is no longer found.
TEST_F(TransportTest, ControlConnectionCarriesMessagesBothWaysAndEndsWithDisconnect) {
    ASSERT_EQ(registerControl(), 0);
    UniqueFd daemon;
    ASSERT_EQ(client::connectControl("com.tavrel.test", daemon), 0);
    ASSERT_TRUE(recorder.waitFor(1));
    const ControlPeer peer = recorder.peers.at(0);
    EXPECT_EQ(peer.caller.pid, ::getpid());
    EXPECT_EQ(peer.caller.uid, ::geteuid());

    ASSERT_EQ(kernel.enqueueData(control, peer.unit, bytesOf("hello")), 0);
    EXPECT_EQ(receiveText(daemon.get()), "hello");
    ASSERT_EQ(::send(daemon.get(), "one", 3, 0), 3);
    ASSERT_EQ(::send(daemon.get(), "two", 3, 0), 3);
    // Three events are the connect and the two sends. "one" and "two" must arrive as separate
    // events, not joined as "onetwo".
    ASSERT_TRUE(recorder.waitFor(3));
    // An open connection keeps the control registered. The refusal must leave the connection
    // working, since its disconnect is still expected below.
    EXPECT_EQ(kernel.deregisterControl(control), EBUSY);

    daemon.reset();
    // Closing the descriptor reaches the kernel on another thread, so the checks for ENOTCONN and
    // for a successful deregistration have to wait for the disconnect event.
    ASSERT_TRUE(recorder.waitFor(4));
    const std::string unit = std::to_string(peer.unit);
    EXPECT_EQ(recorder.snapshot(),
              (std::vector<std::string>{"connect " + unit, "send " + unit + " one",
                                        "send " + unit + " two", "disconnect " + unit}));
    EXPECT_EQ(kernel.enqueueData(control, peer.unit, bytesOf("late")), ENOTCONN);
    EXPECT_EQ(kernel.deregisterControl(control), 0);
    EXPECT_EQ(client::connectControl("com.tavrel.test", daemon), ENOENT);
}

TEST_F(TransportTest, QueueingToAPeerThatDoesNotReadAnswersEnobufsWithoutWaiting) {
    ASSERT_EQ(registerControl(), 0);
    UniqueFd daemon;
    ASSERT_EQ(client::connectControl("com.tavrel.test", daemon), 0);
    ASSERT_TRUE(recorder.waitFor(1));
    const std::vector<std::byte> message(4096);
    int result = 0;
    // The bound of 100000 messages of 4096 bytes, about 410 MB, ends the loop if the queue never
    // reports itself full; result then stays 0 and the check fails.
    for (int sent = 0; sent < 100000 && result == 0; ++sent) {
        result = kernel.enqueueData(control, recorder.peers.at(0).unit, message);
    }
    EXPECT_EQ(result, ENOBUFS);
}

TEST_F(TransportTest, APeerThatAsksAheadFindsRoomForSixtyFourAnswersOfEightKilobytes) {
    ASSERT_EQ(registerControl(), 0);
    UniqueFd daemon;
    ASSERT_EQ(client::connectControl("com.tavrel.test", daemon), 0);
    ASSERT_TRUE(recorder.waitFor(1));
    // Each answer is 8025 bytes, so 64 of them need 513,600 bytes of payload queued while the peer
    // reads nothing.
    const std::vector<std::byte> answer(24 + 8001);
    for (int queued = 0; queued < 64; ++queued) {
        ASSERT_EQ(kernel.enqueueData(control, recorder.peers.at(0).unit, answer), 0) << queued;
    }
}

TEST_F(TransportTest, RefusalsReachTheConnectingProcess) {
    ASSERT_EQ(registerControl(/*privileged=*/true), 0);
    EXPECT_EQ(runAsNobody([] {
                  UniqueFd connection;
                  return client::connectControl("com.tavrel.test", connection);
              }),
              EPERM);
    // Past the privilege check the callback can refuse too, and its own errno must reach the
    // client. Without root the connection would end at EPERM first, so this half is skipped.
    if (::geteuid() == 0) {
        recorder.refusal = EADDRINUSE;
        UniqueFd connection;
        EXPECT_EQ(client::connectControl("com.tavrel.test", connection), EADDRINUSE);
    }
    // Success here shows that the refused attempts left no connection behind; one still open would
    // give EBUSY.
    EXPECT_EQ(kernel.deregisterControl(control), 0);
}

TEST_F(TransportTest, SysctlWriteReachesTheHandlerWithTheWritersCredentials) {
    ASSERT_EQ(
        kernel.registerSysctl({"machdep", "test", CTLFLAG_WR | CTLFLAG_ANYBODY, "I", ""}, recorder),
        0);
    recorder.answer = EALREADY;
    EXPECT_EQ(client::writeSysctl("machdep.test", bytesOf("record")), EALREADY);
    // No waitFor is needed: writeSysctl has returned the handler's EALREADY, so the handler had
    // already recorded the writer.
    ASSERT_EQ(recorder.writers.size(), 1u);
    EXPECT_EQ(recorder.writers[0].pid, ::getpid());
    EXPECT_EQ(recorder.writers[0].uid, ::geteuid());
    EXPECT_EQ(recorder.snapshot().back(), "sysctl record");
    EXPECT_EQ(client::writeSysctl("machdep.test", {}), EINVAL); // a read; no node serves one

    EXPECT_EQ(client::writeSysctl("machdep.none", bytesOf("x")), ENOENT);
    EXPECT_EQ(client::writeSysctl("kern.vigimon", bytesOf("x")), ENOENT);
    // Flags and texts differ from the registration; the ENOENT that follows shows that the two
    // name parts are enough to find the node.
    kernel.unregisterSysctl({"machdep", "test", 0, "", ""});
    EXPECT_EQ(client::writeSysctl("machdep.test", bytesOf("x")), ENOENT);
}

// The node lacks CTLFLAG_ANYBODY, so the kernel itself must refuse the write; the empty writers
// list proves the handler was not asked.
TEST_F(TransportTest, SysctlNodeForRootOnlyRefusesOtherWriters) {
    ASSERT_EQ(kernel.registerSysctl({"machdep", "rootonly", CTLFLAG_WR, "I", ""}, recorder), 0);
    EXPECT_EQ(runAsNobody([] { return client::writeSysctl("machdep.rootonly", bytesOf("x")); }),
              EPERM);
    EXPECT_TRUE(recorder.writers.empty());
}

// An extension unregisters under a lock its own handlers take; unregistering must not wait for
// a handler in progress, waitForCallbacks must.
TEST_F(TransportTest, UnregisteringDoesNotWaitForAHandlerInProgress) {
    // Both promises work once, so this handler can take a single write; a second would throw from
    // set_value.
    class BlockedHandler final : public SysctlHandler {
      public:
        int handle(SysctlRequest&) override {
            entered.set_value();
            release.get_future().wait();
            return 0;
        }
        std::promise<void> entered;
        std::promise<void> release;
    } handler;
    const SysctlNode node{"machdep", "blocked", CTLFLAG_WR | CTLFLAG_ANYBODY, "I", ""};
    ASSERT_EQ(kernel.registerSysctl(node, handler), 0);
    auto write = std::async(std::launch::async,
                            [] { return client::writeSysctl("machdep.blocked", bytesOf("x")); });
    ASSERT_EQ(handler.entered.get_future().wait_for(5s), std::future_status::ready);
    auto unregistered = std::async(std::launch::async, [&] { kernel.unregisterSysctl(node); });
    // The result is kept and checked with EXPECT, not ASSERT. Leaving the test before the release
    // would block in the destructor of a std::async future that still waits for the handler.
    const bool returned = unregistered.wait_for(5s) == std::future_status::ready;
    auto waited = std::async(std::launch::async, [&] { kernel.waitForCallbacks(); });
    EXPECT_TRUE(returned);
    // A time-out is the wanted outcome: the handler is still inside its call, so waitForCallbacks
    // must not have returned.
    EXPECT_EQ(waited.wait_for(100ms), std::future_status::timeout);
    handler.release.set_value();
    waited.get();
    EXPECT_NE(write.get(), 0); // the answer could not reach the writer any more
}

// A handler that holds every write until released.
class HeldHandler final : public SysctlHandler {
  public:
    int handle(SysctlRequest&) override {
        std::unique_lock lock(mutex_);
        ++entered_;
        changed_.notify_all();
        // Waiting gives up the mutex, so other writes can enter and release() can get in.
        // released_ is never cleared, so writes after the release pass straight through.
        changed_.wait(lock, [this] { return released_; });
        return 0;
    }
    bool waitEntered() {
        std::unique_lock lock(mutex_);
        // entered_ never goes down, so after the first write has come in this returns true at
        // once.
        return changed_.wait_for(lock, 30s, [this] { return entered_ > 0; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int entered_ = 0;
    bool released_ = false;
};

TEST_F(TransportTest, TheWritesOfOneWaitScopeShareItsDeadlineAndStopAtTheFirstTimeOut) {
    HeldHandler held;
    const SysctlNode heldNode{"machdep", "held", CTLFLAG_WR | CTLFLAG_ANYBODY, "I", ""};
    ASSERT_EQ(kernel.registerSysctl(heldNode, held), 0);
    ASSERT_EQ(
        kernel.registerSysctl({"machdep", "test", CTLFLAG_WR | CTLFLAG_ANYBODY, "I", ""}, recorder),
        0);
    {
        const client::SysctlWaitScope wait(300ms);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(client::writeSysctl("machdep.held", bytesOf("x")), ETIMEDOUT);
        // The bound guards the extension's own 60 s answer time-out.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
        EXPECT_EQ(wait.stalled(), ETIMEDOUT);
        // This node would answer immediately, but the scope has already stalled on the held one.
        // The write gets the same ETIMEDOUT and, as the empty recorder shows, never reaches its
        // handler.
        EXPECT_EQ(client::writeSysctl("machdep.test", bytesOf("after")), ETIMEDOUT);
    }
    EXPECT_TRUE(recorder.snapshot().empty()) << "a stalled scope's later write is not sent";
    EXPECT_EQ(client::writeSysctl("machdep.test", bytesOf("outside")), 0);

    // The owner of the scope's cancel descriptor ends a wait at once.
    const UniqueFd cancel(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    ASSERT_TRUE(cancel);
    auto cancelled = std::async(std::launch::async, [&] {
        // The 60 s limit is longer than the 30 s the test waits for the result, so finishing in
        // time can come from the cancel descriptor and not from the deadline.
        const client::SysctlWaitScope wait(60s, cancel.get());
        const int first = client::writeSysctl("machdep.held", bytesOf("x"));
        return std::to_string(first) + " " +
               std::to_string(client::writeSysctl("machdep.test", bytesOf("after")));
    });
    ASSERT_TRUE(held.waitEntered());
    const std::uint64_t one = 1;
    // An eventfd takes 8-byte values and stays readable until its counter is read, so the signal
    // is not lost if the waiter looks at it later.
    ASSERT_EQ(::write(cancel.get(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
    ASSERT_EQ(cancelled.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(cancelled.get(), std::to_string(ECANCELED) + " " + std::to_string(ECANCELED));
    // held is a local and dies before the fixture's kernel. Release its blocked writes first, or
    // waitForCallbacks would not return; unregister next, so no new write enters; then wait until
    // the last call has left it.
    held.release();
    kernel.unregisterSysctl(heldNode);
    kernel.waitForCallbacks();
}

// A host held by SIGSTOP while a writer gave up on its write: once the host runs again, that
// write is not done (the writer counted it as failed); the next one is.
TEST_F(TransportTest, AWriteWhoseWriterGaveUpIsNotDoneWhenTheHostRunsAgain) {
    // handled carries records from host to test, ready tells that the node is registered, and hold
    // keeps the host alive until the test closes its write end.
    int handled[2];
    int ready[2];
    int hold[2];
    ASSERT_EQ(::pipe2(handled, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
    const pid_t host = ::fork();
    if (host == 0) {
        // The host: a node that writes each record it handles to `handled`.
        class Forwarder final : public SysctlHandler {
          public:
            explicit Forwarder(int fd) : fd_(fd) {}
            int handle(SysctlRequest& request) override {
                std::string text(request.newLength(), '\0');
                if (request.copyIn(std::as_writable_bytes(std::span(text))) != 0) {
                    return EFAULT;
                }
                // The newline keeps records apart: were both writes done, the test would read two
                // lines.
                text += "\n";
                return ::write(fd_, text.data(), text.size()) == static_cast<ssize_t>(text.size())
                           ? 0
                           : EIO;
            }

          private:
            int fd_;
        } forwarder(handled[1]);
        LinuxKernel hostKernel{HostOptions{.longestSleep = 50ms, .log = [](std::string_view) {}}};
        if (hostKernel.registerSysctl({"machdep", "late", CTLFLAG_WR, "I", ""}, forwarder) != 0) {
            ::_exit(1);
        }
        const char up = 1;
        (void)::write(ready[1], &up, 1);
        char byte = 0;
        ::close(hold[1]);
        (void)::read(hold[0], &byte, 1); // until the test closes its end
        ::_exit(0);
    }
    ASSERT_GT(host, 0);
    ::close(handled[1]);
    ::close(ready[1]);
    ::close(hold[0]);
    char up = 0;
    // If registration fails the host exits without sending the byte. With the test's own write end
    // closed, read then returns 0 and the test stops here instead of hanging.
    ASSERT_EQ(::read(ready[0], &up, 1), 1);
    // A stopped host cannot answer, so the 300 ms scope runs out while the write is pending.
    ASSERT_EQ(::kill(host, SIGSTOP), 0);
    {
        const client::SysctlWaitScope wait(300ms);
        EXPECT_EQ(client::writeSysctl("machdep.late", bytesOf("given up")), ETIMEDOUT);
    }
    ASSERT_EQ(::kill(host, SIGCONT), 0);
    EXPECT_EQ(client::writeSysctl("machdep.late", bytesOf("answered")), 0);
    // The given-up record was queued first; give its session the time to do it anyway.
    testing::waitToShowNothingHappens(500ms);
    ::close(hold[1]);
    std::string lines;
    char buffer[256];
    ssize_t got = 0;
    // Reading ends when no write end is left: the test closed its copy after the fork, and the
    // host's closes when it exits.
    while ((got = ::read(handled[0], buffer, sizeof buffer)) > 0) {
        lines.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(handled[0]);
    ::close(ready[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(host, &status, 0), host);
    EXPECT_EQ(lines, "answered\n");
}

TEST_F(TransportTest, LongSleepsAreCutToTheHostsLongest) {
    Mutex mutex;
    std::lock_guard lock(mutex);
    const int channel = 0;
    // Nothing wakes this channel, so the 600 s request ends through the fixture's longestSleep of
    // 50 ms. The mutex must be held on entry, since sleep releases it and retakes it before
    // returning.
    EXPECT_EQ(kernel.sleep(&channel, mutex, std::chrono::seconds(600), "test"), EWOULDBLOCK);
}

} // namespace
} // namespace tavrel::kernel::host
