/*
 * Checks the logger from outside, by the text it hands to its hooks. The fixture collects finished
 * lines in a vector and drops the prefix, so expected lines can be written out whole. Levels and
 * environment names belong to the whole process, so the fixture resets them around each test.
 * Syslog output is watched through the system-call table, and fatal checks run in a child process
 * whose standard error is matched.
 */
#include "livelookup/lib/pmv/log/pmv_log.h"
#include "livelookup/lib/pmv/log/pmv_mock.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

std::vector<std::string> captured;

// Copies the text, so a test can compare it later without relying on how long the logger keeps its
// buffer.
void capture_line(std::uint32_t, const char* line) {
    captured.emplace_back(line);
}

// Leaves the buffer untouched and reports length 0, so a line starts with its marker or its text.
std::size_t no_prefix(char*, std::size_t, std::uint32_t, std::uint32_t) {
    return 0;
}

class PmvLogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* name : kNames) {
            unsetenv(name);
        }
        // Level 8 stands for "not learned". A global level of 1 to 7 left by an earlier test would
        // be used before PMV_LOG_LEVEL is even looked at.
        pmv_log_set_level(PMV_LOG_LEVEL_OVER_MAXIMUM);
        previous_out_ = pmv_log_hook_line_out(capture_line);
        previous_prefix_ = pmv_log_hook_buffer_prefix(no_prefix);
        captured.clear();
    }
    void TearDown() override {
        for (const char* name : kNames) {
            unsetenv(name);
        }
        pmv_log_hook_line_out(previous_out_);
        pmv_log_hook_buffer_prefix(previous_prefix_);
        pmv_log_set_level(PMV_LOG_LEVEL_OVER_MAXIMUM);
    }

    // The first four run from most to least specific, and the level test indexes them in that
    // order. The last is this file's own name; if set, it would override the levels the tests
    // choose for PMVL.
    static constexpr const char* kNames[] = {
        "PMV_LOG_LEVEL_PMV_POOL_PMV_POOL", "PMV_LOG_LEVEL_PMV_POOL", "PMV_LOG_LEVEL_PMV",
        "PMV_LOG_LEVEL", "PMV_LOG_LEVEL_PMV_LOG_TESTS_PMV_LOG_TEST"};
    PMV_LOG_LINE_OUT previous_out_ = nullptr;
    PMV_LOG_BUFFER_PREFIX previous_prefix_ = nullptr;
};

TEST_F(PmvLogTest, FileTextIsThePathBelowTheLibraryFolder) {
    EXPECT_STREQ(pmv_log_file_text("/work/x/livelookup/lib/pmv/pool/pmv_pool.cpp"),
                 "pmv/pool/pmv_pool.cpp");
    EXPECT_STREQ(pmv_log_file_text("../../livelookup/lib/pmv/pool/pmv_pool.cpp"),
                 "pmv/pool/pmv_pool.cpp");
    // Holds for any build directory, because the text before the library folder is cut from
    // __FILE__ at compile time.
    EXPECT_STREQ(PMV_LOG_FILE, "pmv/log/tests/pmv_log_test.cpp");
}

TEST_F(PmvLogTest, LevelIsLearnedFromTheFirstUsableName) {
    // One value per name, in the order of kNames; null leaves that variable unset.
    struct Case {
        const char* full;
        const char* module;
        const char* library;
        const char* global;
        std::uint32_t expected;
    };
    // In the row "0", "9", "2", the 0 is below 1 and the 9 above 7, so the third name decides and
    // the result is 2. A leading zero, as in "06", is accepted.
    const Case cases[] = {
        {"6", "5", "4", "3", 6},
        {nullptr, "5", "4", "3", 5},
        {nullptr, nullptr, "4", "3", 4},
        {nullptr, nullptr, nullptr, "3", 3},
        {nullptr, nullptr, nullptr, nullptr, 7},
        {"0", "9", "2", nullptr, 2}, // out-of-range values move on to the next name
        {"9", "x", "0", "0", 7},     // nothing usable: 7
        {"06", nullptr, nullptr, nullptr, 6},
    };
    for (const Case& c : cases) {
        // Needed in each round: a level learned from PMV_LOG_LEVEL becomes the global level, so
        // the 3 of the fourth row would otherwise answer for the fifth, which expects 7.
        SetUp();
        const char* values[] = {c.full, c.module, c.library, c.global};
        for (int i = 0; i < 4; ++i) {
            if (values[i] != nullptr) {
                setenv(kNames[i], values[i], 1);
            }
        }
        static PMV_LOG_CONTROL control; // controls stay listed for the process's life
        EXPECT_EQ(pmv_log_control_learn_level(&control, "pmv/pool/pmv_pool.cpp"), c.expected)
            << (c.full ? c.full : "-") << " " << (c.module ? c.module : "-") << " "
            << (c.library ? c.library : "-") << " " << (c.global ? c.global : "-");
    }
}

TEST_F(PmvLogTest, PerFileLevelOutlivesSetLevelWhileOthersFollowIt) {
    setenv("PMV_LOG_LEVEL", "3", 1);
    setenv("PMV_LOG_LEVEL_PMV_POOL", "6", 1);
    static PMV_LOG_CONTROL pool_file;
    static PMV_LOG_CONTROL other_file;
    EXPECT_EQ(pmv_log_control_learn_level(&pool_file, "pmv/pool/pmv_pool.cpp"), 6u);
    EXPECT_EQ(pmv_log_control_learn_level(&other_file, "pmv/buffer/pmv_buffer.cpp"), 3u);
    // Calls pmv_log without the PMVL check, which shows that the function filters by level itself:
    // 4 is deeper than the learned 3.
    pmv_log(&other_file, "pmv/buffer/pmv_buffer.cpp", PMV_LOG_NO_ID, 1, 4, "hidden");
    pmv_log(&other_file, "pmv/buffer/pmv_buffer.cpp", PMV_LOG_NO_ID, 1, 3, "shown");
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_EQ(captured[0], "- shown\n");

    // Returns 3 because learning other_file's level stored the value of PMV_LOG_LEVEL as the
    // global level.
    EXPECT_EQ(pmv_log_set_level(2), 3u);
    // Setting a level sends listed controls back to 8, so each must learn again. The pool file
    // finds its own name first and gets 6; the other reaches the new global 2 before the
    // variable's 3.
    EXPECT_EQ(pool_file.level.load(), PMV_LOG_LEVEL_OVER_MAXIMUM);
    EXPECT_EQ(pmv_log_control_learn_level(&pool_file, "pmv/pool/pmv_pool.cpp"), 6u);
    EXPECT_EQ(pmv_log_control_learn_level(&other_file, "pmv/buffer/pmv_buffer.cpp"), 2u);
}

TEST_F(PmvLogTest, LinesAreEscapedAndCutWithinOneLine) {
    pmv_log_set_level(7);
    PMVL(3, PMV_LOG_NO_ID_NO_MARKER, "a\nb\\c\x01");
    PMVL(3, 12, "%s", std::string(2000, 'z').c_str());
    ASSERT_EQ(captured.size(), 2u);
    EXPECT_EQ(captured[0], "a\\nb\\\\c\\x01\n");
    // 1023 characters: the full line buffer less its terminating null, with the dots and the
    // newline counted in.
    EXPECT_EQ(captured[1].size(), PMV_LOG_LINE_SIZE - 1);
    EXPECT_EQ(captured[1].substr(captured[1].size() - 3), "..\n");

    // An escaped line that grows past the buffer is cut the same way.
    captured.clear();
    // The 600 raw bytes would fit, but each becomes four characters such as \x02, and 2400 do not.
    PMVL(3, PMV_LOG_NO_ID_NO_MARKER, "%s", std::string(600, '\x02').c_str());
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_LE(captured[0].size(), PMV_LOG_LINE_SIZE - 1);
    EXPECT_EQ(captured[0].substr(captured[0].size() - 3), "..\n");
}

// Whatever the level allows, a line deeper than the hook passes on is not even formatted: its
// argument is never evaluated into text, and the prefix hook is not asked.
TEST_F(PmvLogTest, LinesDeeperThanTheHookTakesAreNeverFormatted) {
    // Static, so the lambda needs no capture and still converts to a plain function pointer.
    static int prefixes = 0;
    pmv_log_hook_buffer_prefix([](char*, std::size_t, std::uint32_t, std::uint32_t) {
        ++prefixes;
        return std::size_t{0};
    });
    pmv_log_set_level(7);
    // The file's level 7 allows both lines below; only this limit stops the one at level 5.
    pmv_log_hook_deepest_level(4);
    PMVL(5, PMV_LOG_NO_ID, "deep");
    PMVL(4, PMV_LOG_NO_ID, "shallow");
    EXPECT_EQ(captured, (std::vector<std::string>{"- shallow\n"}));
    EXPECT_EQ(prefixes, 1);

    // A new hook takes every level again.
    pmv_log_hook_line_out(capture_line);
    PMVL(5, PMV_LOG_NO_ID, "deep");
    EXPECT_EQ(captured.back(), "- deep\n");
}

TEST_F(PmvLogTest, DefaultPrefixCarriesTimeProcessThreadIdAndLevel) {
    char buffer[256];
    const std::size_t length = pmv_log_prefix_default(buffer, sizeof buffer, 42, 3);
    ASSERT_EQ(length, std::string(buffer).size());
    // Nine characters: the id right-aligned in six columns, a space, the level and a space.
    // Without an id, six dashes fill the columns.
    EXPECT_EQ(std::string(buffer).substr(length - 9), "    42 3 ");
    EXPECT_NE(std::string(buffer).find(" T" +
                                       std::string(10 - std::to_string(pmv_get_tid()).size(), ' ') +
                                       std::to_string(pmv_get_tid())),
              std::string::npos);
    pmv_log_prefix_default(buffer, sizeof buffer, PMV_LOG_NO_ID, 5);
    EXPECT_EQ(std::string(buffer).substr(std::string(buffer).size() - 9), "------ 5 ");
    pmv_log_buffer_prefix_syslog(buffer, sizeof buffer, 7, 1);
    EXPECT_EQ(std::string(buffer), "T=" + std::to_string(pmv_get_tid()) + "      7 1 ");
}

// Must stay exactly three lines above the PMVE it refers to, since the trace prints that line's
// number. Adding or removing a line in between breaks the expected output below.
constexpr int kTracedEntryLine = __LINE__ + 3;

int traced_early_return(bool early) {
    PMVE(5, 3, "(early=%d)", early ? 1 : 0);
    if (early) {
        return 1;
    }
    PMVL(5, 3, "late");
    // Writes the exit line now and marks the scope as left, so the destructor adds no second one.
    // The early return above relies on the destructor instead.
    PMVR(5);
    return 0;
}

TEST_F(PmvLogTest, TracingIndentsAndAnEarlyReturnLeavesTheStackBalanced) {
    pmv_log_set_level(5);
    PMVL(5, 1, "before");
    traced_early_return(true);
    traced_early_return(false);
    PMVL(5, 1, "after");
    // "before" and "after" have the same indentation, which proves that both ways out popped their
    // frame. The closing brace repeats the entry's line because the frame stores it.
    const std::vector<std::string> expected = {
        "- before\n",
        "+ traced_early_return(early=1)\n",
        "  { // pmv/log/tests/pmv_log_test.cpp:" + std::to_string(kTracedEntryLine) + " \n",
        "  } // pmv/log/tests/pmv_log_test.cpp:" + std::to_string(kTracedEntryLine) + "\n",
        "+ traced_early_return(early=0)\n",
        "  { // pmv/log/tests/pmv_log_test.cpp:" + std::to_string(kTracedEntryLine) + " \n",
        "  - late\n",
        "  } // pmv/log/tests/pmv_log_test.cpp:" + std::to_string(kTracedEntryLine) + "\n",
        "- after\n",
    };
    EXPECT_EQ(captured, expected);

    // Disabled tracing still keeps the stack: nothing is written, nothing is left behind.
    captured.clear();
    // Level 4 hides the level 5 trace, but the scope still pushes and pops its frame, so the top
    // must be back at the bottom frame.
    pmv_log_set_level(4);
    traced_early_return(true);
    EXPECT_TRUE(captured.empty());
    EXPECT_EQ(pmv_log_cached_stack()->top, &pmv_log_cached_stack()->bottom);
}

TEST_F(PmvLogTest, MemoryDumpWritesRowsOfSixteen) {
    pmv_log_set_level(6);
    const char data[] = "0123456789abcdef\x01xyz";
    // Length 20 leaves out the string's terminating null: sixteen bytes fill the first row and
    // four remain.
    PMV_DUMP(6, PMV_LOG_NO_ID, data, 20);
    ASSERT_EQ(captured.size(), 2u);
    EXPECT_NE(captured[0].find(" 30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66 0123456789abcdef"),
              std::string::npos);
    // The twelve missing bytes are padded with three spaces each to keep the text column aligned;
    // the unprintable 0x01 shows as a dot.
    EXPECT_NE(captured[1].find(" 01 78 79 7a" + std::string(12 * 3, ' ') + " .xyz\n"),
              std::string::npos);
    captured.clear();
    PMV_DUMP(6, PMV_LOG_NO_ID, data, 0);
    // An empty block still produces one line.
    EXPECT_EQ(captured.size(), 1u);
}

TEST_F(PmvLogTest, ReturnCodeTexts) {
    EXPECT_STREQ(pmv_return_to_string(PMV_RETURN_OK), "OK");
    EXPECT_STREQ(pmv_return_to_string(PMV_RETURN_ERROR_LOCK_NOT_TAKEN), "ERROR_LOCK_NOT_TAKEN");
    EXPECT_STREQ(pmv_return_to_string(PMV_RETURN_INVALID_VALUE), "INVALID_VALUE");
    // The codes run from 0 to 24, so the values just outside on both sides give null.
    EXPECT_EQ(pmv_return_to_string(25), nullptr);
    EXPECT_EQ(pmv_return_to_string(-1), nullptr);
}

std::vector<int> priorities;
std::string identity;
void record_syslog(int priority, const char*, ...) {
    priorities.push_back(priority);
}

TEST_F(PmvLogTest, SyslogOutputMapsLevelsToPriorities) {
    auto* previous_openlog = mock_openlog;
    auto* previous_syslog = mock_syslog;
    mock_openlog = [](const char* name, int, int) { identity = name; };
    mock_syslog = record_syslog;
    // Called after the two pointers are replaced, so that openlog's identity is recorded and the
    // real syslog is not reached.
    pmv_log_use_syslog("nqxd", 0, 8 << 3);
    pmv_log_set_level(7);
    for (std::uint32_t level = 1; level <= 6; ++level) {
        PMVL(level, 1, "line");
    }
    mock_openlog = previous_openlog;
    mock_syslog = previous_syslog;
    EXPECT_EQ(identity, "nqxd");
    // The facility 8 << 3 is 64 and the severity sits in the low three bits: level 1 gives 64 + 3,
    // and levels 5 and 6 share severity 7.
    EXPECT_EQ(priorities, (std::vector<int>{64 + 3, 64 + 4, 64 + 5, 64 + 6, 64 + 7, 64 + 7}));
}

using PmvLogDeathTest = PmvLogTest;

void innermost() {
    PMVE(5, 9, "()");
    const int x = 2;
    PMV_ASSERT(x == 1, 9, "x is %d", x);
}
void middle() {
    PMVE(5, 9, "()");
    innermost();
}
void outermost() {
    PMVE(5, 9, "()");
    middle();
}

// The level 5 traces are disabled at level 1, yet their frames are pushed quietly, so the
// assertion can still name all three functions, innermost first.
TEST_F(PmvLogDeathTest, AssertionPrintsTheTracedChainAndAborts) {
    // Null selects the default output, standard error, which is where EXPECT_DEATH looks for the
    // text.
    pmv_log_hook_line_out(nullptr);
    pmv_log_set_level(1);
    EXPECT_DEATH(outermost(), "ERROR: assertion 'x == 1' failed at pmv/log/tests/"
                              "pmv_log_test.cpp:[0-9]+; x is 2\n"
                              "[^\n]*       in function innermost\\(\\)[^\n]*\n"
                              "[^\n]*       called from function middle\\(\\)[^\n]*\n"
                              "[^\n]*       called from function outermost\\(\\)[^\n]*\n$");
}

TEST_F(PmvLogDeathTest, InvalidLevelsAreFatal) {
    pmv_log_hook_line_out(nullptr);
    // Setting accepts 8 as "not learned", so 9 is the first bad value; decreasing stops at 7, so 8
    // is already fatal.
    EXPECT_DEATH(pmv_log_set_level(9), "pmv_log_set_level\\(\\): Detected invalid level 9");
    EXPECT_DEATH(pmv_log_decrease_level(8),
                 "pmv_log_decrease_level\\(\\): Detected invalid level 8");
}

} // namespace
