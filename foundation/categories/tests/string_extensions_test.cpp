/*
 * Checks the form and uniqueness of new UUID strings, that a forked child does not repeat its
 * parent's ids, and how the leading digits of a text are read. The fork test passes the child's id
 * back through a pipe, since the two processes share no memory.
 */
#include "foundation/categories/string_extensions.h"

#include <gtest/gtest.h>
#include <limits>
#include <regex>
#include <sys/wait.h>
#include <unistd.h>
#include <uuid/uuid.h>

namespace tavrel {
namespace {

TEST(NSStringExtensions, StringWithUUIDIsANewCanonicalUUID) {
    const std::string first = NSStringExtensions::stringWithUUID();
    const std::string second = NSStringExtensions::stringWithUUID();
    // The third group must start with 4, the version. The fourth must start with 8, 9, A or B,
    // because the variant fixes its top two bits at binary 10.
    const std::regex canonical(
        "[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    EXPECT_TRUE(std::regex_match(first, canonical)) << first;
    EXPECT_NE(first, second);
    uuid_t parsed;
    EXPECT_EQ(uuid_parse(first.c_str(), parsed), 0);

    const std::string prefixed = NSStringExtensions::stringWithUUID("Scan-");
    ASSERT_EQ(prefixed.rfind("Scan-", 0), 0U) << prefixed;
    EXPECT_TRUE(std::regex_match(prefixed.substr(5), canonical)) << prefixed;
    EXPECT_TRUE(std::regex_match(NSStringExtensions::stringWithUUID(""), canonical));
}

// Ids are drawn from random bytes taken ahead; a forked child holds a copy of them and must not
// make the ids its parent makes next.
TEST(NSStringExtensions, StringWithUUIDDiffersBetweenParentAndForkedChild) {
    // Makes sure this thread has drawn its random bytes before the fork; otherwise the child might
    // have no copy to repeat.
    NSStringExtensions::stringWithUUID();
    int channel[2];
    ASSERT_EQ(pipe(channel), 0);
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        const std::string id = NSStringExtensions::stringWithUUID();
        const bool written =
            write(channel[1], id.data(), id.size()) == static_cast<ssize_t>(id.size());
        // Unlike exit or a return, _exit keeps the child from running the parent's exit handlers
        // or the remaining tests.
        _exit(written ? 0 : 1);
    }
    // With the parent's write end closed, read reports end of file once the child is gone, so the
    // loop below cannot wait forever.
    close(channel[1]);
    const std::string parents = NSStringExtensions::stringWithUUID();
    std::string childs(36, '\0');
    std::size_t received = 0;
    while (received < childs.size()) {
        const ssize_t got = read(channel[0], childs.data() + received, childs.size() - received);
        if (got <= 0) {
            break;
        }
        received += static_cast<std::size_t>(got);
    }
    close(channel[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(received, childs.size());
    EXPECT_NE(parents, childs);
}

TEST(NSStringExtensions, UnsignedLongLongValue) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // The last three rows surround the limit. For the final digit 5, (kMax - 5) / 10 is
    // 1844674407370955161, equal to the value so far, so it is accepted; for 6 the quotient is one
    // less, and the result stays at kMax.
    const struct {
        const char* text;
        std::uint64_t expected;
    } cases[] = {
        {"123abc", 123},
        {"abc", 0},
        {"", 0},
        {"  42", 42},
        {"\t\n7 apples", 7},
        {"00012", 12},
        {"1 2", 1},
        {"-5", 0},
        {"+5", 0},
        {"18446744073709551615", kMax},
        {"18446744073709551616", kMax},
        {"99999999999999999999999", kMax},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NSStringExtensions::unsignedLongLongValue(c.text), c.expected)
            << '"' << c.text << '"';
    }
}

} // namespace
} // namespace tavrel
