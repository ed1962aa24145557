// Attributes, validators, latency ranges, statistics report and log lines of the engine.

#include "livelookup/lib/nqx2/tests/nqx2_engine_fixture.h"

#include <cstring>
#include <gtest/gtest.h>
#include <optional>

namespace {

// Fixture for the tests that touch the engine's global attribute state. SetUp does not start the
// engine: a test either calls nqx2_initialize_attributes() for the bare attribute table or
// engine.start() for the running engine, and the access rules differ between the two.
class Nqx2AttributesTest : public ::testing::Test {
  protected:
    // The fixed time shows up in results: 1,800,000,000 is 0x6b49d200, the last field of the
    // statistics reports checked below. Changing it here breaks those strings.
    void SetUp() override { Nqx2FakeClock::install(1'800'000'000); }
    // Runs after every test, also after a failed ASSERT and in tests that never called
    // engine.start(), so stop() has to cope with an engine that is not running. The clock is
    // restored last, so stopping and shutting down still see the fake time.
    void TearDown() override {
        engine.stop();
        nqx2_shutdown();
        Nqx2FakeClock::restore();
    }
    Nqx2TestEngine engine;
};

// One row of the defaults table, with three cases: a text means a string attribute, a number
// without text a 32-bit one, and neither means that the attribute is known by name but reading it
// fails until something sets it.
struct ExpectedAttribute {
    std::uint32_t id;
    const char* name;
    std::optional<std::uint32_t> number; // nullopt with no text: no default
    const char* text;
};

// Ids are written as literals, so inserting or reordering an enum entry fails here even when the
// code still compiles. The rows sample the edges of the runs: latency bounds start at id 74 and
// grow by 100, so range 7 is id 80 with 600 and range 20 is id 93 with 1900.
TEST_F(Nqx2AttributesTest, ClassZeroIdsNamesAndDefaults) {
    ASSERT_EQ(nqx2_initialize_attributes(), NQX2_OK);
    const ExpectedAttribute expected[] = {
        {0, "NQX2_ENUM_ATTRIBUTE_U32_STAT_COUNT_REQUEST_FULL_URI", 0, nullptr},
        {17, "NQX2_ENUM_ATTRIBUTE_U32_STAT_COUNT_INTERNAL_ERRORS", 0, nullptr},
        {23, "NQX2_ENUM_ATTRIBUTE_U32_STAT_COUNT_TRUNCATED_STATS_PACKETS", 0, nullptr},
        {24, "NQX2_ENUM_ATTRIBUTE_U32_STAT_COUNT_LATENCY_RANGE_01", 0, nullptr},
        {43, "NQX2_ENUM_ATTRIBUTE_U32_STAT_COUNT_LATENCY_RANGE_20", 0, nullptr},
        {44, "NQX2_ENUM_ATTRIBUTE_U32_STAT_COUNT_EXTERNAL_STAT", 0, nullptr},
        {48, "NQX2_ENUM_ATTRIBUTE_U32_STAT_COUNT_CLOCK_SET_BACK", 0, nullptr},
        {50, "NQX2_ENUM_ATTRIBUTE_U32_STAT_COUNT_LATENCY_HTTP_RANGE_01", 0, nullptr},
        {69, "NQX2_ENUM_ATTRIBUTE_U32_STAT_COUNT_LATENCY_HTTP_RANGE_20", 0, nullptr},
        {70, "NQX2_ENUM_ATTRIBUTE_U32_INTERNAL_END_OF_STATS", 0, nullptr},
        {71, "NQX2_ENUM_ATTRIBUTE_STR_INFO_NQX2_VERSION", std::nullopt, "2.4.0"},
        {72, "NQX2_ENUM_ATTRIBUTE_U32_INFO_STATS_LATENCY_RANGE_VERSION", 0, nullptr},
        {73, "NQX2_ENUM_ATTRIBUTE_U32_INFO_STATS_LATENCY_RANGE_COUNT", 20, nullptr},
        {74, "NQX2_ENUM_ATTRIBUTE_U32_INFO_STATS_LATENCY_RANGE_VALUE_01", 0, nullptr},
        {80, "NQX2_ENUM_ATTRIBUTE_U32_INFO_STATS_LATENCY_RANGE_VALUE_07", 600, nullptr},
        {93, "NQX2_ENUM_ATTRIBUTE_U32_INFO_STATS_LATENCY_RANGE_VALUE_20", 1900, nullptr},
        {94, "NQX2_ENUM_ATTRIBUTE_U32_CONFIG_MAX_NQX_SESSIONS", std::nullopt, nullptr},
        {95, "NQX2_ENUM_ATTRIBUTE_U32_CONFIG_TIMING_RESET_INTERVAL", 600, nullptr},
        {96, "NQX2_ENUM_ATTRIBUTE_STR_CONFIG_NQX_TOP_LEVEL_DOMAIN", std::nullopt, nullptr},
        {97, "NQX2_ENUM_ATTRIBUTE_STR_CONFIG_NQX_SERVER_LIST", std::nullopt, nullptr},
        {98, "NQX2_ENUM_ATTRIBUTE_STR_CONFIG_CACHE_TTL_LIST", std::nullopt, nullptr},
        {99, "NQX2_ENUM_ATTRIBUTE_U32_CONFIG_CACHE_DESCRIPTION_LENGTH", 64, nullptr},
        {100, "NQX2_ENUM_ATTRIBUTE_U32_CONFIG_CACHE_SIZE_ON_DISK", 0, nullptr},
        {101, "NQX2_ENUM_ATTRIBUTE_STR_CONFIG_UNIQUE_ID", std::nullopt, nullptr},
        {102, "NQX2_ENUM_ATTRIBUTE_U32_CONFIG_LOGGING_LEVEL", 6, nullptr},
        {103, "NQX2_ENUM_ATTRIBUTE_STR_CONFIG_LOCAL_DNS_IP_1", std::nullopt, nullptr},
        {105, "NQX2_ENUM_ATTRIBUTE_STR_CONFIG_LOCAL_DNS_IP_3", std::nullopt, nullptr},
        {106, "NQX2_ENUM_ATTRIBUTE_U32_CONFIG_TIMEOUT_REQUEST_FULL_URI", 2000, nullptr},
        {112, "NQX2_ENUM_ATTRIBUTE_U32_CONFIG_TIMEOUT_REQUEST_PING", 2000, nullptr},
        {113, "NQX2_ENUM_ATTRIBUTE_U32_CONFIG_MAXIMUM_RETRIES", 1, nullptr},
        {114, "NQX2_ENUM_ATTRIBUTE_STR_CONFIG_STATS_LATENCY_RANGES", std::nullopt, nullptr},
        {115, "NQX2_ENUM_ATTRIBUTE_U32_CONFIG_STATS_LATENCY_FEEDBACK_INTERVAL", 3600, nullptr},
        {116, "NQX2_ENUM_ATTRIBUTE_U32_CONFIG_STATS_FEEDBACK_INTERVAL", 3600, nullptr},
        {117, "NQX2_ENUM_ATTRIBUTE_U32_CONFIG_USE_CACHE_ON_TIMEOUT", 0, nullptr},
    };
    for (const ExpectedAttribute& row : expected) {
        SCOPED_TRACE(row.id);
        char value[300];
        NQX2_ATTRIBUTE_RECORD record{row.id, value, sizeof value, 0, nullptr};
        const std::uint32_t result = nqx2_get_attribute(&record);
        // The name has to be filled in even when the read fails for want of a value, so it is
        // checked before the result is looked at.
        ASSERT_NE(record.name, nullptr);
        EXPECT_STREQ(record.name, row.name);
        if (row.text != nullptr) {
            ASSERT_EQ(result, NQX2_OK);
            // On success value_length is the text length without a terminator, unlike the needed
            // length reported for a short buffer.
            EXPECT_EQ(std::string(value, record.value_length), row.text);
        } else if (row.number) {
            ASSERT_EQ(result, NQX2_OK);
            std::uint32_t number = 0;
            // The number arrives as four raw bytes in the machine's own order; copying them avoids
            // reading a char buffer through a misaligned integer pointer.
            std::memcpy(&number, value, 4);
            EXPECT_EQ(number, *row.number);
        } else {
            EXPECT_EQ(result, NQX2_ENUM_RETURN_TYPE_ERROR_UNINITIALIZED_ATTRIBUTE);
        }
    }
    // 118 is one past the last id in the table, 117, and gets a different error from a known
    // attribute that merely has no value.
    NQX2_ATTRIBUTE_RECORD beyond{118, nullptr, 0, 0, nullptr};
    EXPECT_EQ(nqx2_get_attribute(&beyond), NQX2_ENUM_RETURN_TYPE_ERROR_INVALID_ATTRIBUTE);
    EXPECT_EQ(nqx2_get_attribute(nullptr), NQX2_ENUM_RETURN_TYPE_ERROR_INVALID_ATTRIBUTE);
}

// Follows the right to set an attribute through the engine's life: nothing can be set before the
// attributes exist, and once the engine has started the answer depends on the attribute.
TEST_F(Nqx2AttributesTest, AccessRulesBeforeAndAfterMemoryInitialisation) {
    EXPECT_EQ(nqx2_test_set_u32(NQX2_ENUM_ATTRIBUTE_U32_CONFIG_LOGGING_LEVEL, 7),
              NQX2_ENUM_RETURN_TYPE_ERROR_UNINITIALIZED_ATTRIBUTES);
    ASSERT_EQ(engine.start({}), NQX2_OK);
    // Expected 10 is a refused set and 1 an accepted one.
    const struct {
        std::uint32_t id;
        std::uint32_t expected;
    } cases[] = {
        {NQX2_ENUM_ATTRIBUTE_U32_STAT_COUNT_REQUEST_IP, 10},           // read-only statistic
        {NQX2_ENUM_ATTRIBUTE_U32_CONFIG_CACHE_DESCRIPTION_LENGTH, 10}, // before init only
        {NQX2_ENUM_ATTRIBUTE_U32_CONFIG_MAX_NQX_SESSIONS, 10},
        {NQX2_ENUM_ATTRIBUTE_U32_CONFIG_LOGGING_LEVEL, 1}, // any time
        {NQX2_ENUM_ATTRIBUTE_U32_STAT_COUNT_EXTERNAL_STAT, 1},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.id);
        EXPECT_EQ(nqx2_test_set_u32(row.id, 7), row.expected);
    }
    EXPECT_EQ(nqx2_test_set_text(NQX2_ENUM_ATTRIBUTE_STR_INFO_NQX2_VERSION, "9.9"), 10u);
    EXPECT_EQ(nqx2_test_get_text(NQX2_ENUM_ATTRIBUTE_STR_INFO_NQX2_VERSION), "2.4.0");
    // Every refused set counts an internal error.
    EXPECT_EQ(nqx2_test_get_u32(NQX2_ENUM_ATTRIBUTE_U32_STAT_COUNT_INTERNAL_ERRORS), 4u);
}

// Each refused row breaks one rule, and the accepted values after the loop sit just inside the
// same limits, so a validator that refuses everything fails too.
TEST_F(Nqx2AttributesTest, ValidatorsRefuseBadValues) {
    ASSERT_EQ(nqx2_initialize_attributes(), NQX2_OK);
    // Each entry is a length digit followed by that many hex digits: 40258 is four digits, 0x0258
    // or 600, and 4A8C0 is 43200.
    const std::string good_ttls(
        "40258402584A8C040258402584025840258402584025840258402584025840258402584025840258");
    // Cuts at an entry boundary, 15 times 5 characters, so the entries left are well formed and
    // only their number is wrong.
    const std::string fifteen_ttls = good_ttls.substr(0, 75);
    const struct {
        const char* what;
        std::uint32_t id;
        std::optional<std::uint32_t> number;
        std::string text;
    } refused[] = {
        {"reset interval 0", 95, 0u, ""},
        {"server list odd", 97, std::nullopt, "000"},
        {"server list too long", 97, std::nullopt, std::string(102, '0')},
        {"TTL list of 15 entries", 98, std::nullopt, fifteen_ttls},
        {"TTL length digit 0", 98, std::nullopt, "0" + good_ttls.substr(1)},
        {"TTL length digit 9", 98, std::nullopt, "9" + good_ttls.substr(1)},
        {"TTL non-hex digit", 98, std::nullopt, "4025G" + good_ttls.substr(5)},
        {"TTL trailing text", 98, std::nullopt, good_ttls + "1"},
        {"description length 65", 99, 65u, ""},
        {"first DNS server empty", 103, std::nullopt, ""},
    };
    for (const auto& row : refused) {
        SCOPED_TRACE(row.what);
        // A row with a number goes through the 32-bit setter, any other through the text setter,
        // where an empty text is itself a value under test.
        const std::uint32_t result = row.number ? nqx2_test_set_u32(row.id, *row.number)
                                                : nqx2_test_set_text(row.id, row.text);
        EXPECT_EQ(result, NQX2_ENUM_RETURN_TYPE_ERROR_INVALID_PARAMETER);
    }
    EXPECT_EQ(nqx2_test_set_text(98, good_ttls), NQX2_OK);
    EXPECT_TRUE(nqx2_internal_new_ttl_list());
    EXPECT_EQ(nqx2_test_set_u32(99, 64), NQX2_OK);
    // The longest accepted list tried: 100 digits pass and 102 fail, both even, so that refusal
    // comes from the length and not from the odd-length rule.
    EXPECT_EQ(nqx2_test_set_text(97, std::string(100, '0')), NQX2_OK);
    // Id 104 is the second server slot. The first is still unset, its empty text having been
    // refused, so the count of 1 shows that filled slots are counted, not the highest slot used.
    EXPECT_EQ(nqx2_test_set_text(104, "10.0.0.2"), NQX2_OK);
    EXPECT_EQ(nqx2_get_local_dns_server_count(), 1u);
}

// Characters are replaced one for one, keeping the length: in "-ab.c d-" the outer hyphens, the
// dot and the space each become x. A dot would split the label, a DNS label may not begin or end
// with a hyphen, and it may not be empty, hence "x" for an empty id.
TEST_F(Nqx2AttributesTest, UniqueIdBecomesOneDnsLabel) {
    ASSERT_EQ(nqx2_initialize_attributes(), NQX2_OK);
    ASSERT_EQ(nqx2_test_set_text(NQX2_ENUM_ATTRIBUTE_STR_CONFIG_UNIQUE_ID, "-ab.c d-"), NQX2_OK);
    EXPECT_EQ(nqx2_test_get_text(NQX2_ENUM_ATTRIBUTE_STR_CONFIG_UNIQUE_ID), "xabxcxdx");
    ASSERT_EQ(nqx2_test_set_text(NQX2_ENUM_ATTRIBUTE_STR_CONFIG_UNIQUE_ID, ""), NQX2_OK);
    EXPECT_EQ(nqx2_test_get_text(NQX2_ENUM_ATTRIBUTE_STR_CONFIG_UNIQUE_ID), "x");
}

// A caller can size its buffer from the failed call: value_length is what this value needs,
// maximum_length the limit for the attribute.
TEST_F(Nqx2AttributesTest, ShortBufferReportsTheNeededLength) {
    ASSERT_EQ(nqx2_initialize_attributes(), NQX2_OK);
    ASSERT_EQ(nqx2_test_set_text(96, "lookup.example"), NQX2_OK);
    char small[4];
    NQX2_ATTRIBUTE_RECORD record{96, small, sizeof small, 0, nullptr};
    EXPECT_EQ(nqx2_get_attribute(&record), NQX2_ENUM_RETURN_TYPE_ERROR_BUFFER_TOO_SHORT);
    EXPECT_EQ(record.value_length, 15u); // 14 characters and the terminator
    EXPECT_EQ(record.maximum_length, 64u);
}

// The text is two digits of version, two of range count, then one lower bound per range as a
// length digit and hex digits. "0103102643190" reads as version 1, 3 ranges, then 1|0, 2|64 and
// 3|190: bounds 0, 100 and 400. The first bound must be 0, or small latencies would belong to no
// range.
TEST_F(Nqx2AttributesTest, LatencyRangesTextSetsRangesAndCountsLatencies) {
    ASSERT_EQ(nqx2_initialize_attributes(), NQX2_OK);
    EXPECT_EQ(nqx2_test_set_text(114, "0103112643190"), 10u);  // first bound 1
    EXPECT_EQ(nqx2_test_set_text(114, "01031026431"), 10u);    // a range short
    EXPECT_EQ(nqx2_test_set_text(114, "0103102643190F"), 10u); // trailing digit
    ASSERT_EQ(nqx2_test_set_text(114, "0103102643190"), NQX2_OK);
    EXPECT_EQ(nqx2_test_get_u32(72), 1u);
    EXPECT_EQ(nqx2_test_get_u32(73), 3u);
    EXPECT_EQ(nqx2_test_get_u32(74), 0u);
    EXPECT_EQ(nqx2_test_get_u32(75), 100u);
    EXPECT_EQ(nqx2_test_get_u32(76), 400u);
    // Lower bounds are inclusive and the last range is open: 0 and 99 fall in the first range, 100
    // and 399 in the second, 400 and 90000 in the third.
    for (const std::uint32_t latency : {0u, 99u, 100u, 399u, 400u, 90000u}) {
        nqx2_internal_count_latency(latency, false);
    }
    // With true the latency goes to the HTTP counters, which start at id 50: 150 lands in the
    // second range, id 51, and id 25 stays at 2.
    nqx2_internal_count_latency(150, true);
    EXPECT_EQ(nqx2_test_get_u32(24), 2u);
    EXPECT_EQ(nqx2_test_get_u32(25), 2u);
    EXPECT_EQ(nqx2_test_get_u32(26), 2u);
    EXPECT_EQ(nqx2_test_get_u32(51), 1u);
}

TEST_F(Nqx2AttributesTest, RegisteringAClassResetsTheLogLevel) {
    ASSERT_EQ(nqx2_initialize_attributes(), NQX2_OK);
    // Level 7 differs from the default of 6, so the reset is visible.
    ASSERT_EQ(nqx2_test_set_u32(NQX2_ENUM_ATTRIBUTE_U32_CONFIG_LOGGING_LEVEL, 7), NQX2_OK);
    nqx2_test_register_service_class();
    EXPECT_EQ(nqx2_test_get_u32(NQX2_ENUM_ATTRIBUTE_U32_CONFIG_LOGGING_LEVEL), 6u);
}

// The call returns the new count, so 0 means refused. Both refusals are counted as internal errors
// in id 17.
TEST_F(Nqx2AttributesTest, StatisticIncrementOnlyForWritableStatistics) {
    ASSERT_EQ(nqx2_initialize_attributes(), NQX2_OK);
    EXPECT_EQ(nqx2_statistic_increment(44), 1u);
    EXPECT_EQ(nqx2_statistic_increment(44), 2u);
    EXPECT_EQ(nqx2_statistic_increment(3), 0u);  // read-only
    EXPECT_EQ(nqx2_statistic_increment(95), 0u); // not a statistic
    EXPECT_EQ(nqx2_test_get_u32(17), 2u);
}

// Entries are id-value pairs in hex, each closed by a dot, with the time at the end of a complete
// report. The reports build on each other, since what one sends decides what the next leaves out;
// their order matters.
TEST_F(Nqx2AttributesTest, StatisticsReportStopsWhenFullAndRollsOver) {
    ASSERT_EQ(engine.start({}), NQX2_OK);
    for (std::uint32_t count = 0; count < 5; ++count) {
        nqx2_internal_statistic_increment(NQX2_ENUM_ATTRIBUTE_U32_STAT_COUNT_REQUEST_IP);
        nqx2_internal_statistic_increment(NQX2_ENUM_ATTRIBUTE_U32_STAT_COUNT_DNS_FAILURE);
        nqx2_internal_statistic_increment(NQX2_ENUM_ATTRIBUTE_U32_STAT_COUNT_L1_CACHE_HIT);
    }
    char small[30];
    std::uint32_t length = 0;
    EXPECT_EQ(nqx2_internal_statistics_report(small, sizeof small, &length),
              NQX2_ENUM_RETURN_TYPE_ERROR_BUFFER_TOO_SHORT);
    // A report that runs out of room still holds whole entries, but no time field.
    EXPECT_EQ(std::string(small, length), "3-5.");
    EXPECT_EQ(nqx2_test_get_u32(NQX2_ENUM_ATTRIBUTE_U32_STAT_COUNT_TRUNCATED_STATS_PACKETS), 1u);

    // The rest follows, then an unchanged "changed" statistic is not sent again.
    char report[512];
    ASSERT_EQ(nqx2_internal_statistics_report(report, sizeof report, &length), NQX2_OK);
    // 0x12 is id 18 and 0x2d id 45, both left over from the short report. 0x17 is id 23, the
    // truncation the short report itself has just counted. Id 3 was already sent and is missing
    // here.
    EXPECT_EQ(std::string(report, length), "12-5.17-1.2d-5.6b49d200.");
    ASSERT_EQ(nqx2_internal_statistics_report(report, sizeof report, &length), NQX2_OK);
    EXPECT_EQ(std::string(report, length), "12-5.17-1.6b49d200.");

    // A value with its top bit set triggers the rollover: the next report still carries it, as id
    // 0x2c, and afterwards the counters checked below read 0.
    ASSERT_EQ(nqx2_test_set_u32(NQX2_ENUM_ATTRIBUTE_U32_STAT_COUNT_EXTERNAL_STAT, 0x80000001u),
              NQX2_OK);
    ASSERT_EQ(nqx2_internal_statistics_report(report, sizeof report, &length), NQX2_OK);
    EXPECT_NE(std::string(report, length).find("2c-80000001."), std::string::npos);
    for (const std::uint32_t id : {3u, 17u, 18u, 23u, 44u, 45u}) {
        EXPECT_EQ(nqx2_test_get_u32(id), 0u) << id;
    }
}

// Needs no fixture, as CPU index, thread number and depth are all passed in.
TEST(Nqx2LogLineTest, PrefixIndentationAndCut) {
    char line[NQX2_LOG_LINE_SIZE];
    // Each depth level adds two spaces after the prefix and its one space, so depth 2 gives five.
    // The newline in the message is not doubled.
    nqx2_internal_log_build_line(line, 1, true, 0x4E515832, 2, Nqx2LogKind::line, "hello\n",
                                 nullptr, 0);
    EXPECT_STREQ(line, "C01-4e515832     - hello\n");
    nqx2_internal_log_build_line(line, 0, false, 0xABCDEF01, 0, Nqx2LogKind::entry,
                                 "nqx2_close_context(7)", "nqx2_engine.cpp", 12);
    EXPECT_STREQ(line, "C00!abcdef01 + nqx2_close_context(7) { // nqx2_engine.cpp:12\n");
    nqx2_internal_log_build_line(line, 0, true, 1, 1, Nqx2LogKind::exit, "", "f.cpp", 3);
    EXPECT_STREQ(line, "C00-00000001   } // f.cpp:3\n");
    nqx2_internal_log_build_line(line, 0, true, 1, 90, Nqx2LogKind::line, "x", nullptr, 0);
    // The search starts at column 13, past the prefix, whose own hyphen would match first. Depth
    // 90 is drawn as 63, which is 126 spaces.
    EXPECT_EQ(std::string(line).find('-', 13), 13u + 126u); // depth shown at most 63
    const std::string long_message(400, 'm');
    nqx2_internal_log_build_line(line, 0, true, 1, 0, Nqx2LogKind::line, long_message.c_str(),
                                 nullptr, 0);
    EXPECT_EQ(std::strlen(line), NQX2_LOG_LINE_SIZE - 1);
    // The last four bytes are two dots, the newline and the terminator, so a cut line still ends
    // its line in the log.
    EXPECT_STREQ(line + NQX2_LOG_LINE_SIZE - 4, "..\n");
}

// Indentation is kept per CPU index, so the index of the calling CPU is fetched first to read the
// right counter.
TEST_F(Nqx2AttributesTest, EntriesAndReturnsMoveTheCallersIndentation) {
    ASSERT_EQ(nqx2_initialize_attributes(), NQX2_OK);
    std::uint32_t index = 99;
    ASSERT_EQ(nqx2_internal_cpu_id_as_cpu_index(nqx2_oem_cpu_id(), &index), NQX2_OK);
    nqx2_log_entry(5, "a.cpp", 1, "outer");
    nqx2_log_entry(5, "a.cpp", 2, "inner");
    EXPECT_EQ(nqx2_debug_get_log_indent(index), 2u);
    nqx2_log_return(5, "a.cpp", 3, 1);
    nqx2_log_return(5, "a.cpp", 4, 1);
    // One return more than there were entries: the depth has to stay at 0, as an unsigned counter
    // would otherwise wrap to a huge indentation.
    nqx2_log_return(5, "a.cpp", 5, 1);
    EXPECT_EQ(nqx2_debug_get_log_indent(index), 0u);
    EXPECT_STREQ(nqx2_debug_map_enum_return_type_to_string(19),
                 "NQX2_ENUM_RETURN_TYPE_STATUS_RESULT_DESCRIPTION_EXPIRED");
    // A code without a name gives a null pointer, which callers must check before printing.
    EXPECT_EQ(nqx2_debug_map_enum_return_type_to_string(21), nullptr);
}

} // namespace
