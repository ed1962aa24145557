// The status and cause texts of update records, every state, server kind and cause as one table.
#include "clients/autoupdate/update_errors.h"
#include "uiserver/gw_texts.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace tavrel::uiserver {
namespace {

using namespace autoupdate;

// Builds update status records by hand and compares the texts and causes made from them with fixed
// English strings. The first two tests run tables through record(), which fills one zeroed record
// per row, and then through GWState2String or GWCause2String. The third walks the error states and
// their word counts through gwCauseKey, so a word added without a cause fails even if no table row
// names it. The last fills the URL field to its final byte to check that reading stops at the
// field's size. The tests share nothing but record(), so their order is free.
GWStatusRecord record(std::int32_t state, std::int32_t type = 0, const char* url = "",
                      std::int32_t word = 0) {
    GWStatusRecord r;
    // The struct starts with indeterminate contents, so all of it is cleared first. A row that
    // sets only the state then has server type 0, an empty URL and zero file counters.
    std::memset(&r, 0, sizeof r);
    r.state = state;
    r.server.type = type;
    gw_copy_text(r.server.url, url);
    r.information.word = word;
    return r;
}

struct StateCase {
    std::int32_t state;
    std::int32_t type;
    std::string expected;
};

// The server type picks the wording, and types outside 0 to 5 must still give a text. In state 4,
// type 9 reads as the primary file server, and in state 9 so does -1. The fallback differs by
// state: in state 7, type 0 reads as the secondary file server.
TEST(GWState2String, EveryStateAndServerKind) {
    // Each row's record carries this address, also where the expected text has none. Types 2 and 5
    // must therefore drop an address that is present, not merely meet an empty one.
    const char* url = "http://u.example/";
    const StateCase cases[] = {
        {0, 0, "Tavrel Anti-Virus is up to date"},
        {1, 0, "Tavrel Anti-Virus has been updated"},
        {4, 0, "Checking primary server http://u.example/\u2026"},
        {4, 1, "Checking primary file server http://u.example/\u2026"},
        {4, 2, "Checking primary server\u2026"},
        {4, 3, "Checking secondary server http://u.example/\u2026"},
        {4, 4, "Checking secondary file server http://u.example/\u2026"},
        {4, 5, "Checking secondary server\u2026"},
        {4, 9, "Checking primary file server http://u.example/\u2026"},
        {5, 0, "Updating Tavrel Anti-Virus\u2026"},
        {6, 0, "Could not contact primary server http://u.example/"},
        {6, 1, "Could not contact secondary server http://u.example/"},
        {6, 2, "Could not contact primary server"},
        {6, 3, "Could not contact secondary server http://u.example/"},
        {6, 5, "Could not contact secondary server"},
        {7, 1, "Could not contact primary file server http://u.example/"},
        {7, 4, "Could not contact secondary file server http://u.example/"},
        {7, 0, "Could not contact secondary file server http://u.example/"},
        {8, 0, "Could not update Tavrel Anti-Virus"},
        {9, 0, "Could not check primary server http://u.example/"},
        {9, 1, "Could not check primary file server http://u.example/"},
        {9, 2, "Could not check primary server"},
        {9, 3, "Could not check secondary server http://u.example/"},
        {9, 4, "Could not check secondary file server http://u.example/"},
        {9, 5, "Could not check secondary server"},
        {9, -1, "Could not check primary file server http://u.example/"},
        {10, 4, "Could not contact secondary file server http://u.example/"},
        {10, 1, "Could not contact primary file server http://u.example/"},
        {11, 0, "Cancelling update\u2026"},
        {12, 0, "Update has been cancelled"},
        {13, 0, ""},
        {14, 0, "Tavrel AutoUpdate is not running"},
        {15, 0, "Tavrel AutoUpdate is not configured"},
        {16, 0, "Downloading\u2026"},
        {17, 0, ""},
        {-1, 0, ""},
    };
    for (const StateCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.state << "/" << c.type);
        EXPECT_EQ(GWState2String(record(c.state, c.type, url)), c.expected);
    }
    // The table's records have zero counters, which give no "n of m" text. These two records fill
    // the counters and must give the counted form, so 3 and 7 become "Downloading 3 of 7 files".
    GWStatusRecord downloading = record(kGWStateDownloading);
    downloading.information.download.file = 3;
    downloading.information.download.files = 7;
    EXPECT_EQ(GWState2String(downloading), "Downloading 3 of 7 files");
    GWStatusRecord copying = record(kGWStateCopying);
    copying.information.copy.file = 1;
    copying.information.copy.files = 2;
    EXPECT_EQ(GWState2String(copying), "Copying 1 of 2 files");
}

struct CauseCase {
    std::int32_t state;
    std::int32_t word;
    std::string expected;
};

// Words start again from 0 in each state, so a word means nothing without its state: word 0 is
// "Authentication Error" in state 6 but "File Error" in state 7. Negative words, words past a
// state's last one, and states that are not errors share one fallback text.
TEST(GWCause2String, EveryCauseAndTheFallback) {
    const CauseCase cases[] = {
        {6, 0, "Authentication Error"},
        {6, 1, "Proxy Error"},
        {6, 2, "Timeout Error"},
        {6, 3, "Connect Error"},
        {6, 4, "HTTP Error"},
        {6, 5, "Web CID Error"},
        {6, 6, "Server Error"},
        {6, 7, "Local Error"},
        {6, 8, "URL Error"},
        {6, 9, "Proxy Connect Error"},
        {6, 10, "Error occured"},
        {6, 12, "Error occured"},
        {6, -1, "Error occured"},
        {7, 0, "File Error"},
        {7, 1, "Remote Error"},
        {7, 2, "CID Error"},
        {7, 3, "Copy Error"},
        {7, 4, "Error occured"},
        {8, 0, "Installer Error"},
        {8, 1, "Verify Error"},
        {8, 2, "Local CID Error"},
        {8, 3, "Install Error"},
        {8, 4, "Update Error"},
        {8, 5, "Virus Data Error"},
        {8, 6, "Error occured"},
        {9, 0, "Wrong Product Error"},
        {9, 1, "Corruption Error"},
        {9, 2, "Disk Error"},
        {9, 3, "Error occured"},
        {10, 0, "Login Error"},
        {10, 1, "Not Found Error"},
        {10, 2, "Mount Error"},
        {10, 3, "Bad URL Error"},
        {10, 4, "Error occured"},
        {0, 0, "Error occured"},
        {5, 0, "Error occured"},
        {12, 0, "Error occured"},
    };
    for (const CauseCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.state << "/" << c.word);
        EXPECT_EQ(GWCause2String(record(c.state, 0, "", c.word)), c.expected);
    }
}

// Every information word the daemon writes (the enumerations of update_errors.h) has a cause of
// its own here, and no word past them has.
TEST(GWCause2String, EveryWordTheDaemonWritesHasACause) {
    for (const std::int32_t state : kGWErrorStates) {
        const std::int32_t count = gw_error_word_count(state);
        // A count of zero would skip the loop below and let the state pass with no word checked.
        ASSERT_GT(count, 0) << state;
        for (std::int32_t word = 0; word < count; ++word) {
            SCOPED_TRACE(::testing::Message() << state << "/" << word);
            const std::optional<std::string_view> cause = gwCauseKey(state, word);
            // This must stop the test, because the next line dereferences the optional.
            ASSERT_TRUE(cause);
            EXPECT_FALSE(cause->empty());
        }
        // The count is also the first word without a cause. With four words, 0 to 3 are checked in
        // the loop and 4 must give an empty optional here, not the fallback text.
        EXPECT_FALSE(gwCauseKey(state, count)) << state;
    }
}

// The daemon's URL field with no NUL in its 1024 bytes is read within them (the sanitizers
// would catch a read past the record).
TEST(GWState2String, UrlWithoutTerminatorIsReadWithinItsField) {
    auto full = std::make_unique<GWStatusRecord>(record(kGWStateDownloadError, 0));
    // Overwrites the terminator that record() left, so that only the field's size can end the
    // read.
    std::memset(full->server.url, 'a', sizeof full->server.url);
    // A secondary HTTP server: the kind's first byte (3) follows the URL, so an unbounded read
    // would take it into the text.
    full->server.type = kGWServerSecondaryHttp;
    const std::string text = GWState2String(*full);
    // Comparing the whole text catches both errors: a read one byte too long adds a character, and
    // one that keeps room for a NUL loses the last 'a'.
    EXPECT_EQ(text, "Could not contact secondary server " + std::string(kGWTextSize, 'a'));
    EXPECT_EQ(gwServerURL(*full).size(), kGWTextSize);
}

} // namespace
} // namespace tavrel::uiserver
