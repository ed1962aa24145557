// The answer cache: keys, the memory cache in the arena, the disk cache through the platform's
// file functions, the expiry rules and the TTL table; and the optional platform table itself.

#include "livelookup/lib/nqx2/nqx2_internal.h"
#include "platform/text/hex_digit.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

static_assert(std::endian::native == std::endian::little,
              "cache entries are stored little-endian, as this platform's own words");

namespace {

constexpr std::uint32_t PART_STEP = 8;
// The longest chain the store ever writes or invalidates: attribute 99 is at most 64
// characters, and the lookup side walks no further than its buffer allows.
constexpr std::uint32_t CHAIN_PARTS_MAXIMUM = 64;
constexpr std::uint32_t SET_BYTES = sizeof(NQX2_CACHE_ENTRY) * NQX2_CACHE_SET_WAYS;

NQX2_OEM_OPTIONAL oem_optional{};

struct MemoryCache {
    NQX2_CACHE_ENTRY* entries = nullptr;
    std::uint32_t count = 0;
};
MemoryCache memory;

struct DiskCache {
    NQX2_OEM_FILE* file = nullptr;
    std::uint32_t count = 0;
};
DiskCache disk;

// Copies of disk sets read lately, by where they start (direct-mapped). A lookup of a new
// address reads its set when it misses, again when it looks for an expired answer to keep, and
// once more when its answer is stored, each a system call; with many lookups in flight the store
// comes long after the misses, so a single last set would not serve it. The file is this
// process's alone (the platform holds an exclusive lock on it), so a copy stays true as long as
// every store here updates the copies it overlaps. Guarded by the cache lock.
constexpr std::uint32_t RECENT_SETS = 256;
struct RecentSet {
    bool valid;
    std::uint32_t start;
    NQX2_CACHE_ENTRY entries[NQX2_CACHE_SET_WAYS];
};
RecentSet recent_sets[RECENT_SETS];

void forget_recent_sets() {
    for (RecentSet& recent : recent_sets) {
        recent.valid = false;
    }
}

// What the disk holds, as far as this process has read or written it: a one-byte tag of each
// entry's key (0: never written), for the blocks of TAG_BLOCK_ENTRIES entries read whole so far
// (all of them for a new file).
// Most lookups are of addresses the disk does not hold, and most stores go to a set with a free
// way; with the tags, neither reads the file (each read a system call that cost more than the
// rest of the lookup). The first lookup or store in a block reads the whole block, in one call
// as for a single set. Like the copies above, the tags stay true because the file is this
// process's alone and every store here updates them. Guarded by the cache lock.
constexpr std::uint32_t TAG_BLOCK_ENTRIES = 128;
struct DiskTags {
    std::unique_ptr<std::uint8_t[]> tags; // one per disk entry; null: the disk is read as ever
    std::vector<bool> known;              // one per block
};
DiskTags disk_tags;

// Stores write the file outside the cache lock, which lookups take and which spins: held
// across a write, it kept a lookup on another thread yielding for as long as the write took.
// disk_store_mutex lets one store at a time write (taken before the cache lock, never while
// holding it). Marked under the cache lock while it writes: its key, so that a lookup of that
// key does not read some parts of the answer old and some new (it is a miss on the disk then),
// and the entry being written, so that no read of the file meets it half-written (such a read
// is not made, and the lookup is a miss). The copies and tags show each entry as written from
// the start, and drop it if the write fails.
std::mutex disk_store_mutex;
struct DiskStoreInFlight {
    bool active = false;
    NQX2_KEY key{};
    bool writing = false;
    std::uint32_t index = 0; // of the entry being written
};
DiskStoreInFlight disk_store_in_flight; // guarded by the cache lock

bool write_in_flight_within(std::uint32_t from, std::uint32_t to) {
    return disk_store_in_flight.writing && disk_store_in_flight.index >= from &&
           disk_store_in_flight.index < to;
}

bool store_in_flight_of(const NQX2_KEY& key) {
    return disk_store_in_flight.active && disk_store_in_flight.key.word[0] == key.word[0] &&
           disk_store_in_flight.key.word[1] == key.word[1];
}

std::uint8_t tag_of(std::uint32_t k0, std::uint32_t k1) {
    if (k0 == 0 && k1 == 0) {
        return 0;
    }
    // Keys of one set share k0 ^ k1 modulo the entry count, so the tag mixes them otherwise,
    // every bit of both into its top bits.
    std::uint32_t mixed = k0 * 0x9E3779B1u ^ k1 * 0x85EBCA77u;
    mixed ^= mixed >> 15;
    mixed *= 0xC2B2AE3Du;
    return static_cast<std::uint8_t>(0x80u | (mixed >> 25));
}

// TTL table: row by request type, column by answer class. Guarded by the cache lock.
constexpr std::uint32_t TTL_ROWS = 4;
constexpr std::uint32_t TTL_CLASSES = 5;
std::uint32_t ttl_table[TTL_ROWS][TTL_CLASSES];
std::atomic<std::uint32_t> ttl_maximum{0};

struct TtlListCell {
    std::uint32_t row;
    char answer_class;
};
constexpr TtlListCell ttl_list_cells[NQX2_TTL_LIST_ENTRIES] = {
    {0, 'w'}, {0, 'm'}, {0, 'n'}, {0, 't'}, {0, 'd'}, {1, 'w'}, {1, 'r'}, {1, 'n'},
    {1, 't'}, {2, 'w'}, {2, 'm'}, {2, 'n'}, {2, 't'}, {2, 'd'}, {3, 'w'}, {3, 'x'},
};

std::uint64_t fmix64(std::uint64_t k) {
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdULL;
    k ^= k >> 33;
    k *= 0xc4ceb9fe1a85ec53ULL;
    k ^= k >> 33;
    return k;
}

NQX2_KEY key_of(std::uint64_t value) {
    return {{static_cast<std::uint32_t>(value >> 32), static_cast<std::uint32_t>(value)}};
}

std::uint64_t sha1_prefix(const void* data, std::size_t length) {
    unsigned char digest[20] = {};
    if (length == 0 || nqx2_oem_sha1(data, length, digest) == nullptr) {
        return 0;
    }
    std::uint64_t value = 0;
    for (int at = 0; at < 8; ++at) {
        value = (value << 8) | digest[at];
    }
    return value;
}

// x mod d for a fixed 32-bit d by one multiplication (Lemire's method, exact for every x):
// the set choice runs once per part of every lookup and store.
struct FastModulo {
    std::uint32_t divisor = 1;
    std::uint64_t magic = 0;
    void set(std::uint32_t d) {
        divisor = d;
        magic = UINT64_C(0xFFFFFFFFFFFFFFFF) / d + 1;
    }
    std::uint32_t of(std::uint32_t x) const {
        const std::uint64_t low = magic * x;
        return static_cast<std::uint32_t>((static_cast<unsigned __int128>(low) * divisor) >> 64);
    }
};
FastModulo memory_modulo;
FastModulo disk_modulo;

std::uint32_t set_start(const std::uint32_t key[2], std::uint32_t count, const FastModulo& modulo) {
    const std::uint32_t r = modulo.of(key[0] ^ key[1]);
    return r <= count - NQX2_CACHE_SET_WAYS ? r : (r & 7u);
}

bool is_continued(const NQX2_CACHE_ENTRY& entry) {
    return entry.text[NQX2_CACHE_TEXT_PART - 1] != '\0';
}

int find_in_set(const NQX2_CACHE_ENTRY* set, std::uint32_t k0, std::uint32_t k1) {
    for (std::uint32_t way = 0; way < NQX2_CACHE_SET_WAYS; ++way) {
        if (set[way].key[0] == k0 && set[way].key[1] == k1) {
            return static_cast<int>(way);
        }
    }
    return -1;
}

NQX2_CACHE_ENTRY* memory_find(std::uint32_t k0, std::uint32_t k1) {
    const std::uint32_t key[2] = {k0, k1};
    NQX2_CACHE_ENTRY* set = memory.entries + set_start(key, memory.count, memory_modulo);
    const int way = find_in_set(set, k0, k1);
    return way < 0 ? nullptr : &set[way];
}

int oldest_in_set(const NQX2_CACHE_ENTRY* set) {
    int oldest = 0;
    for (std::uint32_t way = 1; way < NQX2_CACHE_SET_WAYS; ++way) {
        if (set[way].stored_at < set[oldest].stored_at) {
            oldest = static_cast<int>(way);
        }
    }
    return oldest;
}

// Expires the other parts of the answer that `victim` belongs to.
void invalidate_chain(const NQX2_CACHE_ENTRY& victim) {
    const std::uint32_t k0 = victim.key[0];
    if (is_continued(victim)) {
        std::uint32_t word = victim.key[1] + PART_STEP;
        for (std::uint32_t step = 0; step < CHAIN_PARTS_MAXIMUM; ++step, word += PART_STEP) {
            NQX2_CACHE_ENTRY* part = memory_find(k0, word);
            if (part == nullptr) {
                break;
            }
            part->expiry = 0;
            if (!is_continued(*part)) {
                break;
            }
        }
    }
    std::uint32_t word = victim.key[1] - PART_STEP;
    for (std::uint32_t step = 0; step < CHAIN_PARTS_MAXIMUM; ++step, word -= PART_STEP) {
        NQX2_CACHE_ENTRY* part = memory_find(k0, word);
        if (part == nullptr) {
            break;
        }
        part->expiry = 0;
    }
}

// One part of an answer: 20 text bytes when it continues, else the rest NUL-padded.
NQX2_CACHE_ENTRY make_part(const NQX2_KEY* key, std::uint32_t part, std::uint32_t expiry,
                           std::uint32_t stored_at, const char* text, std::uint32_t length) {
    NQX2_CACHE_ENTRY entry{};
    entry.key[0] = key->word[0];
    entry.key[1] = key->word[1] + PART_STEP * part;
    entry.expiry = expiry;
    entry.stored_at = stored_at;
    const std::uint32_t offset = part * NQX2_CACHE_TEXT_PART;
    std::memcpy(entry.text, text + offset, std::min(NQX2_CACHE_TEXT_PART, length - offset));
    return entry;
}

std::uint32_t part_count(std::uint32_t length) {
    return length / NQX2_CACHE_TEXT_PART + 1;
}

// Holds the cache lock.
void memory_put(const NQX2_KEY* key, std::uint32_t expiry, std::uint32_t stored_at,
                const char* text, std::uint32_t length) {
    if (memory.count < NQX2_CACHE_SET_WAYS) {
        return;
    }
    for (std::uint32_t part = 0; part < part_count(length); ++part) {
        const NQX2_CACHE_ENTRY entry = make_part(key, part, expiry, stored_at, text, length);
        NQX2_CACHE_ENTRY* set = memory.entries + set_start(entry.key, memory.count, memory_modulo);
        int way = find_in_set(set, entry.key[0], entry.key[1]);
        if (way < 0) {
            if (expiry == 0) {
                continue;
            }
            way = oldest_in_set(set);
            const NQX2_CACHE_ENTRY victim = set[way];
            set[way] = NQX2_CACHE_ENTRY{};
            invalidate_chain(victim);
        }
        set[way] = entry;
    }
}

std::uint32_t disk_offset(std::uint32_t entry_index) {
    return NQX2_CACHE_HEADER_SIZE +
           static_cast<std::uint32_t>(sizeof(NQX2_CACHE_ENTRY)) * entry_index;
}

// Keeps a copy of the set at `start` as just read from the file.
void remember_set(std::uint32_t start, const NQX2_CACHE_ENTRY set[NQX2_CACHE_SET_WAYS]) {
    RecentSet& recent = recent_sets[start % RECENT_SETS];
    recent.valid = true;
    recent.start = start;
    std::memcpy(recent.entries, set, SET_BYTES);
}

bool disk_read_set(std::uint32_t start, NQX2_CACHE_ENTRY set[NQX2_CACHE_SET_WAYS]) {
    const RecentSet& recent = recent_sets[start % RECENT_SETS];
    if (recent.valid && recent.start == start) {
        std::memcpy(set, recent.entries, SET_BYTES);
        return true;
    }
    if (write_in_flight_within(start, start + NQX2_CACHE_SET_WAYS)) {
        return false;
    }
    if (oem_optional.file_read(disk.file, disk_offset(start), SET_BYTES, set) != NQX2_OK) {
        nqx2_internal_statistic_increment(NQX2_ENUM_ATTRIBUTE_U32_STAT_COUNT_L2_CACHE_IO_ERRORS);
        return false;
    }
    remember_set(start, set);
    return true;
}

// Brings the copies of every set holding entry `index` in line with the file after a store:
// `entry` when it was written, nothing (the copy is dropped) when the write failed and the file
// may hold anything there.
void update_recent_sets(std::uint32_t index, const NQX2_CACHE_ENTRY* entry) {
    for (std::uint32_t way = 0; way < NQX2_CACHE_SET_WAYS && way <= index; ++way) {
        RecentSet& recent = recent_sets[(index - way) % RECENT_SETS];
        if (!recent.valid || recent.start != index - way) {
            continue;
        }
        if (entry != nullptr) {
            recent.entries[way] = *entry;
        } else {
            recent.valid = false;
        }
    }
}

// Reads the blocks holding the set at `start` that are not known yet and records their tags;
// the set itself also becomes a copy, for the disk_read_set that usually follows. Whether the
// set's tags are known now.
bool disk_tags_known(std::uint32_t start) {
    if (disk_tags.tags == nullptr) {
        return false;
    }
    const std::uint32_t first = start / TAG_BLOCK_ENTRIES;
    const std::uint32_t last = (start + NQX2_CACHE_SET_WAYS - 1) / TAG_BLOCK_ENTRIES;
    if (disk_tags.known[first] && disk_tags.known[last]) {
        return true;
    }
    // The blocks still unknown, in one read: both when both are.
    const std::uint32_t from = (disk_tags.known[first] ? last : first) * TAG_BLOCK_ENTRIES;
    const std::uint32_t to =
        std::min(((disk_tags.known[last] ? first : last) + 1) * TAG_BLOCK_ENTRIES, disk.count);
    if (write_in_flight_within(from, to)) {
        return false;
    }
    NQX2_CACHE_ENTRY entries[2 * TAG_BLOCK_ENTRIES];
    if (oem_optional.file_read(disk.file, disk_offset(from),
                               (to - from) * static_cast<std::uint32_t>(sizeof entries[0]),
                               entries) != NQX2_OK) {
        nqx2_internal_statistic_increment(NQX2_ENUM_ATTRIBUTE_U32_STAT_COUNT_L2_CACHE_IO_ERRORS);
        return false;
    }
    for (std::uint32_t index = from; index < to; ++index) {
        const NQX2_CACHE_ENTRY& entry = entries[index - from];
        disk_tags.tags[index] = tag_of(entry.key[0], entry.key[1]);
    }
    for (std::uint32_t block = from / TAG_BLOCK_ENTRIES; block * TAG_BLOCK_ENTRIES < to; ++block) {
        disk_tags.known[block] = true;
    }
    if (start >= from && start + NQX2_CACHE_SET_WAYS <= to) {
        remember_set(start, entries + (start - from));
    }
    return true;
}

// A file whose header was never written holds no entries: the header is written at every open,
// before any store. Its tags are all 0 from the start, so a new file is never read for them.
bool disk_holds_nothing_yet(NQX2_OEM_FILE* file) {
    unsigned char header[NQX2_CACHE_HEADER_SIZE];
    if (oem_optional.file_read(file, 0, sizeof header, header) != NQX2_OK) {
        return false;
    }
    return std::all_of(std::begin(header), std::end(header),
                       [](unsigned char byte) { return byte == 0; });
}

bool any_tag_in_set(std::uint32_t start, std::uint8_t tag) {
    const std::uint8_t* tags = disk_tags.tags.get() + start;
    return std::find(tags, tags + NQX2_CACHE_SET_WAYS, tag) != tags + NQX2_CACHE_SET_WAYS;
}

// Whether the set at `start` may hold key (k0, k1): false only when its tags say it cannot.
bool disk_may_hold(std::uint32_t start, std::uint32_t k0, std::uint32_t k1) {
    return !disk_tags_known(start) || any_tag_in_set(start, tag_of(k0, k1));
}

// After a store at entry `index`: its tag, or, when the write failed and the file may hold
// anything there, its block is to be read again.
void update_disk_tag(std::uint32_t index, const NQX2_CACHE_ENTRY* entry) {
    if (disk_tags.tags == nullptr || !disk_tags.known[index / TAG_BLOCK_ENTRIES]) {
        return;
    }
    if (entry != nullptr) {
        disk_tags.tags[index] = tag_of(entry->key[0], entry->key[1]);
    } else {
        disk_tags.known[index / TAG_BLOCK_ENTRIES] = false;
    }
}

// Where a store of `entry` goes in the set at `start`: the way holding its key, else the oldest
// (an empty way is the oldest, as nothing was stored at time 0). Reads the set only when its
// tags cannot tell: a way with the entry's tag, or no empty way. -1 when the set cannot be read.
int disk_way_for(std::uint32_t start, const NQX2_CACHE_ENTRY& entry) {
    if (disk_tags_known(start) && !any_tag_in_set(start, tag_of(entry.key[0], entry.key[1]))) {
        const std::uint8_t* tags = disk_tags.tags.get() + start;
        const std::uint8_t* empty = std::find(tags, tags + NQX2_CACHE_SET_WAYS, std::uint8_t{0});
        if (empty != tags + NQX2_CACHE_SET_WAYS) {
            return static_cast<int>(empty - tags);
        }
    }
    NQX2_CACHE_ENTRY set[NQX2_CACHE_SET_WAYS];
    if (!disk_read_set(start, set)) {
        return -1;
    }
    const int way = find_in_set(set, entry.key[0], entry.key[1]);
    return way >= 0 ? way : oldest_in_set(set);
}

// One part of a store: where it goes, marked as being written. False when it goes nowhere.
// Holds the cache lock.
bool disk_place_part(const NQX2_CACHE_ENTRY& entry, std::uint32_t* index) {
    if (disk.file == nullptr) {
        return false;
    }
    const std::uint32_t start = set_start(entry.key, disk.count, disk_modulo);
    const int way = disk_way_for(start, entry);
    if (way < 0) {
        return false;
    }
    *index = start + static_cast<std::uint32_t>(way);
    update_recent_sets(*index, &entry);
    update_disk_tag(*index, &entry);
    disk_store_in_flight.writing = true;
    disk_store_in_flight.index = *index;
    return true;
}

// Holds disk_store_mutex, not the cache lock; the store of `key` is marked in flight.
void disk_put(const NQX2_KEY* key, std::uint32_t expiry, std::uint32_t stored_at, const char* text,
              std::uint32_t length) {
    for (std::uint32_t part = 0; part < part_count(length); ++part) {
        const NQX2_CACHE_ENTRY entry = make_part(key, part, expiry, stored_at, text, length);
        NQX2_OEM_FILE* file = nullptr;
        std::uint32_t index = 0;
        {
            Nqx2LockGuard lock(NQX2_LOCK_CACHE);
            if (!disk_place_part(entry, &index)) {
                break;
            }
            file = disk.file;
        }
        const bool written =
            oem_optional.file_write(file, disk_offset(index), sizeof entry, &entry) == NQX2_OK;
        Nqx2LockGuard lock(NQX2_LOCK_CACHE);
        disk_store_in_flight.writing = false;
        if (!written) {
            update_recent_sets(index, nullptr);
            update_disk_tag(index, nullptr);
            nqx2_internal_statistic_increment(
                NQX2_ENUM_ATTRIBUTE_U32_STAT_COUNT_L2_CACHE_IO_ERRORS);
            break;
        }
    }
    Nqx2LockGuard lock(NQX2_LOCK_CACHE);
    disk_store_in_flight = {};
}

enum class Source { memory, disk };

struct WalkResult {
    bool found;
    std::uint32_t expiry; // of the last part, which decides
    std::uint32_t stored_at;
    std::uint32_t length; // text bytes written to the lookup's buffer
};

std::uint32_t last_part_length(const NQX2_CACHE_ENTRY& entry) {
    std::uint32_t length = 0;
    while (length < NQX2_CACHE_TEXT_PART && entry.text[length] != '\0') {
        ++length;
    }
    return length;
}

// Walks an answer's parts from one level into the lookup's buffer. A chain longer than the
// buffer can hold (a corrupted file, or colliding keys) is a miss, never an over-read.
WalkResult walk_parts(Source source, NQX2_CACHE_LOOKUP* lookup) {
    const std::uint32_t capacity = lookup->text_capacity;
    const std::uint32_t parts_maximum =
        (capacity + NQX2_CACHE_TEXT_PART - 1) / NQX2_CACHE_TEXT_PART;
    std::uint32_t used = 0;
    NQX2_CACHE_ENTRY set[NQX2_CACHE_SET_WAYS];
    for (std::uint32_t part = 0; part < parts_maximum; ++part) {
        const std::uint32_t key[2] = {lookup->key.word[0], lookup->key.word[1] + PART_STEP * part};
        const NQX2_CACHE_ENTRY* entry = nullptr;
        if (source == Source::memory) {
            entry = memory_find(key[0], key[1]);
        } else if (const std::uint32_t start = set_start(key, disk.count, disk_modulo);
                   disk_may_hold(start, key[0], key[1]) && disk_read_set(start, set)) {
            const int way = find_in_set(set, key[0], key[1]);
            entry = way < 0 ? nullptr : &set[way];
        }
        if (entry == nullptr) {
            break;
        }
        const bool continued = is_continued(*entry);
        const std::uint32_t text_bytes =
            continued ? NQX2_CACHE_TEXT_PART : last_part_length(*entry);
        const std::uint32_t room = capacity - 1 - used;
        if (room >= NQX2_CACHE_TEXT_PART) {
            // A whole part at a fixed size (its padding lands past `used` and is overwritten
            // or cut by the terminator): a copy of known length is a few moves, not a call.
            std::memcpy(lookup->text + used, entry->text, NQX2_CACHE_TEXT_PART);
            used += text_bytes;
        } else {
            const std::uint32_t copied = std::min(text_bytes, room);
            std::memcpy(lookup->text + used, entry->text, copied);
            used += copied;
        }
        if (!continued) {
            lookup->text[used] = '\0';
            return {true, entry->expiry, entry->stored_at, used};
        }
    }
    lookup->text[0] = '\0';
    return {false, 0, 0, 0};
}

} // namespace

// --- Platform table --------------------------------------------------------------------------

std::uint32_t nqx2_initialize_oem_optional(const NQX2_OEM_OPTIONAL* table) {
    if (table == nullptr || table->version != NQX2_OEM_OPTIONAL_VERSION) {
        oem_optional = NQX2_OEM_OPTIONAL{};
        return table == nullptr ? NQX2_OK : NQX2_ENUM_RETURN_TYPE_ERROR_INVALID_PARAMETER;
    }
    oem_optional = *table;
    return NQX2_OK;
}

const NQX2_OEM_OPTIONAL& nqx2_internal_oem_optional() {
    return oem_optional;
}

void nqx2_internal_read_clock(std::uint32_t* seconds, std::uint32_t* microseconds) {
    if (oem_optional.time != nullptr) {
        oem_optional.time(seconds, microseconds);
    } else {
        nqx2_oem_getmicrouptime(seconds, microseconds);
    }
}

bool nqx2_internal_clock_is_default() {
    return oem_optional.time == nullptr;
}

// --- Keys ------------------------------------------------------------------------------------

std::uint32_t nqx2_internal_hash_kind() {
    return oem_optional.hash64_init != nullptr && oem_optional.hash64_update != nullptr ? 2 : 1;
}

void nqx2_internal_key_start(NQX2_HASH_STATE* state, const char* zone_label, NQX2_KEY* key) {
    state->kind = nqx2_internal_hash_kind();
    const std::size_t label_length = std::strlen(zone_label);
    if (state->kind == 2) {
        state->value = oem_optional.hash64_update(oem_optional.hash64_init(), zone_label,
                                                  std::min<std::size_t>(label_length, 2));
        *key = key_of(fmix64(state->value));
        return;
    }
    state->value = sha1_prefix(zone_label, label_length);
    *key = key_of(state->value);
}

void nqx2_internal_key_feed(NQX2_HASH_STATE* state, const void* data, std::size_t length,
                            NQX2_KEY* key) {
    if (state->kind == 2) {
        state->value = oem_optional.hash64_update(state->value, data, length);
        *key = key_of(fmix64(state->value));
        return;
    }
    state->value ^= sha1_prefix(data, length);
    *key = key_of(state->value);
}

const char* nqx2_internal_zone_label(std::uint32_t type) {
    static const char* const labels[] = {"u", "x", "ip", "i", "w", "m"};
    return type < std::size(labels) ? labels[type] : nullptr;
}

std::uint32_t nqx2_internal_hash32(const void* data, std::size_t length) {
    if (oem_optional.hash32_init == nullptr || oem_optional.hash32_update == nullptr) {
        return 0;
    }
    std::uint32_t x = oem_optional.hash32_update(oem_optional.hash32_init(), data, length);
    x += x << 13;
    x ^= x >> 7;
    x += x << 3;
    x ^= x >> 17;
    x += x << 5;
    return x;
}

// --- Cache -----------------------------------------------------------------------------------

std::uint64_t nqx2_internal_cache_get_memory_size(std::uint32_t entries) {
    std::uint32_t description_length = 64;
    nqx2_internal_get_u32(NQX2_ENUM_ATTRIBUTE_U32_CONFIG_CACHE_DESCRIPTION_LENGTH,
                          &description_length);
    const std::uint64_t least =
        NQX2_CACHE_SET_WAYS *
        ((description_length + NQX2_CACHE_TEXT_PART - 1) / NQX2_CACHE_TEXT_PART);
    return sizeof(NQX2_CACHE_ENTRY) * std::max<std::uint64_t>(entries, least);
}

std::uint32_t nqx2_internal_cache_init() {
    const std::uint64_t count = nqx2_internal_memory_remaining() / sizeof(NQX2_CACHE_ENTRY);
    memory = {};
    void* entries = nullptr;
    if (count > 0 &&
        nqx2_internal_memory_allocate(count * sizeof(NQX2_CACHE_ENTRY), &entries) == NQX2_OK) {
        memory.entries = static_cast<NQX2_CACHE_ENTRY*>(entries);
        memory.count = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, 0xFFFFFFFFu));
        memory_modulo.set(memory.count);
        std::memset(entries, 0, count * sizeof(NQX2_CACHE_ENTRY));
    }
    disk = {};
    forget_recent_sets();
    disk_tags = {};
    std::uint32_t disk_size = 0;
    nqx2_internal_get_u32(NQX2_ENUM_ATTRIBUTE_U32_CONFIG_CACHE_SIZE_ON_DISK, &disk_size);
    if (disk_size == 0 || oem_optional.file_open == nullptr) {
        return NQX2_OK;
    }
    NQX2_OEM_FILE* file = oem_optional.file_open(NQX2_CACHE_FILE_NAME, disk_size);
    if (file == nullptr) {
        nqx2_log(3,
                 "Cache: Disk: nqx2_internal_oem_optional.nqx2_oem_file_open(name=\"%s\", "
                 "size=%u) failed\n",
                 NQX2_CACHE_FILE_NAME, disk_size);
        return NQX2_OK;
    }
    const std::uint64_t size = oem_optional.file_size(file);
    const std::uint64_t entries_on_disk =
        size > NQX2_CACHE_HEADER_SIZE ? (size - NQX2_CACHE_HEADER_SIZE) / sizeof(NQX2_CACHE_ENTRY)
                                      : 0;
    if (entries_on_disk < NQX2_CACHE_SET_WAYS) {
        // Too small for a single set: no disk cache rather than sets that run off the end.
        oem_optional.file_close(file);
        return NQX2_OK;
    }
    disk.file = file;
    disk.count = static_cast<std::uint32_t>(std::min<std::uint64_t>(entries_on_disk, 0x7FFFFFFFu));
    disk_modulo.set(disk.count);
    // Without room for the tags the disk is read for every lookup, as it would be anyway.
    disk_tags.tags.reset(new (std::nothrow) std::uint8_t[disk.count]());
    disk_tags.known.assign(disk.count / TAG_BLOCK_ENTRIES + 1, disk_holds_nothing_yet(file));
    unsigned char header[NQX2_CACHE_HEADER_SIZE] = {'q', 'v', 'k', 'r'};
    const std::uint32_t version = 1;
    const std::uint32_t kind = nqx2_internal_hash_kind();
    std::memcpy(header + 4, &version, 4);
    std::memcpy(header + 8, &kind, 4);
    if (oem_optional.file_write(file, 0, sizeof header, header) != NQX2_OK) {
        nqx2_internal_statistic_increment(NQX2_ENUM_ATTRIBUTE_U32_STAT_COUNT_L2_CACHE_IO_ERRORS);
    }
    return NQX2_OK;
}

void nqx2_internal_cache_shutdown() {
    std::lock_guard store(disk_store_mutex);
    Nqx2LockGuard lock(NQX2_LOCK_CACHE);
    if (disk.file != nullptr && oem_optional.file_close != nullptr) {
        oem_optional.file_close(disk.file);
    }
    disk = {};
    forget_recent_sets();
    disk_tags = {};
    memory = {};
}

bool nqx2_internal_cache_disk_is_open() {
    return disk.file != nullptr;
}

namespace {

// Holds the cache lock.
void cache_get_holding_lock(NQX2_CACHE_LOOKUP* lookup) {
    lookup->flags_out = 0;
    lookup->expiry = 0;
    lookup->text_length = 0;
    if (lookup->text == nullptr || lookup->text_capacity == 0) {
        return;
    }
    lookup->text[0] = '\0';
    const std::uint32_t now = lookup->now == 0 ? 1 : lookup->now;
    Source source = Source::memory;
    WalkResult walk{false, 0, 0, 0};
    if (memory.count >= NQX2_CACHE_SET_WAYS) {
        walk = walk_parts(Source::memory, lookup);
    }
    if (!walk.found && disk.file != nullptr && !store_in_flight_of(lookup->key)) {
        source = Source::disk;
        walk = walk_parts(Source::disk, lookup);
    }
    const bool in_grace = (lookup->flags_in & NQX2_CACHE_FLAG_GRACE) != 0 &&
                          static_cast<std::uint32_t>(2u * walk.expiry - walk.stored_at) >= now;
    if (!walk.found || !(walk.expiry >= now || in_grace)) {
        lookup->text[0] = '\0';
        return;
    }
    lookup->flags_out |= NQX2_CACHE_FLAG_FOUND;
    lookup->expiry = walk.expiry;
    const std::uint32_t plausible_until = now + ttl_maximum.load(std::memory_order_relaxed);
    if (walk.expiry < now || (walk.expiry != 0xFFFFFFFFu && walk.expiry > plausible_until)) {
        lookup->flags_out |= NQX2_CACHE_FLAG_EXPIRED;
    }
    lookup->text_length = walk.length;
    if (source == Source::disk) {
        memory_put(&lookup->key, walk.expiry, walk.stored_at, lookup->text, walk.length);
    }
    if ((lookup->flags_in & NQX2_CACHE_FLAG_NO_HIT_COUNT) == 0) {
        nqx2_internal_statistic_increment(source == Source::memory
                                              ? NQX2_ENUM_ATTRIBUTE_U32_STAT_COUNT_L1_CACHE_HIT
                                              : NQX2_ENUM_ATTRIBUTE_U32_STAT_COUNT_L2_CACHE_HIT);
    }
}

} // namespace

std::uint32_t nqx2_internal_cache_get(NQX2_CACHE_LOOKUP* lookup) {
    Nqx2LockGuard lock(NQX2_LOCK_CACHE);
    cache_get_holding_lock(lookup);
    return NQX2_OK;
}

std::uint32_t nqx2_internal_cache_get_first(NQX2_CACHE_LOOKUP* lookups, std::uint32_t count) {
    Nqx2LockGuard lock(NQX2_LOCK_CACHE);
    for (std::uint32_t index = 0; index < count; ++index) {
        cache_get_holding_lock(&lookups[index]);
        if (lookups[index].expiry != 0) {
            return index;
        }
    }
    return count;
}

void nqx2_internal_cache_put(const NQX2_KEY* key, std::uint32_t expiry, std::uint32_t stored_at,
                             const char* text, std::uint32_t length) {
    length = static_cast<std::uint32_t>(strnlen(text, length));
    length = std::min(length, CHAIN_PARTS_MAXIMUM * NQX2_CACHE_TEXT_PART - 1);
    std::lock_guard store(disk_store_mutex);
    {
        Nqx2LockGuard lock(NQX2_LOCK_CACHE);
        memory_put(key, expiry, stored_at, text, length);
        disk_store_in_flight = {true, *key, false, 0};
    }
    disk_put(key, expiry, stored_at, text, length);
}

std::uint32_t nqx2_cache_add_entry(std::uint32_t type, const char* host, const char* path,
                                   const char* answer, std::uint32_t stored_at,
                                   std::uint32_t expiry) {
    const char* label = nqx2_internal_zone_label(type);
    if (label == nullptr || host == nullptr || answer == nullptr) {
        return NQX2_ENUM_RETURN_TYPE_ERROR_INVALID_PARAMETER;
    }
    NQX2_HASH_STATE state;
    NQX2_KEY key;
    nqx2_internal_key_start(&state, label, &key);
    nqx2_internal_key_feed(&state, host, std::strlen(host), &key);
    if (path != nullptr && path[0] != '\0') {
        nqx2_internal_key_feed(&state, "/", 1, &key);
        nqx2_internal_key_feed(&state, path, std::strlen(path), &key);
    }
    nqx2_internal_cache_put(&key, expiry, stored_at, answer,
                            static_cast<std::uint32_t>(std::strlen(answer)));
    return NQX2_OK;
}

void nqx2_internal_mem_cache_clear() {
    Nqx2LockGuard lock(NQX2_LOCK_CACHE);
    if (memory.entries != nullptr) {
        std::memset(memory.entries, 0, sizeof(NQX2_CACHE_ENTRY) * std::uint64_t{memory.count});
    }
}

void nqx2_flush_memory_cache() {
    nqx2_internal_mem_cache_clear();
}

// --- TTL table -------------------------------------------------------------------------------

namespace {

// -1: the type has no TTL row (an internal error).
int ttl_row(std::int32_t type) {
    switch (type) {
    case 0:
    case 4:
    case 5:
        return 0;
    case 1:
        return 1;
    case 2:
        return 2;
    case 3:
        return 3;
    default:
        return -1;
    }
}

// -1: no TTL for this answer class.
int ttl_class(std::int32_t type, char answer_class) {
    switch (answer_class) {
    case '\0':
        return type == 5 ? -1 : 0;
    case 'w':
        return 0;
    case 'n':
    case 'x':
        return 1;
    case 'm':
    case 'r':
        return 2;
    case 't':
        return 3;
    case 'd':
        return type == 1 ? -1 : 4;
    default:
        return -1;
    }
}

} // namespace

std::uint32_t nqx2_internal_cache_ttl_get(std::int32_t type, char answer_class,
                                          std::uint32_t* exists, std::uint32_t* ttl) {
    *exists = 0;
    *ttl = 0;
    const int row = ttl_row(type);
    if (row < 0) {
        return NQX2_ENUM_RETURN_TYPE_ERROR_INTERNAL;
    }
    const int column = ttl_class(type, answer_class);
    if (column < 0) {
        return NQX2_OK;
    }
    Nqx2LockGuard lock(NQX2_LOCK_CACHE);
    *exists = 1;
    *ttl = ttl_table[row][column];
    return NQX2_OK;
}

std::uint32_t nqx2_internal_cache_ttl_set(std::int32_t type, char answer_class, std::uint32_t ttl) {
    const int row = ttl_row(type);
    const int column = ttl_class(type, answer_class);
    if (row < 0 || column < 0) {
        return NQX2_ENUM_RETURN_TYPE_ERROR_INTERNAL;
    }
    Nqx2LockGuard lock(NQX2_LOCK_CACHE);
    ttl_table[row][column] = ttl;
    if (ttl > ttl_maximum.load()) {
        ttl_maximum = ttl;
    }
    return NQX2_OK;
}

std::uint32_t nqx2_internal_cache_ttl_maximum_get() {
    return ttl_maximum.load();
}

void nqx2_internal_cache_ttl_reset() {
    Nqx2LockGuard lock(NQX2_LOCK_CACHE);
    std::memset(ttl_table, 0, sizeof ttl_table);
    ttl_maximum = 0;
}

std::uint32_t nqx2_internal_parse_ttls(const char* text, std::uint32_t length,
                                       std::uint32_t values[NQX2_TTL_LIST_ENTRIES]) {
    std::uint32_t at = 0;
    for (std::uint32_t entry = 0; entry < NQX2_TTL_LIST_ENTRIES; ++entry) {
        if (at >= length || text[at] < '1' || text[at] > '8') {
            return NQX2_ENUM_RETURN_TYPE_ERROR_INVALID_PARAMETER;
        }
        const std::uint32_t digits = static_cast<std::uint32_t>(text[at] - '0');
        ++at;
        if (length - at < digits) {
            return NQX2_ENUM_RETURN_TYPE_ERROR_INVALID_PARAMETER;
        }
        std::uint32_t value = 0;
        for (std::uint32_t digit = 0; digit < digits; ++digit, ++at) {
            const int nibble = tavrel::hexDigitValue(text[at]);
            if (nibble < 0) {
                return NQX2_ENUM_RETURN_TYPE_ERROR_INVALID_PARAMETER;
            }
            value = value * 16 + static_cast<std::uint32_t>(nibble);
        }
        values[entry] = value;
    }
    return at == length ? NQX2_OK : NQX2_ENUM_RETURN_TYPE_ERROR_INVALID_PARAMETER;
}

std::uint32_t nqx2_local_update_cache_ttls() {
    char list[145];
    std::uint32_t length = 0;
    std::uint32_t result = nqx2_internal_get_text(NQX2_ENUM_ATTRIBUTE_STR_CONFIG_CACHE_TTL_LIST,
                                                  list, sizeof list, &length);
    if (result != NQX2_OK) {
        return result;
    }
    std::uint32_t values[NQX2_TTL_LIST_ENTRIES];
    result = nqx2_internal_parse_ttls(list, length, values);
    if (result != NQX2_OK) {
        return result;
    }
    for (std::uint32_t entry = 0; entry < NQX2_TTL_LIST_ENTRIES; ++entry) {
        const std::int32_t type = static_cast<std::int32_t>(ttl_list_cells[entry].row);
        nqx2_internal_cache_ttl_set(type, ttl_list_cells[entry].answer_class, values[entry]);
    }
    nqx2_internal_clear_new_ttl_list();
    return NQX2_OK;
}
