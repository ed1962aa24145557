/*
 * Keeps the threat list in one SQLite table and hands its records back as decoded dictionaries.
 * Construction opens the file, checks it, brings the schema up to date and compiles the
 * statements; if that fails, the file is moved aside and the steps run once more on a fresh one.
 * Each operation then borrows a compiled statement through StatementUse, binds, steps and resets
 * it. Adds and removes also adjust the cached count, and removes trim the cached list of oldest
 * ids. A write error or a rollback drops both caches, so the next read goes back to the table.
 */
#include "scanserver/quarantine/quarantine_data_store.h"

#include "foundation/logger/logger.h"
#include "platform/paths/paths.h"
#include "platform/plist/codec.h"
#include "scanserver/quarantine/threat_list_keys.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavrel::quarantine {
namespace {

// The store never holds more than the threat list's cap; the cache of oldest ids covers it whole.
constexpr std::size_t kOldestIDCacheSize = 200;
// Applied when the file is created, again on its open descriptor, and once more to all three files
// at the end of tryOpen().
constexpr mode_t kStoreFileMode = 0600;
constexpr int kBusyTimeoutMilliseconds = 2000;

// The index on threatID is not unique, so several records may share an id. The lookups therefore
// pick the lowest rowid, and a removal may delete more than one row.
constexpr const char* kCreateSchema =
    "CREATE TABLE IF NOT EXISTS KVQStoredThreat ("
    " threatID INTEGER NOT NULL,"
    " threatDate REAL NOT NULL,"
    " threatType INTEGER,"
    " threatSerialisation BLOB,"
    " finderUID INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX IF NOT EXISTS KVQStoredThreat_threatID ON KVQStoredThreat (threatID);"
    "CREATE INDEX IF NOT EXISTS KVQStoredThreat_threatDate ON KVQStoredThreat (threatDate);";

void logError(const std::string& text) {
    tavrellogger_log(tavrel::log::Level::Error, text);
}

// Ids are unsigned 64-bit; SQLite integers are signed. The same 64 bits go both ways.
sqlite3_int64 storedID(std::uint64_t identifier) {
    // The largest id, 18446744073709551615, is stored as -1 and comes back unchanged. Equality
    // tests in SQL still work, but sorting by threatID would not follow unsigned order; the
    // queries here sort by rowid or threatDate instead.
    return static_cast<sqlite3_int64>(identifier);
}
std::uint64_t identifierFromStored(sqlite3_int64 stored) {
    return static_cast<std::uint64_t>(stored);
}

// Owns one compiled statement for as long as the database is open. It is not copyable, because two
// owners would finalize the same handle. An unprepared one holds null, which sqlite3_finalize
// ignores, so a half-prepared set can be destroyed normally.
class Statement {
  public:
    Statement() = default;
    ~Statement() { sqlite3_finalize(statement_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool prepare(sqlite3* database, const char* sql) {
        return sqlite3_prepare_v3(database, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement_,
                                  nullptr) == SQLITE_OK;
    }
    // Ready for the next use, whatever the last one did.
    sqlite3_stmt* use() {
        sqlite3_reset(statement_);
        // A reset keeps the old bindings. Clearing them turns every parameter to NULL, so no value
        // or blob pointer from an earlier call can slip into this one.
        sqlite3_clear_bindings(statement_);
        return statement_;
    }

  private:
    sqlite3_stmt* statement_ = nullptr;
};

// Resets the statement when the use ends, so no read stays open across calls.
class StatementUse {
  public:
    // Borrows the handle, so the Statement must outlive this object. Starting a second use of the
    // same Statement would reset the first in the middle of its rows.
    explicit StatementUse(Statement& statement) : statement_(statement.use()) {}
    ~StatementUse() { sqlite3_reset(statement_); }
    StatementUse(const StatementUse&) = delete;
    StatementUse& operator=(const StatementUse&) = delete;
    sqlite3_stmt* operator*() const { return statement_; }

  private:
    sqlite3_stmt* statement_;
};

// Formats a date as UTC for use in a file name, with no colons or spaces and fractions of a second
// dropped: a unixTime() of 0 gives 19700101T000000Z.
std::string utcStamp(const pl::Date& date) {
    const std::time_t seconds = static_cast<std::time_t>(date.unixTime());
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    const std::size_t length = std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
    return std::string(text, length);
}

// The threat as a record holds it, or none (logged) when its bytes do not decode to a dictionary.
std::optional<pl::Dictionary> threatDetailsForData(const void* bytes, int size,
                                                   std::uint64_t identifier) {
    // The caller has already ruled out a null pointer and a size of zero or less, so the cast to
    // size_t cannot wrap.
    const auto* begin = static_cast<const std::uint8_t*>(bytes);
    pl::DecodeResult decoded =
        pl::decode(std::span<const std::uint8_t>(begin, static_cast<std::size_t>(size)));
    std::string failure = decoded.error;
    if (decoded && decoded.value->isDictionary()) {
        return std::move(*decoded.value->ifDictionary());
    }
    // Bytes that decode to something else, such as an array, carry no decoder error, so the log
    // gets its own reason.
    if (decoded) {
        failure = "not a dictionary";
    }
    logError("KVQStoredThreat " + std::to_string(identifier) + " retrieved bad threat data (" +
             failure + ")");
    return std::nullopt;
}

} // namespace

// Kept behind a pointer in the class, so that the header needs no SQLite types beyond forward
// declarations. tryOpen() builds a new set for each attempt, so each handle is filled at most
// once.
struct KVQQuarantineDataStore::Statements {
    Statement insert;
    Statement remove;
    Statement find;
    Statement count;
    Statement allIDs;
    Statement finder;
    Statement oldest;
    Statement begin;
    Statement commit;
    Statement rollback;

    // Stops at the first statement that does not compile, which leaves SQLite's error message
    // describing that one. The table must already have its finderUID column, since compiling
    // checks column names.
    bool prepare(sqlite3* database) {
        return insert.prepare(database,
                              "INSERT INTO KVQStoredThreat (threatID, threatDate, "
                              "threatSerialisation, finderUID) VALUES (?1, ?2, ?3, ?4)") &&
               remove.prepare(database, "DELETE FROM KVQStoredThreat WHERE threatID = ?1") &&
               find.prepare(database, "SELECT threatSerialisation FROM KVQStoredThreat WHERE "
                                      "threatID = ?1 ORDER BY rowid LIMIT 1") &&
               count.prepare(database, "SELECT count(*) FROM KVQStoredThreat") &&
               allIDs.prepare(database, "SELECT threatID FROM KVQStoredThreat ORDER BY rowid") &&
               finder.prepare(database, "SELECT finderUID FROM KVQStoredThreat WHERE "
                                        "threatID = ?1 ORDER BY rowid LIMIT 1") &&
               oldest.prepare(database, "SELECT threatID, finderUID FROM KVQStoredThreat "
                                        "ORDER BY threatDate, rowid LIMIT ?1") &&
               begin.prepare(database, "BEGIN IMMEDIATE") && commit.prepare(database, "COMMIT") &&
               rollback.prepare(database, "ROLLBACK");
    }
};

KVQQuarantineDataStore::KVQQuarantineDataStore(WallClock clock)
    : KVQQuarantineDataStore(paths::resolve(paths::kProductDir), std::move(clock)) {}

KVQQuarantineDataStore::KVQQuarantineDataStore(std::string directoryPath, WallClock clock)
    : clock_(std::move(clock)), directory_(std::move(directoryPath)),
      path_(directory_ + "/" + std::string(kQuarantineStoreFileName)) {
    // The folder is required, not created. Testing it first reports a missing folder as such,
    // instead of sending open() through its move-aside step.
    struct stat status {};
    if (::stat(directory_.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        throw QuarantineStoreError("KVQQuarantineDataStore directory does not exist.");
    }
    open();
}

KVQQuarantineDataStore::~KVQQuarantineDataStore() {
    closeDatabase();
}

// Makes at most two attempts. The handle is closed before the files are renamed, so that no
// connection stays attached to the old set. The second attempt normally finds no file and creates
// an empty one.
void KVQQuarantineDataStore::open() {
    std::string failure;
    if (tryOpen(failure)) {
        return;
    }
    closeDatabase();
    moveUnusableStoreAside(failure);
    if (!tryOpen(failure)) {
        // The constructor is about to throw, so the destructor will not run; the handle has to be
        // released here.
        closeDatabase();
        logError("Error creating KVQQuarantineDataStore: " + failure);
        throw QuarantineStoreError("Error creating KVQQuarantineDataStore");
    }
}

// Runs every step needed for a usable store and puts the reason in `failure` when one fails. It
// may return false with the database open or some statements compiled; open() cleans up with
// closeDatabase().
bool KVQQuarantineDataStore::tryOpen(std::string& failure) {
    // Made by us first, so that SQLite's -wal and -shm files, which take the main file's mode,
    // are never readable by others either.
    const int descriptor =
        ::open(path_.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kStoreFileMode);
    // Without O_TRUNC an existing store keeps its contents. A symbolic link at this path is
    // refused by O_NOFOLLOW, and open() then renames the link itself, not its target.
    if (descriptor < 0) {
        failure = std::string("cannot create the file: ") + std::strerror(errno);
        return false;
    }
    // The mode given to open() counts only for a new file and is narrowed by the umask; fchmod
    // also corrects a file that was already there. The descriptor is closed before SQLite opens
    // the file, because closing it later would drop the POSIX locks this process holds on it.
    const bool modeSet = ::fchmod(descriptor, kStoreFileMode) == 0;
    ::close(descriptor);
    if (!modeSet) {
        failure = "cannot set the file's mode";
        return false;
    }
    // SQLITE_OPEN_CREATE is not needed: the file exists by now, and SQLite takes an empty file as
    // an empty database.
    if (sqlite3_open_v2(path_.c_str(), &database_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        // SQLite usually supplies a handle even when opening fails, and it carries the message. It
        // is null only when there was no memory for it.
        failure = database_ != nullptr ? sqlite3_errmsg(database_) : "out of memory";
        return false;
    }
    sqlite3_busy_timeout(database_, kBusyTimeoutMilliseconds);
    sqlite3_extended_result_codes(database_, 1);

    std::string integrity;
    // Keeps the first column of the first row and ignores later rows. Returning 0 lets the query
    // go on; any other value would abort it. The journal_mode query below uses it too.
    const auto quickCheck = [](void* answer, int columns, char** values, char**) {
        if (columns > 0 && values[0] != nullptr && static_cast<std::string*>(answer)->empty()) {
            *static_cast<std::string*>(answer) = values[0];
        }
        return 0;
    };
    if (sqlite3_exec(database_, "PRAGMA quick_check", quickCheck, &integrity, nullptr) !=
        SQLITE_OK) {
        failure = sqlite3_errmsg(database_);
        return false;
    }
    // A sound database answers with the single row "ok"; otherwise the first problem found ends up
    // in the message. No answer at all leaves the string empty and fails as well.
    if (integrity != "ok") {
        failure = "quick_check: " + integrity;
        return false;
    }
    std::string journalMode;
    if (sqlite3_exec(database_, "PRAGMA journal_mode=WAL", quickCheck, &journalMode, nullptr) !=
            SQLITE_OK ||
        journalMode != "wal" || !execute("PRAGMA synchronous=FULL") || !execute(kCreateSchema) ||
        !addFinderColumnWhenMissing()) {
        failure = sqlite3_errmsg(database_);
        return false;
    }
    statements_ = std::make_unique<Statements>();
    if (!statements_->prepare(database_)) {
        failure = sqlite3_errmsg(database_);
        return false;
    }
    // The -wal and -shm files may be left from an earlier run with another mode. Either may also
    // be absent, which is no error.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const std::string file = path_ + suffix;
        if (::chmod(file.c_str(), kStoreFileMode) != 0 && errno != ENOENT) {
            failure = "cannot set the mode of " + file;
            return false;
        }
    }
    forgetCaches();
    // Called for its effect on countCache_, which later adds and removes adjust without scanning
    // the table.
    count();
    return true;
}

void KVQQuarantineDataStore::closeDatabase() {
    // Statements are finalized before their connection closes. Both steps tolerate having nothing
    // to release, so this may run after a partial open and again in the destructor.
    statements_.reset();
    if (database_ != nullptr) {
        sqlite3_close_v2(database_);
        database_ = nullptr;
    }
}

void KVQQuarantineDataStore::moveUnusableStoreAside(const std::string& failure) {
    // All three files get the same stem, with the suffix last, so the moved -wal still matches its
    // database by name.
    const std::string asideStem = path_ + ".unusable-" + utcStamp(clock_());
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const std::string file = path_ + suffix;
        if (::rename(file.c_str(), (asideStem + suffix).c_str()) != 0 && errno != ENOENT) {
            logError("KVQQuarantineDataStore could not move " + file +
                     " aside: " + std::strerror(errno));
        }
    }
    logError("KVQQuarantineDataStore " + path_ + " is unusable (" + failure + "); moved aside to " +
             asideStem + ", starting with an empty threat list");
}

void KVQQuarantineDataStore::forgetCaches() {
    countCache_.reset();
    oldestIDCache_.reset();
}

bool KVQQuarantineDataStore::execute(const char* sql) {
    return sqlite3_exec(database_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// An older table is left as it is by CREATE TABLE IF NOT EXISTS, so the column has to be looked
// for. SQLite accepts a NOT NULL column on an existing table only with a non-null default, which
// also fills the old rows.
bool KVQQuarantineDataStore::addFinderColumnWhenMissing() {
    bool present = false;
    // Called once per column of the table; the column's own name is in the field called "name".
    const auto column = [](void* found, int columns, char** values, char** names) {
        for (int index = 0; index < columns; ++index) {
            if (names[index] != nullptr && std::strcmp(names[index], "name") == 0 &&
                values[index] != nullptr && KVQStoredThreatFinderUID == values[index]) {
                *static_cast<bool*>(found) = true;
            }
        }
        return 0;
    };
    if (sqlite3_exec(database_, "PRAGMA table_info(KVQStoredThreat)", column, &present, nullptr) !=
        SQLITE_OK) {
        return false;
    }
    // Threats listed before finders were recorded count as root's: no user's report may resolve
    // or push them out.
    return present || execute("ALTER TABLE KVQStoredThreat ADD COLUMN finderUID INTEGER NOT NULL "
                              "DEFAULT 0");
}

KVQQuarantineDataStore::Transaction::Transaction(KVQQuarantineDataStore& store) : store_(store) {
    StatementUse begin(store_.statements_->begin);
    // BEGIN IMMEDIATE takes the write lock now, so contention shows here, after the busy timeout,
    // and not at a later write. SQLite refuses a BEGIN inside an open transaction. After a failure
    // commit() returns false and rollback() does nothing.
    open_ = sqlite3_step(*begin) == SQLITE_DONE;
    if (!open_) {
        logError(std::string("KVQQuarantineDataStore cannot begin a transaction: ") +
                 sqlite3_errmsg(store_.database_));
    }
}

KVQQuarantineDataStore::Transaction::~Transaction() {
    rollback();
}

void KVQQuarantineDataStore::Transaction::rollback() {
    if (!open_) {
        return;
    }
    // Cleared before the attempt, so the destructor does not repeat a rollback made by hand. If
    // SQLite has already ended the transaction itself, ROLLBACK fails and is just logged.
    open_ = false;
    StatementUse rollback(store_.statements_->rollback);
    if (sqlite3_step(*rollback) != SQLITE_DONE) {
        logError(std::string("KVQQuarantineDataStore cannot roll back: ") +
                 sqlite3_errmsg(store_.database_));
    }
    // The caches may reflect changes that are now undone: a count of 5 lowered to 4 by a removal
    // must read 5 again.
    store_.forgetCaches();
}

bool KVQQuarantineDataStore::Transaction::commit() {
    if (!open_) {
        return false;
    }
    StatementUse commit(store_.statements_->commit);
    if (sqlite3_step(*commit) == SQLITE_DONE) {
        open_ = false;
        return true;
    }
    logError(std::string("KVQQuarantineDataStore cannot commit: ") +
             sqlite3_errmsg(store_.database_));
    // A failed COMMIT may leave the transaction open; the destructor rolls it back.
    return false;
}

// Checks the id and encodes the threat before touching the table. The id is stored in its own
// column as well as inside the encoded threat, and the date is the time of storing, taken from
// clock_.
bool KVQQuarantineDataStore::addThreat(const pl::Dictionary& threat, uid_t finder) {
    const auto identifierValue = threat.find(QDMThreatId);
    const std::optional<std::uint64_t> identifier =
        identifierValue == threat.end() ? std::nullopt : identifierValue->second.ifUnsigned();
    if (!identifier) {
        throw QuarantineStoreError("threat to store does not contain identifier");
    }
    const pl::EncodeResult encoded = pl::encode(pl::Value(threat), pl::Format::Binary);
    if (!encoded) {
        logError("NSPropertyListSerializationError: " + encoded.error);
        return false;
    }
    StatementUse insert(statements_->insert);
    sqlite3_bind_int64(*insert, 1, storedID(*identifier));
    sqlite3_bind_double(*insert, 2, clock_().secondsSinceReferenceDate);
    // SQLITE_STATIC means SQLite makes no copy, so the bytes must stay alive until the step is
    // done. `encoded` is declared before `insert` and therefore outlives its reset.
    sqlite3_bind_blob(*insert, 3, encoded.bytes->data(), static_cast<int>(encoded.bytes->size()),
                      SQLITE_STATIC);
    sqlite3_bind_int64(*insert, 4, static_cast<sqlite3_int64>(finder));
    if (sqlite3_step(*insert) != SQLITE_DONE) {
        logError(std::string("KVQQuarantineDataStore cannot add threat: ") +
                 sqlite3_errmsg(database_));
        forgetCaches();
        return false;
    }
    // An unknown count stays unknown; the next count() reads it from the table, new record
    // included.
    if (countCache_) {
        ++*countCache_;
    }
    return true;
}

bool KVQQuarantineDataStore::removeThreatWithID(std::uint64_t identifier) {
    StatementUse remove(statements_->remove);
    sqlite3_bind_int64(*remove, 1, storedID(identifier));
    if (sqlite3_step(*remove) != SQLITE_DONE) {
        logError(std::string("KVQQuarantineDataStore cannot remove threat: ") +
                 sqlite3_errmsg(database_));
        forgetCaches();
        return false;
    }
    // May exceed 1, as ids are not unique. With 0 the table is unchanged and both caches still
    // hold.
    const int removed = sqlite3_changes(database_);
    if (removed == 0) {
        return true;
    }
    // The subtraction is capped so that the unsigned count cannot wrap: 3 less 2 gives 1, while 1
    // less 2 gives 0.
    if (countCache_) {
        *countCache_ -= std::min<std::size_t>(*countCache_, static_cast<std::size_t>(removed));
    }
    if (oldestIDCache_) {
        std::erase_if(*oldestIDCache_,
                      [identifier](const auto& entry) { return entry.first == identifier; });
        if (oldestIDCache_->empty()) {
            oldestIDCache_.reset();
        }
    }
    return true;
}

// Gives none for an unknown id, a failed read and an undecodable record alike; only a record with
// bad data is logged.
std::optional<pl::Dictionary> KVQQuarantineDataStore::findThreatWithID(std::uint64_t identifier) {
    StatementUse find(statements_->find);
    sqlite3_bind_int64(*find, 1, storedID(identifier));
    if (sqlite3_step(*find) != SQLITE_ROW) {
        return std::nullopt;
    }
    // The pointer belongs to the statement and is valid until its next step or reset. Decoding
    // finishes before `find` goes out of scope.
    const void* bytes = sqlite3_column_blob(*find, 0);
    const int size = sqlite3_column_bytes(*find, 0);
    if (bytes == nullptr || size <= 0) {
        // A record without details answers an empty threat, which nothing can show or act on.
        logError("KVQStoredThreat " + std::to_string(identifier) +
                 " retrieved bad threat data (no data)");
        return std::nullopt;
    }
    return threatDetailsForData(bytes, size, identifier);
}

std::size_t KVQQuarantineDataStore::count() {
    if (countCache_) {
        return *countCache_;
    }
    StatementUse count(statements_->count);
    if (sqlite3_step(*count) != SQLITE_ROW) {
        // Not cached, so the next call tries the query again.
        return 0;
    }
    countCache_ = static_cast<std::size_t>(sqlite3_column_int64(*count, 0));
    return *countCache_;
}

// Gives one entry per record, so an id stored twice appears twice.
std::vector<std::uint64_t> KVQQuarantineDataStore::allThreatIDs() {
    std::vector<std::uint64_t> identifiers;
    StatementUse all(statements_->allIDs);
    while (sqlite3_step(*all) == SQLITE_ROW) {
        identifiers.push_back(identifierFromStored(sqlite3_column_int64(*all, 0)));
    }
    return identifiers;
}

// Picks the same record as findThreatWithID() when an id is stored more than once: the one with
// the lowest rowid.
std::optional<uid_t> KVQQuarantineDataStore::finderOfThreatWithID(std::uint64_t identifier) {
    StatementUse find(statements_->finder);
    sqlite3_bind_int64(*find, 1, storedID(identifier));
    if (sqlite3_step(*find) != SQLITE_ROW) {
        return std::nullopt;
    }
    return static_cast<uid_t>(sqlite3_column_int64(*find, 0));
}

std::optional<std::uint64_t> KVQQuarantineDataStore::identifierOfOldestThreat(
    const std::function<bool(uid_t finder)>& finderMatches) {
    // Records added since the cache was read are not in it: without a match there, read again.
    for (const bool fresh : {!oldestIDCache_, true}) {
        // With a cache the passes are "cached, then fresh"; without one the first pass is already
        // fresh and settles the answer.
        if (fresh) {
            std::vector<std::pair<std::uint64_t, uid_t>> oldest;
            // Ends with this block, so the read is closed before finderMatches, which is the
            // caller's code, runs.
            StatementUse query(statements_->oldest);
            sqlite3_bind_int64(*query, 1, static_cast<sqlite3_int64>(kOldestIDCacheSize));
            while (sqlite3_step(*query) == SQLITE_ROW) {
                oldest.emplace_back(identifierFromStored(sqlite3_column_int64(*query, 0)),
                                    static_cast<uid_t>(sqlite3_column_int64(*query, 1)));
            }
            if (oldest.empty()) {
                oldestIDCache_.reset();
                return std::nullopt;
            }
            oldestIDCache_ = std::move(oldest);
        }
        // Entries run from oldest to newest, so the first match is the answer. With (7, finder 0)
        // before (9, finder 501), a filter accepting only 501 gives 9, and no filter gives 7.
        for (const auto& [identifier, finder] : *oldestIDCache_) {
            if (!finderMatches || finderMatches(finder)) {
                return identifier;
            }
        }
        if (fresh) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

} // namespace tavrel::quarantine
