/*
 * Exercises the thread-bound logger, its movable references and the separate secure log record by
 * opening, logging and closing on short-lived threads, then comparing what came out.
 * ScopedLogCapture collects the written entries, and openClientCount is compared with a value
 * taken at the start of a test, so clients open elsewhere do not disturb the sums. Tests that
 * involve one thread run their body through onNewThread; tests that interleave two threads hand
 * steps to two Worker objects, whose run returns only when the step is done.
 */
#include "foundation/logger/logger.h"
#include "platform/log/capture.h"

#include <condition_variable>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using tavrel::LoggerReference;
using tavrel::log::Entry;
using tavrel::log::Level;
using tavrel::log::openClientCount;
using tavrel::log::Options;
using tavrel::log::Record;
using tavrel::log::ScopedLogCapture;

// The logger keeps its state per thread, so every test works on threads of its own.
void onNewThread(const std::function<void()>& body) {
    // Joining here lets the body capture the test's locals by reference, and it means the thread's
    // own end-of-thread cleanup is finished before the caller counts clients.
    std::thread(body).join();
}

// A thread that runs steps handed to it one at a time, so that a test can interleave the
// steps of two threads in a fixed order. Its thread ends in the destructor.
class Worker {
  public:
    Worker() : thread_([this] { loop(); }) {}
    ~Worker() {
        {
            // Setting the flag under the mutex closes the gap between the loop's check of its
            // condition and its going to sleep; without the lock the wake-up could be missed and
            // the join would hang.
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        // The loop uses the mutex and the fields, so the thread must be over before they are
        // destroyed; destroying a joinable std::thread would also end the program.
        thread_.join();
    }

    // Hands one step to the thread and blocks until it has finished, which is what fixes the order
    // of steps across two workers. It expects one caller at a time, since there is a single slot
    // for the step and a single done_ flag.
    void run(std::function<void()> step) {
        std::unique_lock lock(mutex_);
        step_ = std::move(step);
        // Cleared under the same lock that stores the step; a true left from the previous step
        // would let the wait below return at once.
        done_ = false;
        changed_.notify_all();
        // Waiting releases the mutex, which is what lets the loop pick the step up. Both
        // directions share one condition variable, so each side rechecks its own condition after a
        // wake-up.
        changed_.wait(lock, [this] { return done_; });
    }

  private:
    void loop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return stopping_ || step_ != nullptr; });
            // Waking without a step can only mean stopping, so a step still in the slot is run
            // before the thread ends.
            if (step_ == nullptr) {
                return;
            }
            // Emptying the slot keeps the next pass from running the same step again.
            const auto step = std::exchange(step_, nullptr);
            // The step runs without the mutex held; the caller stays blocked because done_ is
            // still false.
            lock.unlock();
            step();
            lock.lock();
            done_ = true;
            changed_.notify_all();
        }
    }

    std::mutex mutex_; // guards step_, done_, stopping_
    std::condition_variable changed_;
    std::function<void()> step_;
    bool done_ = false;
    bool stopping_ = false;
    std::thread thread_; // last, so that it starts once the fields above exist
};

// Asking for the client opens the default one when the thread has none, so this call can itself
// raise the client count.
std::string identityOnThisThread() {
    return tavrellogger_getclient()->identity();
}

TEST(Logger, ThreadThatNeverOpenedLogsUnderTheDefaultIdentity) {
    ScopedLogCapture capture;
    onNewThread([] {
        tavrellogger_log(Level::Error, "unopened");
        EXPECT_EQ(tavrellogger_getclient()->options(), Options::StdErr);
    });

    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].identity, "<no asl_client>");
    EXPECT_EQ(records[0].facility, "com.tavrel.logger");
    EXPECT_EQ(records[0].level, Level::Error);
    EXPECT_EQ(records[0].message, "unopened");
}

// With n clients at the start, the count goes n+1 after the first open, stays there through the
// second open and the first close, and returns to n with the second close.
TEST(Logger, SecondOpenKeepsTheFirstIdentityAndTwoClosesRelease) {
    ScopedLogCapture capture;
    onNewThread([] {
        const std::size_t before = openClientCount();
        tavrellogger_open("scanserver", "com.tavrel.scanserver");
        tavrellogger_open("second", "com.tavrel.second");
        EXPECT_EQ(openClientCount(), before + 1);
        tavrellogger_log(Level::Notice, "both open");
        tavrellogger_close();
        EXPECT_EQ(openClientCount(), before + 1);
        tavrellogger_log(Level::Info, "one open");
        tavrellogger_close();
        EXPECT_EQ(openClientCount(), before);
        // Comes after the last count because it opens a default client on this thread.
        EXPECT_EQ(identityOnThisThread(), "<no asl_client>");
    });

    const auto records = capture.records();
    ASSERT_EQ(records.size(), 2u);
    for (const Entry& entry : records) {
        EXPECT_EQ(entry.identity, "scanserver") << entry.message;
        EXPECT_EQ(entry.facility, "com.tavrel.scanserver") << entry.message;
    }
}

// Surplus closes must leave no debt behind: after one open and two closes, the next open still has
// to yield a client with its own identity.
TEST(Logger, CloseWithoutOpenDoesNothing) {
    onNewThread([] {
        const std::size_t before = openClientCount();
        tavrellogger_close();
        EXPECT_EQ(openClientCount(), before);

        tavrellogger_open("once", "com.tavrel.once");
        tavrellogger_close();
        tavrellogger_close();
        EXPECT_EQ(openClientCount(), before);
        tavrellogger_open("again", "com.tavrel.again");
        EXPECT_EQ(identityOnThisThread(), "again");
        tavrellogger_close();
    });
}

// The shared pointer taken before the close is what keeps the client alive for the late line.
TEST(Logger, ClientHandedOutStaysUsableAfterTheLastClose) {
    ScopedLogCapture capture;
    onNewThread([] {
        tavrellogger_open("daemon", "com.tavrel.daemon");
        const auto client = tavrellogger_getclient();
        tavrellogger_close();
        client->log(Level::Warning, "late line");
    });
    ASSERT_EQ(capture.records().size(), 1u);
    EXPECT_EQ(capture.records()[0].identity, "daemon");
}

TEST(SecureLog, LongTextGivesOneNoticeRecordOfItsFirst4095Characters) {
    std::string text;
    for (int i = 0; i < 5000; ++i) {
        // A repeating alphabet shows a shifted or wrongly cut text: the last kept character, index
        // 4094, is 'm', because 4094 % 26 is 12.
        text += static_cast<char>('a' + i % 26);
    }
    // The 4096-byte buffer keeps one byte for the terminating zero, which leaves 4095 characters.
    const std::string kept = text.substr(0, 4095);
    const std::size_t before = openClientCount();
    ScopedLogCapture capture;

    ::testing::internal::CaptureStderr();
    tavrel_secure_log("Tavrel Distant Object", "%s", text.c_str());
    const std::string copied = ::testing::internal::GetCapturedStderr();

    const Record keys{{"UID", "0"},
                      {"GID", "80"},
                      {"Level", "Notice"},
                      {"Facility", "com.tavrel.tervola"},
                      {"Message", kept}};
    const std::vector<Entry> expected = {
        {"Tavrel Distant Object", "com.tavrel.tervola", Level::Notice, kept, keys}};
    EXPECT_EQ(capture.records(), expected);
    EXPECT_EQ(copied,
              "Tavrel Distant Object[" + std::to_string(::getpid()) + "] <Notice>: " + kept + "\n");
    // The secure log's own client must be gone by the time the call returns.
    EXPECT_EQ(openClientCount(), before);
}

TEST(SecureLog, FormatsItsArgumentsAndLeavesTheThreadClientAlone) {
    ScopedLogCapture capture;
    onNewThread([] {
        tavrellogger_open("proxy", "com.tavrel.proxy");
        tavrel_secure_log("Tavrel Distant Object",
                          "An exception was encountered while messaging the server: %s. "
                          "Retrying: %d attempt(s)",
                          "NSPortTimeoutException", 0);
        EXPECT_EQ(identityOnThisThread(), "proxy");
        tavrellogger_close();
    });
    EXPECT_EQ(capture.messages(),
              std::vector<std::string>{"An exception was encountered while messaging the "
                                       "server: NSPortTimeoutException. Retrying: 0 attempt(s)"});
}

TEST(SecureLog, NullFormatWritesNothing) {
    ScopedLogCapture capture;
    // Null goes through a variable because a literal one can draw a compiler warning from the
    // printf format attribute.
    const char* noFormat = nullptr;
    tavrel_secure_log("Tavrel Distant Object", noFormat);
    EXPECT_TRUE(capture.records().empty());
}

// Mended: a thread that ended with references left used to keep its client open for ever.
TEST(LoggerThreadEnd, ClosesTheClientOfAThreadEndingWithReferencesLeft) {
    // Two references are taken and none dropped, so only the end of the thread can bring the count
    // back.
    const std::size_t before = openClientCount();
    onNewThread([before] {
        tavrellogger_open("worker", "com.tavrel.worker");
        tavrellogger_open("worker", "com.tavrel.worker");
        EXPECT_EQ(openClientCount(), before + 1);
    });
    EXPECT_EQ(openClientCount(), before);

    // Logging without an open creates the default client, which the end of the thread must close
    // as well.
    onNewThread([] { tavrellogger_log(Level::Debug, "default reference"); });
    EXPECT_EQ(openClientCount(), before);
}

TEST(LoggerThreadEnd, KeepsTheClientWhileALoggerReferenceHoldsIt) {
    ScopedLogCapture capture;
    const std::size_t before = openClientCount();
    LoggerReference reference;
    onNewThread([&reference] {
        reference = LoggerReference::open("component", "com.tavrel.component");
        // Adds a second reference to the same client; its identity is ignored because "component"
        // came first.
        tavrellogger_open("other", "com.tavrel.other");
    });
    EXPECT_EQ(openClientCount(), before + 1);
    reference.client()->log(Level::Info, "still open");
    reference.close();
    EXPECT_EQ(openClientCount(), before);
    EXPECT_EQ(reference.client(), nullptr);

    ASSERT_EQ(capture.records().size(), 1u);
    EXPECT_EQ(capture.records()[0].identity, "component");
}

// Mended: a reference opened on one thread and closed on another used to drop a reference of
// the closing thread's client.
TEST(LoggerReference, ClosedOnAnotherThreadDropsOnlyItsOwnReference) {
    ScopedLogCapture capture;
    const std::size_t before = openClientCount();
    Worker a;
    Worker b;
    LoggerReference reference;
    a.run([&reference] {
        tavrellogger_open("a", "com.tavrel.a");
        reference = LoggerReference::open("component", "com.tavrel.component");
    });
    b.run([] { tavrellogger_open("b", "com.tavrel.b"); });
    // Thread a already had a client, so the reference joined it and "component" was not used.
    EXPECT_EQ(reference.client()->identity(), "a");
    EXPECT_EQ(openClientCount(), before + 2);

    b.run([&reference] { reference.close(); });
    // Record a drops from two references to one and b keeps its one, so both clients stay open.
    // Had the close hit b's record, the count would be before + 1.
    EXPECT_EQ(openClientCount(), before + 2);
    b.run([] { tavrellogger_log(Level::Info, "from b"); });
    a.run([] { tavrellogger_log(Level::Info, "from a"); });

    a.run([] { tavrellogger_close(); });
    EXPECT_EQ(openClientCount(), before + 1);
    b.run([] { tavrellogger_close(); });
    EXPECT_EQ(openClientCount(), before);

    const auto records = capture.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].identity, "b");
    EXPECT_EQ(records[1].identity, "a");
}

TEST(LoggerReference, LastReferenceClosedOnAnotherThreadClosesTheClient) {
    const std::size_t before = openClientCount();
    Worker a;
    Worker b;
    LoggerReference reference;
    a.run([&reference] { reference = LoggerReference::open("only", "com.tavrel.only"); });
    b.run([] { tavrellogger_open("b", "com.tavrel.b"); });
    EXPECT_EQ(openClientCount(), before + 2);

    b.run([&reference] { reference.close(); });
    EXPECT_EQ(openClientCount(), before + 1);
    b.run([] { EXPECT_EQ(identityOnThisThread(), "b"); });
    // The identity check opens a default client on a, and the close has to release it: both
    // workers are still running at the final count, so no thread end helps.
    a.run([] {
        EXPECT_EQ(identityOnThisThread(), "<no asl_client>");
        tavrellogger_close();
    });
    b.run([] { tavrellogger_close(); });
    EXPECT_EQ(openClientCount(), before);
}

TEST(LoggerReference, MoveHandsOverTheReferenceAndAssignmentClosesTheOldOne) {
    onNewThread([] {
        const std::size_t before = openClientCount();
        LoggerReference first = LoggerReference::open("first", "com.tavrel.first");
        LoggerReference moved = std::move(first);
        EXPECT_EQ(first.client(), nullptr);
        EXPECT_EQ(moved.client()->identity(), "first");
        // Closing a moved-from reference must not touch the client that moved now holds.
        first.close();
        EXPECT_EQ(openClientCount(), before + 1);

        // Assigning an empty reference drops the one held before, here the last, so the client
        // closes.
        moved = LoggerReference();
        EXPECT_EQ(openClientCount(), before);
    });
}

} // namespace
