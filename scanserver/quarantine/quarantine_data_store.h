// KVQQuarantineDataStore: the threat list on disk, one SQLite 3 file ("quarantine_0501.db" in the
// product folder, mode 0600 with its -wal and -shm files, WAL journal, synchronous=FULL) holding
// one record per listed threat (KVQStoredThreat): its identifier, the time it was stored, an
// unused type, the threat dictionary as a binary property list, and the uid of the worker that
// found it (finderUID; 0, root, for records of files made before the column existed, which gain
// it when opened).
//
// Every change is committed before the call returns, so a crash or a stop never loses a listed
// threat. Several changes that must land together (a merge's remove and add, an add with the
// evictions that made room for it) run inside one Transaction.
//
// A file that cannot be opened or fails "PRAGMA quick_check" is moved aside under a time-stamped
// name and the store starts empty; the list of threats is not worth a scan server that never
// starts. A record whose threat does not decode is logged, never found, but keeps its id in
// allThreatIDs so that it can still be removed.
//
// For: the threat list (threat_list.h). Not for: deciding what is listed, merging, or announcing.
// Threads: one store per process, used only on the scan server's main thread.
#pragma once

#include "platform/plist/value.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace tavrel::quarantine {

inline constexpr std::string_view kQuarantineStoreFileName = "quarantine_0501.db";
inline constexpr std::string_view KVQStoredThreatEntityName = "KVQStoredThreat";
inline constexpr std::string_view KVQStoredThreatID = "threatID";
inline constexpr std::string_view KVQStoredThreatDate = "threatDate";
inline constexpr std::string_view KVQStoredThreatType = "threatType";
inline constexpr std::string_view KVQStoredThreatSerialisation = "threatSerialisation";
inline constexpr std::string_view KVQStoredThreatFinderUID = "finderUID";

// The scan server's wall clock: dates of stored threats and detections.
using WallClock = std::function<pl::Date()>;

// The store cannot be set up at all (the folder is missing, or even a fresh file cannot be made),
// or a caller broke the store's contract (a threat without identifier).
class QuarantineStoreError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class KVQQuarantineDataStore {
  public:
    // The store in the product folder under the root prefix.
    explicit KVQQuarantineDataStore(WallClock clock);
    KVQQuarantineDataStore(std::string directoryPath, WallClock clock);
    ~KVQQuarantineDataStore();
    KVQQuarantineDataStore(const KVQQuarantineDataStore&) = delete;
    KVQQuarantineDataStore& operator=(const KVQQuarantineDataStore&) = delete;

    // Changes made while a Transaction is open commit together, or not at all. One at a time.
    class Transaction {
      public:
        explicit Transaction(KVQQuarantineDataStore& store);
        // Rolls back unless committed.
        ~Transaction();
        Transaction(const Transaction&) = delete;
        Transaction& operator=(const Transaction&) = delete;
        // False (logged, and rolled back) when the transaction could not begin or commit.
        [[nodiscard]] bool commit();
        // Undoes the changes now, unless committed; the store's caches are read afresh.
        void rollback();

      private:
        KVQQuarantineDataStore& store_;
        bool open_ = false;
    };

    // Requires QDMThreatId (else QuarantineStoreError "threat to store does not contain
    // identifier"). False, logged, when the threat cannot be encoded or written.
    [[nodiscard]] bool addThreat(const pl::Dictionary& threat, uid_t finder = 0);
    // Removes every record with that id; true also when there was none. False, logged, on a
    // write failure.
    [[nodiscard]] bool removeThreatWithID(std::uint64_t identifier);
    std::optional<pl::Dictionary> findThreatWithID(std::uint64_t identifier);
    std::size_t count();
    // In the order the records were stored.
    std::vector<std::uint64_t> allThreatIDs();
    // The uid of the worker that found the listed threat; none when it is not listed.
    std::optional<uid_t> finderOfThreatWithID(std::uint64_t identifier);
    // The oldest stored threat, or the oldest of those whose finder `finderMatches` accepts.
    std::optional<std::uint64_t>
    identifierOfOldestThreat(const std::function<bool(uid_t finder)>& finderMatches = {});
    // Every change is already committed: nothing is left to save.
    bool saveDataStore() { return true; }

    const std::string& path() const { return path_; }

  private:
    struct Statements;

    void open();
    bool tryOpen(std::string& failure);
    void closeDatabase();
    void moveUnusableStoreAside(const std::string& failure);
    void forgetCaches();
    bool execute(const char* sql);
    bool addFinderColumnWhenMissing();

    WallClock clock_;
    std::string directory_;
    std::string path_;
    sqlite3* database_ = nullptr;
    std::unique_ptr<Statements> statements_;
    // Exact between changes; forgotten when a transaction rolls back.
    std::optional<std::size_t> countCache_;
    // Ids with their finders in ascending threatDate order (at most 200); none until the first
    // lookup and after its last id went. New records are never entered: they are the newest.
    std::optional<std::vector<std::pair<std::uint64_t, uid_t>>> oldestIDCache_;
};

} // namespace tavrel::quarantine
