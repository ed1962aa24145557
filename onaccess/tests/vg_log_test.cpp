/*
 * Drives the log writer directly and compares what it sends to the notification receiver and to
 * the system log. Entries are framed through a translation table handed to vg_log_start, or in
 * English when that is null; a warning or error then goes out as one log text, while the system
 * log gets it line by line. The notice test feeds the writer a hand-built engine enumerator, made
 * of plain structs with slot tables, to see which data files it lists and whether it releases
 * them.
 */
#include "onaccess/tests/reporting_fixture.h"
#include "onaccess/vg_jdf.h"
#include "onaccess/vg_monitor.h"

#include <cstring>

namespace tavrel::onaccess::testing {
namespace {

class LogWriterTest : public ReportingTest {
  protected:
    void SetUp() override { AddJDFLister(); }
    // The threat, error and item counts outlive a test, and the stop entry prints them, so they
    // are reset here to keep one test's totals out of the next one's text.
    void TearDown() override {
        vg_log_stop();
        RemoveJDFLister();
        vg_ipc_reset_counters();
    }
    void startWithShippedTable() {
        installShippedBundle();
        vg_log_start(vg_notify_load_table("en"));
    }
};

vg_event eventFor(const char* path, std::uint32_t result) {
    vg_event event;
    event.kind = 1;
    std::strncpy(event.path, path, sizeof event.path - 1);
    event.engineResult = result;
    return event;
}

TEST_F(LogWriterTest, EachEntryHasItsFrame) {
    startWithShippedTable();
    vg_log_fatal("Unable to configure virus detection engine [0x%08lx]",
                 "Tavrel Anti-Virus cannot continue", 0);
    vg_log_error(eventFor("/a/b", 0x80040210), "Could not scan /a/b", "Unable to access file");
    // For this result and the next one the entry is built from the event's path alone. The message
    // and detail passed in must not show up, which is why both say "ignored".
    vg_log_error(eventFor("/a/enc", 0x80040212), "ignored", "ignored");
    vg_log_error(eventFor("/a/bad", 0x8004021A), "ignored", "ignored");
    vg_log_warn("The virus data is corrupt", "detail");
    // Without a detail the tab-indented second line disappears as a whole, leaving
    // "Warning:\tAlone" and the blank line.
    vg_log_warn("Alone", std::nullopt);
    vg_log_info("On-access scanner started", 0);
    // These two updates and the item count feed the totals of the stop entry below: 12 items, 1
    // threat, 1 issue. The start entry above and the exclusion entry after it carry no totals.
    vg_ipc_update(kMonitorKindThreat, "/x");
    vg_ipc_update(kMonitorKindError, "/y");
    vg_ipc_set_items_scanned(12);
    vg_log_info("On-access scanner stopped", 1);
    vg_log_info("Exclusion: /tmp", 2);
    const std::vector<std::string> expected = {
        "Fatal Error:\tUnable to configure virus detection engine [0x00000000]\n\tTavrel "
        "Anti-Virus cannot continue\n\n",
        "Error:\tCould not scan /a/b\n\tUnable to access file\n\n",
        "Encrypted file: /a/enc",
        "Corrupt file: /a/bad",
        "Warning:\tThe virus data is corrupt\n\tdetail\n\n",
        "Warning:\tAlone\n\n",
        "Info:\tOn-access scanner started at 09:05 on 07 March 2026\n\n",
        "Info:\tOn-access scanner stopped at 09:05 on 07 March 2026\n\t12 items scanned, 1 "
        "threats detected, 1 issues\n\n",
        "Info:\tExclusion: /tmp at 09:05 on 07 March 2026\n\n",
    };
    EXPECT_TRUE(receiver_->waitForRecords(expected.size(), 30s));
    EXPECT_EQ(takeLogTexts(), expected);
    EXPECT_TRUE(systemLog_.messages().empty()) << "LogIntoSyslog is off";
}

TEST_F(LogWriterTest, SystemLogGetsLinesAtTheEntrysLevelThroughTheFilterOfStart) {
    logIntoSyslog_ = true;
    startWithShippedTable();
    vg_log_warn("Careful", "detail");
    // The debug switch is read at each entry for the receiver, but the system log's level filter
    // is fixed by vg_log_start. The debug entry therefore arrives as the second log text and is
    // absent from the system log.
    logDebugMessages_ = true; // a reload switches debug entries on...
    vg_log_debug("after reload %d", 1);
    EXPECT_TRUE(receiver_->waitForRecords(2, 30s));
    const auto texts = takeLogTexts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[1], "after reload 1");
    // ...but the system log keeps the filter it had at start: no level 7.
    const auto records = systemLog_.records();
    // The warning is one log text but two system log records: it is split at the line breaks, and
    // the blank line that ends the entry produces no record.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].message, "Warning:\tCareful");
    EXPECT_EQ(records[1].message, "\tdetail");
    EXPECT_EQ(records[0].identity, "com.tavrel.vigimon");
    EXPECT_EQ(records[0].level, log::Level::Warning);

    vg_log_stop();
    systemLog_.clear();
    vg_log_start(nullptr); // debug on at start: every level
    vg_log_debug("now %s", "shown");
    ASSERT_EQ(systemLog_.messages(), std::vector<std::string>{"now shown"});
    EXPECT_EQ(systemLog_.records()[0].level, log::Level::Debug);
}

TEST_F(LogWriterTest, DebugEntriesCostNothingWhenOffAndNeverReadTheirTextAsFormat) {
    startWithShippedTable();
    vg_log_debug("off %s", "quiet");
    logDebugMessages_ = true;
    // The formatted result contains conversions itself. Passing it through a formatter a second
    // time would read arguments that do not exist, and %n would even write to memory.
    vg_log_debug("%s", "%@ %d %n stays text");
    EXPECT_TRUE(receiver_->waitForRecords(1, 30s));
    EXPECT_EQ(takeLogTexts(), std::vector<std::string>{"%@ %d %n stays text"});
}

TEST_F(LogWriterTest, EntriesReachTheSystemLogWithTheScanServerDown) {
    logIntoSyslog_ = true;
    startWithShippedTable();
    // Destroying the receiver leaves nobody to connect to. The entry must still reach the system
    // log, and since the whole list is compared, the failed send may add no line of its own.
    receiver_.reset();
    vg_log_warn("Nobody hears", std::nullopt);
    EXPECT_EQ(systemLog_.messages(), std::vector<std::string>{"Warning:\tNobody hears"});
}

// A data-file enumerator of the engine with the items a test gives it.
struct FakeJdf {
    // This has to stay the first member: the slot functions get a pointer to it and cast that
    // straight back to the FakeJdf around it.
    OrvexJdfDetails object;
    std::string name;
    std::uint32_t type;
    std::uint32_t state;
    ORVEX_RESULT nameResult = ORVEX_S_OK;
};

ORVEX_RESULT fakeQuery(OrvexJdfDetails*, const OrvexGuid*, void**) {
    return ORVEX_E_NOINTERFACE;
}
uint32_t fakeAddRef(OrvexJdfDetails*) {
    return 1;
}
uint32_t released = 0;
uint32_t fakeRelease(OrvexJdfDetails*) {
    // Frees nothing, because the items belong to the test's vector. It only counts calls over all
    // items together, and the comma operator makes the returned reference count 0.
    return ++released, 0;
}
ORVEX_RESULT fakeName(OrvexJdfDetails* self, uint32_t size, char* buffer, uint32_t* length) {
    auto* item = reinterpret_cast<FakeJdf*>(self);
    // Failure codes are negative, as with HRESULT. The buffer and length stay untouched then, so a
    // caller must check the result before using either.
    if (item->nameResult < 0) {
        return item->nameResult;
    }
    // The reported length includes the terminator, so "plain.jdf" gives 10. It is the full length
    // even if snprintf had to cut the name to size.
    std::snprintf(buffer, size, "%s", item->name.c_str());
    *length = static_cast<uint32_t>(item->name.size() + 1);
    return ORVEX_S_OK;
}
ORVEX_RESULT fakeType(OrvexJdfDetails* self, uint32_t* type) {
    *type = reinterpret_cast<FakeJdf*>(self)->type;
    return ORVEX_S_OK;
}
ORVEX_RESULT fakeState(OrvexJdfDetails* self, uint32_t* state) {
    *state = reinterpret_cast<FakeJdf*>(self)->state;
    return ORVEX_S_OK;
}
ORVEX_RESULT fakeData(OrvexJdfDetails*, uint32_t* data) {
    *data = 0;
    return ORVEX_S_OK;
}
// The entries are positional and have to follow the order of the slots in OrvexJdfDetailsSlots.
const OrvexJdfDetailsSlots kJdfSlots = {fakeQuery, fakeAddRef, fakeRelease, fakeName,
                                        fakeType,  fakeState,  fakeData};

struct FakeEnumerator {
    OrvexEnumerator object;
    std::vector<FakeJdf>* items;
    std::size_t next = 0;
};
ORVEX_RESULT enumQuery(OrvexEnumerator*, const OrvexGuid*, void**) {
    return ORVEX_E_NOINTERFACE;
}
uint32_t enumRef(OrvexEnumerator*) {
    return 1;
}
ORVEX_RESULT enumNext(OrvexEnumerator* self, uint32_t, void** item, uint32_t* fetched) {
    auto* enumerator = reinterpret_cast<FakeEnumerator*>(self);
    // Hands out one item per call, whatever number was asked for. At the end it reports 0 fetched
    // and ORVEX_S_FALSE, which is a success code, so a loop that tests only for failure would not
    // stop here.
    if (enumerator->next >= enumerator->items->size()) {
        *fetched = 0;
        return ORVEX_S_FALSE;
    }
    *item = &(*enumerator->items)[enumerator->next++].object;
    *fetched = 1;
    return ORVEX_S_OK;
}
ORVEX_RESULT enumReset(OrvexEnumerator* self) {
    reinterpret_cast<FakeEnumerator*>(self)->next = 0;
    return ORVEX_S_OK;
}
// enumRef serves for both adding and dropping a reference. The fifth slot is null, so code under
// test must get by without calling it.
const OrvexEnumeratorSlots kEnumSlots = {enumQuery, enumRef, enumRef, enumNext, nullptr, enumReset};

TEST_F(LogWriterTest, NoticeListsTheDataFilesOfTypeZero) {
    startWithShippedTable();
    // Two of the four items should be listed. The container drops out by its type 3, and the last
    // one has type 0 but fails when asked for its name.
    std::vector<FakeJdf> items = {
        {{&kJdfSlots}, "/data/virus/main.jdf", 0, 0},
        {{&kJdfSlots}, "plain.jdf", 0, 2},
        {{&kJdfSlots}, "/data/container.dat", 3, 0},
        {{&kJdfSlots}, "/data/unreadable.jdf", 0, 0, ORVEX_E_UNEXPECTED},
    };
    FakeEnumerator enumerator{{&kEnumSlots}, &items};
    released = 0;
    vg_log_notice("Version 5.1, 07 March 2026",
                  "Includes detection for 3 viruses, trojans and worms", &enumerator.object);
    EXPECT_TRUE(receiver_->waitForRecords(3, 30s));
    const auto texts = takeLogTexts();
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[0], "Tavrel Anti-Virus\n");
    EXPECT_EQ(
        texts[1],
        "Version 5.1, 07 March 2026\nIncludes detection for 3 viruses, trojans and worms\n\n");
    EXPECT_NE(texts[2].find("Using JDF files:\n"), std::string::npos);
    EXPECT_NE(texts[2].find("main.jdf"), std::string::npos);
    EXPECT_NE(texts[2].find("plain.jdf"), std::string::npos);
    // The paths hold /data but the list must not, so just the file name is printed:
    // "/data/virus/main.jdf" appears as "main.jdf".
    EXPECT_EQ(texts[2].find("/data"), std::string::npos);
    EXPECT_EQ(texts[2].find("container"), std::string::npos);
    EXPECT_EQ(texts[2].find("unreadable"), std::string::npos);
    // The two items left out of the list are released as well, hence 4 and not 2.
    EXPECT_EQ(released, 4u) << "every item is released";
}

TEST_F(LogWriterTest, TranslationsMayReorderAndNoTableMeansEnglish) {
    // The first translation swaps its two arguments and is valid. The second asks for a third
    // argument where an error entry supplies two, so it is refused and the English frame is used
    // for that entry alone.
    installTable("de", {{"Warning:\t%1$@\n\t%2$@\n\n", "Warnung:\t%2$@ %1$@\n\n"},
                        {"Error:\t%1$@\n\t%2$@\n\n", "Fehler: %1$@ %3$@\n\n"}});
    vg_log_start(vg_notify_load_table("de"));
    vg_log_warn("first", "second");
    vg_log_error(eventFor("/p", 0x80040210), "message", "detail");
    vg_log_stop();
    vg_log_start(nullptr);
    vg_log_warn("first", "second");
    EXPECT_TRUE(receiver_->waitForRecords(3, 30s));
    EXPECT_EQ(takeLogTexts(), (std::vector<std::string>{
                                  "Warnung:\tsecond first\n\n",
                                  "Error:\tmessage\n\tdetail\n\n", // the refused translation
                                  "Warning:\tfirst\n\tsecond\n\n",
                              }));
}

TEST_F(LogWriterTest, ShippedTableIsWholeAndEnglish) {
    installShippedBundle();
    logDebugMessages_ = true;
    const auto table = vg_notify_load_table("en");
    ASSERT_NE(table, nullptr);
    EXPECT_GE(table->size(), 40u);
    // The English text is itself the lookup key, so a complete English table maps each key to the
    // same string.
    for (const auto& [key, value] : *table) {
        EXPECT_EQ(key, value);
    }
    EXPECT_EQ(table->count("Feburary"), 1u);
    EXPECT_EQ(table->count("Info:\t%1$@ at %2$02d:%3$02d on %4$02d %5$@ %6$04d\n\n"), 1u);
}

} // namespace
} // namespace tavrel::onaccess::testing
