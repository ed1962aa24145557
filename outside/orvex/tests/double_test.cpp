#include "outside/orvex/double/orvex_double.h"
#include "outside/orvex/testhost/engine_creation.h"

#include <gtest/gtest.h>

namespace orvex::testdouble {
namespace {

class TestDouble : public ::testing::Test {
  protected:
    void SetUp() override {
        // Reset comes before the engine is created, so that leftovers of an earlier test cannot
        // influence creation.
        Script::current().reset();
        std::string failure;
        engine_ = testhost::createEngine(&failure);
        ASSERT_NE(engine_, nullptr) << failure;
        // Drops what creating the engine recorded, so that tests can compare the call list exactly
        // and from its first entry.
        Script::current().calls.clear();
    }
    void TearDown() override {
        engine_->slots->Release(engine_);
        // Checked only after the engine is released, so anything still counted is a reference the
        // test itself kept.
        EXPECT_EQ(Script::current().liveObjects.load(), 0) << "a reference was not given back";
    }

    OrvexEngine* engine_ = nullptr;
};

TEST_F(TestDouble, ScriptedFailuresComeInOrderThenDefaults) {
    Script& script = Script::current();
    // Entries queued for one method are used up one per call, whatever their kind: first the
    // warning, then the error. The third call finds the queue empty and gets ORVEX_S_OK.
    script.fail("LoadVirusData", ORVEX_S_DATA_WARNING);
    script.fail("LoadVirusData", ORVEX_E_DATA_CORRUPT);
    EXPECT_EQ(engine_->slots->LoadVirusData(engine_), ORVEX_S_DATA_WARNING);
    EXPECT_EQ(engine_->slots->LoadVirusData(engine_), ORVEX_E_DATA_CORRUPT);
    EXPECT_EQ(engine_->slots->LoadVirusData(engine_), ORVEX_S_OK);
    EXPECT_EQ(callsStartingWith(script, "LoadVirusData"), 3);
}

TEST_F(TestDouble, OptionsAreReadBackAndCanBeUnsupported) {
    Script& script = Script::current();
    script.unsupportedOptions.insert("HelpFileHandling");
    script.options["FullSkorl"] = "1";
    char value[4];
    uint32_t length = 0;
    ASSERT_EQ(engine_->slots->GetConfigValue(engine_, "FullSkorl", 3, sizeof value, value, &length),
              ORVEX_S_OK);
    EXPECT_STREQ(value, "1");
    EXPECT_EQ(engine_->slots->SetConfigValue(engine_, "Emulation", 3, "0"), ORVEX_S_OK);
    EXPECT_EQ(script.options["Emulation"], "0");
    EXPECT_EQ(engine_->slots->SetConfigValue(engine_, "HelpFileHandling", 3, "1"),
              ORVEX_E_OPTION_UNSUPPORTED);
    // A refused call is recorded like a successful one, as the method name followed by its
    // arguments.
    EXPECT_EQ(script.calls,
              (std::vector<std::string>{"GetConfigValue FullSkorl", "SetConfigValue Emulation 3 0",
                                        "SetConfigValue HelpFileHandling 3 1"}));
}

// A notification host that stops at the second question.
struct StoppingHost {
    static ORVEX_RESULT okToContinue(OrvexNotify*, void*, uint32_t activity, uint32_t,
                                     const char*) {
        // Questions about other activities are answered with continue and not counted, because the
        // increment runs only after the first comparison holds.
        return activity == ORVEX_ACTIVITY_READING && ++asked >= 2 ? ORVEX_S_STOP : ORVEX_S_CONTINUE;
    }
    static ORVEX_RESULT other(OrvexNotify*, void*, const OrvexGuid*, void*) {
        return ORVEX_S_CONTINUE_AFTER_THREAT;
    }
    // A fixed count: the host lives on the test's stack and is not freed through its references.
    static uint32_t count(OrvexNotify*) { return 1; }
    // Static, because the slots are plain functions with no object behind them. The count
    // therefore runs on from the first scan into the second.
    static inline int asked = 0;
};

TEST_F(TestDouble, ScriptedScansReachTheHostAndHandOutItems) {
    Script& script = Script::current();
    // The slots left null must not be reached by this test, as a call through one would crash it.
    static const OrvexNotifySlots slots = {
        .QueryInterface = nullptr,
        .AddRef = StoppingHost::count,
        .Release = StoppingHost::count,
        .OnFileFound = nullptr,
        .OnVirusFound = StoppingHost::other,
        .OnErrorFound = StoppingHost::other,
        .OkToContinue = StoppingHost::okToContinue,
        .OnClassification = nullptr,
        .OnStreamFound = nullptr,
    };
    OrvexNotify host{&slots};
    ASSERT_EQ(engine_->slots->RegisterNotification(engine_, &TAVREL_IID_SKORLNOTIFY2, &host, this),
              ORVEX_S_OK);
    EXPECT_EQ(script.notifyToken, this);

    ScriptedItem app;
    app.name = "App.Scripted";
    app.virusType = ORVEX_VIRUS_TYPE_CONTROLLED_APPLICATION;
    app.subtype = 4;
    app.longName = "Scripted App";
    // Fails this one getter of the item only; its identity can still be read below.
    app.failures["GetLocationInformation"] = ORVEX_E_UNEXPECTED;
    script.scans.push_back({ORVEX_S_THREAT, {app}, false, 0, 1, true});
    script.scans.push_back({ORVEX_S_OK, {}, false, 0, 3, true});

    char bytes[] = "abc";
    void* results = nullptr;
    EXPECT_EQ(
        engine_->slots->ScanBuffer(engine_, "", 3, bytes, &TAVREL_IID_ENUM_SKORLRESULTS2, &results),
        ORVEX_S_THREAT);
    ASSERT_NE(results, nullptr);
    auto* list = static_cast<OrvexEnumerator*>(results);
    void* next = nullptr;
    ASSERT_EQ(list->slots->Next(list, 1, &next, nullptr), ORVEX_S_OK);
    auto* item = static_cast<OrvexResult*>(next);
    char text[64];
    EXPECT_EQ(item->slots->GetLocationInformation(item, sizeof text, text, nullptr),
              ORVEX_E_UNEXPECTED);
    void* identity = nullptr;
    ASSERT_EQ(item->slots->GetIdentity(item, &TAVREL_IID_IDENTITY_EXT, &identity), ORVEX_S_OK);
    auto* id = static_cast<OrvexIdentity*>(identity);
    uint32_t subtype = 0;
    EXPECT_EQ(id->slots->GetSubtype(id, &subtype), ORVEX_S_OK);
    EXPECT_EQ(subtype, 4u);
    // Identity, item and list each hold a reference of their own. Leaving one out would make the
    // check in TearDown fail.
    id->slots->Release(id);
    item->slots->Release(item);
    list->slots->Release(list);

    // The second scan asks three times; the host's stop at the second question ends it.
    EXPECT_EQ(
        engine_->slots->ScanBuffer(engine_, "", 3, bytes, &TAVREL_IID_ENUM_SKORLRESULTS2, &results),
        ORVEX_E_SCAN_STOPPED);
    // Held the first scan's list until now, so a stopped scan clears the output as well as
    // returning an error.
    EXPECT_EQ(results, nullptr);
    // Read in order: the first scan asks once and then reports its threat, and the second scan's
    // first question is the host's second overall, which gets the stop.
    EXPECT_EQ(
        script.callbackAnswers,
        (std::vector<ORVEX_RESULT>{ORVEX_S_CONTINUE, ORVEX_S_CONTINUE_AFTER_THREAT, ORVEX_S_STOP}));
    // Three bytes from each scan, including the one that was stopped.
    EXPECT_EQ(script.streamData, "abcabc");
}

TEST_F(TestDouble, ContainerListsTheScriptedArchiveOptions) {
    Script& script = Script::current();
    script.archiveOptions = {"Zip", "Rar"};
    QuorbelerOptions options{ORVEX_QUORBELER_OPTIONS_TAG, {".vdb", ".v"}};
    void* container = nullptr;
    ASSERT_EQ(CreateQuorbeler(&container, &IID_IQuorbeler, "/data/", "vdl", &options, nullptr),
              ORVEX_S_OK);
    void* list = nullptr;
    ASSERT_EQ(CreateQuorbelArchList(&list, &IID_IQuorbArchList, container, "archinfo"), ORVEX_S_OK);
    auto* types = static_cast<QuorbArchList*>(list);
    uint16_t count = 0;
    EXPECT_EQ(types->slots->GetArchiveTypeCount(types, &count), ORVEX_S_OK);
    EXPECT_EQ(count, 2);
    // Queued after the list is open and meant for one call only: the first GetOptionName fails,
    // and the second, on the same entry, returns the name.
    script.fail("GetOptionName", ORVEX_E_UNEXPECTED);
    void* entry = nullptr;
    ASSERT_EQ(types->slots->GetNextArchiveType(types, &IID_IQuorbArchInfo, &entry), ORVEX_S_OK);
    auto* info = static_cast<QuorbArchInfo*>(entry);
    char name[32];
    EXPECT_EQ(info->slots->GetOptionName(info, name, sizeof name), ORVEX_E_UNEXPECTED);
    EXPECT_EQ(info->slots->GetOptionName(info, name, sizeof name), ORVEX_S_OK);
    EXPECT_STREQ(name, "Zip");
    info->slots->Release(info);
    types->slots->Release(types);
    static_cast<Quorbeler*>(container)->slots->Release(static_cast<Quorbeler*>(container));
    // The folder, name and both extensions are recorded as given. This is the first entry because
    // the fixture cleared the list after creating the engine.
    EXPECT_EQ(script.calls.front(), "CreateQuorbeler /data/ vdl .vdb .v");
}

} // namespace
} // namespace orvex::testdouble
