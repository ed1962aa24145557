/*
 * Checks the SHA-1 wrapper against known digests, its handling of empty input and calls out of
 * order, and its failure hooks. The hooks are global to the process, so the test that sets them
 * turns each one off again before going on.
 */
#include "livelookup/lib/sha1/tavrel_sha1.h"

#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

// Two lower-case digits per byte, to compare with the expected strings; pair has room for both
// digits and the terminating NUL.
std::string hex(const unsigned char* digest) {
    std::string text;
    char pair[3];
    for (std::size_t i = 0; i < TAVREL_SHA1_DIGEST_SIZE; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        text += pair;
    }
    return text;
}

TEST(TavrelSha1, PublishedVectorsWholeAndInPieces) {
    struct Case {
        std::string data;
        const char* digest;
    };
    const Case cases[] = {
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    // Each input is hashed in one call and again in pieces, and both must give the same digest.
    for (const Case& c : cases) {
        unsigned char digest[TAVREL_SHA1_DIGEST_SIZE];
        ASSERT_EQ(tavrel_sha1(c.data.data(), c.data.size(), digest), digest);
        EXPECT_EQ(hex(digest), c.digest);

        TAVREL_SHA1_CONTEXT context;
        ASSERT_EQ(tavrel_sha1_init(&context), TAVREL_SHA1_SUCCESS);
        // Pieces of 7 do not divide SHA-1's 64-byte blocks, so updates straddle block borders. The
        // million-byte input ends with a piece of 1, as 142857 * 7 = 999999.
        for (std::size_t at = 0; at < c.data.size(); at += 7) {
            const std::size_t piece = std::min<std::size_t>(7, c.data.size() - at);
            ASSERT_EQ(tavrel_sha1_update(&context, c.data.data() + at, piece), TAVREL_SHA1_SUCCESS);
        }
        ASSERT_EQ(tavrel_sha1_final(&context, digest), TAVREL_SHA1_SUCCESS);
        EXPECT_EQ(hex(digest), c.digest);
    }
}

TEST(TavrelSha1, EmptyInputAndMisuseFail) {
    unsigned char digest[TAVREL_SHA1_DIGEST_SIZE];
    // The filler makes sure that the zero checked below was written by the failing call.
    std::memset(digest, 0xAA, sizeof digest);
    EXPECT_EQ(tavrel_sha1("", 0, digest), nullptr);
    EXPECT_EQ(digest[0], 0);

    TAVREL_SHA1_CONTEXT context;
    ASSERT_EQ(tavrel_sha1_init(&context), TAVREL_SHA1_SUCCESS);
    // An empty update is refused without spoiling the context: the next update and the final still
    // succeed.
    EXPECT_EQ(tavrel_sha1_update(&context, "x", 0), TAVREL_SHA1_EMPTY_INPUT);
    EXPECT_EQ(tavrel_sha1_update(&context, "abc", 3), TAVREL_SHA1_SUCCESS);
    EXPECT_EQ(tavrel_sha1_final(&context, digest), TAVREL_SHA1_SUCCESS);
    EXPECT_EQ(tavrel_sha1_update(&context, "abc", 3), TAVREL_SHA1_STATE_ERROR);
    EXPECT_TRUE(context.corrupted);
    // The first final has already released the digest, so this one also checks that a second
    // release does no harm.
    EXPECT_EQ(tavrel_sha1_final(&context, digest), TAVREL_SHA1_STATE_ERROR);
}

TEST(TavrelSha1, FailureHooksFailEveryNthCall) {
    unsigned char digest[TAVREL_SHA1_DIGEST_SIZE];
    // One successful hash makes one init, one update and one final call, so for each hook the n-th
    // call is the n-th hash.
    const auto hash_ok = [&digest] { return tavrel_sha1("abc", 3, digest) != nullptr; };
    struct Case {
        void (*configure)(int);
        int n;
        const char* pattern; // outcome of six calls in a row
    };
    // With n = 4 on final, only the fourth of six hashes fails: "tttftt". With n = 1 all of them
    // do.
    const Case cases[] = {
        {tavrel_sha1_config, 3, "ttfttf"},        {tavrel_sha1_init_config, 2, "tftftf"},
        {tavrel_sha1_update_config, 1, "ffffff"}, {tavrel_sha1_final_config, 4, "tttftt"},
        {tavrel_sha1_config, 0, "tttttt"},
    };
    for (const Case& c : cases) {
        c.configure(c.n);
        std::string outcome;
        for (int call = 0; call < 6; ++call) {
            outcome += hash_ok() ? 't' : 'f';
        }
        // Without this the hook would stay active and disturb the following rows.
        c.configure(0);
        EXPECT_EQ(outcome, c.pattern);
    }
    tavrel_sha1_fail_next_call();
    EXPECT_FALSE(hash_ok());
    EXPECT_EQ(digest[0], 0);
    // The forced failure is used up by one call, and a full digest comes out again.
    EXPECT_TRUE(hash_ok());
    EXPECT_EQ(hex(digest), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

} // namespace
