/*
 * Tests the dispatcher that turns scanner events into notification records, log entries and
 * monitor counts. Errors and detections are queued by the caller and handled on the main loop, so
 * a test posts them, calls dispatch() to run the loop, then settle() to let the receiver catch up,
 * and only then looks at the records. Fatal errors, warnings and start or stop messages go out
 * within the call and need no dispatch(). The wall clock moves only when a test changes now_,
 * which makes the suppression of repeats predictable.
 */
#include "clients/scanserver/notification_sender.h"
#include "onaccess/tests/reporting_fixture.h"
#include "onaccess/vg_monitor.h"
#include "platform/testsupport/eventually.h"

#include <cstdint>
#include <cstring>

namespace tavrel::onaccess::testing {
namespace {

using notification::RecordType;

class DispatcherTest : public ReportingTest {
  protected:
    // The bundle has to be in place before vg_notify_start, because the translation table is
    // chosen at start. The sent count runs on across tests while the receiver is new for each, so
    // its present value is kept as the zero point for settle().
    void SetUp() override {
        installShippedBundle();
        sentBefore_ = notification::sentRecordCount();
        vg_notify_start();
    }
    // Counters and hook outlive the fixture. A hook may capture a test's local variable by
    // reference, as the one in MonitorHookRunsAfterEveryCount does, so it must be gone before
    // another test changes a count.
    void TearDown() override {
        vg_notify_stop();
        vg_ipc_reset_counters();
        vg_ipc_set_monitor_hook({});
    }

    // Runs the main loop until the dispatcher has handled everything posted.
    void dispatch() {
        loop_.runUntil([] { return vg_notify_queued_count() == 0; }, 30s);
        // One more pass without waiting lets the loop finish work that is already due once the
        // queue count has dropped to zero.
        loop_.runFor(0s);
    }

    // Records of the given type received so far (every one of them on the root-only socket).
    std::vector<notification::DecodedRecord> recordsOfType(RecordType type) {
        std::vector<notification::DecodedRecord> found;
        // Taking the records empties the receiver, including those of other types, which are
        // dropped here. A second call therefore sees only newer records, and a test that needs two
        // types has to walk takeRecords() itself.
        for (const auto& received : receiver_->takeRecords()) {
            EXPECT_EQ(received.socket, notification::ReceivingSocket::RootOnly);
            if (received.record.type() == type) {
                found.push_back(received.record);
            }
        }
        return found;
    }

    // Waits until the receiver's thread has read every record this test sent.
    void settle() {
        // Compares with what was sent, not with what was posted, so it has to come after
        // dispatch(). Called earlier, it could return at once with events still queued.
        ASSERT_TRUE(tavrel::testing::eventually([this] {
            return receiver_->receivedCount() >= notification::sentRecordCount() - sentBefore_;
        }));
    }

    // With the defaults, type 2 is reported as threat type 1, and action 0 with file action 0 as
    // action code 0.
    static std::unique_ptr<vg_threat_descriptor> threat(std::string name, std::int32_t type = 2,
                                                        std::uint32_t action = 0,
                                                        std::uint32_t fileAction = 0) {
        auto descriptor = std::make_unique<vg_threat_descriptor>();
        descriptor->name = std::move(name);
        descriptor->type = type;
        descriptor->action = action;
        descriptor->fileAction = fileAction;
        return descriptor;
    }

    // Nothing runs this loop in the background, so queued events wait until a test runs it.
    RunLoop loop_;
    std::uint64_t sentBefore_ = 0;
};

TEST_F(DispatcherTest, SameErrorWithinTwoSecondsIsReportedOnce) {
    vg_notify_error("/tmp/locked", 0x80040210);
    dispatch();
    // Exactly two seconds later still counts as a repeat: same path, same code, no second record
    // and no second count.
    now_ += 2;
    vg_notify_error("/tmp/locked", 0x80040210);
    dispatch();
    settle();
    EXPECT_EQ(recordsOfType(RecordType::ScanError).size(), 1u);
    EXPECT_EQ(vg_ipc_monitor_view().errors, 1u);

    // The clock now stands 5 seconds after the first report and 3 after the suppressed one, so the
    // error is reported again and the count goes to 2.
    now_ += 3;
    vg_notify_error("/tmp/locked", 0x80040210);
    dispatch();
    settle();
    const auto errors = recordsOfType(RecordType::ScanError);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].errorPath(), "/tmp/locked");
    // The record carries a small code of its own, not the engine result: 0x80040210 is sent as 3.
    EXPECT_EQ(errors[0].record.body.error.code, 3);
    EXPECT_EQ(errors[0].record.source, 1);
    EXPECT_EQ(vg_ipc_monitor_view().errors, 2u);
    EXPECT_EQ(vg_ipc_monitor_view().lastError, "/tmp/locked");
}

TEST_F(DispatcherTest, ErrorEntryRecordAndCountGoTogether) {
    vg_notify_error("/tmp/bomb.zip", 0x80040231);
    vg_notify_error("/tmp/secret.zip", 0x80040212);
    dispatch();
    settle();
    std::vector<std::string> logTexts;
    std::vector<notification::DecodedRecord> errors;
    for (const auto& received : receiver_->takeRecords()) {
        if (received.record.type() == RecordType::LogText) {
            logTexts.emplace_back(received.record.logText());
        } else if (received.record.type() == RecordType::ScanError) {
            errors.push_back(received.record);
        }
    }
    EXPECT_EQ(logTexts, (std::vector<std::string>{
                            "Error:\tAborted checking /tmp/bomb.zip\n\tAppears to be a 'zip "
                            "bomb'\n\n",
                            "Encrypted file: /tmp/secret.zip",
                        }));
    // The same translation gives 8 for 0x80040231 and 1 for 0x80040212, in the order the errors
    // were posted.
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].record.body.error.code, 8);
    EXPECT_EQ(errors[1].record.body.error.code, 1);
}

TEST_F(DispatcherTest, RepeatedDetectionIsReportedOnlyTheFirstTime) {
    // The ten detections are spread over nine seconds, well past the two seconds that the error
    // test above uses, yet detections that keep coming a second apart remain one record and one
    // count.
    for (int second = 0; second < 10; ++second) {
        vg_notify_virus("/Users/a/eicar.com", threat("EICAR"));
        dispatch();
        now_ += 1;
    }
    settle();
    EXPECT_EQ(recordsOfType(RecordType::OnAccessThreat).size(), 1u);
    EXPECT_EQ(vg_ipc_monitor_view().threats, 1u);
}

TEST_F(DispatcherTest, EveryDescriptorOfADetectionIsOneRecordAndOneCount) {
    auto first = threat("One");
    first->location = "/inner1";
    first->next = threat("Two");
    first->next->location = "/inner2";
    // Each descriptor owns the next through its pointer, so moving the first one hands over the
    // whole chain of three.
    first->next->next = threat("Three");
    vg_notify_virus("/Users/a/archive.zip", std::move(first));
    dispatch();
    settle();
    std::vector<notification::DecodedRecord> threats;
    std::size_t logRecords = 0;
    for (const auto& received : receiver_->takeRecords()) {
        if (received.record.type() == RecordType::OnAccessThreat) {
            threats.push_back(received.record);
        } else {
            ++logRecords;
        }
    }
    ASSERT_EQ(threats.size(), 3u);
    EXPECT_EQ(logRecords, 0u) << "detections are logged by the scan server";
    EXPECT_EQ(threats[0].threatName(), "One");
    EXPECT_EQ(threats[1].threatLocation(), "/inner2");
    // The path is that of the scanned archive in all three records; the name and the inner
    // location come from the individual descriptor.
    for (const auto& record : threats) {
        EXPECT_EQ(record.threatFilePath(), "/Users/a/archive.zip");
    }
    EXPECT_EQ(vg_ipc_monitor_view().threats, 3u);
    EXPECT_EQ(vg_ipc_monitor_view().kind, kMonitorKindThreat);
}

TEST_F(DispatcherTest, ActionCodesAndThreatTypes) {
    struct Case {
        std::uint32_t action;
        std::uint32_t fileAction;
        std::int32_t code;
    };
    // Columns are action, file action and expected code. With action 0 the file action decides, so
    // {0, 5} gives 8. Actions 1 to 3 decide by themselves: {1, 5} gives 1 although the file action
    // is the same.
    const Case cases[] = {
        {0, 0, 0}, {0, 1, 3}, {0, 2, 2}, {0, 3, 4}, {0, 4, 9}, {0, 5, 8}, {0, 6, 10},
        {1, 5, 1}, {2, 0, 7}, {3, 0, 6}, {0, 7, 0}, {4, 0, 0}, // outside the table: noted, reported
                                                               // as access denied
    };
    int file = 0;
    for (const Case& c : cases) {
        // A path of its own for each case keeps a detection from being taken for a repeat of the
        // one before and dropped.
        vg_notify_virus("/f" + std::to_string(file++), threat("T", 2, c.action, c.fileAction));
    }
    dispatch();
    settle();
    const auto records = recordsOfType(RecordType::OnAccessThreat);
    ASSERT_EQ(records.size(), std::size(cases));
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].record.body.threat.action, cases[i].code) << i;
    }

    struct TypeCase {
        std::int32_t engineType;
        std::int32_t threatType;
        const char* longName;
        std::int32_t subtype;
    };
    // All three descriptors are given the long name and subtype 5, but only engine type 7 passes
    // them on. Types 2 and 1 become 1 and 0 and are sent with an empty long name and subtype 0.
    const TypeCase types[] = {{7, 7, "Remote Helper", 5}, {2, 1, "", 0}, {1, 0, "", 0}};
    for (const TypeCase& t : types) {
        auto descriptor = threat("T", t.engineType);
        descriptor->longName = "Remote Helper";
        descriptor->subtype = 5;
        vg_notify_virus("/type" + std::to_string(t.engineType), std::move(descriptor));
    }
    dispatch();
    settle();
    const auto typed = recordsOfType(RecordType::OnAccessThreat);
    ASSERT_EQ(typed.size(), std::size(types));
    for (std::size_t i = 0; i < typed.size(); ++i) {
        EXPECT_EQ(typed[i].record.body.threat.threatType, types[i].threatType);
        EXPECT_EQ(typed[i].threatLongName(), types[i].longName);
        EXPECT_EQ(typed[i].record.body.threat.subtype, types[i].subtype);
    }
}

TEST_F(DispatcherTest, LongPathAndLocationFillThePathField) {
    // Path and location share one field: 1000 and 1500 bytes make 2500, more than fits. The path
    // is kept whole, pathLen tells where it ends, and the location is cut so that the text stops
    // at 2047 bytes, leaving 1047 after the path.
    auto descriptor = threat("T");
    descriptor->location = std::string(1500, 'l');
    vg_notify_virus(std::string(1000, 'p'), std::move(descriptor));
    dispatch();
    settle();
    const auto records = recordsOfType(RecordType::OnAccessThreat);
    ASSERT_EQ(records.size(), 1u);
    // The event keeps at most 1023 bytes of a path; this one fits.
    EXPECT_EQ(records[0].record.body.threat.pathLen, 1000);
    EXPECT_EQ(std::strlen(records[0].record.body.threat.path), 2047u);
}

TEST_F(DispatcherTest, FatalWarningAndStartStopMessages) {
    vg_notify_fatal(1, 0, false);
    vg_notify_warn(0, 0x00040230);
    vg_notify_warn(0, 0x12345678); // unlisted: noted, protection goes on
    vg_notify_info(0);
    vg_notify_info(1);
    // No dispatch() is needed before this, since the calls above send directly instead of
    // queueing.
    settle();
    std::vector<std::string> texts;
    std::vector<notification::DecodedRecord> fatals;
    for (const auto& received : receiver_->takeRecords()) {
        EXPECT_EQ(received.socket, notification::ReceivingSocket::RootOnly);
        if (received.record.type() == RecordType::LogText) {
            texts.emplace_back(received.record.logText());
        } else if (received.record.type() == RecordType::FatalError) {
            fatals.push_back(received.record);
        }
    }
    // Five calls make four texts, because the unlisted warning produces no log text. The fatal
    // call produces two things, its log text and a FatalError record, which is checked separately
    // below.
    ASSERT_EQ(texts.size(), 4u);
    EXPECT_EQ(texts[0], "Fatal Error:\tUnable to configure virus detection engine [0x00000000]\n"
                        "\tTavrel Anti-Virus cannot continue\n\n");
    EXPECT_EQ(texts[1], "Warning:\tThe virus data is corrupt\n\tTavrel Anti-Virus is continuing "
                        "but does not have all the data needed for full virus protection\n\n");
    EXPECT_EQ(texts[2], "Info:\tOn-access scanner started at 09:05 on 07 March 2026\n\n");
    // The stop message adds the totals, all zero here because nothing has been counted since the
    // last reset.
    EXPECT_NE(texts[3].find("0 items scanned, 0 threats detected, 0 issues"), std::string::npos);
    ASSERT_EQ(fatals.size(), 1u);
    EXPECT_EQ(fatals[0].record.body.error.code, 0);
}

TEST_F(DispatcherTest, AbsentScanServerIsNotedInTheSystemLogForRecordsOnly) {
    receiver_.reset();
    vg_notify_error("/tmp/locked", 0x80040210);
    dispatch();
    // The error entry (a log text) is lost quietly; the error record's failed connect is noted.
    EXPECT_EQ(systemLog_.messages(),
              std::vector<std::string>{
                  "vg_server_sendmessage() : connect() failed (No such file or directory)"});
    // Counting does not depend on delivery: the monitor shows the error although its record could
    // not be sent.
    EXPECT_EQ(vg_ipc_monitor_view().errors, 1u);
}

TEST_F(DispatcherTest, MonthsAndInvalidPaths) {
    EXPECT_EQ(vg_notify_month(2), "Feburary");
    EXPECT_EQ(vg_notify_path("/tmp/caf\xC3\xA9"), "/tmp/caf\xC3\xA9");
    // The bytes FF and FE never occur in UTF-8, and each is replaced by one question mark. C3 A9
    // above is a valid two-byte character and passes through unchanged.
    EXPECT_EQ(vg_notify_path("/tmp/\xFF\xFE"), "/tmp/??");
    vg_notify_error("/tmp/\xFFname", 0x80040210);
    dispatch();
    settle();
    const auto errors = recordsOfType(RecordType::ScanError);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].errorPath(), "/tmp/?name");
}

TEST_F(DispatcherTest, MonitorHookRunsAfterEveryCount) {
    int calls = 0;
    vg_ipc_set_monitor_hook([&] { ++calls; });
    vg_notify_error("/a", 0x80040210);
    vg_notify_virus("/b", threat("T"));
    dispatch();
    // One error and one detection with a single descriptor are two counts, hence two calls.
    EXPECT_EQ(calls, 2);
}

TEST_F(DispatcherTest, PostersNeverBlockWhileTheMainLoopStalls) {
    constexpr int kThreads = 8;
    constexpr int kEventsPerThread = 1250;
    std::vector<std::thread> posters;
    const auto start = std::chrono::steady_clock::now();
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([t] {
            for (int i = 0; i < kEventsPerThread; ++i) {
                const std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
                // Even numbers post a detection with a chain of two descriptors, odd ones an
                // error. So 5,000 of the 10,000 events own memory that has to be freed even if
                // they are never delivered.
                if (i % 2 == 0) {
                    auto descriptor = std::make_unique<vg_threat_descriptor>();
                    descriptor->name = "T";
                    descriptor->next = std::make_unique<vg_threat_descriptor>();
                    vg_notify_virus(path, std::move(descriptor));
                } else {
                    vg_notify_error(path, 0x80040210);
                }
            }
        });
    }
    for (auto& poster : posters) {
        // Joining first makes the queue count below final; the loop has not run, so nothing has
        // been taken out either.
        poster.join();
    }
    // The main loop never ran: every event waits in the dispatcher's queue, none was lost.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(vg_notify_queued_count(), std::size_t{kThreads * kEventsPerThread});
    EXPECT_EQ(vg_notify_dropped_count(), 0u);
    vg_notify_stop(); // drains and frees (LeakSanitizer checks the threat lists)
    EXPECT_EQ(vg_notify_queued_count(), 0u);
    loop_.runFor(0s); // the drain task posted earlier finds nothing to do
    settle();
    // Stopping discards the queued events instead of reporting them, so not one of the 10,000
    // leads to a record.
    EXPECT_EQ(receiver_->receivedCount(), 0u);
    vg_notify_start(); // for TearDown
}

TEST_F(DispatcherTest, ALanguageNamingAnotherFolderFallsBackToEnglish) {
    vg_notify_stop();
    installTable("de", {{"On-access scanner started", "Zugriffsscanner gestartet"}});
    // A value containing path separators is not accepted as a language, so the message that
    // follows comes out in English although a German table is installed.
    setLanguage("../de.lproj/../de");
    vg_notify_start();
    vg_notify_info(0);
    // The language file is read at start, so a change takes effect only after a stop and a new
    // start.
    vg_notify_stop();
    setLanguage("de");
    vg_notify_start();
    vg_notify_info(0);
    settle();
    std::vector<std::string> texts;
    for (const auto& received : receiver_->takeRecords()) {
        texts.emplace_back(received.record.logText());
    }
    ASSERT_EQ(texts.size(), 2u);
    // rfind with position 0 can match only at the very beginning, which makes this a prefix test.
    EXPECT_EQ(texts[0].rfind("Info:\tOn-access scanner started", 0), 0u);
    // The German table holds this one phrase and no frame, so the translated phrase sits inside
    // the English "Info:" frame.
    EXPECT_EQ(texts[1].rfind("Info:\tZugriffsscanner gestartet", 0), 0u);
}

using DispatcherDeathTest = DispatcherTest;

TEST_F(DispatcherDeathTest, MonthOutsideTheYearStopsTheDaemon) {
    // The threadsafe style runs the test binary afresh for the child process instead of continuing
    // after a bare fork, which matters because the receiver has a thread of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The exit happens in the child, so the second check still runs in the parent. The last
    // argument is matched against what the child wrote to stderr.
    EXPECT_EXIT(vg_notify_month(13), ::testing::ExitedWithCode(22), "vg_notify_month switch");
    EXPECT_EXIT(vg_notify_info(2), ::testing::ExitedWithCode(22), "vg_notify_info switch");
}

TEST_F(DispatcherTest, AnUpdateOfNoKnownKindChangesNoCounterAndTheDaemonGoesOn) {
    const vg_monitor_view before = vg_ipc_monitor_view();
    // 5 is neither the threat nor the error kind. Unlike a bad month or info code, which ends the
    // process, it is ignored and leaves the whole view as it was.
    vg_ipc_update(5, "/x");
    const vg_monitor_view after = vg_ipc_monitor_view();
    EXPECT_EQ(after.threats, before.threats);
    EXPECT_EQ(after.errors, before.errors);
    EXPECT_EQ(after.kind, before.kind);
    EXPECT_EQ(after.lastError, before.lastError);
}

} // namespace
} // namespace tavrel::onaccess::testing
