// The Qt objects' thread check: it follows the object's thread, and in debug builds a call from
// any other thread stops the program with the place and the object's class named.
#include "desktop/qt/object_thread.h"

#include <QObject>
#include <QThread>
#include <gtest/gtest.h>
#include <thread>

namespace tavrel::app {
namespace {

#ifndef NDEBUG
TEST(ObjectThreadDeathTest, CallOffTheObjectsThreadAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    QObject object;
    checkObjectThread(object);
    EXPECT_DEATH(std::thread([&] { checkObjectThread(object); }).join(),
                 "called off its thread \\(QObject object");
}

// An object handed to another thread is checked against that thread, and no longer passes on
// the one that made it.
TEST(ObjectThreadDeathTest, AMovedObjectBelongsToItsNewThread) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    QThread worker;
    QObject object;
    object.moveToThread(&worker);
    EXPECT_DEATH(checkObjectThread(object), "called off its thread");
}
#endif

} // namespace
} // namespace tavrel::app
