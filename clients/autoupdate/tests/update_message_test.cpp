/*
 * Checks the pure helpers of the status record: which states count as finished, which changes make
 * two records differ, and where text is cut. The difference test is table driven: record() builds
 * a zeroed base, each case's function may alter a copy of it, and the pair is compared both ways
 * round. No socket or daemon takes part.
 */
#include "clients/autoupdate/update_message.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace tavrel::autoupdate {
namespace {

TEST(UpdateMessage, FinishedStatesAreTheMaskOverZeroToThirteen) {
    // Indexed by state number; the true entries are bits 0, 1, 6 to 10, 12 and 13 of 0x37C3.
    // States 14 to 16 lie beyond the mask's range and must come out false.
    const bool finished[] = {true, true, false, false, false, false, true,  true, true,
                             true, true, false, true,  true,  false, false, false};
    for (std::int32_t state = 0; state <= 16; ++state) {
        EXPECT_EQ(gw_state_finished(state), finished[state]) << state;
    }
    // Shifting a 32-bit mask by -1 or 32 is undefined, so the range has to be tested before the
    // shift.
    EXPECT_FALSE(gw_state_finished(-1));
    EXPECT_FALSE(gw_state_finished(32));
}

GWStatusRecord record(std::int32_t state) {
    GWStatusRecord r;
    std::memset(&r, 0, sizeof r);
    r.state = state;
    // Type and trigger are both 2, so that a case which sets one of them to 0 makes a real change.
    r.server.type = kGWServerPrimaryVendor;
    r.trigger = kGWTriggerSystem;
    return r;
}

TEST(UpdateMessage, DifferenceTestComparesWhatTheStateShows) {
    struct Case {
        const char* name;
        std::int32_t state;
        void (*change)(GWStatusRecord&);
        bool differs;
    };
    // The information is a union: the word lies over the first four bytes of the transfer's path,
    // and total begins 1024 bytes in. A changed total therefore goes unseen in a state that
    // compares only the word.
    const Case cases[] = {
        {"same", kGWStateUpToDate, [](GWStatusRecord&) {}, false},
        {"time alone", kGWStateUpToDate, [](GWStatusRecord& r) { r.time = 12345; }, false},
        {"state", kGWStateUpToDate, [](GWStatusRecord& r) { r.state = kGWStateUpdated; }, true},
        {"server type", kGWStateUpToDate, [](GWStatusRecord& r) { r.server.type = 0; }, true},
        {"url", kGWStateUpToDate, [](GWStatusRecord& r) { r.server.url[0] = 'h'; }, true},
        {"trigger", kGWStateUpToDate, [](GWStatusRecord& r) { r.trigger = 0; }, true},
        {"word when up to date", kGWStateUpToDate,
         [](GWStatusRecord& r) { r.information.word = 3; }, false},
        {"download current", kGWStateDownloading,
         [](GWStatusRecord& r) { r.information.download.current = 10; }, true},
        {"download path", kGWStateWnpxDownloading,
         [](GWStatusRecord& r) { r.information.download.path[0] = 'x'; }, true},
        {"copy file", kGWStateCopying, [](GWStatusRecord& r) { r.information.copy.file = 2; },
         true},
        {"word of an error", kGWStateMountError, [](GWStatusRecord& r) { r.information.word = 3; },
         true},
        {"word while installing", kGWStateInstalling,
         [](GWStatusRecord& r) { r.information.word = 1; }, true},
        {"transfer bytes while checking", kGWStateChecking,
         [](GWStatusRecord& r) { r.information.download.total = 9; }, false},
        {"error word past the word", kGWStateCheckError,
         [](GWStatusRecord& r) { r.information.download.total = 9; }, false},
    };
    for (const Case& c : cases) {
        const GWStatusRecord a = record(c.state);
        GWStatusRecord b = a;
        c.change(b);
        EXPECT_EQ(gw_record_differs(a, b), c.differs) << c.name;
        EXPECT_EQ(gw_record_differs(b, a), c.differs) << c.name;
    }
}

TEST(UpdateMessage, TextIsCutAtAWholeCharacter) {
    struct Case {
        std::string text;
        std::size_t limit;
        std::size_t expected;
    };
    const std::string euro = "\xE2\x82\xAC"; // three bytes
    // For "a" and the three-byte character, a limit of 3 would split the character after two
    // bytes, so 1 is expected; a limit of 4 takes it whole.
    const Case cases[] = {
        {"abc", 5, 3},       {"abcdef", 3, 3}, {"a" + euro, 3, 1},  {"a" + euro, 4, 4},
        {euro + euro, 5, 3}, {"", 0, 0},       {"ab" + euro, 2, 2}, {"ab" + euro + "c", 5, 5},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(gw_utf8_prefix(c.text, c.limit), c.expected) << c.text << " " << c.limit;
    }
    GWStatusRecord r = record(0);
    // The fill of 'z' shows that the terminator is written, not left over. The text below is 1025
    // bytes and the field holds 1023 before its NUL, so one byte of the last character would fit
    // and all three are dropped.
    std::memset(r.server.url, 'z', sizeof r.server.url);
    gw_copy_text(r.server.url, std::string(1022, 'a') + euro);
    EXPECT_EQ(std::strlen(r.server.url), 1022u);
    gw_copy_text(r.server.url, "short");
    EXPECT_STREQ(r.server.url, "short");
    EXPECT_EQ(r.server.url[kGWTextSize - 1], '\0');
}

} // namespace
} // namespace tavrel::autoupdate
