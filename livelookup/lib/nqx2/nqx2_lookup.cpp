/*
 * Answers lookups from the local cache and files server answers into it, both through 64-bit keys
 * hashed from a zone label, the host and the path. nqx2_internal_request_keys derives a host key
 * and, when there is a path, a full key by running one hash on through both. nqx2_check_cache
 * probes those keys, except that type 5 walks parent hosts and shorter paths in the cascade, where
 * scope letters and exception lists can reject a hit. nqx2_internal_store_answer picks the key,
 * the lifetime and the part of the text to keep. The reading and storing sides depend on the same
 * key recipe and text layout, so a change to either must be made in both.
 */
#include "livelookup/lib/nqx2/nqx2_lookup.h"

#include "platform/text/hex_digit.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace {

constexpr std::uint32_t LOOKUP_INVALID = NQX2_ENUM_RETURN_TYPE_ERROR_INVALID_PARAMETER;
constexpr std::uint32_t ANSWER = NQX2_ENUM_RETURN_TYPE_STATUS_RESULT_DESCRIPTION;
constexpr std::uint32_t ANSWER_EXPIRED = NQX2_ENUM_RETURN_TYPE_STATUS_RESULT_DESCRIPTION_EXPIRED;
constexpr std::uint32_t NOT_IN_CACHE = NQX2_ENUM_RETURN_TYPE_STATUS_NOT_IN_CACHE;
constexpr std::uint32_t TEXT_CAPACITY = 512;
// Bounds host and path before normalisation, and the cascade's thread-local buffers are sized from
// it.
constexpr std::size_t CASCADE_INPUT_MAXIMUM = 4095;
constexpr char LOOKUP_HEX[] = "0123456789abcdef";

// The all-zero key stands for "no key", as left by nqx2_internal_request_keys when a request has
// no path; nqx2_internal_store_answer refuses to store under it.
bool is_zero(const NQX2_KEY& key) {
    return key.word[0] == 0 && key.word[1] == 0;
}

std::uint32_t domain_length() {
    return nqx2_internal_class0_text_length(NQX2_ENUM_ATTRIBUTE_STR_CONFIG_NQX_TOP_LEVEL_DOMAIN);
}

// Types 4 and 5 share the default counter. nqx2_check_cache has already turned away types without
// a zone label, so no others get here.
std::uint32_t cached_statistic(std::uint32_t type) {
    switch (type) {
    case 0:
        return NQX2_ENUM_ATTRIBUTE_U32_STAT_COUNT_REQUEST_FULL_URI_CACHED;
    case 1:
        return NQX2_ENUM_ATTRIBUTE_U32_STAT_COUNT_REQUEST_CHECKSUM_CACHED;
    case 2:
        return NQX2_ENUM_ATTRIBUTE_U32_STAT_COUNT_REQUEST_IP_CACHED;
    case 3:
        return NQX2_ENUM_ATTRIBUTE_U32_STAT_COUNT_REQUEST_FILE_CACHED;
    default:
        return NQX2_ENUM_ATTRIBUTE_U32_STAT_COUNT_REQUEST_FULL_URI_CATEGORY_CACHED;
    }
}

// The answer text up to its TAB into the caller's buffer (NUL-terminated); the copied length.
std::uint32_t copy_description(nqx2_params* params, const char* text, std::uint32_t length) {
    if (params->description == nullptr || params->description_length == 0) {
        return 0;
    }
    const char* tab = static_cast<const char*>(std::memchr(text, '\t', length));
    std::uint32_t copied = tab != nullptr ? static_cast<std::uint32_t>(tab - text) : length;
    // Keeps one byte for the NUL. With capacity 3, the text "abc", a TAB and a list gives "ab" and
    // returns 2. Callers then write that result over description_length, so the capacity is gone
    // after a hit.
    copied = std::min(copied, params->description_length - 1);
    std::memcpy(params->description, text, copied);
    params->description[copied] = '\0';
    return copied;
}

// An answer about a URL rather than a host carries its scope at character 4.
char scope_letter(const char* text, std::uint32_t length) {
    // Shorter texts yield NUL, which equals none of the scope letters compared by the callers, so
    // such an answer counts as unrestricted.
    return length >= 5 ? text[4] : '\0';
}

// One cache probe together with the buffer its text lands in. Each get overwrites the previous
// text, so a caller that wants to keep a hit must copy it first.
struct Lookup {
    NQX2_CACHE_LOOKUP record{};
    char text[TEXT_CAPACITY];

    bool get(const NQX2_KEY& key, std::uint32_t flags, std::uint32_t now) {
        // Starts from a cleared record so that the expiry and flags of an earlier probe cannot be
        // taken for this one's.
        record = NQX2_CACHE_LOOKUP{};
        record.key = key;
        record.text = text;
        record.text_capacity = sizeof text;
        record.now = now;
        record.flags_in = flags;
        nqx2_internal_cache_get(&record);
        // The return code is not consulted: a non-zero expiry is what marks an answer, and that
        // includes an expired entry, which callers tell apart with expired().
        return record.expiry != 0;
    }
    bool expired() const { return (record.flags_out & NQX2_CACHE_FLAG_EXPIRED) != 0; }
};

// The normalised host and path and the position of a lookup within them.
struct CascadeView {
    // Points into the cascade's thread-local buffers, so a view must not outlive the call that
    // built it.
    const char* host;
    std::size_t host_length;
    std::size_t suffix; // start of the host suffix looked up
    const char* path;
    std::size_t path_length;
};

// Turns a hash into four printable characters, high byte first. Each byte keeps its low 6 bits and
// gains 0x21, giving 0x21 to 0x60 with no carry into its neighbour: hash 0 becomes "!!!!".
// Different hashes can share a code because the top two bits of each byte are dropped.
void exception_code(std::uint32_t hash, char code[4]) {
    const std::uint32_t value = (hash & 0x3F3F3F3Fu) + 0x21212121u;
    code[0] = static_cast<char>(value >> 24);
    code[1] = static_cast<char>(value >> 16);
    code[2] = static_cast<char>(value >> 8);
    code[3] = static_cast<char>(value);
}

// Whether the exception list stored after the answer's TAB drops this hit.
bool ignore_hit_if_excepted(const char* text, std::uint32_t length, const CascadeView& view,
                            std::size_t prefix_end, bool host_key_flag) {
    const char* tab = static_cast<const char*>(std::memchr(text, '\t', length));
    // Without a TAB there is no list and the hit stands; a TAB with nothing after it, just below,
    // drops the hit.
    if (tab == nullptr) {
        return false;
    }
    const char* list = tab + 1;
    const auto list_length = static_cast<std::size_t>(text + length - list);
    if (list_length == 0) {
        return true;
    }
    // The last character is not part of the list.
    const char* items = list + 1;
    // Leaves out the marker at the front and the last character: a 4-byte list holds 2 item bytes.
    // A list of one byte gives 0, so nothing past the text is read.
    const std::size_t item_bytes = list_length >= 2 ? list_length - 2 : 0;
    // The '^' form lists single characters. The hit is dropped if the character next to the match
    // is listed, either to the left of the host suffix, skipping dots, or right after the path
    // prefix. For host "a.b.example.com" matched at "example.com" (suffix 4), the dot at 3 is
    // skipped and 'b' is tested.
    if (list[0] == '^') {
        const auto listed = [&](char c) { return std::memchr(items, c, item_bytes) != nullptr; };
        if (view.suffix > 0) {
            std::size_t i = view.suffix;
            while (i > 0 && view.host[i - 1] == '.') {
                --i;
            }
            if (i > 0 && listed(view.host[i - 1])) {
                return true;
            }
        }
        return prefix_end < view.path_length && listed(view.path[prefix_end]);
    }
    // The '!' form lists 4-byte hash codes. The hash runs outwards from the match and is compared
    // after every byte, so a code can name the neighbouring part at any length. Without both
    // platform hash functions the list cannot be evaluated and the hit stands.
    if (list[0] == '!') {
        const NQX2_OEM_OPTIONAL& oem = nqx2_internal_oem_optional();
        if (oem.hash32_init == nullptr || oem.hash32_update == nullptr) {
            return false;
        }
        // Bytes left over after the last whole code are ignored: 9 item bytes make 2 codes.
        const std::size_t codes = item_bytes / 4;
        std::uint32_t hash = oem.hash32_init();
        const auto feed = [&](char byte) {
            hash = oem.hash32_update(hash, &byte, 1);
            char code[4];
            exception_code(hash, code);
            for (std::size_t k = 0; k < codes; ++k) {
                if (std::memcmp(items + 4 * k, code, 4) == 0) {
                    return true;
                }
            }
            return false;
        };
        // The host is fed backwards from the suffix: for "a.b.com" matched at "b.com", first '.'
        // and then 'a'. The order is part of the code's meaning.
        for (std::size_t i = view.suffix; i-- > 0;) {
            if (feed(view.host[i])) {
                return true;
            }
        }
        // A path key already includes the slash after the host, so it is fed only for a hit on the
        // bare host key, where it still lies outside the match.
        if (!host_key_flag && feed('/')) {
            return true;
        }
        for (std::size_t i = prefix_end; i < view.path_length; ++i) {
            if (feed(view.path[i])) {
                return true;
            }
        }
        return false;
    }
    // A list with any other marker drops the hit.
    return true;
}

struct CascadeResult {
    bool found = false;
    bool expired = false;
};

// Walks the host suffixes and path prefixes of a category request.
CascadeResult nqx2_local_check_cache_cascade(nqx2_params* params, nqx2_encoded_query* query,
                                             const char* host, std::size_t host_length,
                                             const char* path, std::size_t path_length,
                                             std::uint32_t flags, std::uint32_t use_expired,
                                             std::uint32_t now, bool path_key_non_empty) {
    // An overlong host loses its left end, because the walk below moves towards the right-hand
    // labels and needs them intact. An overlong path keeps its beginning, from which the prefixes
    // are taken.
    if (host_length > CASCADE_INPUT_MAXIMUM) {
        host += host_length - CASCADE_INPUT_MAXIMUM;
        host_length = CASCADE_INPUT_MAXIMUM;
    }
    path_length = std::min(path_length, CASCADE_INPUT_MAXIMUM);
    const std::string host_in(host, host_length);
    const std::string path_in(path != nullptr ? path : "", path != nullptr ? path_length : 0);
    // Per thread, so concurrent lookups do not share them, and static to keep some 16 KB off the
    // stack. The next cascade on the same thread overwrites them.
    static thread_local char host_norm[CASCADE_INPUT_MAXIMUM + 2];
    static thread_local char path_norm[3 * CASCADE_INPUT_MAXIMUM + 8];
    // The path size passed is one short, leaving room for the slash appended below and its NUL.
    nqx2_url_normalize(host_in.c_str(), host_norm, sizeof host_norm, path_in.c_str(), path_norm,
                       sizeof path_norm - 1);
    std::size_t path_norm_length = std::strlen(path_norm);
    // Counts down to tell the request's exact path from shorter prefixes. With a path it starts at
    // 2: the path with the added slash is level 2, the path without it is level 1, and the rest
    // are level 0. Without a path the single "/" key of the starting host is level 1.
    std::uint32_t counter = 1;
    if (!path_in.empty()) {
        path_norm[path_norm_length++] = '/';
        path_norm[path_norm_length] = '\0';
        counter = 2;
    }
    CascadeView view{host_norm, std::strlen(host_norm), 0, path_norm, path_norm_length};
    const char* zone = nqx2_internal_zone_label(5);

    Lookup lookup;
    char best[TEXT_CAPACITY];
    std::uint32_t best_length = 0;
    std::uint32_t best_expiry = 0;
    bool have_best = false;
    bool full_key_set = false;
    bool parent = false;

    // Takes a hit: true when it ends the search.
    const auto take = [&](std::uint32_t outcome) {
        // A live hit ends the search at once. An expired one ends it only if the caller accepts
        // expired answers; otherwise the walk goes on looking for a live entry and remembers the
        // expired one with the latest expiry as a fallback.
        if (!lookup.expired()) {
            return true;
        }
        query->cache_outcome = outcome;
        if (!have_best || lookup.record.expiry > best_expiry) {
            have_best = true;
            best_expiry = lookup.record.expiry;
            best_length = lookup.record.text_length;
            // Copied because the next probe reuses lookup.text.
            std::memcpy(best, lookup.text, best_length);
        }
        return use_expired != 0;
    };

    for (;;) {
        NQX2_HASH_STATE host_state;
        NQX2_KEY suffix_key{};
        nqx2_internal_key_start(&host_state, zone, &suffix_key);
        nqx2_internal_key_feed(&host_state, view.host + view.suffix, view.host_length - view.suffix,
                               &suffix_key);
        // The host part is hashed once per suffix, and copies of the state are extended with the
        // slash and each prefix. This feeds the same sequence as nqx2_internal_request_keys does:
        // zone and host, then "/", then the path.
        NQX2_HASH_STATE path_state = host_state;
        NQX2_KEY key{};
        nqx2_internal_key_feed(&path_state, "/", 1, &key);
        // Tries prefixes from longest to shortest, one character at a time and down to the empty
        // one, so the most specific entry wins. A normalised path of 4 characters takes 5 probes,
        // for lengths 4, 3, 2, 1 and 0.
        for (std::size_t prefix = view.path_length + 1; prefix-- > 0;) {
            NQX2_HASH_STATE state = path_state;
            nqx2_internal_key_feed(&state, view.path, prefix, &key);
            // Records the key of the request's own path, without the added slash, for the starting
            // host. It is set once, so later prefixes and parent hosts do not replace it.
            if (counter < 2 && !full_key_set) {
                query->full_key[0] = key.word[0];
                query->full_key[1] = key.word[1];
                full_key_set = true;
            }
            const std::uint32_t level = counter;
            counter = counter > 0 ? counter - 1 : 0;
            if (!lookup.get(key, flags, now)) {
                continue;
            }
            const char scope = scope_letter(lookup.text, lookup.record.text_length);
            // Scope 'l' holds for the exact path only, 'r' for the starting host but not when
            // reached as a parent, and 'p' is not accepted in this walk. A rejected hit does not
            // stop the search; shorter prefixes are still tried.
            if ((scope == 'l' && level == 0) || (scope == 'r' && parent) || scope == 'p') {
                continue;
            }
            if (ignore_hit_if_excepted(lookup.text, lookup.record.text_length, view, prefix,
                                       true)) {
                continue;
            }
            if (take(3)) {
                params->description_length =
                    copy_description(params, lookup.text, lookup.record.text_length);
                return {true, lookup.expired()};
            }
        }
        // The bare host key is the least specific for this suffix, so it comes after all the path
        // prefixes. Prefix end 0 is passed for the exception list because none of the path has
        // been matched yet.
        if (lookup.get(suffix_key, flags, now)) {
            const char scope = scope_letter(lookup.text, lookup.record.text_length);
            const bool dropped =
                (scope == 'l' && path_key_non_empty) || (scope == 'r' && parent) || scope == 'p' ||
                ignore_hit_if_excepted(lookup.text, lookup.record.text_length, view, 0, false);
            if (!dropped && take(2)) {
                params->description_length =
                    copy_description(params, lookup.text, lookup.record.text_length);
                return {true, lookup.expired()};
            }
        }
        const char* dot = static_cast<const char*>(
            std::memchr(view.host + view.suffix, '.', view.host_length - view.suffix));
        if (dot == nullptr) {
            break;
        }
        const auto next = static_cast<std::size_t>(dot - view.host) + 1;
        // Stops before a suffix without a dot: "a.b.example.com" is followed by "b.example.com"
        // and "example.com", but not "com". A starting host that has no dot itself has still been
        // looked up once.
        if (next >= view.host_length ||
            std::memchr(view.host + next, '.', view.host_length - next) == nullptr) {
            break;
        }
        view.suffix = next;
        parent = true;
    }
    // Reached when no live entry was found and expired ones were not accepted during the walk; the
    // one that expired last is reported as expired.
    if (have_best) {
        params->description_length = copy_description(params, best, best_length);
        return {true, true};
    }
    return {};
}

} // namespace

std::uint32_t nqx2_internal_request_keys(std::uint32_t type, const char* host,
                                         std::uint32_t host_length, const char* path,
                                         std::uint32_t path_length, NQX2_REQUEST_KEYS* keys) {
    // Field by field: the path key buffer is written only for the SHA-1 form, and clearing the
    // whole record costs more than the hash of a short request.
    keys->host_key = NQX2_KEY{};
    keys->full_key = NQX2_KEY{};
    keys->has_full_key = 0;
    keys->path_key_is_sha1 = 0;
    keys->key_host_length = 0;
    keys->path_key_length = 0;
    keys->path_key[0] = '\0';
    const char* zone = nqx2_internal_zone_label(type);
    if (zone == nullptr || host == nullptr) {
        return LOOKUP_INVALID;
    }
    // d becomes the path length up to the first '?' or '#', so requests that differ only after
    // that point share a key.
    std::uint32_t d = 0;
    if (path != nullptr) {
        while (d < path_length && path[d] != '?' && path[d] != '#') {
            ++d;
        }
    }
    const auto zone_length = static_cast<std::uint32_t>(std::strlen(zone));
    // Unsigned on purpose: a bound below zero wraps and never asks for the digest.
    const std::uint32_t bound = 245u - host_length - d / 64 - zone_length - domain_length();
    // A digest takes 40 characters, so shorter paths gain nothing from it. For a host of 100, a
    // path of 130, a zone label of 1 and a domain of 14, the bound is 245 - 100 - 2 - 1 - 14 =
    // 128, and the digest is used.
    if (d > 40 && d > bound) {
        unsigned char digest[20];
        if (nqx2_oem_sha1(path, d, digest) == nullptr) {
            return NQX2_ENUM_RETURN_TYPE_ERROR_INTERNAL;
        }
        for (int i = 0; i < 20; ++i) {
            // The hex text itself is hashed into the full key, so its lower case is part of the
            // key.
            keys->path_key[2 * i] = LOOKUP_HEX[digest[i] >> 4];
            keys->path_key[2 * i + 1] = LOOKUP_HEX[digest[i] & 0xF];
        }
        keys->path_key[40] = '\0';
        keys->path_key_is_sha1 = 1;
        keys->path_key_length = 40;
    } else {
        keys->path_key_length = d;
    }
    std::uint32_t key_host_length = host_length;
    if (d + host_length > 253 && d <= 253) {
        for (std::uint32_t i = 253 - d; i + 1 < host_length; ++i) {
            if (host[i] == '.') {
                key_host_length = i;
                break;
            }
        }
    }
    keys->key_host_length = key_host_length;
    NQX2_HASH_STATE state;
    // The host key is read from the running hash before the slash goes in, and the full key
    // continues from that state, so the feeding order matters. With an empty path the full key
    // stays zero.
    nqx2_internal_key_start(&state, zone, &keys->host_key);
    nqx2_internal_key_feed(&state, host, key_host_length, &keys->host_key);
    if (keys->path_key_length > 0) {
        keys->has_full_key = 1;
        nqx2_internal_key_feed(&state, "/", 1, &keys->full_key);
        nqx2_internal_key_feed(&state, keys->path_key_is_sha1 ? keys->path_key : path,
                               keys->path_key_length, &keys->full_key);
    }
    return NQX2_OK;
}

std::uint32_t nqx2_check_cache(nqx2_params* params, nqx2_encoded_query* query,
                               std::uint32_t use_expired) {
    if (params == nullptr || query == nullptr) {
        return LOOKUP_INVALID;
    }
    nqx2_internal_apply_extended_type(params);
    const std::uint32_t type = params->request_type;
    if (nqx2_internal_zone_label(type) == nullptr || params->request_data == nullptr ||
        params->request_data_length == 0) {
        return LOOKUP_INVALID;
    }
    // Stays 1 unless an expired entry is met, which sets 2 for a host key or 3 for a key with a
    // path. A live hit does not write it.
    query->cache_outcome = 1;
    query->host_key[0] = query->host_key[1] = 0;
    query->full_key[0] = query->full_key[1] = 0;
    const std::uint32_t use_cache_on_timeout =
        nqx2_internal_class0_number(NQX2_ENUM_ATTRIBUTE_U32_CONFIG_USE_CACHE_ON_TIMEOUT);
    // The grace flag needs use_expired to be exactly 1 or the timeout attribute to be set, while
    // the tests further down treat any non-zero use_expired as accepting expired answers.
    const std::uint32_t flags =
        (use_expired == 1 || use_cache_on_timeout != 0) ? NQX2_CACHE_FLAG_GRACE : 0;
    const std::uint32_t now = nqx2_internal_get_time();
    const char* path = params->request_data_extra_length > 0 ? params->request_data_extra : nullptr;
    const std::uint32_t path_length = path != nullptr ? params->request_data_extra_length : 0;

    NQX2_REQUEST_KEYS keys;
    const std::uint32_t result = nqx2_internal_request_keys(
        type, params->request_data, params->request_data_length, path, path_length, &keys);
    if (result != NQX2_OK) {
        return result;
    }
    // description_length is the buffer's capacity on entry and the answer's length after a hit. A
    // type 5 miss hands the capacity back.
    const std::uint32_t capacity = params->description_length;

    if (type == 5) {
        // Tries the host and path in the form used for the keys first. If the path was replaced by
        // its digest, whose prefixes do not correspond to path prefixes, a second walk uses the
        // original host and path. For this type query->host_key stays zero.
        CascadeResult found = nqx2_local_check_cache_cascade(
            params, query, params->request_data, keys.key_host_length,
            keys.path_key_is_sha1 ? keys.path_key : path, keys.path_key_length, flags, use_expired,
            now, keys.path_key_length > 0);
        if (!found.found && keys.path_key_is_sha1) {
            params->description_length = capacity;
            found = nqx2_local_check_cache_cascade(params, query, params->request_data,
                                                   params->request_data_length, path, path_length,
                                                   flags, use_expired, now, true);
        }
        if (!found.found) {
            params->description_length = capacity;
            return NOT_IN_CACHE;
        }
        nqx2_internal_statistic_increment(cached_statistic(type));
        return found.expired ? ANSWER_EXPIRED : ANSWER;
    }

    query->host_key[0] = keys.host_key.word[0];
    query->host_key[1] = keys.host_key.word[1];
    query->full_key[0] = keys.full_key.word[0];
    query->full_key[1] = keys.full_key.word[1];
    // Full key first, then the host key, under one take of the cache lock. Both lookups write
    // into the one buffer: only the hit's text is kept.
    char text[TEXT_CAPACITY];
    NQX2_CACHE_LOOKUP lookups[2];
    // Without a path the search starts at the host key. The sum below is then an index into
    // lookups: 0 for the full key, 1 for the host key and 2 for neither, since
    // nqx2_internal_cache_get_first returns its count on a miss.
    const std::uint32_t first = keys.has_full_key ? 0 : 1;
    lookups[0] = NQX2_CACHE_LOOKUP{keys.full_key, text, sizeof text, now, flags, 0, 0, 0};
    lookups[1] = NQX2_CACHE_LOOKUP{keys.host_key, text, sizeof text, now, flags, 0, 0, 0};
    const std::uint32_t found = first + nqx2_internal_cache_get_first(lookups + first, 2 - first);
    std::uint32_t kind = found == 0 ? 3 : found == 1 ? 2 : 0;
    // On a miss the index would be 2, past the array, so the host lookup stands in; kind is
    // already 0 then.
    const NQX2_CACHE_LOOKUP& hit = lookups[found < 2 ? found : 1];
    const bool expired = (hit.flags_out & NQX2_CACHE_FLAG_EXPIRED) != 0;
    // A type 4 request with a path may not take a host-wide answer whose scope is 'l', 'r' or 'p',
    // so the hit becomes a miss.
    if (kind == 2 && type == 4 && keys.has_full_key) {
        const char scope = scope_letter(text, hit.text_length);
        if (scope == 'l' || scope == 'r' || scope == 'p') {
            kind = 0;
        }
    }
    if (kind != 0 && expired) {
        // The outcome is recorded even when the expired entry is then refused, so the caller can
        // tell that one exists.
        query->cache_outcome = kind;
        if (use_expired == 0) {
            kind = 0;
        }
    }
    if (kind == 0) {
        return NOT_IN_CACHE;
    }
    params->description_length = copy_description(params, text, hit.text_length);
    nqx2_internal_statistic_increment(cached_statistic(type));
    return expired ? ANSWER_EXPIRED : ANSWER;
}

void nqx2_internal_store_answer(std::uint32_t type, const NQX2_KEY& host_key,
                                const NQX2_KEY& full_key, std::uint32_t has_full_key,
                                const char* answer, std::uint32_t length, std::uint32_t now) {
    if (answer == nullptr) {
        return;
    }
    // Cuts the answer at an embedded NUL, so the tests below see only real text.
    length = static_cast<std::uint32_t>(strnlen(answer, length));
    char answer_class = length > 0 ? answer[0] : '\0';
    // This changes only which lifetime is looked up; the switch below still goes by answer[0] and
    // stores the text as a 'w' answer.
    if (answer_class == 'w' && length > 2 && answer[2] == 't') {
        answer_class = 't';
    }
    std::uint32_t exists = 0;
    std::uint32_t ttl = 0;
    if (nqx2_internal_cache_ttl_get(static_cast<std::int32_t>(type), answer_class, &exists, &ttl) !=
            NQX2_OK ||
        exists == 0 || ttl == 0) {
        return;
    }
    // For the other types, answers are filed under the host key even if a full key was passed.
    const bool full_if_any = has_full_key != 0 && (type == 0 || type == 4 || type == 5);
    NQX2_KEY key = host_key;
    std::uint32_t stored_length = length;
    char first[1];
    const char* stored = answer;
    switch (length > 0 ? answer[0] : '\0') {
    case '\0':
        stored_length = 0;
        break;
    case 'd':
        key = full_if_any ? full_key : host_key;
        break;
    case 'm':
        // This answer concerns the full key alone, so without one there is nothing to store. It is
        // kept as an empty text.
        if (!full_if_any) {
            return;
        }
        key = full_key;
        stored_length = 0;
        break;
    case 'n':
    case 't':
        // Keeps just the class letter and drops whatever followed it.
        first[0] = answer[0];
        stored = first;
        stored_length = 1;
        break;
    case 'r':
    case 'x':
        break;
    case 'w': {
        const char scope = scope_letter(answer, length);
        // These scopes tie the answer to the path, so it goes under the full key where the type
        // allows one.
        if (full_if_any && (scope == 'b' || scope == 'l' || scope == 'p' || scope == 'r')) {
            key = full_key;
        }
        const char* tab = static_cast<const char*>(std::memchr(answer, '\t', length));
        if (tab == nullptr) {
            break;
        }
        const char* end = answer + length;
        const char* hash = nullptr;
        const char* cut = nullptr;
        // The answer may name its own key as '#' and 16 hex digits, either right after the TAB or
        // after the first space that follows it. In the first case the TAB is cut off too, so no
        // exception list is stored; in the second the list before the space is kept.
        if (tab + 1 < end && tab[1] == '#') {
            hash = tab + 1;
            cut = tab;
        } else if (const char* space = static_cast<const char*>(
                       std::memchr(tab + 1, ' ', static_cast<std::size_t>(end - tab - 1)));
                   space != nullptr && space + 1 < end && space[1] == '#') {
            hash = space + 1;
            cut = space;
        }
        // 17 is the '#' plus 16 digits; with less than that the text is stored whole under the key
        // chosen above.
        if (hash == nullptr || end - hash < 17) {
            break;
        }
        stored_length = static_cast<std::uint32_t>(cut - answer);
        std::uint32_t words[2] = {0, 0};
        bool valid = true;
        for (int i = 0; i < 16 && valid; ++i) {
            const int digit = tavrel::hexDigitValue(hash[1 + i]);
            valid = digit >= 0;
            // The first 8 digits fill word 0, the high half, and the next 8 word 1:
            // "#0000000100000002" gives 1 and 2. A non-hex character ends the loop and leaves the
            // earlier key in force, though the text is still shortened.
            words[i / 8] = (words[i / 8] << 4) | static_cast<std::uint32_t>(digit & 0xF);
        }
        if (valid) {
            key.word[0] = words[0];
            key.word[1] = words[1];
        }
        break;
    }
    default:
        return;
    }
    // Catches a missing key as well as one given as sixteen zeros.
    if (is_zero(key)) {
        return;
    }
    // Expiry is an absolute time in seconds: stored at 1000 with a lifetime of 300, the entry
    // expires at 1300.
    nqx2_internal_cache_put(&key, now + ttl, now, stored, stored_length);
}
