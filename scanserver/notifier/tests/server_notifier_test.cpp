/*
 * Drives the notifier with in-memory senders in place of the socket and the log relay, and checks
 * which of the three outputs a call reaches: records, threat texts or product-log texts. A test
 * makes a Sent, builds a notifier over it with notifierInto, calls the notifier's methods and
 * reads the vectors back. Where a test compares a formatted date, ScopedTimeZone fixes the
 * process's time zone, as dates are written in local time.
 */
#include "outside/scankit/event_keys.h"
#include "outside/scankit/threat_keys.h"
#include "scanserver/notifier/server_notifier.h"

#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>
#include <vector>

namespace tavrel {
namespace {

using notification::NotificationRecord;

// Sets TZ for one scope.
class ScopedTimeZone {
  public:
    explicit ScopedTimeZone(const char* zone = "UTC0") {
        // The old value is copied before setenv, since the pointer getenv gave may not survive the
        // change.
        if (const char* old = std::getenv("TZ")) {
            saved_ = old;
        }
        setenv("TZ", zone, 1);
        // Makes the C library's local-time conversion follow the new TZ at once.
        tzset();
    }
    ~ScopedTimeZone() {
        if (saved_.empty()) {
            unsetenv("TZ");
        } else {
            setenv("TZ", saved_.c_str(), 1);
        }
        tzset();
    }

  private:
    std::string saved_;
};

struct Sent {
    std::vector<NotificationRecord> records;
    std::vector<std::string> threatTexts;
    std::vector<std::string> productLog;
};

// The senders keep a reference to `sent`, so it must outlive the notifier; the tests declare it
// first, and locals are destroyed in reverse order. Texts are copied into strings because a
// string_view does not own its characters.
QDMTavrelServerNotifier notifierInto(Sent& sent) {
    return QDMTavrelServerNotifier(
        [&sent](const NotificationRecord& record) { sent.records.push_back(record); },
        [&sent](std::string_view text) { sent.threatTexts.emplace_back(text); },
        [&sent](std::string_view text) { sent.productLog.emplace_back(text); });
}

// Holds no error number, so on its own it is an event the notifier must drop; the cases add the
// number.
pl::Dictionary errorEvent(std::string_view severity, std::string_view category) {
    return {{std::string(scankit::QDMEventSeverity), pl::Value(severity)},
            {std::string(scankit::QDMEventCategory), pl::Value(category)}};
}

struct EventCase {
    const char* name;
    pl::Dictionary event;
    int type; // -1: no record
    int code;
    std::string path;
};

TEST(ServerNotifierTest, EventsBecomeRecords) {
    // A null path leaves the file path key out, which the record must answer with "Unknown file".
    auto withEngineError = [](pl::Dictionary event, int number, const char* path) {
        event[std::string(scankit::QDMEventEngineError)] = pl::Value(number);
        if (path != nullptr) {
            event[std::string(scankit::QDMEventFilePath)] = pl::Value(path);
        }
        return event;
    };
    auto withFatal = [](pl::Dictionary event, int number) {
        event[std::string(scankit::QDMEventFatalError)] = pl::Value(number);
        return event;
    };
    using namespace scankit;
    // The codes are mapped, not passed through: engine error 7 becomes 8 and 9 becomes 7. Numbers
    // without a mapping fall back, engine error 42 to 7 and fatal error 17 to 2.
    std::vector<EventCase> cases = {
        {"engine error 7 is zip bomb 8",
         withEngineError(errorEvent(QDMEventSeverityError, QDMEventCategorySystem), 7, "/a"), 2, 8,
         "/a"},
        {"engine error 9 is other 7",
         withEngineError(errorEvent(QDMEventSeverityErrorNotifyingUser, QDMEventCategorySystem), 9,
                         "/b"),
         2, 7, "/b"},
        {"unknown engine error gives 7 and Unknown file",
         withEngineError(errorEvent(QDMEventSeverityError, QDMEventCategorySystem), 42, nullptr), 2,
         7, "Unknown file"},
        {"fatal 1", withFatal(errorEvent(QDMEventSeverityError, QDMEventCategorySystem), 1), 3, 1,
         ""},
        {"unknown fatal gives 2",
         withFatal(errorEvent(QDMEventSeverityError, QDMEventCategorySystem), 17), 3, 2, ""},
        {"error of another category is dropped",
         withFatal(errorEvent(QDMEventSeverityError, QDMEventCategoryThreatDetails), 0), -1, 0, ""},
        {"error without a number is dropped",
         errorEvent(QDMEventSeverityError, QDMEventCategorySystem), -1, 0, ""},
        {"info events are not logged messages",
         {{std::string(QDMEventSeverity), pl::Value(QDMEventSeverityInfo)},
          {std::string(kServerEventKey), pl::Value(11)}},
         -1,
         0,
         ""},
    };
    for (const EventCase& test : cases) {
        SCOPED_TRACE(test.name);
        // A fresh Sent for each case, so that the count of one record below is this case's alone.
        Sent sent;
        QDMTavrelServerNotifier notifier = notifierInto(sent);
        notifier.logMessage(test.event);
        if (test.type < 0) {
            EXPECT_TRUE(sent.records.empty());
            continue;
        }
        // Stops the test before records[0] is read from an empty vector.
        ASSERT_EQ(sent.records.size(), 1u);
        const NotificationRecord& record = sent.records[0];
        EXPECT_EQ(record.type, test.type);
        EXPECT_EQ(record.source, 0);
        EXPECT_EQ(record.body.error.code, test.code);
        EXPECT_EQ(std::string(record.body.error.path), test.path);
        // The clock is read again here, later than when the record was made, so a small difference
        // is allowed.
        EXPECT_NEAR(record.time, notification::recordTimeNow(), 2);
    }
}

TEST(ServerNotifierTest, ServerEventsCarryNamesAndDates) {
    Sent sent;
    QDMTavrelServerNotifier notifier = notifierInto(sent);
    ScopedTimeZone utc;
    // 1700000000 is 19675 days and 80000 seconds after the epoch, which is 22:13:20 on 2023-11-14
    // in UTC; at offset zero nothing follows "GMT".
    notifier.postScanCompleted("Full scan", pl::Date::fromUnixTime(1700000000));
    notifier.postScanDeleted("Nightly");
    notifier.postScanAborted("Quick");
    notifier.postSettingsChanged("InArchives");
    ASSERT_EQ(sent.records.size(), 4u);
    EXPECT_EQ(sent.records[0].type, 8);
    EXPECT_STREQ(sent.records[0].body.scanEvent.name, "Full scan");
    EXPECT_STREQ(sent.records[0].body.scanEvent.date, "2023-11-14 22:13:20 GMT");
    EXPECT_EQ(sent.records[1].type, 9);
    EXPECT_STREQ(sent.records[1].body.scanEvent.name, "Nightly");
    EXPECT_EQ(sent.records[2].type, 10);
    EXPECT_EQ(sent.records[3].type, 11);
    // The key "InArchives" is not at the start of the body: the first byte must be zero.
    EXPECT_EQ(sent.records[3].body.bytes[0], 0);
}

TEST(ServerNotifierTest, OnlyThreatsOfOnDemandScansAreLoggedAndNoneMakesARecord) {
    Sent sent;
    QDMTavrelServerNotifier notifier = notifierInto(sent);
    // The two events differ only in the scan type, 1 here and 0 below, so that value alone decides
    // whether the threat is logged.
    pl::Dictionary onDemand = {
        {std::string(scankit::QDMEventSeverity), pl::Value(scankit::QDMEventSeverityThreat)},
        {std::string(scankit::QDMThreatScanType), pl::Value(1)}};
    pl::Dictionary onAccess = {
        {std::string(scankit::QDMEventSeverity), pl::Value(scankit::QDMEventSeverityThreat)},
        {std::string(scankit::QDMThreatScanType), pl::Value(0)}};
    notifier.logMessage(onDemand);
    notifier.logMessage(onAccess);
    EXPECT_EQ(sent.threatTexts.size(), 1u);
    EXPECT_TRUE(sent.records.empty());
}

// A scan a fatal error stopped is said in the product log by its name and the error's reason.
TEST(ServerNotifierTest, AStoppedScanIsSaidInTheProductLog) {
    Sent sent;
    QDMTavrelServerNotifier notifier = notifierInto(sent);
    notifier.postScanStopped("Demo files", "The virus data is corrupt or missing.");
    // Comparing the whole vector also proves that exactly one line was written.
    EXPECT_EQ(sent.productLog,
              std::vector<std::string>{"Scan \"Demo files\" stopped: The virus data is corrupt or "
                                       "missing."});
    EXPECT_TRUE(sent.records.empty());
    EXPECT_TRUE(sent.threatTexts.empty());
}

TEST(ServerNotifierTest, OffsetZonesAreWrittenAfterGMT) {
    // A POSIX TZ offset is what is added to local time to get UTC, so the minus sign means east of
    // Greenwich: midnight UTC is 05:30 local, written as GMT+05:30.
    ScopedTimeZone zone("XST-05:30");
    EXPECT_EQ(formatScanCompletedDate(pl::Date::fromUnixTime(0)), "1970-01-01 05:30:00 GMT+05:30");
}

} // namespace
} // namespace tavrel
