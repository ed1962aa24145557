// Attribute classes of the protocol engine: the registry, class 0's table and string space, the
// get and set rules, the validators, the latency ranges and the statistics report.

#include "livelookup/lib/nqx2/nqx2_internal.h"
#include "platform/text/hex_digit.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

namespace {

// Marks the end of the chain that next_class forms, and in last_registered_class that nothing is
// registered yet. A class number taken from an id fits in 8 bits (at most 255), so it can't be
// mistaken for this value.
constexpr std::uint32_t NO_CLASS = 0xFFFFFFFF;

// One registered class. The table stays the registrant's memory and is used in place, so it has to
// outlive the registration. Its first statistics_count entries are the counters that the report
// prints and a rollover zeroes; the entries behind them are reached just through the get and set
// calls.
struct AttributeClass {
    // Links classes in the order of their first registration. The report and the zeroing walk this
    // chain from class 0, so class 0 has to be registered before the classes that they should
    // reach.
    std::uint32_t next_class;
    std::uint32_t statistics_count;
    std::uint32_t attribute_count;
    NQX2_ATTRIBUTE_ENTRY* table; // set: the class is initialised
};

std::array<AttributeClass, NQX2_ATTRIBUTE_CLASS_MAXIMUM> attribute_classes{};
std::uint32_t last_registered_class = NO_CLASS;

// The rows are positional, so the order of the values in the row macro has to follow the fields of
// NQX2_ATTRIBUTE_ENTRY. Default and validator start out empty here; nqx2_initialize_attributes
// fills them from class0_defaults.
NQX2_ATTRIBUTE_ENTRY class0_table[NQX2_CLASS0_ATTRIBUTE_COUNT] = {
#define NQX2_ATTRIBUTE_ROW(name, flags, access, maximum, has_default, ...)                         \
    {flags, access, maximum, #name, 0, {0}, has_default, {0}, nullptr},
    NQX2_CLASS0_ATTRIBUTES(NQX2_ATTRIBUTE_ROW)
#undef NQX2_ATTRIBUTE_ROW
};
// Backing store for the strings of class 0. Registration cuts it into consecutive slots of
// maximum_length bytes, without room for a terminator, so the text in a slot is valid just up to
// the entry's length.
char class0_string_space[NQX2_CLASS0_STRING_SPACE_SIZE];

// Defaults and validators of class 0 kept apart from the live table, which registration resets.
struct Class0Default {
    std::uint32_t number;
    const char* text;
    NQX2_ATTRIBUTE_VALIDATOR validator;
};
// Expanded from the same list as class0_table, so one index names the same attribute in both
// arrays.
const Class0Default class0_defaults[NQX2_CLASS0_ATTRIBUTE_COUNT] = {
#define NQX2_ATTRIBUTE_DEFAULT(name, flags, access, maximum, has_default, number, text, validator) \
    {number, text, validator},
    NQX2_CLASS0_ATTRIBUTES(NQX2_ATTRIBUTE_DEFAULT)
#undef NQX2_ATTRIBUTE_DEFAULT
};

// Adds up the maximum lengths of the string attributes of class 0. With the assertion below,
// adding or resizing a string without adjusting NQX2_CLASS0_STRING_SPACE_SIZE stops the build
// instead of making registration refuse the class at run time.
constexpr std::uint32_t class0_string_space_needed() {
    std::uint32_t total = 0;
#define NQX2_ATTRIBUTE_STRING_SIZE(name, flags, access, maximum, ...)                              \
    total += ((flags)&NQX2_FLAG_STRING) != 0 ? (maximum) : 0;
    NQX2_CLASS0_ATTRIBUTES(NQX2_ATTRIBUTE_STRING_SIZE)
#undef NQX2_ATTRIBUTE_STRING_SIZE
    return total;
}
static_assert(class0_string_space_needed() == NQX2_CLASS0_STRING_SPACE_SIZE);

// Whether each of the three local DNS settings holds a non-empty text. nqx2_validate_local_dns_ip
// maintains these, and they are atomic because the query functions read them without the attribute
// lock.
std::atomic<bool> local_dns_set[3];
std::atomic<bool> new_ttl_list{false};
// Time printed at the end of each complete report, marking the start of the current counting
// period. 0 means not yet taken from the clock.
std::uint32_t statistics_epoch = 0;
// Set when a report has zeroed the counters, so that the next report takes a new epoch. The report
// that caused the zeroing still prints the old epoch, which its numbers belong to.
bool rollover_at_previous_report = false;

// Ids are class * 0x1000000 + index: 0x01000003 is index 3 of class 1. For class 0 the id and the
// index are the same number.
std::uint32_t class_of(std::uint32_t id) {
    return id >> 24;
}
std::uint32_t index_of(std::uint32_t id) {
    return id & 0xFFFFFFu;
}

// Returns null for an unregistered class or an index past its table, so callers have to test the
// result before using it.
NQX2_ATTRIBUTE_ENTRY* entry_of(std::uint32_t id) {
    const AttributeClass& owner = attribute_classes[class_of(id)];
    if (owner.table == nullptr || index_of(id) >= owner.attribute_count) {
        return nullptr;
    }
    return &owner.table[index_of(id)];
}

// Statistics and settings of class 0 that the engine reads and writes itself.
NQX2_ATTRIBUTE_ENTRY& class0(std::uint32_t index) {
    return class0_table[index];
}

// Numbers, string lengths and flags are written atomically: the lookup path reads a few of them
// without the attribute lock (nqx2_internal_class0_number, nqx2_internal_class0_text_length).
void store_value(NQX2_ATTRIBUTE_ENTRY* entry, const void* value, std::uint32_t length) {
    if ((entry->flags & NQX2_FLAG_STRING) != 0) {
        // An empty string may come with a null value pointer, which memcpy must not be given.
        if (length > 0) {
            std::memcpy(entry->value.text, value, length);
        }
        std::atomic_ref<std::uint32_t>(entry->length).store(length, std::memory_order_relaxed);
    } else {
        std::uint32_t number = 0;
        std::memcpy(&number, value, sizeof number);
        std::atomic_ref<std::uint32_t>(entry->value.number)
            .store(number, std::memory_order_relaxed);
    }
    std::atomic_ref<std::uint32_t>(entry->flags)
        .fetch_or(NQX2_FLAG_HAS_VALUE, std::memory_order_release);
}

bool has_value(NQX2_ATTRIBUTE_ENTRY& entry) {
    return (std::atomic_ref<std::uint32_t>(entry.flags).load(std::memory_order_acquire) &
            NQX2_FLAG_HAS_VALUE) != 0;
}

// The unique id becomes one valid DNS label, in place.
void make_dns_label(NQX2_ATTRIBUTE_ENTRY* entry) {
    char* text = entry->value.text;
    for (std::uint32_t at = 0; at < entry->length; ++at) {
        const char c = text[at];
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                             (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!allowed) {
            text[at] = 'x';
        }
    }
    // An empty id becomes "x". The return also keeps the end checks below from indexing with
    // length - 1 when the length was 0.
    if (entry->length == 0) {
        text[0] = 'x';
        entry->length = 1;
        return;
    }
    if (text[0] == '-') {
        text[0] = 'x';
    }
    if (text[entry->length - 1] == '-') {
        text[entry->length - 1] = 'x';
    }
}

// The caller has already checked that the characters are hex digits, since a negative digit value
// would corrupt the sum. At most 8 digits fit the result; "1f" gives 1 * 16 + 15 = 31.
std::uint32_t hex_number(const char* text, std::uint32_t digits) {
    std::uint32_t value = 0;
    for (std::uint32_t at = 0; at < digits; ++at) {
        value = value * 16 + static_cast<std::uint32_t>(tavrel::hexDigitValue(text[at]));
    }
    return value;
}

struct LatencyRanges {
    std::uint32_t version;
    std::uint32_t count;
    std::uint32_t bounds[NQX2_BUCKET_MAXIMUM_COUNT];
};

// The text is two hex digits of version, two of count, then for each range one digit giving the
// width of its bound and the bound itself. "010210232" reads as version 1, count 2, then width 1
// with bound 0, then width 2 with bound 0x32 = 50. On an error the output may be partly filled, so
// callers must not use it.
std::uint32_t parse_latency_ranges(const char* text, std::uint32_t length, LatencyRanges* out) {
    constexpr std::uint32_t invalid = NQX2_ENUM_RETURN_TYPE_ERROR_INVALID_PARAMETER;
    // Six characters are the shortest possible text: version, count, and one range with a width
    // digit and a one-digit bound.
    if (length < 6) {
        nqx2_log(1, "ERROR: expected more digits in attribute string!\n");
        return invalid;
    }
    // Checking the whole text first lets the code below convert digits without testing them again.
    for (std::uint32_t at = 0; at < length; ++at) {
        if (tavrel::hexDigitValue(text[at]) < 0) {
            nqx2_log(1, "i=%3d c=0x%02x                    <- unrecognized hex digit\n",
                     static_cast<int>(at), static_cast<unsigned char>(text[at]));
            return invalid;
        }
    }
    out->version = hex_number(text, 2);
    out->count = hex_number(text + 2, 2);
    if (out->count == 0) {
        nqx2_log(1, "ERROR: latency_range_count (%d) == 0, bucket max count (%d)\n",
                 static_cast<int>(out->count), static_cast<int>(NQX2_BUCKET_MAXIMUM_COUNT));
        return invalid;
    }
    // Keeps the writes to bounds inside the array; the two count digits alone could ask for up to
    // 255 ranges.
    if (out->count > NQX2_BUCKET_MAXIMUM_COUNT) {
        nqx2_log(1, "ERROR: latency_range_count (%d) > NQX2_BUCKET_MAXIMUM_COUNT (%d)\n",
                 static_cast<int>(out->count), static_cast<int>(NQX2_BUCKET_MAXIMUM_COUNT));
        return invalid;
    }
    std::uint32_t at = 4;
    for (std::uint32_t range = 0; range < out->count; ++range) {
        if (at >= length) {
            nqx2_log(1, "ERROR: found %d but expected at least %d buckets in attribute string!\n",
                     static_cast<int>(range), static_cast<int>(out->count));
            return invalid;
        }
        const std::uint32_t digits = static_cast<std::uint32_t>(tavrel::hexDigitValue(text[at]));
        // A width of 0 would leave no bound to read, and more than 8 hex digits would overflow 32
        // bits.
        if (digits < 1 || digits > 8) {
            nqx2_log(1, "ERROR: value length (%d) must be between 1 and 8\n",
                     static_cast<int>(digits));
            return invalid;
        }
        ++at;
        // Here at is no greater than length, because it was below length before the step, so the
        // subtraction can't wrap.
        if (length - at < digits) {
            nqx2_log(1, "ERROR: expected more digits in attribute string!\n");
            return invalid;
        }
        const std::uint32_t bound = hex_number(text + at, digits);
        at += digits;
        // The first bound has to be 0 so that the smallest latency has a range too.
        // nqx2_internal_count_latency relies on this and uses range 1 without testing its bound.
        if (range == 0 && bound != 0) {
            nqx2_log(1, "ERROR: first bucket value (%d) == 0)\n", static_cast<int>(bound));
            return invalid;
        }
        // Bounds have to rise strictly. The counting code searches from the highest range down and
        // takes the first bound that isn't above the latency, which needs sorted bounds.
        if (range > 0 && bound <= out->bounds[range - 1]) {
            nqx2_log(1, "ERROR: this bucket value (%d) <= last bucket value (%d)\n",
                     static_cast<int>(bound), static_cast<int>(out->bounds[range - 1]));
            return invalid;
        }
        if (bound >= NQX2_LARGEST_STATS_LATENCY_VALUE) {
            nqx2_log(1, "ERROR: NQX2_LARGEST_STATS_LATENCY_VALUE (%d) <= bucket value (%d) )\n",
                     static_cast<int>(NQX2_LARGEST_STATS_LATENCY_VALUE), static_cast<int>(bound));
            return invalid;
        }
        out->bounds[range] = bound;
    }
    // Characters left over after the announced ranges mean that count and content disagree, so the
    // text is refused instead of being cut.
    if (at != length) {
        nqx2_log(1, "ERROR: read expected number of bucket values but attribute is longer\n");
        return invalid;
    }
    return NQX2_OK;
}

// For a statistic, default_value holds the number last written to a report, not a start value.
// With NQX2_FLAG_REPORT_CHANGED alone, a counter reported as 7 stays out until it differs from 7.
// One matching rule is enough, so a counter at 0 can still be printed.
bool statistic_is_reported(const NQX2_ATTRIBUTE_ENTRY& entry) {
    if ((entry.flags & NQX2_FLAG_REPORT_ALWAYS) != 0) {
        return true;
    }
    if ((entry.flags & NQX2_FLAG_REPORT_CHANGED) != 0 &&
        entry.value.number != entry.default_value.number) {
        return true;
    }
    return (entry.flags & NQX2_FLAG_REPORT_NON_ZERO) != 0 && entry.value.number != 0;
}

// Leaves default_value alone, so a counter that is reported on change and was last sent as a
// non-zero number differs from it after the reset and appears in the next report, as 0 if nothing
// was counted since.
void zero_all_statistics() {
    for (std::uint32_t c = 0; c != NO_CLASS && c < NQX2_ATTRIBUTE_CLASS_MAXIMUM;
         c = attribute_classes[c].next_class) {
        const AttributeClass& owner = attribute_classes[c];
        if (owner.table == nullptr) {
            break;
        }
        for (std::uint32_t index = 0; index < owner.statistics_count; ++index) {
            std::atomic_ref<std::uint32_t>(owner.table[index].value.number)
                .store(0, std::memory_order_relaxed);
        }
    }
}

} // namespace

// Publishes a table as a class, hands out string slots and applies the defaults. Parameter checks
// come first, so a refused call leaves the registry and the table as they were. Registering a
// class again replaces its table and counts and resets its values, but keeps its place in the
// chain.
std::uint32_t nqx2_initialize_attribute_class(std::uint32_t class_number,
                                              NQX2_ATTRIBUTE_ENTRY* table,
                                              std::uint32_t attribute_count, char* string_space,
                                              std::uint32_t string_space_size,
                                              std::uint32_t statistics_count) {
    // An index has 24 bits within an id, which limits the table size. The statistics are the
    // leading part of the table, so their number can't exceed the total.
    if (class_number >= NQX2_ATTRIBUTE_CLASS_MAXIMUM || table == nullptr ||
        statistics_count > attribute_count || attribute_count > 0xFFFFFF) {
        return NQX2_ENUM_RETURN_TYPE_ERROR_INVALID_PARAMETER;
    }
    // Every string needs its slot; a class whose space is too small is refused whole.
    std::uint32_t needed = 0;
    for (std::uint32_t index = 0; index < attribute_count; ++index) {
        if ((table[index].flags & NQX2_FLAG_STRING) != 0) {
            needed += table[index].maximum_length;
        }
    }
    // An exact fit is accepted, and a class without strings may pass a null string space.
    if (needed > string_space_size || (needed > 0 && string_space == nullptr)) {
        return NQX2_ENUM_RETURN_TYPE_ERROR_INVALID_PARAMETER;
    }
    AttributeClass& record = attribute_classes[class_number];
    const bool first_registration = record.table == nullptr;
    record.table = table;
    record.attribute_count = attribute_count;
    record.statistics_count = statistics_count;
    // A class is linked just once. Appending an already linked class again would cut off the
    // classes behind it or close the chain into a loop.
    if (first_registration) {
        record.next_class = NO_CLASS;
        if (last_registered_class != NO_CLASS && last_registered_class != class_number) {
            attribute_classes[last_registered_class].next_class = class_number;
        }
        last_registered_class = class_number;
    }
    // When class 0 itself is being registered, the level 6 holds just until the loop below resets
    // its entries and applies the defaults. Registering another class leaves the logging level of
    // class 0 at 6.
    if (attribute_classes[0].table != nullptr) {
        class0(NQX2_ENUM_ATTRIBUTE_U32_CONFIG_LOGGING_LEVEL).value.number = 6;
        class0(NQX2_ENUM_ATTRIBUTE_U32_CONFIG_LOGGING_LEVEL).flags |= NQX2_FLAG_HAS_VALUE;
    }
    // Slots follow table order: strings with maximum lengths 16 and 8 start at offsets 0 and 16.
    // The sum checked above ensures that the last slot ends inside the string space.
    char* slot = string_space;
    for (std::uint32_t index = 0; index < attribute_count; ++index) {
        NQX2_ATTRIBUTE_ENTRY* entry = &table[index];
        // Without a default the entry stays unset, and nqx2_internal_get_attribute reports it as
        // not initialised until a value is stored or, for a counter, the first increment.
        entry->flags &= ~NQX2_FLAG_HAS_VALUE;
        entry->length = 0;
        if ((entry->flags & NQX2_FLAG_STRING) != 0) {
            entry->value.text = slot;
            slot += entry->maximum_length;
            if (entry->has_default != 0 && entry->default_value.text != nullptr) {
                // A default longer than its slot is cut to fit, so "abcdef" with a maximum length
                // of 4 is stored as "abcd". A set call refuses such a text instead.
                const std::size_t length = std::strlen(entry->default_value.text);
                store_value(entry, entry->default_value.text,
                            static_cast<std::uint32_t>(
                                std::min<std::size_t>(length, entry->maximum_length)));
            }
        } else {
            entry->value.number = 0;
            if (entry->has_default != 0) {
                store_value(entry, &entry->default_value.number, 4);
            }
        }
    }
    return NQX2_OK;
}

// The order matters: defaults go into the table first because registration copies them into the
// live values, and validators are attached last because nqx2_attribute_set_validator finds entries
// just in a registered class. Calling it again returns class 0 to its defaults.
std::uint32_t nqx2_initialize_attributes() {
    nqx2_internal_initialize_time();
    for (std::uint32_t index = 0; index < NQX2_CLASS0_ATTRIBUTE_COUNT; ++index) {
        if ((class0_table[index].flags & NQX2_FLAG_STRING) != 0) {
            class0_table[index].default_value.text = class0_defaults[index].text;
        } else {
            class0_table[index].default_value.number = class0_defaults[index].number;
        }
        // Drops validators installed since the previous initialisation; the loop at the end puts
        // the built-in ones back.
        class0_table[index].validator = nullptr;
    }
    // Defaults are stored without running validators, so these flags start as unset and change
    // when a local DNS attribute is set.
    for (auto& set : local_dns_set) {
        set = false;
    }
    new_ttl_list = false;
    nqx2_initialize_attribute_class(0, class0_table, NQX2_CLASS0_ATTRIBUTE_COUNT,
                                    class0_string_space, sizeof class0_string_space,
                                    NQX2_CLASS0_STATISTICS_COUNT);
    for (std::uint32_t index = 0; index < NQX2_CLASS0_ATTRIBUTE_COUNT; ++index) {
        if (class0_defaults[index].validator != nullptr) {
            nqx2_attribute_set_validator(index, class0_defaults[index].validator);
        }
    }
    return NQX2_OK;
}

// Returns the validator that was replaced, so a caller can put it back later. Null means either
// that there was none or that the id is unknown. Passing null removes the check.
NQX2_ATTRIBUTE_VALIDATOR nqx2_attribute_set_validator(std::uint32_t id,
                                                      NQX2_ATTRIBUTE_VALIDATOR validator) {
    NQX2_ATTRIBUTE_ENTRY* entry = entry_of(id);
    if (entry == nullptr) {
        return nullptr;
    }
    Nqx2LockGuard lock(NQX2_LOCK_ATTRIBUTES);
    NQX2_ATTRIBUTE_VALIDATOR previous = entry->validator;
    entry->validator = validator;
    return previous;
}

bool nqx2_internal_class_initialized(std::uint32_t class_number) {
    return class_number < NQX2_ATTRIBUTE_CLASS_MAXIMUM &&
           attribute_classes[class_number].table != nullptr;
}

// Detaches the classes without freeing or clearing their tables. The last-reported numbers of the
// class 0 statistics are zeroed because they live in the static table and would otherwise carry
// over into the next registration. The cleared records have a null table, which is what ends a
// walk over the chain.
void nqx2_internal_attribute_registry_clear() {
    for (std::uint32_t index = 0; index < NQX2_CLASS0_STATISTICS_COUNT; ++index) {
        class0_table[index].default_value.number = 0;
    }
    attribute_classes = {};
    last_registered_class = NO_CLASS;
    statistics_epoch = 0;
    rollover_at_previous_report = false;
}

// Steps run from lookup through access rules, validator and length checks to the store, and the
// stored value changes just when they have all passed. With apply_access false the read-only and
// before-initialisation rules are skipped, while validator and length checks still apply. The
// record gets the attribute's name, and on success its maximum length.
std::uint32_t nqx2_internal_set_attribute(NQX2_ATTRIBUTE_RECORD* record, bool apply_access) {
    const AttributeClass& owner = attribute_classes[class_of(record->id)];
    if (index_of(record->id) >= owner.attribute_count || owner.table == nullptr) {
        nqx2_log(1,
                 "ERROR: nqx2_internal_get_attribute invalid attribute index %u for class %u "
                 "(maximum index=%u)",
                 index_of(record->id), class_of(record->id), owner.attribute_count);
        return NQX2_ENUM_RETURN_TYPE_ERROR_INVALID_ATTRIBUTE;
    }
    NQX2_ATTRIBUTE_ENTRY* entry = &owner.table[index_of(record->id)];
    record->name = entry->name;
    if (apply_access && entry->access == NQX2_ACCESS_READ_ONLY) {
        nqx2_log(1, "ERROR: Unable to set read-only attribute %d\n", static_cast<int>(record->id));
        return NQX2_ENUM_RETURN_TYPE_ERROR_INVALID_PARAMETER;
    }
    if (apply_access && entry->access == NQX2_ACCESS_BEFORE_INIT &&
        nqx2_internal_memory_initialized()) {
        nqx2_log(1, "ERROR: Unable to set attribute %u after initialization", record->id);
        return NQX2_ENUM_RETURN_TYPE_ERROR_INVALID_PARAMETER;
    }
    // A null value with length 0 goes on: it empties a string attribute, while a number fails the
    // length check below.
    if (record->value == nullptr && record->value_length > 0) {
        return NQX2_ENUM_RETURN_TYPE_ERROR_INVALID_PARAMETER;
    }
    // Called without the attribute lock, because a validator may take it itself, as
    // nqx2_validate_latency_ranges does. It also runs before the general length checks, so a
    // validator has to check the length before it reads the value.
    if (entry->validator != nullptr) {
        const std::uint32_t result = entry->validator(record);
        if (result != NQX2_OK) {
            nqx2_log(1, "ERROR: Validation function failed for attribute %d\n",
                     static_cast<int>(record->id));
            return result;
        }
    }
    const bool is_string = (entry->flags & NQX2_FLAG_STRING) != 0;
    if (is_string && record->value_length > entry->maximum_length) {
        nqx2_log(1, "ERROR: Attribute length %u exceeds maximum attribute length of %u\n",
                 record->value_length, entry->maximum_length);
        return NQX2_ENUM_RETURN_TYPE_ERROR_INVALID_PARAMETER;
    }
    if (!is_string && record->value_length != 4) {
        nqx2_log(1, "ERROR: Integer attribute length %d should be %d\n",
                 static_cast<int>(record->value_length), 4);
        return NQX2_ENUM_RETURN_TYPE_ERROR_INVALID_PARAMETER;
    }
    {
        // Store and label clean-up share one locked section, so nqx2_internal_get_attribute can't
        // copy the raw id in between.
        Nqx2LockGuard lock(NQX2_LOCK_ATTRIBUTES);
        store_value(entry, record->value, record->value_length);
        if (record->id == NQX2_ENUM_ATTRIBUTE_STR_CONFIG_UNIQUE_ID) {
            make_dns_label(entry);
        }
    }
    record->maximum_length = is_string ? entry->maximum_length : 4;
    return NQX2_OK;
}

// Copies a value out under the lock. Name and maximum length are filled in as soon as the id is
// known, so the caller has them even when the value is unset or the buffer is too short.
std::uint32_t nqx2_internal_get_attribute(NQX2_ATTRIBUTE_RECORD* record) {
    const AttributeClass& owner = attribute_classes[class_of(record->id)];
    if (index_of(record->id) >= owner.attribute_count || owner.table == nullptr) {
        nqx2_log(1,
                 "ERROR: nqx2_internal_get_attribute invalid attribute index %u for class %u "
                 "(maximum index=%u)",
                 index_of(record->id), class_of(record->id), owner.attribute_count);
        return NQX2_ENUM_RETURN_TYPE_ERROR_INVALID_ATTRIBUTE;
    }
    NQX2_ATTRIBUTE_ENTRY* entry = &owner.table[index_of(record->id)];
    record->name = entry->name;
    const bool is_string = (entry->flags & NQX2_FLAG_STRING) != 0;
    record->maximum_length = is_string ? entry->maximum_length : 4;
    Nqx2LockGuard lock(NQX2_LOCK_ATTRIBUTES);
    if (!has_value(*entry)) {
        nqx2_log(1, "ERROR: nqx2_internal_get_attribute: Attribute %u (%s) is not initialized",
                 record->id, entry->name);
        return NQX2_ENUM_RETURN_TYPE_ERROR_UNINITIALIZED_ATTRIBUTE;
    }
    // Strings are handed out NUL-terminated: the needed length counts the terminator.
    const std::uint32_t needed = is_string ? entry->length + 1 : 4;
    // A null buffer serves to ask for the size. For a five-character string value_length comes
    // back as 6 here, terminator included, whereas a successful copy reports 5. A number needs 4
    // bytes.
    if (record->value == nullptr || record->value_length < needed) {
        nqx2_log(1, "The supplied buffer (size=%u) is not big enough (needed %u)",
                 record->value_length, needed);
        record->value_length = needed;
        return NQX2_ENUM_RETURN_TYPE_ERROR_BUFFER_TOO_SHORT;
    }
    if (is_string) {
        std::memcpy(record->value, entry->value.text, entry->length);
        static_cast<char*>(record->value)[entry->length] = '\0';
        record->value_length = entry->length;
    } else {
        // Statistics are counted without the lock (nqx2_internal_statistic_increment).
        const std::uint32_t number =
            std::atomic_ref<std::uint32_t>(entry->value.number).load(std::memory_order_relaxed);
        std::memcpy(record->value, &number, 4);
        record->value_length = 4;
    }
    return NQX2_OK;
}

namespace {

// The public calls: a null record gives 11 and a class not yet registered 13; every refusal
// counts an internal error once class 0 exists (before that there is no counter to count in).
template <typename Operation>
std::uint32_t public_attribute_call(NQX2_ATTRIBUTE_RECORD* record, Operation operation) {
    std::uint32_t result = NQX2_ENUM_RETURN_TYPE_ERROR_INVALID_ATTRIBUTE;
    if (record != nullptr) {
        // The check also bounds the class number before the operation uses it as an index into
        // attribute_classes.
        result = nqx2_internal_class_initialized(class_of(record->id))
                     ? operation(record)
                     : NQX2_ENUM_RETURN_TYPE_ERROR_UNINITIALIZED_ATTRIBUTES;
    }
    if (result != NQX2_OK) {
        nqx2_internal_statistic_increment(NQX2_ENUM_ATTRIBUTE_U32_STAT_COUNT_INTERNAL_ERRORS);
    }
    return result;
}

} // namespace

std::uint32_t nqx2_set_attribute(NQX2_ATTRIBUTE_RECORD* record) {
    return public_attribute_call(record, [](NQX2_ATTRIBUTE_RECORD* checked) {
        return nqx2_internal_set_attribute(checked, true);
    });
}

std::uint32_t nqx2_get_attribute(NQX2_ATTRIBUTE_RECORD* record) {
    return public_attribute_call(record, nqx2_internal_get_attribute);
}

// On failure *value keeps what the caller had in it, so it can be preset with a fallback.
std::uint32_t nqx2_internal_get_u32(std::uint32_t id, std::uint32_t* value) {
    NQX2_ATTRIBUTE_RECORD record{id, value, 4, 0, nullptr};
    return nqx2_internal_get_attribute(&record);
}

// The capacity has to include the terminator: a text of 5 characters needs 6. A failure sets the
// length to 0, so the size that would have been needed isn't passed on.
std::uint32_t nqx2_internal_get_text(std::uint32_t id, char* text, std::uint32_t capacity,
                                     std::uint32_t* length) {
    NQX2_ATTRIBUTE_RECORD record{id, text, capacity, 0, nullptr};
    const std::uint32_t result = nqx2_internal_get_attribute(&record);
    *length = result == NQX2_OK ? record.value_length : 0;
    return result;
}

// Returns the count after the increment, or 0 when the id has no entry. It applies neither access
// rules nor the statistics limit; nqx2_statistic_increment checks both before calling it.
std::uint32_t nqx2_internal_statistic_increment(std::uint32_t id) {
    NQX2_ATTRIBUTE_ENTRY* entry = entry_of(id);
    if (entry == nullptr) {
        return 0;
    }
    // Counted without a lock: every cache hit counts, and a lock here would cost more than the
    // hit itself.
    if (!has_value(*entry)) {
        std::atomic_ref<std::uint32_t>(entry->flags)
            .fetch_or(NQX2_FLAG_HAS_VALUE, std::memory_order_release);
    }
    return std::atomic_ref<std::uint32_t>(entry->value.number)
               .fetch_add(1, std::memory_order_relaxed) +
           1;
}

// Accepts just ids among the leading statistics of a class whose access is NQX2_ACCESS_ANY_TIME. A
// refused call returns 0, leaves the named counter alone and counts an internal error.
std::uint32_t nqx2_statistic_increment(std::uint32_t id) {
    const std::uint32_t class_number = class_of(id);
    const AttributeClass& owner = attribute_classes[class_number];
    if (owner.table == nullptr || index_of(id) >= owner.statistics_count) {
        nqx2_log(2,
                 "nqx2_internal_is_statistic_writeable(identifier=%u): Index %u is greater than "
                 "largest statistic %u of class %u",
                 id, index_of(id), owner.statistics_count, class_number);
        nqx2_internal_statistic_increment(NQX2_ENUM_ATTRIBUTE_U32_STAT_COUNT_INTERNAL_ERRORS);
        return 0;
    }
    if (owner.table[index_of(id)].access != NQX2_ACCESS_ANY_TIME) {
        nqx2_log(2,
                 "nqx2_internal_is_statistic_writeable(identifier=%u): Not writable (statistic %u "
                 "of class %u)",
                 id, index_of(id), class_number);
        nqx2_internal_statistic_increment(NQX2_ENUM_ATTRIBUTE_U32_STAT_COUNT_INTERNAL_ERRORS);
        return 0;
    }
    return nqx2_internal_statistic_increment(id);
}

std::uint32_t nqx2_get_local_dns_server_count() {
    std::uint32_t count = 0;
    for (const auto& set : local_dns_set) {
        count += set ? 1 : 0;
    }
    return count;
}

bool nqx2_internal_local_dns_is_set(std::uint32_t server) {
    return server < 3 && local_dns_set[server];
}

bool nqx2_local_dns_is_set(std::uint32_t server) {
    return nqx2_internal_local_dns_is_set(server);
}

bool nqx2_attribute_class_is_initialized(std::uint32_t class_number) {
    return nqx2_internal_class_initialized(class_number);
}

// Reads without the attribute lock. 0 stands for a stored zero as well as for an id of another
// class, a string attribute or an unset value; a caller that has to tell them apart needs
// nqx2_internal_get_u32.
std::uint32_t nqx2_internal_class0_number(std::uint32_t id) {
    if (attribute_classes[0].table == nullptr || class_of(id) != 0 ||
        index_of(id) >= NQX2_CLASS0_ATTRIBUTE_COUNT) {
        return 0;
    }
    NQX2_ATTRIBUTE_ENTRY& entry = class0(index_of(id));
    if ((entry.flags & NQX2_FLAG_STRING) != 0 || !has_value(entry)) {
        return 0;
    }
    return std::atomic_ref<std::uint32_t>(entry.value.number).load(std::memory_order_relaxed);
}

// Gives the length alone and leaves the text to the locked calls, because the bytes are copied by
// memcpy and can't be read consistently without the lock. An unset string and an empty one both
// give 0.
std::uint32_t nqx2_internal_class0_text_length(std::uint32_t id) {
    if (attribute_classes[0].table == nullptr || class_of(id) != 0 ||
        index_of(id) >= NQX2_CLASS0_ATTRIBUTE_COUNT) {
        return 0;
    }
    NQX2_ATTRIBUTE_ENTRY& entry = class0(index_of(id));
    if ((entry.flags & NQX2_FLAG_STRING) == 0 || !has_value(entry)) {
        return 0;
    }
    return std::atomic_ref<std::uint32_t>(entry.length).load(std::memory_order_relaxed);
}

// Gives 0 until class 0 is registered and the level has a value.
std::uint32_t nqx2_internal_log_level() {
    return nqx2_internal_class0_number(NQX2_ENUM_ATTRIBUTE_U32_CONFIG_LOGGING_LEVEL);
}

// True from the moment a TTL list passes its validator until nqx2_internal_clear_new_ttl_list is
// called; reading it doesn't reset it.
bool nqx2_internal_new_ttl_list() {
    return new_ttl_list;
}
void nqx2_internal_clear_new_ttl_list() {
    new_ttl_list = false;
}

// --- Validators ------------------------------------------------------------------------------

namespace {
// Validators run before the general length check of nqx2_internal_set_attribute, so the 4 bytes
// have to be confirmed here. The copy avoids assuming that the caller's buffer is aligned.
std::uint32_t number_of(const NQX2_ATTRIBUTE_RECORD* record, std::uint32_t* value) {
    if (record->value_length != 4 || record->value == nullptr) {
        return NQX2_ENUM_RETURN_TYPE_ERROR_INVALID_PARAMETER;
    }
    std::memcpy(value, record->value, 4);
    return NQX2_OK;
}
} // namespace

std::uint32_t nqx2_validate_timing_reset_interval(NQX2_ATTRIBUTE_RECORD* record) {
    std::uint32_t value = 0;
    if (number_of(record, &value) != NQX2_OK) {
        return NQX2_ENUM_RETURN_TYPE_ERROR_INVALID_PARAMETER;
    }
    if (value == 0) {
        nqx2_log(1, "Timing reset interval parameter (%u) value must not be zero", value);
        return NQX2_ENUM_RETURN_TYPE_ERROR_INVALID_PARAMETER;
    }
    nqx2_internal_set_server_selection_required();
    return NQX2_OK;
}

// Places no rule on the text itself; its maximum length is enforced by the set call afterwards.
// The validator is there for its side effect of asking for a new server selection.
std::uint32_t nqx2_validate_top_level_domain(NQX2_ATTRIBUTE_RECORD*) {
    nqx2_internal_set_server_selection_required();
    return NQX2_OK;
}

// Lengths from 2 to 100 pass if they are even: 2 and 100 are accepted, 3 and 102 refused. The
// server selection is requested just for a list that passed.
std::uint32_t nqx2_validate_server_list(NQX2_ATTRIBUTE_RECORD* record) {
    constexpr std::uint32_t maximum = 100;
    if (record->value_length < 2 || record->value_length > maximum ||
        record->value_length % 2 != 0) {
        nqx2_log(1, "NQX server list attribute length (%u) is not between 2 and %u or is odd",
                 record->value_length, maximum);
        return NQX2_ENUM_RETURN_TYPE_ERROR_INVALID_PARAMETER;
    }
    nqx2_internal_set_server_selection_required();
    return NQX2_OK;
}

std::uint32_t nqx2_validate_cache_ttl_list(NQX2_ATTRIBUTE_RECORD* record) {
    if (record->value_length < 2 || record->value_length > 144) {
        return NQX2_ENUM_RETURN_TYPE_ERROR_INVALID_PARAMETER;
    }
    // The parsed values are dropped: the parse serves as the check, and new_ttl_list tells the
    // engine that another list has arrived.
    std::uint32_t values[NQX2_TTL_LIST_ENTRIES];
    const std::uint32_t result = nqx2_internal_parse_ttls(static_cast<const char*>(record->value),
                                                          record->value_length, values);
    if (result != NQX2_OK) {
        return result;
    }
    new_ttl_list = true;
    return NQX2_OK;
}

std::uint32_t nqx2_validate_cache_description_length(NQX2_ATTRIBUTE_RECORD* record) {
    std::uint32_t value = 0;
    if (number_of(record, &value) != NQX2_OK || value > 64) {
        return NQX2_ENUM_RETURN_TYPE_ERROR_INVALID_PARAMETER;
    }
    return NQX2_OK;
}

// Records whether the server has a setting. An empty value clears the second or third server, but
// is refused for the first.
std::uint32_t nqx2_validate_local_dns_ip(NQX2_ATTRIBUTE_RECORD* record) {
    // Unsigned arithmetic: the first local DNS attribute gives 0 and the one two places behind it
    // gives 2, while an index just before the first wraps to 0xFFFFFFFF and fails the range test
    // below.
    const std::uint32_t server =
        index_of(record->id) - NQX2_ENUM_ATTRIBUTE_STR_CONFIG_LOCAL_DNS_IP_1;
    const bool empty = record->value_length == 0;
    if (server == 0 && empty) {
        nqx2_log(1, "Error: can't unset NQX2_ENUM_ATTRIBUTE_STR_CONFIG_LOCAL_DNS_IP_1");
        return NQX2_ENUM_RETURN_TYPE_ERROR_INVALID_PARAMETER;
    }
    if (server < 3) {
        local_dns_set[server] = !empty;
    }
    return NQX2_OK;
}

// Parses into a local copy, so a faulty text leaves the live ranges and their counters untouched.
// The lock is taken after parsing and released on return, before the set call locks again to store
// the text.
std::uint32_t nqx2_validate_latency_ranges(NQX2_ATTRIBUTE_RECORD* record) {
    if (record->value_length > 256) {
        return NQX2_ENUM_RETURN_TYPE_ERROR_INVALID_PARAMETER;
    }
    LatencyRanges ranges{};
    const std::uint32_t result = parse_latency_ranges(static_cast<const char*>(record->value),
                                                      record->value_length, &ranges);
    if (result != NQX2_OK) {
        return result;
    }
    Nqx2LockGuard lock(NQX2_LOCK_ATTRIBUTES);
    class0(NQX2_ENUM_ATTRIBUTE_U32_INFO_STATS_LATENCY_RANGE_VERSION).value.number = ranges.version;
    class0(NQX2_ENUM_ATTRIBUTE_U32_INFO_STATS_LATENCY_RANGE_COUNT).value.number = ranges.count;
    // Entries beyond the new count keep their old bounds. That does no harm to the counting, which
    // looks at the first count entries alone.
    for (std::uint32_t range = 0; range < ranges.count; ++range) {
        class0(NQX2_ENUM_ATTRIBUTE_U32_INFO_STATS_LATENCY_RANGE_VALUE_01 + range).value.number =
            ranges.bounds[range];
    }
    // Old counts were sorted by the old bounds and would mean nothing under the new ones, so both
    // sets of counters restart from 0, including those of unused ranges.
    for (std::uint32_t range = 0; range < NQX2_BUCKET_MAXIMUM_COUNT; ++range) {
        class0(NQX2_ENUM_ATTRIBUTE_U32_STAT_COUNT_LATENCY_RANGE_01 + range).value.number = 0;
        class0(NQX2_ENUM_ATTRIBUTE_U32_STAT_COUNT_LATENCY_HTTP_RANGE_01 + range).value.number = 0;
    }
    return NQX2_OK;
}

// --- Latency counting and the statistics report ----------------------------------------------

void nqx2_internal_count_latency(std::uint32_t latency_ms, bool http) {
    if (!nqx2_internal_class_initialized(0)) {
        return;
    }
    Nqx2LockGuard lock(NQX2_LOCK_ATTRIBUTES);
    const std::uint32_t count =
        class0(NQX2_ENUM_ATTRIBUTE_U32_INFO_STATS_LATENCY_RANGE_COUNT).value.number;
    // A larger count would make the search read entries that aren't range bounds.
    if (count > NQX2_BUCKET_MAXIMUM_COUNT) {
        return;
    }
    // Range 1 is the fallback, so the loop stops at 2. With a count of 0 or 1 it doesn't run, and
    // the latency lands in range 1.
    std::uint32_t range = 1;
    for (std::uint32_t candidate = count; candidate >= 2; --candidate) {
        const std::uint32_t bound =
            class0(NQX2_ENUM_ATTRIBUTE_U32_INFO_STATS_LATENCY_RANGE_VALUE_01 + candidate - 1)
                .value.number;
        if (bound <= latency_ms) {
            range = candidate;
            break;
        }
    }
    const std::uint32_t first = http ? NQX2_ENUM_ATTRIBUTE_U32_STAT_COUNT_LATENCY_HTTP_RANGE_01
                                     : NQX2_ENUM_ATTRIBUTE_U32_STAT_COUNT_LATENCY_RANGE_01;
    // Ranges count from 1, so range 2 is the entry right behind the first.
    ++class0(first + range - 1).value.number;
}

// Writes the statistics due for reporting as hex items, each "id-value.", followed by the epoch.
// The id is class * 256 + index, so index 3 of class 1 with value 26 gives "103-1a.". What was
// written is remembered per counter, so a call changes what the next one reports. The returned
// length leaves out the terminator.
std::uint32_t nqx2_internal_statistics_report(char* buffer, std::uint32_t space,
                                              std::uint32_t* length) {
    *length = 0;
    if (buffer == nullptr || space <= 10) {
        return NQX2_ENUM_RETURN_TYPE_ERROR_BUFFER_TOO_SHORT;
    }
    // The epoch is taken at the first report and again at the one after a rollover, and just when
    // the clock isn't the default one.
    if (!nqx2_internal_clock_is_default() &&
        (statistics_epoch == 0 || rollover_at_previous_report)) {
        statistics_epoch = nqx2_internal_get_time();
    }
    rollover_at_previous_report = false;
    // Kept free for the epoch: up to 8 hex digits, the dot and the terminator make 10 bytes.
    constexpr std::uint32_t epoch_room = 10;
    constexpr std::uint32_t least_left = 14;
    const std::uint32_t room = space > epoch_room ? space - epoch_room : 0;
    std::uint32_t used = 0;
    bool rollover = false;
    for (std::uint32_t c = 0; c != NO_CLASS && c < NQX2_ATTRIBUTE_CLASS_MAXIMUM;
         c = attribute_classes[c].next_class) {
        const AttributeClass& owner = attribute_classes[c];
        if (owner.table == nullptr) {
            break;
        }
        for (std::uint32_t index = 0; index < owner.statistics_count; ++index) {
            NQX2_ATTRIBUTE_ENTRY& entry = owner.table[index];
            if (!statistic_is_reported(entry)) {
                continue;
            }
            char item[24];
            const int item_length =
                std::snprintf(item, sizeof item, "%x-%x.", c * 256 + index, entry.value.number);
            // Besides the epoch's 10 bytes, 14 more have to stay free after an item. With a space
            // of 100 the room is 90, so a 7-character item still fits at used = 69 but not at 70.
            if (used + static_cast<std::uint32_t>(item_length) + least_left > room) {
                nqx2_internal_statistic_increment(
                    NQX2_ENUM_ATTRIBUTE_U32_STAT_COUNT_TRUNCATED_STATS_PACKETS);
                // The buffer ends after the last whole item, without an epoch. The error tells the
                // caller that the report is incomplete, although the items before this point are
                // usable and already count as reported.
                buffer[used] = '\0';
                *length = used;
                return NQX2_ENUM_RETURN_TYPE_ERROR_BUFFER_TOO_SHORT;
            }
            std::memcpy(buffer + used, item, static_cast<std::size_t>(item_length));
            used += static_cast<std::uint32_t>(item_length);
            // Remembers the reported number for the change test in statistic_is_reported.
            entry.default_value.number = entry.value.number;
            // A counter that has reached 0x80000000 (2147483648) triggers the reset while half of
            // the 32-bit range is still left, well before it would wrap to 0.
            rollover = rollover || (entry.value.number & 0x80000000u) != 0;
        }
    }
    // Zeroing waits until the loop is done, so this report still carries the full numbers of the
    // counters it visits.
    if (rollover) {
        zero_all_statistics();
        rollover_at_previous_report = true;
    }
    const int epoch_length = std::snprintf(buffer + used, epoch_room, "%x.", statistics_epoch);
    used += static_cast<std::uint32_t>(epoch_length);
    *length = used;
    return NQX2_OK;
}
