/*
 * Checks the threat store against real SQLite files in a temporary directory. Several tests write
 * through one store object, destroy it and read back through a second, so the answers come from
 * the file and not from memory. Others prepare the file by hand, through the sqlite3 API or a
 * plain stream, and must close their own handle before a store opens it. The fixture's clock moves
 * only when told, which lets a test fix the age order of its threats.
 */
#include "platform/log/capture.h"
#include "platform/plist/codec.h"
#include "platform/testsupport/testsupport.h"
#include "scanserver/quarantine/quarantine_data_store.h"
#include "scanserver/quarantine/tests/threat_fixtures.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

namespace tavrel::quarantine {
namespace {

// The id goes inside the dictionary because addThreat() takes it from there; without it the call
// throws, as ContractFailures shows.
pl::Dictionary storedThreat(std::uint64_t identifier, const std::string& name) {
    return testing::with(testing::threatEvent(name, {"/tmp/" + name}), QDMThreatId, identifier);
}

class QuarantineDataStoreTest : public ::testing::Test {
  protected:
    std::unique_ptr<KVQQuarantineDataStore> open() {
        return std::make_unique<KVQQuarantineDataStore>(directory.path(), clock.clock());
    }
    std::string storePath() const { return directory / std::string(kQuarantineStoreFileName); }

    tavrel::testing::ScopedTempDir directory;
    testing::TestWallClock clock;
};

TEST_F(QuarantineDataStoreTest, IdsDatesAndOrderSurviveARestart) {
    // SQLite integers are signed 64-bit, so the first two ids do not fit as positive numbers:
    // UINT64_MAX has the bit pattern of -1. Zero is in the list to show that it is an ordinary id.
    const std::vector<std::uint64_t> identifiers = {UINT64_MAX, 1ULL << 63, 42, 0};
    std::vector<pl::Dictionary> threats;
    {
        auto store = open();
        for (const std::uint64_t identifier : identifiers) {
            threats.push_back(storedThreat(identifier, "T" + std::to_string(identifier)));
            ASSERT_TRUE(store->addThreat(threats.back()));
            clock.advance(10);
        }
        // The four dates so far are 0, 10, 20 and 30 seconds after the start. Added again at 40,
        // id 42 moves behind id 0, which gives an order that sorting by id could not produce.
        ASSERT_TRUE(store->removeThreatWithID(42));
        ASSERT_TRUE(store->addThreat(threats[2])); // stored anew: now the newest
    }
    auto store = open();
    EXPECT_EQ(store->count(), 4u);
    EXPECT_EQ(store->allThreatIDs(), (std::vector<std::uint64_t>{UINT64_MAX, 1ULL << 63, 0, 42}));
    EXPECT_EQ(store->findThreatWithID(UINT64_MAX), threats[0]);
    EXPECT_EQ(store->findThreatWithID(1ULL << 63), threats[1]);
    EXPECT_EQ(store->identifierOfOldestThreat(), UINT64_MAX);
    ASSERT_TRUE(store->removeThreatWithID(UINT64_MAX));
    ASSERT_TRUE(store->removeThreatWithID(1ULL << 63));
    // Ids 0 and 42 remain, dated 30 and 40, so the oldest is id 0: a threat that was found, not an
    // empty answer.
    EXPECT_EQ(store->identifierOfOldestThreat(), 0u) << "dates were kept";
    EXPECT_EQ(store->count(), 2u);
}

TEST_F(QuarantineDataStoreTest, FilesAreForRootAlone) {
    auto store = open();
    ASSERT_TRUE(store->addThreat(storedThreat(7, "T")));
    // SQLite keeps the -wal and -shm files beside a database in use and normally deletes them when
    // the last connection closes, so the check runs after a write with the store still open.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        struct stat status {};
        ASSERT_EQ(::stat((storePath() + suffix).c_str(), &status), 0) << suffix;
        EXPECT_EQ(status.st_mode & 0777, 0600u) << suffix;
    }
}

TEST_F(QuarantineDataStoreTest, UndecodableRecordIsHiddenButRemovable) {
    { open(); }
    // The temporary store above has created the file and its table and is already closed, so this
    // connection can add a row behind the store's back.
    sqlite3* database = nullptr;
    ASSERT_EQ(sqlite3_open(storePath().c_str(), &database), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(database,
                           "INSERT INTO KVQStoredThreat (threatID, threatDate, threatSerialisation)"
                           " VALUES (5, 0, x'62706c6973743030ff')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(database);

    log::ScopedLogCapture capture;
    auto store = open();
    // The id is still listed although its blob does not decode; only the lookup comes back empty,
    // and it logs why.
    EXPECT_EQ(store->allThreatIDs(), std::vector<std::uint64_t>{5});
    EXPECT_EQ(store->findThreatWithID(5), std::nullopt);
    ASSERT_FALSE(capture.messages().empty());
    EXPECT_NE(capture.messages().back().find("retrieved bad threat data"), std::string::npos);
    ASSERT_TRUE(store->removeThreatWithID(5));
    EXPECT_TRUE(store->allThreatIDs().empty());
    EXPECT_EQ(store->count(), 0u);
}

// A file written before finders were recorded: its threats read as before, and count as root's.
TEST_F(QuarantineDataStoreTest, AFileWithoutFindersGainsThemAsRoots) {
    const pl::EncodeResult encoded =
        pl::encode(pl::Value(storedThreat(9, "Old.Threat")), pl::Format::Binary);
    ASSERT_TRUE(encoded);
    sqlite3* database = nullptr;
    ASSERT_EQ(sqlite3_open(storePath().c_str(), &database), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(database,
                           "CREATE TABLE KVQStoredThreat (threatID INTEGER NOT NULL, threatDate "
                           "REAL NOT NULL, threatType INTEGER, threatSerialisation BLOB)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_stmt* insert = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(database,
                                 "INSERT INTO KVQStoredThreat (threatID, threatDate, "
                                 "threatSerialisation) VALUES (9, 0, ?1)",
                                 -1, &insert, nullptr),
              SQLITE_OK);
    // SQLITE_STATIC makes SQLite use the bytes in place, so encoded must stay alive until the
    // statement is finalised.
    sqlite3_bind_blob(insert, 1, encoded.bytes->data(), static_cast<int>(encoded.bytes->size()),
                      SQLITE_STATIC);
    ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
    // The statement goes first: sqlite3_close() refuses to close a connection that still has one.
    sqlite3_finalize(insert);
    sqlite3_close(database);

    auto store = open();
    ASSERT_TRUE(store->findThreatWithID(9).has_value());
    EXPECT_EQ(store->finderOfThreatWithID(9), std::optional<uid_t>(0));
    ASSERT_TRUE(store->addThreat(storedThreat(10, "New.Threat"), 65534));
    // Reset before reopening, since a plain assignment would build the new store while the old one
    // still had the file open.
    store.reset();
    store = open();
    EXPECT_EQ(store->finderOfThreatWithID(9), std::optional<uid_t>(0));
    EXPECT_EQ(store->finderOfThreatWithID(10), std::optional<uid_t>(65534));
    // The filter sees the finder's uid. Threat 9 is older, with date 0, but counts as uid 0 and is
    // skipped, so 10 is the oldest that passes.
    EXPECT_EQ(store->identifierOfOldestThreat([](uid_t finder) { return finder != 0; }),
              std::optional<std::uint64_t>(10));
    EXPECT_EQ(store->identifierOfOldestThreat(), std::optional<std::uint64_t>(9));
}

TEST_F(QuarantineDataStoreTest, UnusableFileIsMovedAsideAndTheStoreStartsEmpty) {
    {
        std::ofstream garbage(storePath(), std::ios::binary);
        garbage << std::string(8192, 'x');
    }
    log::ScopedLogCapture capture;
    auto store = open();
    EXPECT_EQ(store->count(), 0u);
    ASSERT_TRUE(store->addThreat(storedThreat(1, "T")));

    std::vector<std::string> aside;
    for (const auto& entry : std::filesystem::directory_iterator(directory.path())) {
        if (entry.path().filename().string().starts_with("quarantine_0501.db.unusable-")) {
            aside.push_back(entry.path().filename().string());
        }
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(std::filesystem::file_size(directory / aside[0]), 8192u) << "kept as it was";
    bool loggedAtErrorLevel = false;
    for (const log::Entry& entry : capture.records()) {
        loggedAtErrorLevel |= entry.level == log::Level::Error &&
                              entry.message.find("moved aside") != std::string::npos;
    }
    EXPECT_TRUE(loggedAtErrorLevel);
}

TEST_F(QuarantineDataStoreTest, RolledBackTransactionLeavesStoreAndCachesAsBefore) {
    auto store = open();
    ASSERT_TRUE(store->addThreat(storedThreat(1, "A")));
    clock.advance(1);
    ASSERT_TRUE(store->addThreat(storedThreat(2, "B")));
    EXPECT_EQ(store->identifierOfOldestThreat(), 1u);
    {
        // Nothing commits this transaction, so leaving the block undoes both changes. Inside it
        // the count is 2 - 1 + 1 = 2, the same as before, so only the ids and the oldest threat
        // below can show the rollback.
        KVQQuarantineDataStore::Transaction transaction(*store);
        ASSERT_TRUE(store->removeThreatWithID(1));
        ASSERT_TRUE(store->addThreat(storedThreat(3, "C")));
        EXPECT_EQ(store->count(), 2u);
    }
    EXPECT_EQ(store->count(), 2u);
    EXPECT_EQ(store->allThreatIDs(), (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(store->identifierOfOldestThreat(), 1u);
}

TEST_F(QuarantineDataStoreTest, ContractFailures) {
    EXPECT_THROW(KVQQuarantineDataStore(directory / "missing", clock.clock()),
                 QuarantineStoreError);
    auto store = open();
    EXPECT_THROW((void)store->addThreat(testing::threatEvent("T", {"/tmp/a"})),
                 QuarantineStoreError);
}

} // namespace
} // namespace tavrel::quarantine
