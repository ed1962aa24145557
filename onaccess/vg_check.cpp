/*
 * Remembers digests in a balanced tree that several threads search and fill, and drops them all at
 * once. The free functions at the end forward to a single instance, g_cache; without one,
 * additions and purges do nothing and lookups answer 0. Methods that read or change the tree hold
 * the mutex for the whole walk, and a failing mutex ends the process. The g_cache pointer itself
 * is outside that mutex, so vg_check_start has to precede the threads that use the cache and
 * vg_check_stop has to follow them.
 */
#include "onaccess/vg_check.h"

#include "onaccess/vg_exit.h"
#include "onaccess/vg_log.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

namespace tavrel::onaccess {

namespace {

// Only the sign counts. Bytes compare as unsigned, first byte first, so a key starting with 0x80
// sorts after one starting with 0x7f.
int compareKeys(const vg_file_digest& a, const vg_file_digest& b) {
    return std::memcmp(a.data(), b.data(), a.size());
}

[[noreturn]] void stopOnMutexFailure(const char* operation, int error) {
    vg_log_debug("%s: %s", operation, std::strerror(error));
    vg_exit(error, operation);
}

} // namespace

// Zero becomes 1, so the first insertion finds room instead of counting as a purge of a full
// cache.
vg_check_cache::vg_check_cache(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {
    if (const int error = pthread_mutex_init(&mutex_, nullptr); error != 0) {
        stopOnMutexFailure("vg_check_start", error);
    }
}

vg_check_cache::~vg_check_cache() {
    // Runs without the mutex: no other thread may be using the cache any more.
    removeAllLocked();
    pthread_mutex_destroy(&mutex_);
}

void vg_check_cache::lock(const char* operation) {
    if (const int error = pthread_mutex_lock(&mutex_); error != 0) {
        stopOnMutexFailure(operation, error);
    }
}

void vg_check_cache::unlock(const char* operation) {
    if (const int error = pthread_mutex_unlock(&mutex_); error != 0) {
        stopOnMutexFailure(operation, error);
    }
}

// The caller holds the mutex. Following the allocation chain needs no recursion and no tree order;
// head_ is a member, so only its links are cleared.
void vg_check_cache::removeAllLocked() {
    for (Node* node = newest_; node != nullptr;) {
        Node* older = node->nextAllocated;
        delete node;
        node = older;
    }
    newest_ = nullptr;
    head_.link[0] = head_.link[1] = nullptr;
    count_ = 0;
}

void vg_check_cache::add(const vg_file_digest& key) {
    bool purgedFull = false;
    lock("vg_check_insert");

    // Search, remembering the deepest unbalanced node (s) on the path and its parent (t).
    Node* t = &head_;
    // t starts at head_, whose right link is the root, so a rotation at the root is linked in like
    // any other.
    Node* s = head_.link[1];
    Node* p = s;
    Node* q = nullptr;
    int dir = 1;
    if (p != nullptr) {
        for (;;) {
            const int order = compareKeys(key, p->key);
            // A known key leaves before the capacity check, so it never purges a full cache.
            if (order == 0) {
                unlock("vg_check_insert");
                return;
            }
            dir = order > 0 ? 1 : 0;
            q = p->link[dir];
            if (q == nullptr) {
                break;
            }
            // Below the final s every node on the path is balanced, so s is the only node the new
            // leaf can push out of balance.
            if (q->balance != 0) {
                t = p;
                s = q;
            }
            p = q;
        }
    }

    // With a capacity of 3, the fourth new key empties the cache and becomes its only entry.
    if (count_ >= capacity_) {
        // A full cache starts again: every file seen since will be scanned once more.
        removeAllLocked();
        ++fullPurges_;
        purgedFull = true;
        // The nodes found by the search are freed now; a null p makes the new node the root and
        // skips the rebalancing, which would read them.
        p = nullptr;
    }

    q = new (std::nothrow) Node{key, 0, {nullptr, nullptr}, newest_};
    if (q == nullptr) {
        const int error = ENOMEM;
        unlock("vg_check_insert");
        vg_log_debug("vg_check_insert: malloc failed: %s", std::strerror(error));
        vg_exit(error, "vg_check_insert malloc");
    }
    newest_ = q;
    ++count_;

    if (p == nullptr) {
        head_.link[1] = q;
    } else {
        p->link[dir] = q;

        // Lean every node between s and the new leaf towards the leaf.
        const int a = compareKeys(key, s->key) > 0 ? 1 : 0;
        const std::int8_t towards = a == 1 ? 1 : -1;
        // When the new leaf hangs directly under s, r is that leaf and the loop ends before its
        // first step.
        Node* r = s->link[a];
        for (p = r; p != q;) {
            const int d = compareKeys(key, p->key) > 0 ? 1 : 0;
            p->balance = d == 1 ? 1 : -1;
            p = p->link[d];
        }

        // Only the root can be balanced here, since the search moves s to unbalanced nodes only;
        // the whole tree grows one level.
        if (s->balance == 0) {
            s->balance = towards;
        } else if (s->balance == -towards) {
            // The leaf filled the shorter side: the height of s is unchanged, so nothing above it
            // needs an update.
            s->balance = 0;
        } else {
            // s leaned towards the new leaf already: rotate.
            if (r->balance == towards) {
                // Single rotation: r takes the place of s. Adding 1, 2, 3 gives s = 1 and r = 2,
                // and 2 ends up above 1 and 3.
                p = r;
                s->link[a] = r->link[1 - a];
                r->link[1 - a] = s;
                s->balance = 0;
                r->balance = 0;
            } else {
                // Double rotation: the inner child p rises above both. Adding 1, 3, 2 gives s = 1,
                // r = 3 and p = 2, and 2 ends up above 1 and 3.
                p = r->link[1 - a];
                r->link[1 - a] = p->link[a];
                p->link[a] = r;
                s->link[a] = p->link[1 - a];
                p->link[1 - a] = s;
                // r took p's subtree on the leaning side and s the shorter one, so s now leans the
                // other way.
                if (p->balance == towards) {
                    s->balance = static_cast<std::int8_t>(-towards);
                    r->balance = 0;
                } else if (p->balance == 0) {
                    // A balanced p is the new leaf itself, which had no subtrees to hand out.
                    s->balance = 0;
                    r->balance = 0;
                } else {
                    s->balance = 0;
                    r->balance = towards;
                }
                p->balance = 0;
            }
            // Either rotation restores the height the subtree had before the insertion, so
            // relinking it under t completes the work.
            t->link[s == t->link[1] ? 1 : 0] = p;
        }
    }

    const std::size_t capacity = capacity_;
    unlock("vg_check_insert");
    // Logged after the unlock, so that other threads do not wait for the log.
    if (purgedFull) {
        vg_log_debug("vg_check_insert: cache full at %u entries, purged",
                     static_cast<unsigned>(capacity));
    }
}

bool vg_check_cache::contains(const vg_file_digest& key) {
    lock("vg_check_search");
    const Node* node = head_.link[1];
    while (node != nullptr) {
        const int order = compareKeys(key, node->key);
        if (order == 0) {
            break;
        }
        node = node->link[order > 0 ? 1 : 0];
    }
    unlock("vg_check_search");
    // Only compared with null: once the mutex is released, a purge may free the node.
    return node != nullptr;
}

void vg_check_cache::purge() {
    // Leaves fullPurges_ alone, which counts only the purges that add makes.
    lock("vg_check_remove");
    removeAllLocked();
    unlock("vg_check_remove");
}

std::size_t vg_check_cache::size() {
    lock("vg_check_search");
    const std::size_t count = count_;
    unlock("vg_check_search");
    return count;
}

std::size_t vg_check_cache::fullPurges() {
    lock("vg_check_search");
    const std::size_t purges = fullPurges_;
    unlock("vg_check_search");
    return purges;
}

// The pointer leads into a live node, so it is valid only until the next purge, including one made
// by add.
const vg_file_digest* vg_check_cache::rootKeyForTesting() {
    lock("vg_check_search");
    const vg_file_digest* root = head_.link[1] == nullptr ? nullptr : &head_.link[1]->key;
    unlock("vg_check_search");
    return root;
}

// Height of the subtree, checking order and balance factors on the way.
int vg_check_cache::checkSubtree(const Node* node, const vg_file_digest* low,
                                 const vg_file_digest* high, bool& ok) {
    if (node == nullptr) {
        return 0;
    }
    if ((low != nullptr && compareKeys(node->key, *low) <= 0) ||
        (high != nullptr && compareKeys(node->key, *high) >= 0)) {
        ok = false;
    }
    // Each side inherits the outer bounds and gets this key as the inner one, so a key misplaced
    // several levels down is found too.
    const int left = checkSubtree(node->link[0], low, &node->key, ok);
    const int right = checkSubtree(node->link[1], &node->key, high, ok);
    // Left height 1 and right height 2 require a stored balance of 1.
    if (right - left != node->balance) {
        ok = false;
    }
    return 1 + (left > right ? left : right);
}

bool vg_check_cache::balancedForTesting() {
    lock("vg_check_search");
    bool ok = true;
    checkSubtree(head_.link[1], nullptr, nullptr, ok);
    std::size_t chained = 0;
    for (const Node* node = newest_; node != nullptr; node = node->nextAllocated) {
        ++chained;
    }
    // A node missing from the chain would never be freed by a purge, so the chain must be as long
    // as the count.
    ok = ok && chained == count_;
    unlock("vg_check_search");
    return ok;
}

namespace {
std::unique_ptr<vg_check_cache> g_cache;
} // namespace

void vg_check_start(std::size_t capacity) {
    // A second start replaces the earlier cache and frees its entries.
    g_cache = std::make_unique<vg_check_cache>(capacity);
}

void vg_check_stop() {
    g_cache.reset();
}

void vg_check_add(const vg_file_digest& digest) {
    if (g_cache) {
        g_cache->add(digest);
    }
}

void vg_check_file(const vg_file_digest& digest, int* found) {
    *found = g_cache && g_cache->contains(digest) ? 1 : 0;
}

void vg_check_purge() {
    vg_check_remove();
}

void vg_check_remove() {
    if (g_cache) {
        g_cache->purge();
    }
}

} // namespace tavrel::onaccess
