// The threat list's costs: adding a threat with its commit against a bare SQLite insert of the
// same bytes with synchronous=FULL (the floor: one WAL append and fsync), merging a report into
// a listed threat of 1, 10 and 100 components (the merge alone, and the whole list path with its
// commit), and opening a store of 200 threats. Stores live on disk under /tmp, so the commits
// pay for their fsync as in production.
#include "bench/support/latency.h"
#include "platform/plist/codec.h"
#include "platform/testsupport/testsupport.h"
#include "scanserver/quarantine/tests/threat_fixtures.h"
#include "scanserver/quarantine/threat_list.h"
#include "scanserver/quarantine/threat_merge.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

namespace {

using namespace tavrel::quarantine;
using scankit::QDMThreatActions;
using scankit::QDMThreatComponents;

const WallClock kClock = [] { return pl::Date::now(); };

// A count of 3 with the stem "old" gives old-0.zip, old-1.zip and old-2.zip. The same arguments
// give the same paths, which is how the merge benchmarks make a report overlap a listed threat.
std::vector<std::string> paths(std::int64_t count, const std::string& stem) {
    std::vector<std::string> made;
    for (std::int64_t index = 0; index < count; ++index) {
        made.push_back("/Users/someone/Downloads/" + stem + "-" + std::to_string(index) + ".zip");
    }
    return made;
}

// Supplies both the threats that the store adds and the blob for the bare insert, so the two
// benchmarks write the same kind of payload.
pl::Dictionary storedThreat(std::uint64_t identifier) {
    return testing::with(testing::threatEvent("Test-Virus.A", paths(1, "file")), QDMThreatId,
                         identifier);
}

void BM_StoreAddWithCommit(benchmark::State& state) {
    tavrel::testing::ScopedTempDir directory;
    KVQQuarantineDataStore store(directory.path(), kClock);
    // Incremented before use, so identifiers start at 1 and none repeats within a run.
    std::uint64_t identifier = 0;
    // Building the dictionary is inside the measured call, whereas the bare insert encodes its
    // blob once beforehand.
    tavrel::bench::measureLatency(state,
                                  [&] { return store.addThreat(storedThreat(++identifier)); });
}

void BM_BareSqliteInsertFull(benchmark::State& state) {
    tavrel::testing::ScopedTempDir directory;
    sqlite3* database = nullptr;
    sqlite3_open((directory / "bare.db").c_str(), &database);
    // With WAL, FULL is the setting that syncs the log at each commit. The two indexes are part of
    // the cost, since each insert updates them along with the table.
    sqlite3_exec(database,
                 "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                 "CREATE TABLE t (threatID INTEGER NOT NULL, threatDate REAL NOT NULL,"
                 " threatType INTEGER, threatSerialisation BLOB);"
                 "CREATE INDEX t_id ON t (threatID); CREATE INDEX t_date ON t (threatDate);",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(database,
                       "INSERT INTO t (threatID, threatDate, threatSerialisation) VALUES (?,?,?)",
                       -1, &insert, nullptr);
    // Bound with SQLITE_STATIC, which makes SQLite use these bytes in place without a copy, so the
    // vector has to outlive the statement's use of it.
    const std::vector<std::uint8_t> blob =
        *pl::encode(pl::Value(storedThreat(1)), pl::Format::Binary).bytes;
    std::int64_t identifier = 0;
    tavrel::bench::measureLatency(state, [&] {
        // A statement that has been stepped must be reset before new values can be bound to it.
        sqlite3_reset(insert);
        sqlite3_bind_int64(insert, 1, ++identifier);
        sqlite3_bind_double(insert, 2, 1.0);
        sqlite3_bind_blob(insert, 3, blob.data(), static_cast<int>(blob.size()), SQLITE_STATIC);
        // No transaction is open, so each insert commits by itself as the step completes, and its
        // fsync falls within the measured call.
        return sqlite3_step(insert) == SQLITE_DONE;
    });
    // The statement goes first: sqlite3_close refuses to close a database that still has one.
    sqlite3_finalize(insert);
    sqlite3_close(database);
}

void BM_MergeOnly(benchmark::State& state) {
    const std::int64_t components = state.range(0);
    const pl::Dictionary listed = testing::threatEvent("Multi", paths(components, "old"), false);
    // Every component found again, one new: the whole component merge runs.
    std::vector<std::string> reported = paths(components, "old");
    // The new path takes the last one's place. With 10 components, old-0 to old-8 are reported
    // again and new.zip stands in for old-9; with 1 component nothing overlaps. back() needs at
    // least one path, so the argument must not be 0.
    reported.back() = "/Users/someone/Downloads/new.zip";
    const pl::Dictionary report = testing::threatEvent("Multi", reported, false);
    tavrel::bench::measureLatency(state, [&] {
        // updateThreatInfo changes its first argument, so each pass starts from a fresh copy;
        // otherwise new.zip would already be there from the second pass on. The copy is part of
        // the measured time.
        pl::Dictionary merged = mutableDictionaryDeepCopy(listed);
        updateThreatInfo(merged, report, ReportOrigin::Scan, {pl::Date::now(), false});
        benchmark::DoNotOptimize(merged);
        return true;
    });
}

void BM_ListMergeReport(benchmark::State& state) {
    tavrel::testing::ScopedTempDir directory;
    // The boot time is a fixed 0, so the result does not depend on the machine's own.
    QuarantineThreatList list(std::make_unique<KVQQuarantineDataStore>(directory.path(), kClock),
                              kClock, [] { return std::optional<std::time_t>(0); });
    const std::vector<std::string> places = paths(state.range(0), "part");
    // The same paths in the opposite order, so with more than one component successive reports
    // differ in order but not in content.
    std::vector<std::string> reversed(places.rbegin(), places.rend());
    const pl::Dictionary reports[] = {
        testing::with(testing::threatEvent("Multi", places, false), QDMThreatActions, pl::Array{4}),
        testing::with(testing::threatEvent("Multi", reversed, false), QDMThreatActions,
                      pl::Array{4}),
    };
    (void)list.handleThreatDetailsMessage(reports[0], WorkerPrivilege::Root);
    std::size_t turn = 0;
    // The list was seeded with report 0 and the counter goes up before use, so the first measured
    // report is the reversed one and the two alternate from there.
    tavrel::bench::measureLatency(state, [&] {
        // Each report adds an action, so every merge changes the threat and is stored anew.
        return list.handleThreatDetailsMessage(reports[++turn % 2], WorkerPrivilege::Root)
            .has_value();
    });
}

void BM_OpenStoreOf200(benchmark::State& state) {
    tavrel::testing::ScopedTempDir directory;
    {
        // This list fills the store and is destroyed at the end of the block, so each measured
        // open starts from what is on disk.
        QuarantineThreatList list(
            std::make_unique<KVQQuarantineDataStore>(directory.path(), kClock), kClock,
            [] { return std::optional<std::time_t>(0); });
        for (int index = 0; index < 200; ++index) {
            (void)list.handleThreatDetailsMessage(
                testing::threatEvent("Test-Virus.A", paths(1, std::to_string(index))),
                WorkerPrivilege::Root);
        }
    }
    // Covers the whole life of a list: opening the store, reading the count and, as the local goes
    // away on return, closing it again. The comparison with 200 shows that every threat was read
    // back.
    tavrel::bench::measureLatency(state, [&] {
        QuarantineThreatList list(
            std::make_unique<KVQQuarantineDataStore>(directory.path(), kClock), kClock,
            [] { return std::optional<std::time_t>(0); });
        return list.count() == 200;
    });
}

// Real time is used because waiting for an fsync takes hardly any processor time. Both insert
// benchmarks run 2000 times, so their tables grow to the same number of rows.
BENCHMARK(BM_StoreAddWithCommit)->Iterations(2000)->UseRealTime();
BENCHMARK(BM_BareSqliteInsertFull)->Iterations(2000)->UseRealTime();
BENCHMARK(BM_MergeOnly)->Arg(1)->Arg(10)->Arg(100);
// The listed threat gains an action with each report, so the fixed count of 500 makes it grow
// equally far in each run.
BENCHMARK(BM_ListMergeReport)->Arg(1)->Arg(10)->Arg(100)->Iterations(500)->UseRealTime();
BENCHMARK(BM_OpenStoreOf200)->Iterations(200)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
