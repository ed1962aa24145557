// Which key a received answer is stored under, and which stored answer a request finds:
// host and full keys, the category cascade and the server's exception lists.

#include "livelookup/lib/nqx2/nqx2_lookup.h"
#include "livelookup/lib/nqx2/tests/nqx2_engine_fixture.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

constexpr std::uint32_t LOOKUP_NOW = 1'800'000'000;
const NQX2_KEY HOST_KEY{{0x11, 0x22}};
const NQX2_KEY FULL_KEY{{0x33, 0x44}};
const NQX2_KEY EXPLICIT_KEY{{0x0000000A, 0xB000000C}};

class Nqx2LookupTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Nqx2FakeClock::install(LOOKUP_NOW);
        Nqx2EngineOptions options;
        options.cache_entries = 512;
        ASSERT_EQ(engine_.start(options), NQX2_OK);
    }
    void TearDown() override {
        engine_.stop();
        Nqx2FakeClock::restore();
    }

    // The stored text under a key, or "<none>".
    static std::string stored(const NQX2_KEY& key) {
        char text[512];
        NQX2_CACHE_LOOKUP lookup{};
        lookup.key = key;
        lookup.text = text;
        lookup.text_capacity = sizeof text;
        lookup.now = LOOKUP_NOW;
        lookup.flags_in = NQX2_CACHE_FLAG_NO_HIT_COUNT;
        nqx2_internal_cache_get(&lookup);
        return lookup.expiry != 0 ? std::string(text, lookup.text_length) : "<none>";
    }

    // A request's answer: "<code>" or "<code>:text".
    static std::string check(std::uint32_t type, const std::string& host, const std::string& path,
                             std::uint32_t use_expired = 0, nqx2_encoded_query* out = nullptr) {
        char description[64];
        nqx2_params params{};
        params.request_type_extended = type;
        params.request_data = host.data();
        params.request_data_length = static_cast<std::uint32_t>(host.size());
        params.request_data_extra = path.empty() ? nullptr : path.data();
        params.request_data_extra_length = static_cast<std::uint32_t>(path.size());
        params.description = description;
        params.description_length = sizeof description;
        nqx2_encoded_query query{};
        const std::uint32_t result = nqx2_check_cache(&params, &query, use_expired);
        if (out != nullptr) {
            *out = query;
        }
        std::string answer = "<" + std::to_string(result) + ">";
        if (result == 3 || result == 19) {
            answer += ":" + std::string(description, params.description_length);
        }
        return answer;
    }

    static NQX2_REQUEST_KEYS keys(std::uint32_t type, const std::string& host,
                                  const std::string& path) {
        NQX2_REQUEST_KEYS result;
        EXPECT_EQ(nqx2_internal_request_keys(type, host.data(),
                                             static_cast<std::uint32_t>(host.size()), path.data(),
                                             static_cast<std::uint32_t>(path.size()), &result),
                  NQX2_OK);
        return result;
    }

    // Stores an answer the way a received response is stored.
    static void store(std::uint32_t type, const std::string& host, const std::string& path,
                      const std::string& answer) {
        const auto request = keys(type, host, path);
        nqx2_internal_store_answer(type, request.host_key, request.full_key, request.has_full_key,
                                   answer.data(), static_cast<std::uint32_t>(answer.size()),
                                   LOOKUP_NOW);
    }

    Nqx2TestEngine engine_;
};

TEST_F(Nqx2LookupTest, AnswersAreStoredByClass) {
    const struct {
        std::uint32_t type;
        std::uint32_t has_full_key;
        const char* answer;
        const char* host_text;
        const char* full_text;
        const char* explicit_text;
    } cases[] = {
        {4, 1, "", "", "<none>", "<none>"},
        {4, 1, "d 1", "<none>", "d 1", "<none>"},
        {1, 1, "r 1", "r 1", "<none>", "<none>"},
        {4, 1, "m 1", "<none>", "", "<none>"},
        {4, 0, "m 1", "<none>", "<none>", "<none>"},
        {4, 1, "n 1 2", "n", "<none>", "<none>"},
        {4, 1, "t 1 2", "t", "<none>", "<none>"},
        {4, 1, "r 1", "r 1", "<none>", "<none>"},
        {4, 1, "x 1", "x 1", "<none>", "<none>"},
        {4, 1, "w 1 b", "<none>", "w 1 b", "<none>"},
        {4, 1, "w 1 l", "<none>", "w 1 l", "<none>"},
        {4, 1, "w 1 p", "<none>", "w 1 p", "<none>"},
        {4, 1, "w 1 r", "<none>", "w 1 r", "<none>"},
        {1, 1, "w 1 p", "w 1 p", "<none>", "<none>"},
        {4, 0, "w 1 p", "w 1 p", "<none>", "<none>"},
        {4, 1, "w 1 s", "w 1 s", "<none>", "<none>"},
        {4, 1, "w 1 s\t#0000000ab000000c", "<none>", "<none>", "w 1 s"},
        {4, 1, "w 1 s\t^ab #0000000Ab000000C", "<none>", "<none>", "w 1 s\t^ab"},
        {4, 1, "w 1 s\t#0000000gb000000c", "w 1 s", "<none>", "<none>"},
        {4, 1, "w 1 s\t#0000000ab00000", "w 1 s\t#0000000ab00000", "<none>", "<none>"},
        {4, 1, "q 1", "<none>", "<none>", "<none>"},
    };
    for (const auto& c : cases) {
        nqx2_internal_mem_cache_clear();
        const std::string answer = c.answer;
        nqx2_internal_store_answer(c.type, HOST_KEY, FULL_KEY, c.has_full_key, answer.data(),
                                   static_cast<std::uint32_t>(answer.size()), LOOKUP_NOW);
        EXPECT_EQ(stored(HOST_KEY), c.host_text) << c.type << " " << c.answer;
        EXPECT_EQ(stored(FULL_KEY), c.full_text) << c.type << " " << c.answer;
        EXPECT_EQ(stored(EXPLICIT_KEY), c.explicit_text) << c.type << " " << c.answer;
    }
    // A category request's host key is zero, and nothing is stored under it.
    nqx2_internal_mem_cache_clear();
    nqx2_internal_store_answer(5, NQX2_KEY{}, FULL_KEY, 0, "n", 1, LOOKUP_NOW);
    EXPECT_EQ(stored(NQX2_KEY{}), "<none>");
}

TEST_F(Nqx2LookupTest, HostAndFullKeysDecideWhichRequestsAnAnswerServes) {
    store(4, "a.com", "x?q=1", "w 1 p\ttoken");
    EXPECT_EQ(check(4, "a.com", "x?q=2"), "<3>:w 1 p");
    EXPECT_EQ(check(4, "a.com", "x#f"), "<3>:w 1 p");
    EXPECT_EQ(check(4, "a.com", "y"), "<6>");
    EXPECT_EQ(check(4, "a.com", ""), "<6>");

    store(0, "b.com", "", "n 1");
    EXPECT_EQ(check(0, "b.com", "any/path"), "<3>:n");
    EXPECT_EQ(check(4, "b.com", ""), "<6>"); // another type

    // An answer about a URL found under the host key does not answer another path.
    nqx2_cache_add_entry(4, "c.com", nullptr, "w 1 l", LOOKUP_NOW, LOOKUP_NOW + 60);
    EXPECT_EQ(check(4, "c.com", "z"), "<6>");
    EXPECT_EQ(check(4, "c.com", ""), "<3>:w 1 l");

    // Expired (seen within its grace period when cached answers may stand in on a time-out):
    // reported only when the caller asks for it, and remembered as the outcome.
    ASSERT_EQ(nqx2_test_set_u32(NQX2_ENUM_ATTRIBUTE_U32_CONFIG_USE_CACHE_ON_TIMEOUT, 1), NQX2_OK);
    nqx2_cache_add_entry(0, "d.com", nullptr, "r old", LOOKUP_NOW - 100, LOOKUP_NOW - 10);
    nqx2_encoded_query query{};
    EXPECT_EQ(check(0, "d.com", "p", 0, &query), "<6>");
    EXPECT_EQ(query.cache_outcome, 2u);
    EXPECT_EQ(check(0, "d.com", "p", 1), "<19>:r old");
}

TEST_F(Nqx2LookupTest, LongPathsAreKeyedByTheirDigest) {
    ASSERT_EQ(
        nqx2_test_set_text(NQX2_ENUM_ATTRIBUTE_STR_CONFIG_NQX_TOP_LEVEL_DOMAIN, "lookup.example.n"),
        NQX2_OK);
    const std::string path(100, 'p');
    EXPECT_EQ(keys(4, std::string(150, 'h'), path).path_key_is_sha1, 1u);
    EXPECT_EQ(keys(4, std::string(50, 'h'), path).path_key_is_sha1, 0u);
    const auto digest = keys(4, std::string(150, 'h'), std::string(100, 'a'));
    // SHA-1 of 100 "a".
    EXPECT_STREQ(digest.path_key, "7f9000257a4918d7072655ea468540cdcbd42e0c");
    // A very long name keeps the host up to its first dot at or after 253 - d.
    const std::string host = std::string(60, 'a') + "." + std::string(60, 'b');
    EXPECT_EQ(keys(0, host, std::string(200, 'c')).key_host_length, 60u);
    EXPECT_EQ(keys(0, host, std::string(100, 'c')).key_host_length, 121u);
}

// A key the way the cascade builds it: zone, host, and "/" plus a path prefix when given.
NQX2_KEY cascade_key(const std::string& host, const char* prefix) {
    NQX2_HASH_STATE state;
    NQX2_KEY key{};
    nqx2_internal_key_start(&state, "m", &key);
    nqx2_internal_key_feed(&state, host.data(), host.size(), &key);
    if (prefix != nullptr) {
        nqx2_internal_key_feed(&state, "/", 1, &key);
        nqx2_internal_key_feed(&state, prefix, std::strlen(prefix), &key);
    }
    return key;
}

void put(const NQX2_KEY& key, const std::string& text) {
    nqx2_internal_cache_put(&key, LOOKUP_NOW + 60, LOOKUP_NOW, text.data(),
                            static_cast<std::uint32_t>(text.size()));
}

TEST_F(Nqx2LookupTest, CascadeTriesPathPrefixesThenHostForEachParentDomain) {
    const struct {
        const char* host;
        const char* prefix; // null: the host key
    } order[] = {
        {"a.b.c.d", "x/y/"}, {"a.b.c.d", "x/y"},   {"a.b.c.d", "x/"}, {"a.b.c.d", "x"},
        {"a.b.c.d", ""},     {"a.b.c.d", nullptr}, {"b.c.d", "x/y/"}, {"b.c.d", ""},
        {"b.c.d", nullptr},  {"c.d", "x"},         {"c.d", nullptr},
    };
    put(cascade_key("d", nullptr), "r last label");
    EXPECT_EQ(check(5, "WWW.A.b.c.d", "X/y/"), "<6>");
    // From the lowest priority up: each newly stored answer must win.
    for (std::size_t i = std::size(order); i-- > 0;) {
        const std::string text = "r " + std::to_string(i);
        put(cascade_key(order[i].host, order[i].prefix), text);
        EXPECT_EQ(check(5, "WWW.A.b.c.d", "X/y/"), "<3>:" + text) << i;
    }
}

TEST_F(Nqx2LookupTest, CascadeScopeLettersAndExpiredAnswers) {
    // "p" never counts through the cascade, "r" only on the exact host.
    put(cascade_key("b.c", nullptr), "w 1 r");
    EXPECT_EQ(check(5, "a.b.c", ""), "<6>");
    EXPECT_EQ(check(5, "b.c", ""), "<3>:w 1 r");
    put(cascade_key("a.b.c", "x"), "w 1 p");
    EXPECT_EQ(check(5, "a.b.c", "x"), "<6>");
    // The best expired answer is the one that expires last, reported even when not asked for.
    nqx2_internal_mem_cache_clear();
    ASSERT_EQ(nqx2_test_set_u32(NQX2_ENUM_ATTRIBUTE_U32_CONFIG_USE_CACHE_ON_TIMEOUT, 1), NQX2_OK);
    const auto old = cascade_key("e.f", nullptr);
    const auto newer = cascade_key("z.e.f", "q");
    nqx2_internal_cache_put(&old, LOOKUP_NOW - 50, LOOKUP_NOW - 100, "r older", 7);
    nqx2_internal_cache_put(&newer, LOOKUP_NOW - 10, LOOKUP_NOW - 100, "r newer", 7);
    EXPECT_EQ(check(5, "z.e.f", "q"), "<19>:r newer");
}

TEST_F(Nqx2LookupTest, ExceptionListsDropParentDomainHits) {
    put(cascade_key("b.c", nullptr), "r 1\t^a!");
    EXPECT_EQ(check(5, "xa.b.c", ""), "<6>");
    EXPECT_EQ(check(5, "xz.b.c", ""), "<3>:r 1");
    put(cascade_key("e.f", "k"), "r 2\t^m!");
    EXPECT_EQ(check(5, "e.f", "km"), "<6>");
    EXPECT_EQ(check(5, "e.f", "kz"), "<3>:r 2");

    // "!": the running hash over ".", "y", "x" (the host left of the suffix, right to left);
    // the code after the first byte is listed.
    const NQX2_OEM_OPTIONAL& oem = nqx2_internal_oem_optional();
    ASSERT_NE(oem.hash32_update, nullptr);
    const std::uint32_t hash = oem.hash32_update(oem.hash32_init(), ".", 1);
    const std::uint32_t value = (hash & 0x3F3F3F3Fu) + 0x21212121u;
    const std::string code = {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                              static_cast<char>(value >> 8), static_cast<char>(value)};
    put(cascade_key("g.h", nullptr), "r 3\t!" + code + "z");
    EXPECT_EQ(check(5, "xy.g.h", ""), "<6>");
    put(cascade_key("i.j", nullptr), "r 4\t!~~~~z");
    EXPECT_EQ(check(5, "xy.i.j", ""), "<3>:r 4");
}

} // namespace
