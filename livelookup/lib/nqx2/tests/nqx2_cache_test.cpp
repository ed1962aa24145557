// Memory and disk answer cache, expiry rules, keys, and the cache file's defences.

#include "livelookup/lib/nqx2/tests/nqx2_engine_fixture.h"
#include "livelookup/lib/pmv/log/pmv_log.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Each test starts an engine on its own temporary directory, then stores and looks up through put
// and get, which hand the cache their times explicitly. A disk size of 0 leaves the memory cache
// alone at work; DISK_SIZE adds the file, and a restart or a memory flush then forces lookups to
// go to it. Keys are written by hand, so that the set they fall in, (k0 ^ k1) modulo the entry
// count, is known in advance. Log lines are captured so that a refused file can be told by its
// message.
constexpr std::uint32_t NOW = 1'800'000'000;
// Exactly 64 memory entries, so that keys k0 = j * 64, k1 = r share the set starting at r.
constexpr std::uint32_t MEMORY_ENTRIES = 64;
constexpr std::uint32_t DISK_ENTRIES = 64;
// Exactly 64 entries of 36 bytes, 2304 bytes, after the header. With as many disk entries as
// memory entries, a key's set starts at the same number in both.
constexpr std::uint32_t DISK_SIZE = NQX2_CACHE_HEADER_SIZE + 36 * DISK_ENTRIES;

// Held while a line and its newline are appended, so that lines logged by several threads do not
// mix.
std::mutex captured_mutex;
std::string captured_log;

void capture_line(std::uint32_t, const char* line) {
    std::lock_guard<std::mutex> lock(captured_mutex);
    captured_log += line;
    captured_log += '\n';
}

class Nqx2CacheTest : public ::testing::Test {
  protected:
    // The clock is replaced before a test can start an engine. The previous log hook and level are
    // kept for TearDown to put back.
    void SetUp() override {
        Nqx2FakeClock::install(NOW);
        char pattern[] = "/tmp/nqx2-cache-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory = pattern;
        file = directory + "/nqx3_cache.dat";
        captured_log.clear();
        previous_line_out = pmv_log_hook_line_out(capture_line);
        previous_level = pmv_log_set_level(7);
    }
    // The engine stops while its directory, the fake clock and the log hook are still in place.
    // Some tests have stopped it themselves by then, so a second stop has to be harmless.
    void TearDown() override {
        engine.stop();
        nqx2_shutdown();
        pmv_log_hook_line_out(previous_line_out);
        pmv_log_set_level(previous_level);
        Nqx2FakeClock::restore();
        std::filesystem::remove_all(directory);
    }

    // Returns the engine's result for the test to check. Called again after engine.stop(), it
    // opens the same directory, which is how the tests reopen a cache file.
    std::uint32_t start(std::uint32_t disk_size) {
        Nqx2EngineOptions options;
        options.cache_entries = MEMORY_ENTRIES;
        options.disk_size = disk_size;
        options.directory = directory;
        return engine.start(options);
    }

    // The defaults give an answer a life of 600 seconds from NOW. Tests pass an older stored_at to
    // choose which entry is evicted first, and their own expiry to test ageing.
    static void put(NQX2_KEY key, const std::string& text, std::uint32_t stored_at = NOW,
                    std::uint32_t expiry = NOW + 600) {
        nqx2_internal_cache_put(&key, expiry, stored_at, text.data(),
                                static_cast<std::uint32_t>(text.size()));
    }

    struct Found {
        bool found;
        std::uint32_t flags;
        std::string text;
    };
    // A miss is no error: the call still returns NQX2_OK, and only the FOUND bit tells the two
    // apart. The text is cut to text_length in both cases, so a miss that reported a length would
    // show up as text. The default capacity of 65 holds the longest answer that put stores here,
    // 45 characters.
    static Found get(NQX2_KEY key, std::uint32_t flags = 0, std::uint32_t now = NOW,
                     std::uint32_t capacity = 65) {
        std::string buffer(capacity, '\0');
        NQX2_CACHE_LOOKUP lookup{key, buffer.data(), capacity, now, flags, 0, 0, 0};
        EXPECT_EQ(nqx2_internal_cache_get(&lookup), NQX2_OK);
        return {(lookup.flags_out & NQX2_CACHE_FLAG_FOUND) != 0, lookup.flags_out,
                std::string(buffer.data(), lookup.text_length)};
    }

    std::string directory;
    std::string file;
    Nqx2TestEngine engine;
    PMV_LOG_LINE_OUT previous_line_out = nullptr;
    std::uint32_t previous_level = 8;
};

// The alphabet repeats every 26 letters while a part holds 20, so the parts start with different
// letters: 'a', then 'u' at 20 and 'o' at 40. Swapped or repeated parts therefore never compare
// equal.
std::string answer(std::size_t length) {
    std::string text;
    for (std::size_t at = 0; at < length; ++at) {
        text += static_cast<char>('a' + at % 26);
    }
    return text;
}

// A part holds 20 characters, and part n of an answer is stored under k1 + 8 * n. An answer of 19
// fits in one part; one of 20 fills the first and needs a second to end the chain; one of 45 is
// split 20, 20 and 5.
TEST_F(Nqx2CacheTest, AnswersOfOneTwoAndThreePartsComeBackWhole) {
    ASSERT_EQ(start(0), NQX2_OK);
    const struct {
        std::size_t length;
        bool has_second_part;
    } cases[] = {{19, false}, {20, true}, {45, true}};
    std::uint32_t r = 0;
    for (const auto& row : cases) {
        SCOPED_TRACE(row.length);
        const NQX2_KEY key{{64, r}};
        r += 1;
        put(key, answer(row.length));
        const Found found = get(key);
        EXPECT_TRUE(found.found);
        EXPECT_EQ(found.flags, NQX2_CACHE_FLAG_FOUND);
        EXPECT_EQ(found.text, answer(row.length));
        // Looks up the second part as if it were an answer of its own, which shows whether it was
        // written.
        EXPECT_EQ(get(NQX2_KEY{{64, key.word[1] + 8}}).found, row.has_second_part);
    }
    // The 20-character answer's second part holds no text.
    EXPECT_EQ(get(NQX2_KEY{{64, 1 + 8}}).text, "");
    // Three whole answers, the second parts of two of them, and the lookup just above make six. An
    // answer of several parts counts as one hit, and the miss for the 19-character row counts as
    // none.
    EXPECT_EQ(nqx2_test_get_u32(NQX2_ENUM_ATTRIBUTE_U32_STAT_COUNT_L1_CACHE_HIT), 6u);
}

// Every key with k0 = j * 64 and k1 = 0 starts at entry 0, where a set has eight ways. The long
// answer's first part and the seven short answers fill it, so the ninth key must evict one.
TEST_F(Nqx2CacheTest, FullSetEvictsTheOldestAndInvalidatesTheRestOfItsAnswer) {
    ASSERT_EQ(start(0), NQX2_OK);
    const NQX2_KEY long_answer{{64, 0}};
    put(long_answer, answer(45), NOW - 100);
    ASSERT_TRUE(get(NQX2_KEY{{64, 8}}).found); // its second part, read on its own
    for (std::uint32_t j = 2; j <= 8; ++j) {
        // Stored between NOW - 48 and NOW - 42, all later than the long answer's NOW - 100, which
        // makes its first part the oldest entry of the set.
        put(NQX2_KEY{{j * 64, 0}}, "w" + std::to_string(j), NOW - 50 + j);
    }
    put(NQX2_KEY{{9 * 64, 0}}, "newest", NOW);
    // The other two parts lie in the sets at 8 and 16, which were never full. They are gone only
    // because evicting the first part also invalidates what follows it.
    EXPECT_FALSE(get(long_answer).found);
    EXPECT_FALSE(get(NQX2_KEY{{64, 8}}).found);
    EXPECT_FALSE(get(NQX2_KEY{{64, 16}}).found);
    for (std::uint32_t j = 2; j <= 9; ++j) {
        EXPECT_TRUE(get(NQX2_KEY{{j * 64, 0}}).found) << j;
    }
}

TEST_F(Nqx2CacheTest, GraceAndImplausibleExpiry) {
    ASSERT_EQ(start(0), NQX2_OK);
    ASSERT_EQ(nqx2_internal_cache_ttl_maximum_get(), 43'200u);
    const NQX2_KEY expired{{64, 0}};
    put(expired, "w", NOW - 605, NOW - 5); // a 600-s TTL, 5 s past
    EXPECT_FALSE(get(expired).found);
    const Found graced = get(expired, NQX2_CACHE_FLAG_GRACE);
    EXPECT_TRUE(graced.found);
    EXPECT_EQ(graced.flags, NQX2_CACHE_FLAG_FOUND | NQX2_CACHE_FLAG_EXPIRED);
    // One second beyond the maximum of 43,200. Such an expiry is treated as already past, yet the
    // answer is returned with the EXPIRED flag even though the lookup did not ask for grace.
    const NQX2_KEY far{{64, 1}};
    put(far, "w", NOW, NOW + 43'201);
    EXPECT_EQ(get(far).flags, NQX2_CACHE_FLAG_FOUND | NQX2_CACHE_FLAG_EXPIRED);
    // The highest 32-bit value is exempt from the maximum and does not count as expired.
    const NQX2_KEY forever{{64, 2}};
    put(forever, "w", NOW, 0xFFFFFFFFu);
    EXPECT_EQ(get(forever).flags, NQX2_CACHE_FLAG_FOUND);
}

// A type outside 0 to 5 gives result 18. Within the range the result is 1 and exists tells whether
// there is an answer to keep, so {3, 'm'}, which exists with a TTL of 0, differs from {1, 'd'},
// which does not exist.
TEST_F(Nqx2CacheTest, TtlTableFollowsTheListAndTheTypeRules) {
    ASSERT_EQ(start(0), NQX2_OK);
    const struct {
        std::int32_t type;
        char answer_class;
        std::uint32_t result;
        std::uint32_t exists;
        std::uint32_t ttl;
    } cases[] = {
        {0, 'w', 1, 1, 600}, {4, 'n', 1, 1, 43'200}, {5, '\0', 1, 0, 0},  {0, '\0', 1, 1, 600},
        {1, 'd', 1, 0, 0},   {2, 'd', 1, 1, 600},    {3, 'x', 1, 1, 600}, {3, 'm', 1, 1, 0},
        {0, 'e', 1, 0, 0},   {6, 'w', 18, 0, 0},     {-1, 'w', 18, 0, 0},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(std::to_string(row.type) + row.answer_class);
        // Starting from 9, a value no row expects, shows that both outputs are written, on the
        // error rows too.
        std::uint32_t exists = 9;
        std::uint32_t ttl = 9;
        EXPECT_EQ(nqx2_internal_cache_ttl_get(row.type, row.answer_class, &exists, &ttl),
                  row.result);
        EXPECT_EQ(exists, row.exists);
        EXPECT_EQ(ttl, row.ttl);
    }
}

// The two keys differ in letter case and in the label's third character, so their being equal
// proves both rules at once. The expected hash is then worked out here independently: another hash
// with the same two properties would still fail, and would no longer find answers already stored
// in a cache file.
TEST_F(Nqx2CacheTest, KeysAreCaseBlindFnvWithTheZoneLabelFirst) {
    ASSERT_EQ(start(0), NQX2_OK);
    EXPECT_EQ(nqx2_internal_hash_kind(), 2u);
    NQX2_HASH_STATE state;
    NQX2_KEY label_key;
    NQX2_KEY upper;
    NQX2_KEY lower;
    nqx2_internal_key_start(&state, "ip", &label_key);
    nqx2_internal_key_feed(&state, "Example.COM", 11, &upper);
    nqx2_internal_key_start(&state, "ipx", &label_key); // only two label characters count
    nqx2_internal_key_feed(&state, "example.com", 11, &lower);
    EXPECT_EQ(upper.word[0], lower.word[0]);
    EXPECT_EQ(upper.word[1], lower.word[1]);
    // fmix64 of FNV-1a 64 over "ipexample.com"
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (const char c : std::string("ipexample.com")) {
        h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
    }
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    // The high half of the hash is word 0 and the low half word 1.
    EXPECT_EQ(lower.word[0], static_cast<std::uint32_t>(h >> 32));
    EXPECT_EQ(lower.word[1], static_cast<std::uint32_t>(h));
    EXPECT_EQ(nqx2_internal_hash32("A", 1), nqx2_internal_hash32("a", 1));
    EXPECT_NE(nqx2_internal_hash32("a", 1), 0u);
}

// Type 4 is keyed under the label "w", the host in lower case and the path with a slash put before
// it, so the key covers "wshop.example/cart?id=1".
TEST_F(Nqx2CacheTest, AddedEntryIsFoundUnderItsTypeHostAndPathKey) {
    ASSERT_EQ(start(0), NQX2_OK);
    ASSERT_EQ(nqx2_cache_add_entry(4, "Shop.Example", "cart?id=1", "w\tshopping", NOW, NOW + 60),
              NQX2_OK);
    EXPECT_EQ(nqx2_cache_add_entry(6, "shop.example", nullptr, "w", NOW, NOW + 60), 10u);
    NQX2_HASH_STATE state;
    NQX2_KEY key;
    nqx2_internal_key_start(&state, "w", &key);
    nqx2_internal_key_feed(&state, "shop.example", 12, &key);
    // The key after the host alone must miss, since the entry belongs to the one path. Feeding the
    // path then carries on from the same hash state.
    EXPECT_FALSE(get(key).found);
    nqx2_internal_key_feed(&state, "/cart?id=1", 10, &key);
    EXPECT_EQ(get(key).text, "w\tshopping");
}

TEST_F(Nqx2CacheTest, ConcurrentStoresLookupsAndCountsStayConsistent) {
    ASSERT_EQ(start(0), NQX2_OK);
    constexpr int threads = 4;
    constexpr int rounds = 2000;
    std::vector<std::thread> workers;
    for (int worker = 0; worker < threads; ++worker) {
        workers.emplace_back([worker] {
            for (int round = 0; round < rounds; ++round) {
                // Each worker has its own k0, but all of them are multiples of 64, so the workers
                // compete for the same sets. The lookup must directly follow its own store: key
                // (64, 0) keeps its second part under (64, 8), which round 8 overwrites with a
                // first part.
                const NQX2_KEY key{{64 * static_cast<std::uint32_t>(worker + 1),
                                    static_cast<std::uint32_t>(round % 40)}};
                put(key, answer(45));
                const Found found = get(key);
                // A miss is allowed, because another worker may have evicted a part in between. An
                // answer that is found must be whole.
                if (found.found && found.text != answer(45)) {
                    ADD_FAILURE() << "torn answer: " << found.text;
                }
                nqx2_statistic_increment(NQX2_ENUM_ATTRIBUTE_U32_STAT_COUNT_EXTERNAL_STAT);
            }
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    // Exactly 4 * 2000 = 8000; one lost increment among the threads would fail this.
    EXPECT_EQ(nqx2_test_get_u32(NQX2_ENUM_ATTRIBUTE_U32_STAT_COUNT_EXTERNAL_STAT),
              static_cast<std::uint32_t>(threads * rounds));
}

TEST_F(Nqx2CacheTest, DiskCacheSurvivesARestartAndRefillsMemory) {
    ASSERT_EQ(start(DISK_SIZE), NQX2_OK);
    ASSERT_TRUE(nqx2_internal_cache_disk_is_open());
    const NQX2_KEY key{{64, 5}};
    put(key, answer(45));
    engine.stop();

    struct stat status {};
    ASSERT_EQ(stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(static_cast<std::uint32_t>(status.st_size), DISK_SIZE);
    std::ifstream in(file, std::ios::binary);
    unsigned char header[12] = {};
    in.read(reinterpret_cast<char*>(header), sizeof header);
    // The header is compared byte for byte, so a change of the file format has to be made here as
    // well.
    const unsigned char expected_header[12] = {'q', 'v', 'k', 'r', 1, 0, 0, 0, 2, 0, 0, 0};
    EXPECT_EQ(std::memcmp(header, expected_header, sizeof header), 0);

    ASSERT_EQ(start(DISK_SIZE), NQX2_OK);
    // Memory is empty after the restart, so this answer comes from the file and counts as one L2
    // hit for its three parts. It is copied into memory on the way, which is why the same lookup
    // below counts as an L1 hit.
    EXPECT_EQ(get(key).text, answer(45));
    EXPECT_EQ(nqx2_test_get_u32(NQX2_ENUM_ATTRIBUTE_U32_STAT_COUNT_L2_CACHE_HIT), 1u);
    EXPECT_EQ(get(key).text, answer(45));
    EXPECT_EQ(nqx2_test_get_u32(NQX2_ENUM_ATTRIBUTE_U32_STAT_COUNT_L1_CACHE_HIT), 1u);
}

// Disk sets overlap: the set starting at 13 is the last five entries of the one starting at 10.
// A store into one must be seen by the next store into the other, or that one takes the entry
// for empty and overwrites it.
TEST_F(Nqx2CacheTest, AStoreIntoAnOverlappingDiskSetIsKeptByTheNextStores) {
    ASSERT_EQ(start(DISK_SIZE), NQX2_OK);
    ASSERT_TRUE(nqx2_internal_cache_disk_is_open());
    EXPECT_FALSE(get(NQX2_KEY{{0, 10}}).found); // reads the set starting at 10 while empty
    const NQX2_KEY overlapping{{0, 13}};
    put(overlapping, "b"); // the set starting at 13, in way 3 of the one starting at 10
    // With entry 13 taken, the five stores land in entries 10, 11, 12, 14 and 15. A store that
    // still believed the set to be as empty as the first lookup saw it would write j = 4 over
    // entry 13. Six entries in eight ways need no eviction, so all of them must be found
    // afterwards.
    for (std::uint32_t j = 1; j <= 5; ++j) {
        put(NQX2_KEY{{64 * j, 10}}, "x"); // ways 0 to 2, then past the taken way 3
    }
    // Without the flush, memory would answer and the lookups would show nothing about the file.
    nqx2_flush_memory_cache();
    EXPECT_EQ(get(overlapping).text, "b");
    EXPECT_EQ(get(NQX2_KEY{{64 * 5, 10}}).text, "x");
    engine.stop();
    ASSERT_EQ(start(DISK_SIZE), NQX2_OK);
    EXPECT_EQ(get(overlapping).text, "b");
    for (std::uint32_t j = 1; j <= 5; ++j) {
        EXPECT_EQ(get(NQX2_KEY{{64 * j, 10}}).text, "x") << j;
    }
}

// Reads of the cache file, counted through the platform table the engine calls.
std::atomic<int> file_reads{0};
// The real read function, null until count_file_reads saves it, which it does before
// counted_file_read is installed.
decltype(NQX2_OEM_OPTIONAL::file_read) platform_file_read = nullptr;

std::uint32_t counted_file_read(NQX2_OEM_FILE* file, std::uint32_t offset, std::uint32_t length,
                                void* buffer) {
    ++file_reads;
    return platform_file_read(file, offset, length, buffer);
}

// Copies the current table, swaps in the counting read and installs the result. Call it once after
// an engine start: a second call on the same table would save counted_file_read as the platform
// function, and it would then call itself without end. The counter is cleared last, so reads made
// while opening the file are left out.
void count_file_reads() {
    NQX2_OEM_OPTIONAL table = nqx2_internal_oem_optional();
    platform_file_read = table.file_read;
    table.file_read = counted_file_read;
    ASSERT_EQ(nqx2_initialize_oem_optional(&table), NQX2_OK);
    file_reads = 0;
}

// Most lookups are of addresses the disk does not hold and most stores find a free way: a new
// file is never read for them, an older one once a block; an answer the disk does hold still
// comes from it, after a restart too.
TEST_F(Nqx2CacheTest, TheDiskIsReadOnceABlockForWhatItCannotHold) {
    const auto misses = [] {
        // Thirteen keys, r = 2 to 38. The step of 3 keeps the parts of different answers apart: r,
        // r + 8 and r + 16 leave the remainders 2, 1 and 0 when divided by 3, so no two parts
        // share a key.
        for (std::uint32_t r = 2; r < 40; r += 3) {
            EXPECT_FALSE(get(NQX2_KEY{{64, r}}).found) << r;
        }
    };
    ASSERT_EQ(start(DISK_SIZE), NQX2_OK);
    ASSERT_TRUE(nqx2_internal_cache_disk_is_open());
    count_file_reads();
    misses();
    EXPECT_EQ(file_reads, 0); // a new file holds nothing
    for (std::uint32_t r = 2; r < 40; r += 3) {
        put(NQX2_KEY{{128, r}}, answer(45));
    }
    // 39 parts stored, each of which read the file before. A key whose one-byte tag matches
    // another's in its set still reads the set (about one comparison in 128).
    EXPECT_LE(file_reads, 2);
    engine.stop();

    ASSERT_EQ(start(DISK_SIZE), NQX2_OK);
    count_file_reads();
    EXPECT_FALSE(get(NQX2_KEY{{64, 1}}).found);
    EXPECT_EQ(file_reads, 1); // the whole block
    // These sets now hold the answers stored under k0 = 128, so each miss is decided among other
    // keys' entries. The two further reads allowed are for chance tag matches.
    misses();
    EXPECT_LE(file_reads, 3);
    for (std::uint32_t r = 2; r < 40; r += 3) {
        EXPECT_EQ(get(NQX2_KEY{{128, r}}).text, answer(45)) << r;
    }
    // One hit for each of the 13 answers, not one for each of their 39 parts.
    EXPECT_EQ(nqx2_test_get_u32(NQX2_ENUM_ATTRIBUTE_U32_STAT_COUNT_L2_CACHE_HIT), 13u);
}

// A store writes the file outside the cache lock: lookups that go to the disk meanwhile (the
// memory cache emptied under them) find each key's answer whole or not at all.
TEST_F(Nqx2CacheTest, LookupsFromTheDiskDuringStoresFindAnswersWhole) {
    ASSERT_EQ(start(DISK_SIZE), NQX2_OK);
    ASSERT_TRUE(nqx2_internal_cache_disk_is_open());
    constexpr std::uint32_t keys = 12;
    // Key r's answers: 45 characters, all the letter of its round, so a mixed one is torn.
    const auto answer_of_round = [](int round) {
        return std::string(45, static_cast<char>('a' + round % 26));
    };
    std::atomic<bool> storing{true};
    std::thread store([&] {
        for (int round = 0; round < 400; ++round) {
            // The step of 3 keeps the keys' parts apart here too, so a mixed answer can only come
            // from two rounds of the same key.
            for (std::uint32_t r = 0; r < keys; ++r) {
                put(NQX2_KEY{{64, r * 3}}, answer_of_round(round));
            }
        }
        storing = false;
    });
    // Counted so that the test cannot pass by missing every time. A store may put an answer back
    // into memory after the flush, so not every one counted need have come from the file.
    int found_on_disk = 0;
    while (storing) {
        nqx2_flush_memory_cache();
        for (std::uint32_t r = 0; r < keys; ++r) {
            const Found found = get(NQX2_KEY{{64, r * 3}});
            if (!found.found) {
                continue;
            }
            ++found_on_disk;
            // The length is tested first, so text[0] is read only from a text of 45 characters.
            if (found.text.size() != 45 ||
                found.text.find_first_not_of(found.text[0]) != std::string::npos) {
                ADD_FAILURE() << "torn answer: " << found.text;
            }
        }
    }
    store.join();
    EXPECT_GT(found_on_disk, 0);
    // With the storing thread joined, the file must hold the last round: 399 % 26 is 9, so the
    // answer is all 'j'.
    nqx2_flush_memory_cache();
    EXPECT_EQ(get(NQX2_KEY{{64, 0}}).text, answer_of_round(399));
}

TEST_F(Nqx2CacheTest, DiskSizeZeroIsMemoryOnlyAndALargerFileIsUsedUpToTheSize) {
    ASSERT_EQ(start(0), NQX2_OK);
    EXPECT_FALSE(nqx2_internal_cache_disk_is_open());
    EXPECT_FALSE(std::filesystem::exists(file));
    engine.stop();

    {
        // A file longer than the configured size, all zero bytes and without a header. The engine
        // must take it into use and neither cut it down nor extend it, as the size check at the
        // end shows.
        const int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, 100'000), 0);
        close(fd);
    }
    ASSERT_EQ(start(DISK_SIZE), NQX2_OK);
    EXPECT_TRUE(nqx2_internal_cache_disk_is_open());
    EXPECT_EQ(nqx2_internal_oem_optional().file_size != nullptr, true);
    put(NQX2_KEY{{64, 5}}, "w");
    engine.stop();
    EXPECT_EQ(std::filesystem::file_size(file), 100'000u);
}

// Writes one entry straight into the file at the place its key's set starts.
void write_disk_entry(const std::string& path, std::uint32_t k0, std::uint32_t k1, char fill,
                      bool continued) {
    // Zeroed first, so a short text is followed by zero bytes.
    NQX2_CACHE_ENTRY entry{};
    entry.key[0] = k0;
    entry.key[1] = k1;
    entry.expiry = NOW + 600;
    entry.stored_at = NOW;
    // Filling all 20 bytes is what marks an entry as continued; five characters leave zero bytes,
    // which end the chain.
    std::memset(entry.text, fill, continued ? 20 : 5);
    // The same place the engine computes. A set of eight must not run past entry 63, so a start
    // above 56 is folded to its low three bits: 60 becomes 4, while 56 stays.
    std::uint32_t r = (k0 ^ k1) % DISK_ENTRIES;
    r = r <= DISK_ENTRIES - 8 ? r : (r & 7u);
    const int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, &entry, sizeof entry, NQX2_CACHE_HEADER_SIZE + 36 * r),
              static_cast<ssize_t>(sizeof entry));
    close(fd);
}

TEST_F(Nqx2CacheTest, AChainThatNeverEndsIsAMissWithoutOverRead) {
    ASSERT_EQ(start(DISK_SIZE), NQX2_OK);
    // The first start has created the file with a valid header; the entries are then written with
    // no engine running on it.
    engine.stop();
    // Parts 0 to 7 of key (64, 0) all say "continued"; k1 = 0, 8, ..., 56 land in eight distinct
    // sets.
    for (std::uint32_t part = 0; part < 8; ++part) {
        write_disk_entry(file, 64, 8 * part, 'z', true);
    }
    ASSERT_EQ(start(DISK_SIZE), NQX2_OK);
    // Capacity 161 is room for all eight parts and one byte more, and 1000 is far beyond that, so
    // the miss is not just a matter of a small buffer.
    for (const std::uint32_t capacity : {1u, 20u, 65u, 161u, 1000u}) {
        SCOPED_TRACE(capacity);
        const Found found = get(NQX2_KEY{{64, 0}}, 0, NOW, capacity);
        EXPECT_FALSE(found.found);
        EXPECT_EQ(found.text, "");
    }
    // A well-formed chain in the same file still reads.
    write_disk_entry(file, 64, 1, 'y', true);
    write_disk_entry(file, 64, 9, 'y', false);
    engine.stop();
    // The restart makes the engine read the file again, including the two entries just written
    // behind its back.
    ASSERT_EQ(start(DISK_SIZE), NQX2_OK);
    EXPECT_EQ(get(NQX2_KEY{{64, 1}}).text, std::string(20, 'y') + "yyyyy");
}

enum class Hostile { symlink, fifo, other_owner, group_writable, locked };

// Each row puts the cache file into a state the engine must refuse. A refusal is not a failed
// start: the engine runs, memory still serves answers, and the log gives the reason.
TEST_F(Nqx2CacheTest, HostileCacheFilesLeaveTheEngineMemoryOnly) {
    const struct {
        Hostile kind;
        const char* logged;
    } cases[] = {
        {Hostile::symlink, "Failed to open NQX cache file"},
        {Hostile::fifo, "not a regular file"},
        {Hostile::other_owner, "owned by another user"},
        {Hostile::group_writable, "writable by other users"},
        {Hostile::locked, "in use by another process"},
    };
    const std::string target = directory + "/target";
    for (const auto& row : cases) {
        SCOPED_TRACE(row.logged);
        // Clears away the file left by the previous row, so that each kind is built from nothing.
        std::filesystem::remove(file);
        captured_log.clear();
        int holder = -1;
        switch (row.kind) {
        case Hostile::symlink:
            // The link's target holds a known word, read back at the end to show that the engine
            // did not write through the link.
            std::ofstream(target) << "keep";
            ASSERT_EQ(symlink(target.c_str(), file.c_str()), 0);
            break;
        case Hostile::fifo:
            ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
            break;
        case Hostile::other_owner:
            std::ofstream(file) << "";
            // A private mode leaves the foreign owner as the only reason for a refusal.
            ASSERT_EQ(chmod(file.c_str(), 0600), 0);
            ASSERT_EQ(chown(file.c_str(), geteuid() == 0 ? 65534 : 0, 65534), 0)
                << "the test runs as root, as CI does";
            break;
        case Hostile::group_writable:
            std::ofstream(file) << "";
            // Set with chmod because the umask could remove the group's write bit from the mode
            // given at creation.
            ASSERT_EQ(chmod(file.c_str(), 0620), 0);
            break;
        case Hostile::locked: {
            // The holder stays open until the engine has started and stopped; closing it earlier
            // would release the lock and let the engine use the file.
            holder = open(file.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
            ASSERT_GE(holder, 0);
            // A separate open file description conflicts as another process's would.
            ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
            break;
        }
        }
        ASSERT_EQ(start(DISK_SIZE), NQX2_OK);
        EXPECT_FALSE(nqx2_internal_cache_disk_is_open());
        put(NQX2_KEY{{64, 3}}, answer(45));
        EXPECT_EQ(get(NQX2_KEY{{64, 3}}).text, answer(45));
        EXPECT_NE(captured_log.find(row.logged), std::string::npos) << captured_log;
        EXPECT_NE(captured_log.find("nqx2_oem_file_open(name=\"nqx3_cache.dat\""),
                  std::string::npos);
        engine.stop();
        if (holder >= 0) {
            close(holder);
        }
    }
    std::ifstream kept(target);
    std::string content;
    kept >> content;
    EXPECT_EQ(content, "keep");
}

TEST_F(Nqx2CacheTest, SecondEngineOnTheSameFileRunsMemoryOnlyUntilTheFirstCloses) {
    ASSERT_EQ(start(DISK_SIZE), NQX2_OK);
    ASSERT_TRUE(nqx2_internal_cache_disk_is_open());
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child inherits the mapping and the descriptor; a fresh engine must still be
        // refused, as a second daemon would be.
        NQX2_OEM_FILE* second = nqx2_internal_oem_optional().file_open("nqx3_cache.dat", DISK_SIZE);
        // Exit code 0 means the file was refused. _exit skips destructors and the fixture's
        // TearDown, which would otherwise remove the directory the parent is still using.
        _exit(second == nullptr ? 0 : 1);
    }
    int status = 0;
    // The child must be gone before the restart below, since it holds a copy of the locked
    // descriptor.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    engine.stop();
    ASSERT_EQ(start(DISK_SIZE), NQX2_OK);
    EXPECT_TRUE(nqx2_internal_cache_disk_is_open());
}

} // namespace
