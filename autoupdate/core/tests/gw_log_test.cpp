#include "autoupdate/core/gw_log.h"
#include "autoupdate/core/tests/gw_log_cases.h"
#include "clients/autoupdate/update_errors.h"

#include <cstring>
#include <gtest/gtest.h>

namespace tavrel::autoupdate {
namespace {

GWStatusRecord record(std::int32_t state, std::int32_t type, std::int32_t word,
                      const char* url = "") {
    return logcases::logRecord(state, type, word, url);
}

TEST(GwLog, EntriesAndSyslogLines) {
    const std::tm when = logcases::logTime();
    const pl::Dictionary english;
    const pl::Dictionary german = {
        {"Info:", "Info:"}, {"March", "M\xC3\xA4rz"}, {"primary", "prim\xC3\xA4rer"}};
    struct Case {
        GWStatusRecord record;
        const pl::Dictionary* table;
        const char* product;
        const char* line;
        log::Level level;
    };
    const Case cases[] = {
        {record(kGWStateUpToDate, kGWServerPrimaryVendor, 0), &english,
         "Info:\tChecked primary server at 14:05 on 07 March 2013\n\tTavrel Anti-Virus is up to "
         "date\n\n",
         "Checked primary server: Tavrel Anti-Virus is up to date", log::Level::Notice},
        {record(kGWStateUpToDate, kGWServerPrimaryVendor, 0), &german,
         "Info:\tChecked prim\xC3\xA4rer server at 14:05 on 07 M\xC3\xA4rz 2013\n\tTavrel "
         "Anti-Virus is up to date\n\n",
         "Checked primary server: Tavrel Anti-Virus is up to date", log::Level::Notice},
        {record(kGWStateDownloadError, kGWServerSecondaryVendor, 6), &english,
         "Error:\tCould not contact secondary server at 14:05 on 07 March 2013\n\tServer error "
         "occured\n\n",
         "Error: Could not contact secondary server: Server error occured", log::Level::Error},
        {record(kGWStateCheckError, kGWServerPrimaryHttp, 1, "http://u.example/"), &english,
         "Error:\tCould not check primary server http://u.example/ at 14:05 on 07 March "
         "2013\n\tServer is invalid\n\n",
         "Error: Could not check primary server http://u.example/: Server is invalid",
         log::Level::Error},
        {record(kGWStateMountError, kGWServerSecondaryShare, 3, "smb://s/u"), &english,
         "Error:\tCould not contact secondary file server smb://s/u at 14:05 on 07 March "
         "2013\n\tURL is invalid\n\n",
         "Error: Could not contact secondary file server smb://s/u: URL is invalid",
         log::Level::Error},
        {record(kGWStateUpdateError, kGWServerPrimaryShare, 1), &english,
         "Error:\tCould not update Tavrel Anti-Virus at 14:05 on 07 March 2013\n\tVerification "
         "failed\n\n",
         "Error: Could not update Tavrel Anti-Virus: Verification failed", log::Level::Error},
        {record(kGWStateCancelled, kGWServerPrimaryVendor, 0), &english,
         "Info:\tChecked primary server at 14:05 on 07 March 2013\n\tUpdate was cancelled\n\n",
         "Checked primary server: Update was cancelled", log::Level::Notice},
    };
    for (const Case& c : cases) {
        const GWLogEntry entry = gw_log_entry(c.record, *c.table, english, when);
        EXPECT_EQ(entry.productText, c.product);
        EXPECT_EQ(entry.syslogLine, c.line);
        EXPECT_EQ(entry.level, c.level) << c.line;
    }
}

// Every information word the daemon writes (the enumerations of update_errors.h) has a cause of
// its own in the log, and no word past them has.
TEST(GwLog, EveryWordTheDaemonWritesHasACause) {
    for (const std::int32_t state : kGWErrorStates) {
        const std::int32_t count = gw_error_word_count(state);
        ASSERT_GT(count, 0) << state;
        for (std::int32_t word = 0; word < count; ++word) {
            SCOPED_TRACE(::testing::Message() << state << "/" << word);
            const std::optional<std::string_view> cause = gw_log_cause(state, word);
            ASSERT_TRUE(cause);
            EXPECT_FALSE(cause->empty());
        }
        EXPECT_FALSE(gw_log_cause(state, count)) << state;
    }
}

TEST(GwLog, RecordTextIsCutAtAWholeCharacter) {
    const std::string euro = "\xE2\x82\xAC";
    EXPECT_EQ(gw_log_record_text(std::string(2046, 'a') + euro).size(), 2046u);
    EXPECT_EQ(gw_log_record_text(std::string(2044, 'a') + euro + "b").size(), 2047u);
    EXPECT_EQ(gw_log_record_text("a\xFF"), "a?");
}

} // namespace
} // namespace tavrel::autoupdate
