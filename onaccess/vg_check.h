// The clean-file cache: the identities of files that scanned clean since the last purge, so a
// worker can allow a repeated access to an unchanged file without reading and scanning it again.
//
// A file's identity is the whole 32-byte digest the on-access extension puts behind the path of
// each scan request (kvq::kext_scan_request_digest). The 32-bit file id at the front of the
// request is never a key: anyone can make a file whose id collides with a cached clean one.
//
// The cache is a height-balanced search tree (single-pass insertion with one remembered
// rebalancing point, balance -1 left and +1 right) plus an allocation chain through every node,
// newest first, so a purge frees the nodes by walking the chain without touching the tree. It
// holds at most a capacity of entries (1,048,576 by default): an insertion into a full cache
// purges it first and logs that it did.
//
// Not for: deciding whether a file may be cached (the file check does) or when to purge (the
// reload and restart do).
// Threads: one mutex guards the tree and the chain; workers add and look up concurrently, the
// daemon's control purges. The lock is held only for the tree walk.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <pthread.h>

namespace tavrel::onaccess {

using vg_file_digest = std::array<std::uint8_t, 32>;

inline constexpr std::size_t VG_CHECK_DEFAULT_CAPACITY = 1'048'576;

// One cache: the tree, the chain and their mutex. The vg_check_* functions below work on the
// daemon's one instance; benchmarks and tests may hold their own.
class vg_check_cache {
  public:
    explicit vg_check_cache(std::size_t capacity = VG_CHECK_DEFAULT_CAPACITY);
    ~vg_check_cache();
    vg_check_cache(const vg_check_cache&) = delete;
    vg_check_cache& operator=(const vg_check_cache&) = delete;

    // Inserts unless present; a full cache is purged first (and the purge logged).
    void add(const vg_file_digest& digest);
    bool contains(const vg_file_digest& digest);
    void purge();

    std::size_t size();
    std::size_t capacity() const { return capacity_; }
    // Purges caused by a full cache since construction.
    std::size_t fullPurges();

    // The tree's shape, for tests: the root's key (nullptr when empty) and whether every node's
    // balance matches its subtrees' heights and every key is ordered.
    const vg_file_digest* rootKeyForTesting();
    bool balancedForTesting();

  private:
    struct Node {
        vg_file_digest key;
        std::int8_t balance;
        Node* link[2]; // 0 left (smaller keys), 1 right (larger keys)
        Node* nextAllocated;
    };

    void lock(const char* operation);
    void unlock(const char* operation);
    void removeAllLocked();
    static int checkSubtree(const Node* node, const vg_file_digest* low, const vg_file_digest* high,
                            bool& ok);

    pthread_mutex_t mutex_;
    Node head_{};            // link[1] is the root
    Node* newest_ = nullptr; // the allocation chain
    std::size_t count_ = 0;
    std::size_t fullPurges_ = 0;
    const std::size_t capacity_;
};

// Makes the daemon's cache empty, holding at most `capacity` entries.
void vg_check_start(std::size_t capacity = VG_CHECK_DEFAULT_CAPACITY);
// Removes every entry and ends the cache.
void vg_check_stop();
void vg_check_add(const vg_file_digest& digest);
// found = 1 when present, else 0.
void vg_check_file(const vg_file_digest& digest, int* found);
void vg_check_purge();
void vg_check_remove();

} // namespace tavrel::onaccess
