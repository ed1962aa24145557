/*
 * Checks the digest cache of the on-access scanner twice over: as the vg_check_cache class, and
 * through the free functions that work on one shared cache between vg_check_start and
 * vg_check_stop. The class tests compare it with std::set, look at the balance and root of its
 * tree, and fill it past a small capacity.
 */
#include "onaccess/vg_check.h"

#include <gtest/gtest.h>
#include <random>
#include <set>

namespace tavrel::onaccess {
namespace {

// Writes front big-endian into bytes 0 to 3, so 0xdeadbeef becomes de ad be ef and byte order
// agrees with numeric order. Byte 31 lets two digests share their front and still differ.
vg_file_digest digestOf(std::uint32_t front, std::uint8_t last = 0) {
    vg_file_digest digest{};
    digest[0] = static_cast<std::uint8_t>(front >> 24);
    digest[1] = static_cast<std::uint8_t>(front >> 16);
    digest[2] = static_cast<std::uint8_t>(front >> 8);
    digest[3] = static_cast<std::uint8_t>(front);
    digest[31] = last;
    return digest;
}

TEST(CleanFileCacheTest, RandomOperationsAgreeWithAnOrderedSet) {
    vg_check_cache cache;
    std::set<vg_file_digest> reference;
    // The fixed seed replays the same sequence in each run, so the operation number in a failure
    // message leads back to the same step.
    std::mt19937 random(19);
    // Few distinct keys so adds repeat and lookups hit; keys differ only deep inside.
    std::uniform_int_distribution<int> keyPick(0, 4999);
    std::uniform_int_distribution<int> operation(0, 999);
    for (int i = 0; i < 100'000; ++i) {
        vg_file_digest key{};
        const int n = keyPick(random);
        // The key number is split over two distant bytes: 4999 is 0x1387, giving 0x13 in byte 7
        // and 0x87 in byte 20.
        key[7] = static_cast<std::uint8_t>(n >> 8);
        key[20] = static_cast<std::uint8_t>(n);
        const int op = operation(random);
        // Of 1000 draws one purges, 499 add and 500 look up, so the tree has time to grow between
        // purges.
        if (op == 0) {
            cache.purge();
            reference.clear();
        } else if (op < 500) {
            cache.add(key);
            reference.insert(key);
        } else {
            ASSERT_EQ(cache.contains(key), reference.count(key) == 1) << "operation " << i;
        }
        if (i % 5000 == 0) {
            ASSERT_TRUE(cache.balancedForTesting()) << "operation " << i;
        }
    }
    EXPECT_EQ(cache.size(), reference.size());
    EXPECT_TRUE(cache.balancedForTesting());
}

TEST(CleanFileCacheTest, SingleAndDoubleRotationsLeaveTheMiddleKeyAtTheRoot) {
    struct Case {
        const char* name;
        std::uint32_t order[3];
    };
    for (const Case& c :
         {Case{"single right-right", {1, 2, 3}}, Case{"single left-left", {3, 2, 1}},
          Case{"double right-left", {1, 3, 2}}, Case{"double left-right", {3, 1, 2}}}) {
        vg_check_cache cache;
        // The third add unbalances the tree. Adding 1, 3, 2 hangs 2 below 3 and 3 below 1, and two
        // rotations lift 2 to the top.
        for (std::uint32_t key : c.order) {
            cache.add(digestOf(key));
        }
        ASSERT_NE(cache.rootKeyForTesting(), nullptr) << c.name;
        EXPECT_EQ(*cache.rootKeyForTesting(), digestOf(2)) << c.name;
        EXPECT_TRUE(cache.balancedForTesting()) << c.name;
    }
}

TEST(CleanFileCacheTest, DigestsSharingTheFileIdAreDistinctKeys) {
    vg_check_cache cache;
    const vg_file_digest clean = digestOf(0xdeadbeef, 1);
    const vg_file_digest forged = digestOf(0xdeadbeef, 2);
    cache.add(clean);
    EXPECT_TRUE(cache.contains(clean));
    EXPECT_FALSE(cache.contains(forged));
    cache.add(forged);
    cache.add(clean);
    EXPECT_EQ(cache.size(), 2u);
    // Extreme values are ordinary keys.
    vg_file_digest zeros{}, ones;
    ones.fill(0xff);
    cache.add(zeros);
    cache.add(ones);
    EXPECT_TRUE(cache.contains(zeros));
    EXPECT_TRUE(cache.contains(ones));
}

TEST(CleanFileCacheTest, PurgeForgetsEveryEntry) {
    vg_check_start();
    for (std::uint32_t key = 0; key < 100; ++key) {
        vg_check_add(digestOf(key));
    }
    int found = 0;
    vg_check_file(digestOf(42), &found);
    EXPECT_EQ(found, 1);
    vg_check_purge();
    for (std::uint32_t key = 0; key < 100; ++key) {
        vg_check_file(digestOf(key), &found);
        ASSERT_EQ(found, 0);
    }
    vg_check_add(digestOf(7));
    vg_check_file(digestOf(7), &found);
    EXPECT_EQ(found, 1);
    vg_check_stop();
    // found still holds 1 here, so the 0 expected below shows that a stopped cache writes its
    // answer too.
    vg_check_file(digestOf(7), &found);
    EXPECT_EQ(found, 0);
}

TEST(CleanFileCacheTest, AFullCachePurgesBeforeItGrowsPastItsCapacity) {
    vg_check_cache cache(4);
    for (std::uint32_t key = 0; key < 4; ++key) {
        cache.add(digestOf(key));
    }
    cache.add(digestOf(3)); // present: no purge
    EXPECT_EQ(cache.size(), 4u);
    EXPECT_EQ(cache.fullPurges(), 0u);
    // The fifth distinct key meets four entries: all four go, then key 4 is stored, leaving a size
    // of 1.
    cache.add(digestOf(4));
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache.fullPurges(), 1u);
    EXPECT_TRUE(cache.contains(digestOf(4)));
    EXPECT_FALSE(cache.contains(digestOf(0)));
    EXPECT_EQ(vg_check_cache().capacity(), 1'048'576u);
}

} // namespace
} // namespace tavrel::onaccess
