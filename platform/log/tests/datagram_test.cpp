/*
 * Pins the exact bytes of the datagram format. Whole records are run through formatDatagram with
 * one fixed header, so that expected strings can be written out in full, and the field helpers and
 * level conversions are checked by tables of cases. No socket or client takes part.
 */
#include "platform/log/datagram.h"

#include <chrono>
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace tavrel::log {
namespace {

using namespace std::chrono;

// The cast converts from microseconds to the clock's own tick, which differs between standard
// libraries. The host name is a literal, so the view in the header stays valid after the return.
DatagramHeader fixedHeader() {
    const auto time = sys_days{year{2024} / May / 1} + hours{12} + minutes{34} + seconds{56} +
                      microseconds{123456};
    return DatagramHeader{time_point_cast<system_clock::duration>(time), "host", 42};
}

TEST(Datagram, LineHasEveryHeaderFieldFacilityAndMessage) {
    const Entry entry{"scanserver", "com.tavrel.scanserver", Level::Warning, "Started",
                      Record{{"Level", "Warning"}, {"Message", "Started"}}};
    EXPECT_EQ(formatDatagram(entry, fixedHeader()),
              "<28>1 2024-05-01T12:34:56.123456Z host scanserver 42 - "
              "[tavrel@32473 Facility=\"com.tavrel.scanserver\"] Started");
}

TEST(Datagram, PriorityIsDaemonFacilityPlusLevel) {
    // Each row also checks that the level's name and its digit both parse back to the same level.
    const struct {
        Level level;
        int priority;
        const char* name;
    } cases[] = {
        {Level::Emergency, 24, "Emergency"}, {Level::Alert, 25, "Alert"},
        {Level::Critical, 26, "Critical"},   {Level::Error, 27, "Error"},
        {Level::Warning, 28, "Warning"},     {Level::Notice, 29, "Notice"},
        {Level::Info, 30, "Info"},           {Level::Debug, 31, "Debug"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(priority(c.level), c.priority) << c.name;
        EXPECT_EQ(levelName(c.level), c.name);
        EXPECT_EQ(parseLevel(c.name), c.level);
        EXPECT_EQ(parseLevel(std::to_string(static_cast<int>(c.level))), c.level);
    }
}

TEST(Datagram, LevelKeyOtherThanNameOrDigitIsNoLevel) {
    // Matching is exact: case, a leading space, a sign or a second digit each make the text no
    // level.
    for (const char* text : {"", "8", "-1", "55", "notice", "NOTICE", " Notice"}) {
        EXPECT_EQ(parseLevel(text), std::nullopt) << text;
    }
}

TEST(Datagram, ExtraKeysFollowFacilityInRecordOrderWithValuesEscaped) {
    // "Level", "Facility", "Message" and "Sender" sit between the other keys to show that they are
    // left out without disturbing the order of UID, GID and Path.
    const Record record{{"UID", "0"},         {"GID", "80"},
                        {"Level", "Notice"},  {"Facility", "com.tavrel.tervola"},
                        {"Message", "text"},  {"Sender", "someone"},
                        {"Path", "a\"b\\c]d"}};
    const Entry entry{"someone", "com.tavrel.tervola", Level::Notice, "text", record};
    EXPECT_EQ(
        formatDatagram(entry, fixedHeader()),
        "<29>1 2024-05-01T12:34:56.123456Z host someone 42 - [tavrel@32473 "
        "Facility=\"com.tavrel.tervola\" UID=\"0\" GID=\"80\" Path=\"a\\\"b\\\\c\\]d\"] text");
}

TEST(Datagram, ControlCharactersCannotStartAnotherRecord) {
    // The forged "<27>1" header stays in the text but can no longer begin a line, because the
    // newline and carriage return before it become "#012" and "#015". The tab is kept as it is.
    const Entry entry{"app", "fac", Level::Error, "one\ntwo\r<27>1 forged\x1b[31m\tend\x7f",
                      Record{{"Note", "x\ny"}}};
    EXPECT_EQ(formatDatagram(entry, fixedHeader()),
              "<27>1 2024-05-01T12:34:56.123456Z host app 42 - "
              "[tavrel@32473 Facility=\"fac\" Note=\"x#012y\"] "
              "one#012two#015<27>1 forged#033[31m\tend#177");
}

TEST(Datagram, EmptyMessageLeavesNoTrailingSpace) {
    const Entry entry{"app", "fac", Level::Info, "", Record{}};
    EXPECT_EQ(formatDatagram(entry, fixedHeader()),
              "<30>1 2024-05-01T12:34:56.123456Z host app 42 - [tavrel@32473 Facility=\"fac\"]");
}

TEST(Datagram, HeaderFieldsArePrintableAsciiWithoutSpaces) {
    // Replacement works on bytes, not characters: the two UTF-8 bytes of "é" give two underscores.
    // The 60-character input is cut to 48.
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"", "-"},
        {"<no asl_client>", "<no_asl_client>"},
        {"Tavrel Distant Object", "Tavrel_Distant_Object"},
        {"caf\xc3\xa9", "caf__"},
        {"a\nb\tc", "a_b_c"},
        {std::string(60, 'x'), std::string(kAppNameMaxLength, 'x')},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(headerField(c.in, kAppNameMaxLength), c.out) << c.in;
    }
}

TEST(Datagram, ParameterNamesLoseSeparatorsAndStopAt32Characters) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"UID", "UID"},
        {"a b=c]d\"e", "a_b_c_d_e"},
        {std::string(40, 'k'), std::string(kParameterNameMaxLength, 'k')},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parameterName(c.in), c.out) << c.in;
    }
}

TEST(Datagram, KeyWithoutAnyNameIsLeftOut) {
    // Without a name the whole pair is dropped, value included, and the next key follows with a
    // single space.
    const Entry entry{"app", "fac", Level::Info, "m", Record{{"", "lost"}, {"Kept", "v"}}};
    EXPECT_EQ(formatDatagram(entry, fixedHeader()),
              "<30>1 2024-05-01T12:34:56.123456Z host app 42 - "
              "[tavrel@32473 Facility=\"fac\" Kept=\"v\"] m");
}

} // namespace
} // namespace tavrel::log
