/*
 * Checks that changes to a scan's keys come out as Qt signals of the object wrapped around it.
 * Signal spies record the arguments, the old value at index 0 and the new one at index 1. Changes
 * made on the test's own thread are read back at once, while a change from another thread needs
 * the event loop to run before its signal arrives.
 */
#include "desktop/qt/scan_object.h"
#include "outside/scankit/scan.h"
#include "outside/scankit/scan_keys.h"

#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>
#include <thread>

namespace tavrel::app {
namespace {

TEST(ScanObject, OneSignalPerKeyWithOldAndNewValues) {
    auto scan = std::make_shared<scankit::QDMScan>();
    ScanObject object(scan);
    QSignalSpy name(&object, &ScanObject::nameChanged);
    QSignalSpy scanned(&object, &ScanObject::filesScannedChanged);
    QSignalSpy completed(&object, &ScanObject::amountCompletedChanged);
    QSignalSpy state(&object, &ScanObject::executionStateChanged);
    QSignalSpy running(&object, &ScanObject::isRunningChanged);

    scan->setName("Home");
    scan->setName("Home Folder");
    scan->setValueForKey(scankit::QDMScanFilesRemainingKey, 3);
    // With 3 files remaining and 1 scanned, 1 of 4 is done, hence the 25.0 expected below. Both
    // keys feed that amount, so its signal may come more than once and only the last is compared.
    scan->setValueForKey(scankit::QDMScanFilesScannedKey, 1);
    scan->setValueForKey(scankit::QDMScanExecutionStateKey, 2);

    ASSERT_EQ(name.count(), 2);
    EXPECT_EQ(name[1][0].toString(), "Home");
    EXPECT_EQ(name[1][1].toString(), "Home Folder");
    ASSERT_EQ(scanned.count(), 1);
    EXPECT_EQ(scanned[0][0].toLongLong(), 0);
    EXPECT_EQ(scanned[0][1].toLongLong(), 1);
    ASSERT_GE(completed.count(), 1);
    EXPECT_DOUBLE_EQ(completed.last()[1].toDouble(), 25.0);
    ASSERT_EQ(state.count(), 1);
    EXPECT_EQ(state[0][1].toLongLong(), 2);
    ASSERT_EQ(running.count(), 1);
    EXPECT_TRUE(running[0][1].toBool());
}

TEST(ScanObject, ChangesFromAnotherThreadArriveOnTheObjectsThread) {
    auto scan = std::make_shared<scankit::QDMScan>();
    ScanObject object(scan);
    QSignalSpy threats(&object, &ScanObject::threatsChanged);
    std::thread kit([scan] { scan->setValueForKey(scankit::QDMScanThreatsKey, 4); });
    kit.join();
    EXPECT_EQ(threats.count(), 0); // not inside the other thread's call
    // wait() reports only a signal that arrives during the wait, so the count is looked at as
    // well.
    ASSERT_TRUE(threats.wait(30000) || threats.count() == 1);
    EXPECT_EQ(threats[0][1].toLongLong(), 4);
}

} // namespace
} // namespace tavrel::app
