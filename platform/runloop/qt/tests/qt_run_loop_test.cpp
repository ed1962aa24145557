// What the Qt run loop adds to the RunLoop contract: it and Qt's own event delivery serve each
// other, so a GUI program may run either one.
#include "platform/runloop/qt/qt_run_loop.h"

#include <QCoreApplication>
#include <QObject>
#include <QTimer>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

namespace tavrel {
namespace {

using namespace std::chrono_literals;

constexpr auto kLoopPatience = 30s;

TEST(QtRunLoopTest, RunningTheRunLoopServesQtQueuedCallsAndTimers) {
    RunLoop loop;
    QObject context;
    bool queuedCallRan = false;
    bool qtTimerFired = false;
    QMetaObject::invokeMethod(
        &context, [&] { queuedCallRan = true; }, Qt::QueuedConnection);
    QTimer::singleShot(1, &context, [&] { qtTimerFired = true; });

    EXPECT_TRUE(loop.runUntil([&] { return queuedCallRan && qtTimerFired; }, kLoopPatience));
}

TEST(QtRunLoopTest, QtApplicationLoopServesRunLoopPostsFromOtherThreads) {
    RunLoop loop;
    std::thread poster(
        [reference = loop.ref()] { reference.post([] { QCoreApplication::quit(); }); });
    // exec() returns only once the task posted from the other thread has run.
    EXPECT_EQ(QCoreApplication::exec(), 0);
    poster.join();
}

} // namespace
} // namespace tavrel
