/*
 * Checks the digest that identifies a file and the short id taken from it. Results are compared
 * with a SHA-256 computed separately by reference_digest, then inputs are varied one at a time,
 * and last pushed past their limits. The functions are called directly, without a fake kernel or a
 * loaded extension.
 */
#include "kext/onaccess/kvq_identity.h"
#include "kext/onaccess/tests/kvq_test_support.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace tavrel::kvq {
namespace {

TEST(FileIdentity, IsTheSha256OfChangeTimeSizeSampleAndPath) {
    struct Case {
        kernel::TimeSpec change_time;
        std::uint64_t size;
        std::string sample;
        std::string path;
    };
    // The edges are an empty path, negative seconds, and the longest inputs accepted: a full
    // sample and a path of 1 + (KVQ_PATH_SIZE - 2) characters, one below the limit.
    const Case cases[] = {
        {{1700000000, 123456789}, 11, "hello world", "/tmp/a"},
        {{0, 0}, 1, "x", ""},
        {{-5, 999999999},
         1u << 20,
         std::string(KVQ_SAMPLE_SIZE, 'z'),
         "/" + std::string(KVQ_PATH_SIZE - 2, 'p')},
    };
    for (const Case& c : cases) {
        kvq_file_digest digest{};
        ASSERT_EQ(kvq_file_identity(c.change_time, c.size,
                                    std::as_bytes(std::span(c.sample.data(), c.sample.size())),
                                    c.path, digest),
                  0);
        EXPECT_EQ(digest, testing::reference_digest(c.change_time, c.size, c.sample, c.path))
            << c.path;
    }
}

TEST(FileIdentity, AnyChangedInputIsAnotherFile) {
    const std::string sample = "content";
    const auto bytes = std::as_bytes(std::span(sample.data(), sample.size()));
    kvq_file_digest base{}, other{};
    ASSERT_EQ(kvq_file_identity({10, 1}, 7, bytes, "/f", base), 0);
    // Each call differs from the base in a single input, here one nanosecond.
    ASSERT_EQ(kvq_file_identity({10, 2}, 7, bytes, "/f", other), 0);
    EXPECT_NE(base, other);
    ASSERT_EQ(kvq_file_identity({10, 1}, 8, bytes, "/f", other), 0);
    EXPECT_NE(base, other);
    ASSERT_EQ(kvq_file_identity({10, 1}, 7, bytes, "/g", other), 0);
    EXPECT_NE(base, other);
}

TEST(FileIdentity, FileIdIsTheFirstFourDigestBytesBigEndian) {
    kvq_file_digest digest{};
    digest[0] = 0x12;
    digest[1] = 0x34;
    digest[2] = 0x56;
    digest[3] = 0x78;
    // The fifth byte is set so that an id reaching past the first four would show.
    digest[4] = 0xff;
    EXPECT_EQ(kvq_file_id(digest), 0x12345678u);
}

TEST(FileIdentity, RefusesInputsLargerThanTheMessageArea) {
    const std::string sample(KVQ_SAMPLE_SIZE + 1, 's');
    kvq_file_digest digest{};
    EXPECT_EQ(kvq_file_identity({}, 1, std::as_bytes(std::span(sample.data(), sample.size())), "/f",
                                digest),
              EINVAL);
    // The sample is empty, so only the path can be at fault: it is one character longer than the
    // longest accepted above.
    EXPECT_EQ(kvq_file_identity({}, 1, {}, std::string(KVQ_PATH_SIZE, 'p'), digest), EINVAL);
}

} // namespace
} // namespace tavrel::kvq
