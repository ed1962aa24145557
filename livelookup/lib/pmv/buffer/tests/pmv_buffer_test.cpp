/*
 * Checks the buffer, text, clock and file mapping functions of the pmv library through their
 * public calls. The buffer tests work on small arrays of known size, so that truncation, the
 * overflow flag and the closing NUL can be followed byte by byte, and some use heap blocks of
 * exact size so that reading past the end can be caught. The clock test swaps the system-call
 * pointer for a fixed time and puts it back. Misuse that ends the process is checked by its
 * message in death tests.
 */
#include "livelookup/lib/pmv/buffer/pmv_buffer.h"
#include "livelookup/lib/pmv/buffer/pmv_mmap.h"
#include "livelookup/lib/pmv/buffer/pmv_string.h"
#include "livelookup/lib/pmv/buffer/pmv_time.h"
#include "livelookup/lib/pmv/log/pmv_log.h"
#include "livelookup/lib/pmv/log/pmv_mock.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

TEST(PmvBuffer, PrintfCutsSetsOverflowAndReturnsTheFullSize) {
    char memory[8];
    PMV_BUFFER buffer;
    pmv_buffer_construct(&buffer, memory, 0, sizeof memory);
    EXPECT_EQ(pmv_buffer_printf(&buffer, "%s", "abc"), 3);
    EXPECT_FALSE(pmv_buffer_is_overflow(&buffer));
    // Three characters are held, so 8 - 3 - 1 = 4 digits fit beside the NUL. The return value
    // still counts all 8, which lets a caller see how much room was needed.
    EXPECT_EQ(pmv_buffer_printf(&buffer, "%d", 12345678), 8);
    EXPECT_EQ(buffer.length, 7);
    EXPECT_TRUE(pmv_buffer_is_overflow(&buffer));
    EXPECT_STREQ(memory, "abc1234");

    pmv_buffer_clear(&buffer);
    EXPECT_FALSE(pmv_buffer_is_overflow(&buffer));
    EXPECT_EQ(pmv_buffer_printf(&buffer, "%s", "hello world"), 11);
    EXPECT_EQ(buffer.length, 7);
    EXPECT_STREQ(pmv_buffer_get_str(&buffer), "hello w");

    pmv_buffer_clear(&buffer);
    // Raw bytes need no NUL, so here all 8 bytes are used, where printf stops at 7.
    pmv_buffer_memcpy(&buffer, "0123456789", 10);
    EXPECT_EQ(buffer.length, 8);
    EXPECT_TRUE(pmv_buffer_is_overflow(&buffer));
    EXPECT_STREQ(pmv_buffer_get_str(&buffer), "0123456"); // full: the last byte becomes NUL
    EXPECT_EQ(buffer.length, 7);
}

TEST(PmvBuffer, ReadersTakeBuffersAndTexts) {
    char memory[16] = "0123456789";
    PMV_BUFFER buffer;
    pmv_buffer_construct(&buffer, memory, 10, sizeof memory);
    pmv_buffer_consume(&buffer, 4);
    EXPECT_EQ(pmv_buffer_length(&buffer), 6u);
    EXPECT_EQ(pmv_buffer_get_data(&buffer), memory + 4);
    EXPECT_EQ(pmv_buffer_length("abc"), 3u);
    EXPECT_STREQ(pmv_buffer_get_data("abc"), "abc");
    // The offset counts from the start of the memory, consumed bytes included: '5' is at 5, and 5
    // - 2 = 3. Counted from the unread part, the search would begin at '6' and not find it.
    EXPECT_EQ(pmv_buffer_cspn(&buffer, 2, "5"), 3u);
    EXPECT_EQ(pmv_buffer_cspn("ab;cd", 1, ";"), 1u);

    char target_memory[16];
    PMV_BUFFER target;
    pmv_buffer_construct(&target, target_memory, 0, sizeof target_memory);
    pmv_buffer_cat(&target, &buffer); // a source buffer is copied whole, from its start
    // Ten of the 16 bytes are taken, so six of these eight letters fit and the rest set the
    // overflow flag.
    pmv_buffer_cat(&target, "abcdefgh");
    EXPECT_EQ(std::string(target_memory, target.length), "0123456789abcdef");
    EXPECT_TRUE(pmv_buffer_is_overflow(&target));
}

// An empty text is one byte long: the readers must not look at a second byte to learn that it
// is no buffer. Held in heap memory of exactly that byte, so that reading past it is caught,
// and followed there by whatever the allocator keeps (a non-zero byte would pass for a buffer's
// flags).
TEST(PmvBuffer, ReadersTakeAnEmptyTextWithoutReadingPastIt) {
    const auto empty = std::make_unique<char[]>(1);
    empty[0] = '\0';
    const char* text = empty.get();
    EXPECT_EQ(pmv_buffer_length(text), 0u);
    EXPECT_EQ(pmv_buffer_get_data(text), text);
    EXPECT_EQ(pmv_buffer_cspn(text, 0, ";"), 0u);
    // An empty text sorts before a text that has characters.
    EXPECT_EQ(pmv_buffer_cmp(text, "a"), -1);
    EXPECT_EQ(pmv_buffer_cmp("", text), 0);
    char target_memory[4];
    PMV_BUFFER target;
    pmv_buffer_construct(&target, target_memory, 0, sizeof target_memory);
    pmv_buffer_cat(&target, text);
    EXPECT_EQ(target.length, 0);
}

TEST(PmvBuffer, CompareReadsOnlyTheBytesHeld) {
    // Unterminated memory on the heap, so that reading past it would be caught.
    auto left_memory = std::make_unique<char[]>(3);
    auto right_memory = std::make_unique<char[]>(4);
    std::memcpy(left_memory.get(), "abc", 3);
    std::memcpy(right_memory.get(), "abcd", 4);
    PMV_BUFFER left;
    PMV_BUFFER right;
    pmv_buffer_construct_const(&left, left_memory.get(), 3);
    pmv_buffer_construct_const(&right, right_memory.get(), 4);
    struct Case {
        const void* a;
        const void* b;
        int sign;
    };
    // Buffers and plain texts may stand on either side. A text that is the beginning of the other
    // sorts first, so "abc" comes before "abcd".
    const Case cases[] = {
        {&left, &left, 0}, {&left, &right, -1}, {&right, &left, 1}, {&left, "abc", 0},
        {"abc", &left, 0}, {&left, "abd", -1},  {"abb", &left, -1}, {&right, "abc", 1},
    };
    for (const Case& c : cases) {
        const int order = pmv_buffer_cmp(c.a, c.b);
        // Reduces the result to -1, 0 or 1, because only its sign is checked.
        EXPECT_EQ((order > 0) - (order < 0), c.sign);
    }
}

// Shared by the callback and the test, so it is set back to 0 before each scenario.
int drained_calls = 0;
void count_drain(void*, PMV_BUFFER*) {
    ++drained_calls;
}

TEST(PmvBuffer, DrainCallbackRunsExactlyOnce) {
    char memory[16] = "0123456789";
    PMV_BUFFER buffer;
    // Consumed to the end: once; a later clear drops nothing and stays silent.
    drained_calls = 0;
    pmv_buffer_construct_plus(&buffer, memory, 6, sizeof memory, nullptr, count_drain);
    pmv_buffer_consume(&buffer, 2);
    EXPECT_EQ(drained_calls, 0);
    // 2 + 4 = 6 reaches the end and runs the callback. The consume of 0 bytes that follows finds
    // the buffer already empty and must not run it again.
    pmv_buffer_consume(&buffer, 4);
    pmv_buffer_consume(&buffer, 0);
    pmv_buffer_clear(&buffer);
    EXPECT_EQ(drained_calls, 1);
    // Cleared with 6 unconsumed bytes: once; clearing the empty buffer again: nothing.
    drained_calls = 0;
    pmv_buffer_construct_plus(&buffer, memory, 6, sizeof memory, nullptr, count_drain);
    pmv_buffer_clear(&buffer);
    pmv_buffer_clear(&buffer);
    EXPECT_EQ(drained_calls, 1);
}

TEST(PmvString, BoundedCopiesAndSearches) {
    char small[4];
    EXPECT_EQ(pmv_strlcpy(small, "abcdef", sizeof small), 6u);
    EXPECT_STREQ(small, "abc");
    EXPECT_EQ(pmv_strlcpy(small, "ab", sizeof small), 2u);
    EXPECT_STREQ(small, "ab");
    small[0] = 'x';
    // With size 0 there is no room even for a NUL, so nothing is written, yet the source's length
    // is still returned.
    EXPECT_EQ(pmv_strlcpy(small, "abc", 0), 3u);
    EXPECT_EQ(small[0], 'x');

    char joined[8] = "abc";
    EXPECT_EQ(pmv_strlcat(joined, "de", sizeof joined), 5u);
    EXPECT_STREQ(joined, "abcde");
    // 5 + 5 = 10 is the length an uncut result would have; a value of at least the size (8) tells
    // the caller that text was lost.
    EXPECT_EQ(pmv_strlcat(joined, "fghij", sizeof joined), 10u);
    EXPECT_STREQ(joined, "abcdefg");
    char unterminated[4] = {'w', 'x', 'y', 'z'};
    // Without a NUL in its 4 bytes the destination counts as 4 long, so the result is 4 + 2 = 6.
    EXPECT_EQ(pmv_strlcat(unterminated, "ab", sizeof unterminated), 6u);
    EXPECT_EQ(std::string(unterminated, 3), "wxy"); // cut: the last byte becomes NUL
    EXPECT_EQ(unterminated[3], '\0');

    const char* text = "abcdefghineedle"; // 15 letters, the needle at 9
    // The whole needle must lie within the bound: it starts at 9 and ends at 9 + 6 = 15, so 10 is
    // too short and 15 just enough.
    EXPECT_EQ(pmv_strnstr(text, "needle", 10), nullptr);
    EXPECT_EQ(pmv_strnstr(text, "needle", 15), text + 9);
    EXPECT_EQ(pmv_strnstr(text, "needle", 5), nullptr);
    EXPECT_EQ(pmv_strncasestr(text, "NEEDLE", 15), text + 9);

    const char* abab = "xabab";
    EXPECT_EQ(pmv_rstrnstr(abab, "ab", 5), abab + 3);
    // The match at 3 would end at 5, beyond bound 4, so the earlier one at 1 is the last that
    // fits.
    EXPECT_EQ(pmv_rstrnstr(abab, "ab", 4), abab + 1);
    EXPECT_EQ(pmv_strnchr(abab, 'b', 2), nullptr);
    EXPECT_EQ(pmv_strnchr(abab, 'b', 0), abab + 2); // bound 0 does not limit the search
    EXPECT_EQ(pmv_rstrnchr(abab, 'b', 0), nullptr);
    EXPECT_EQ(pmv_rstrnchr(abab, 'b', 5), abab + 4);
    // Gives a pointer to the first character from the set, and null when there is none, unlike the
    // standard strcspn, which gives a count.
    EXPECT_EQ(pmv_strncspn(abab, "ba", 5), abab + 1);
    EXPECT_EQ(pmv_strncspn(abab, "z", 5), nullptr);
}

TEST(PmvString, Rot13) {
    char text[] = "Hello, 123";
    pmv_strn_rot13_in_place(text, sizeof text);
    EXPECT_STREQ(text, "Uryyb, 123");
    char copy[16];
    // Rotating by 13 twice gives the first text back; digits and punctuation pass unchanged.
    pmv_strn_rot13(copy, text, sizeof copy);
    EXPECT_STREQ(copy, "Hello, 123");
    struct Case {
        const char* text;
        std::size_t count;
        std::uint32_t value;
    };
    // 's' rotates to 'f' and 'r' to 'e', so "sr" reads as FE, while a plain "fe" becomes "sr" and
    // is refused. In "s9z" the count of 2 keeps the 'z' from being read. Eight times 's' is a
    // valid number equal to the error value, so the result alone cannot tell the two apart.
    const Case cases[] = {
        {"sr", 2, 0xFE},
        {"SR", 2, 0xFE},
        {"10", 2, 0x10},
        {"s9z", 2, 0xF9},
        {"fe", 2, 0xFFFFFFFF},
        {"s-", 2, 0xFFFFFFFF},
        {"ssssssss", 8, 0xFFFFFFFF},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pmv_rot13_hex_to_unsigned(c.text, c.count), c.value) << c.text;
    }
}

int fixed_clock(timeval* now, void*) {
    now->tv_sec = 1700000000;
    now->tv_usec = 500000;
    return 0;
}

TEST(PmvTime, ClockAndIsoText) {
    auto* previous = mock_gettimeofday;
    mock_gettimeofday = fixed_clock;
    const PMV_TIME now = pmv_time_get();
    EXPECT_DOUBLE_EQ(pmv_get_time_in_seconds(), 1700000000.5);
    // Put back before the remaining checks, since the pointer is shared by the whole process.
    mock_gettimeofday = previous;
    // Half a second is half of 2^32, hence 0x80000000 in the lower half.
    EXPECT_EQ(now, (PMV_TIME{1700000000} << 32) + 0x80000000u);

    struct Case {
        std::size_t size;
        const char* text;
    };
    // Size 21 has no room for a fraction, and each further byte adds one digit: 23 - 21 = 2 gives
    // ".50". Size 40 would allow 19, but the digits stop at 9.
    const Case cases[] = {
        {21, "2023-11-14T22:13:20"},           {22, "2023-11-14T22:13:20.5"},
        {23, "2023-11-14T22:13:20.50"},        {30, "2023-11-14T22:13:20.500000000"},
        {40, "2023-11-14T22:13:20.500000000"},
    };
    for (const Case& c : cases) {
        char text[64];
        EXPECT_STREQ(pmv_time_to_string(now, text, c.size), c.text);
    }
    EXPECT_EQ(pmv_time_from_seconds(2.25), (PMV_TIME{2} << 32) + 0x40000000u);
}

TEST(PmvMmap, MapsAFileSharedForWriting) {
    char path[] = "/tmp/pmv_mmap_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "abcd", 4), 4);
    close(fd);
    PMV_MMAP map;
    pmv_mmap_open(&map, path);
    EXPECT_EQ(map.size, 4u);
    // Written through the mapping only; the new descriptor opened below must see the change in the
    // file itself.
    static_cast<char*>(map.addr)[0] = 'z';
    pmv_mmap_close(&map);
    char back[5] = {};
    const int again = open(path, O_RDONLY);
    ASSERT_EQ(read(again, back, 4), 4);
    close(again);
    unlink(path);
    EXPECT_STREQ(back, "zbcd");
}

// Each statement runs in a child process, so a call that aborts there leaves this test's buffer as
// it was.
TEST(PmvBufferDeathTest, MisuseIsFatal) {
    char memory[4];
    PMV_BUFFER buffer;
    pmv_buffer_construct_const(&buffer, "abc", 3);
    EXPECT_DEATH(pmv_buffer_printf(&buffer, "x"), "is constant");
    EXPECT_DEATH(pmv_buffer_consume(&buffer, 4), "Can't consume 4 bytes from buffer: only 3 left");
    EXPECT_DEATH(pmv_buffer_construct(&buffer, memory, 5, 4),
                 "Can't construct a 4 byte buffer containing 5 bytes of data");
    // 70000 is above the 65535 bytes that a buffer may hold.
    EXPECT_DEATH(pmv_buffer_construct(&buffer, memory, 0, 70000), "maximum is 65535 bytes");
    char text[] = "text";
    // A plain text passed off as a buffer must be recognised and refused, since consuming would
    // have to change its fields.
    EXPECT_DEATH(pmv_buffer_consume(reinterpret_cast<PMV_BUFFER*>(text), 1),
                 "Can't consume data from a literal string");
    EXPECT_DEATH(pmv_mmap_open(nullptr, "/nonexistent/pmv"), "Cannot stat size of file");
}

} // namespace
