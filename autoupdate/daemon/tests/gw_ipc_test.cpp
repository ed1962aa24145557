// The main-thread side of the worker's reports and the status file, as pure functions.
#include "autoupdate/daemon/gw_ipc.h"

#include <cstring>
#include <gtest/gtest.h>

namespace tavrel::autoupdate {
namespace {

// Zeroing the whole record leaves the URL an empty string and the time 0, so a test sees just what
// it sets or what the code under test fills in.
GWStatusRecord record(std::int32_t state, std::int32_t word = 0) {
    GWStatusRecord r;
    std::memset(&r, 0, sizeof r);
    r.state = state;
    r.server.type = kGWServerPrimaryHttp;
    r.trigger = kGWTriggerWorld;
    r.information.word = word;
    return r;
}

// Feeds gw_ipc_decide one report at a time, together with the state before it and the daemon's
// flags, and compares the new state, the answer to the run and the follow-ups. No worker or run
// loop is needed.
TEST(GwIpcReport, EachBranchDecidesStateAnswerAndFollowUps) {
    struct Case {
        const char* name;
        std::int32_t current;
        std::optional<std::int32_t> reported;
        bool more, stopping, cancelling, active;
        std::int32_t state;
        bool stop, stopLoop, quietEnd, finished, writeStatus, log;
    };
    // A stop during an installation is saved as kGWStateStopped, the state from which the restore
    // test below resumes; a stop while checking leaves nothing to resume and is not saved. An
    // update that has just succeeded keeps its result even when a stop meets it. A failed primary
    // server is saved and logged although the run goes on. Without a usable server the outcome
    // becomes kGWStateNotConfigured, neither saved nor logged.
    const Case cases[] = {
        {"progress", kGWStateChecking, kGWStateDownloading, false, false, false, true,
         kGWStateDownloading, false, false, false, false, false, false},
        {"up to date", kGWStateChecking, kGWStateUpToDate, false, false, false, true,
         kGWStateUpToDate, false, false, false, true, true, true},
        {"primary failed, more to come", kGWStateChecking, kGWStateDownloadError, true, false,
         false, true, kGWStateDownloadError, false, false, false, false, true, true},
        {"cancel", kGWStateDownloading, kGWStateDownloading, false, false, true, true,
         kGWStateCancelled, true, false, false, true, true, true},
        {"stop while installing", kGWStateInstalling, kGWStateInstalling, false, true, false, true,
         kGWStateStopped, true, true, false, true, true, false},
        {"updated met by a stop", kGWStateInstalling, kGWStateUpdated, false, true, false, true,
         kGWStateUpdated, true, true, false, true, true, true},
        {"stop while checking", kGWStateChecking, kGWStateDownloading, true, true, false, true,
         kGWStateDownloading, true, true, false, false, false, false},
        {"no record", kGWStateUpToDate, std::nullopt, false, false, false, true, kGWStateUpToDate,
         false, false, true, false, false, false},
        {"no record, no server", kGWStateUpToDate, std::nullopt, false, false, false, false,
         kGWStateNotConfigured, false, false, true, false, false, false},
        {"no record after a cancel", kGWStateCancelling, std::nullopt, false, false, true, true,
         kGWStateCancelled, true, false, false, true, true, true},
        {"finished without a server", kGWStateChecking, kGWStateUpToDate, false, false, false,
         false, kGWStateNotConfigured, false, false, false, true, false, false},
    };
    for (const Case& c : cases) {
        GWReportInput input;
        input.current = record(c.current);
        // A case with nullopt leaves input.record empty, which stands for a report without a
        // record.
        if (c.reported) {
            input.record = record(*c.reported, 4);
            std::strcpy(input.record->server.url, "http://updates.example/");
        }
        input.moreToCome = c.more;
        input.stopping = c.stopping;
        input.cancelling = c.cancelling;
        input.active = c.active;
        input.now = 4102444800LL; // 2100-01-01: past the signed 32-bit range
        const GWReportOutcome out = gw_ipc_decide(input);
        EXPECT_EQ(out.current.state, c.state) << c.name;
        EXPECT_EQ(out.stop, c.stop) << c.name;
        EXPECT_EQ(out.stopLoop, c.stopLoop) << c.name;
        EXPECT_EQ(out.quietEnd, c.quietEnd) << c.name;
        EXPECT_EQ(out.finished, c.finished) << c.name;
        EXPECT_EQ(out.writeStatus, c.writeStatus) << c.name;
        EXPECT_EQ(out.log, c.log) << c.name;
        // A quiet end is left out, as its record need not carry the time of this report. The
        // expected value is above 2147483647 but below 4294967296, so it fits the unsigned field
        // and not a signed one.
        if (!c.quietEnd) {
            EXPECT_EQ(out.current.time, 4102444800u) << c.name;
        }
    }
}

// Saves a record, restores it whole, and then restores it with one key broken at a time. The cases
// show the reading order: state, server type, URL, time, trigger, information word. Values read
// before the bad key are kept, and the rest stay as they are in the starting record.
TEST(GwIpcStatusFile, RestoreStopsAtTheFirstBadKey) {
    GWStatusRecord saved = record(kGWStateMountError, 3);
    saved.server.type = kGWServerSecondaryShare;
    std::strcpy(saved.server.url, "smb://srv/updates");
    saved.time = 2200000000u; // 2039
    saved.trigger = kGWTriggerInterval;
    const pl::Dictionary full = gw_ipc_status_dictionary(saved);
    // Each field compared below differs from the saved record, so a restored value cannot be
    // mistaken for one left over from the start.
    GWStatusRecord start = record(kGWStateUpToDate);
    start.server.type = kGWServerPrimaryVendor;
    start.trigger = kGWTriggerSystem;
    start.time = 100;

    const GWRestore whole = gw_ipc_restore(full, start, true);
    EXPECT_EQ(whole.record.state, kGWStateMountError);
    EXPECT_EQ(whole.record.server.type, kGWServerSecondaryShare);
    EXPECT_STREQ(whole.record.server.url, "smb://srv/updates");
    EXPECT_EQ(whole.record.time, 2200000000u);
    EXPECT_EQ(whole.record.trigger, kGWTriggerInterval);
    EXPECT_EQ(whole.record.information.word, 3);
    // A mount error is a finished state, so there is no installation to watch again.
    EXPECT_FALSE(whole.resume);

    struct Case {
        const char* broken;
        pl::Value value;
        std::int32_t type;
        bool urlKept;
        std::uint32_t time;
    };
    // Each value is of the wrong kind or out of range for its key. With the URL broken, for
    // example, the server type is already the saved one, while the time is still the starting 100.
    const Case cases[] = {
        {"LastServerType", pl::Value("x"), kGWServerPrimaryVendor, false, 100},
        {"LastServerURL", pl::Value(7), kGWServerSecondaryShare, false, 100},
        {"LastTimeStamp", pl::Value(-1), kGWServerSecondaryShare, true, 100},
        {"LastTrigger", pl::Value(9), kGWServerSecondaryShare, true, 2200000000u},
    };
    for (const Case& c : cases) {
        // A fresh copy for each case, so that one key at a time is broken.
        pl::Dictionary broken = full;
        broken[c.broken] = c.value;
        const GWRestore partial = gw_ipc_restore(broken, start, true);
        EXPECT_EQ(partial.record.state, kGWStateMountError) << c.broken;
        EXPECT_EQ(partial.record.server.type, c.type) << c.broken;
        // The starting URL is empty, so any text here must have come from the dictionary.
        EXPECT_EQ(std::strlen(partial.record.server.url) != 0, c.urlKept) << c.broken;
        EXPECT_EQ(partial.record.time, c.time) << c.broken;
        EXPECT_EQ(partial.record.trigger, kGWTriggerSystem) << c.broken;
        EXPECT_EQ(partial.record.information.word, 0) << c.broken;
    }

    // Without a usable server only an interrupted installation is restored.
    EXPECT_EQ(gw_ipc_restore(full, start, false).record.state, kGWStateUpToDate);
    // Just the state differs from the dictionary refused above, so the state alone decides that
    // this one is restored without a server.
    pl::Dictionary stopped = full;
    stopped["LastState"] = static_cast<std::int32_t>(kGWStateStopped);
    const GWRestore resumed = gw_ipc_restore(stopped, start, false);
    EXPECT_EQ(resumed.record.state, kGWStateStopped);
    EXPECT_TRUE(resumed.resume);
}

} // namespace
} // namespace tavrel::autoupdate
