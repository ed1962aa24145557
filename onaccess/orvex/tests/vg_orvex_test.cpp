// The engine binding against the scripted engine double.
#include "onaccess/orvex/orvex_stream.h"
#include "onaccess/orvex/vg_orvex.h"
#include "onaccess/tests/reporting_fixture.h"
#include "outside/orvex/double/orvex_double.h"

#include <algorithm>
#include <iterator>
#include <thread>

namespace tavrel::onaccess::testing {
namespace {

using orvex::testdouble::callsStartingWith;
using orvex::testdouble::Script;

// Assertions look at the double's script: its calls list shows what was asked of the engine and in
// which order, and its options map shows the values in force afterwards. The destructor hands
// worker_ to vg_orvex_destroy even when a test never initialised it or has already destroyed it,
// so that function must accept a context without engine and stream.
class EngineBindingTest : public ReportingTest {
  protected:
    EngineBindingTest() {
        // The threadsafe style starts the test binary anew for each death test and runs the test
        // again up to that statement, so code ahead of an EXPECT_EXIT also runs in the child.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        // Some tests wait for texts written with vg_log_debug, such as "SetConfigValue failed", so
        // debug records have to reach the log.
        logDebugMessages_ = true;
        freshScript();
    }
    // The double with no options written yet, two archive types and a container.
    static void freshScript() {
        script().reset();
        script().archiveOptions = {"Zip", "GZip"};
        orvex::testdouble::ScriptedJdf data, container;
        data.name = "/x/JDF/main.jdf";
        container.name = "/x/VDB/orvex.vdb";
        // This type is what vg_orvex_reset looks for: it reads the archive option names from an
        // item of this type and ends its walk there. main.jdf keeps its default type and is an
        // item to pass over.
        container.type = ORVEX_JDF_TYPE_CONTAINER;
        script().jdfs = {data, container};
    }
    ~EngineBindingTest() override {
        // The engine is shut down while its script still stands; the reset after it keeps this
        // test's calls, options and failures out of the next one.
        vg_orvex_destroy(&worker_);
        script().reset();
    }
    static Script& script() { return Script::current(); }

    // Waits for a log record holding `text`; its index among all records seen, or -1.
    int logIndex(std::string_view text) {
        // A record that does not come costs the test these five seconds. The deadline is checked
        // after the search, so records already there are still found when it has passed.
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        for (;;) {
            for (std::string& line : takeLogTexts()) {
                // Records are kept in logs_ for the whole test, so a text that came in during an
                // earlier wait is still found, and indexes from two calls can be compared to prove
                // an order.
                logs_.push_back(std::move(line));
            }
            const auto found = std::find_if(logs_.begin(), logs_.end(), [text](const auto& line) {
                return line.find(text) != std::string::npos;
            });
            if (found != logs_.end()) {
                return static_cast<int>(found - logs_.begin());
            }
            if (std::chrono::steady_clock::now() > deadline) {
                return -1;
            }
            std::this_thread::sleep_for(10ms);
        }
    }

    int writes(const std::string& option) {
        // The space after the name makes it match whole; without it, a longer option name
        // beginning with the same letters would be counted too.
        return callsStartingWith(script(), "SetConfigValue " + option + " ");
    }

    vg_worker_context worker_;
    std::vector<std::string> logs_;
};

TEST_F(EngineBindingTest, SlotZeroLoadsTheDataAndSetsUpItsInstance) {
    vg_orvex_init(0, &worker_);
    ASSERT_NE(worker_.engine, nullptr);
    ASSERT_NE(worker_.stream, nullptr);
    EXPECT_EQ(callsStartingWith(script(), "InitialiseWithMoniker Vigimon0"), 1);
    EXPECT_EQ(callsStartingWith(script(), "LoadVirusData"), 1);
    EXPECT_EQ(script().options["PartialDataAllowed"], "1");
    EXPECT_EQ(script().options["OpenResourceFork"], "0");
    EXPECT_EQ(script().options["ThreatAccumulation"], "1");
    EXPECT_EQ(script().options["AutoStopEnabled"], "1");
    // "3" follows from scanNonMac being true in a new context, where false would write "2". In the
    // same way, Zip at "0" shows that scanArchives starts out false.
    EXPECT_EQ(script().options["ForkSupport"], "3");
    EXPECT_EQ(script().options["Zip"], "0");
    // The order is reversed against freshScript, which gives Zip before GZip.
    EXPECT_EQ(vg_orvex_archive_options(), (std::vector<std::string>{"GZip", "Zip"}));
    // The worker itself is the token the engine hands back to the callbacks, which is how they
    // find the worker they speak for.
    EXPECT_EQ(script().notifyToken, &worker_);

    vg_worker_context other;
    vg_orvex_init(3, &other);
    EXPECT_EQ(callsStartingWith(script(), "InitialiseWithMoniker Vigimon3"), 1);
    EXPECT_EQ(callsStartingWith(script(), "LoadVirusData"), 1); // only slot 0 loads
    vg_orvex_destroy(&other);
    EXPECT_EQ(other.engine, nullptr);
    EXPECT_EQ(other.stream, nullptr);
}

TEST_F(EngineBindingTest, AnOptionAlreadyHoldingItsValueIsNotWrittenAgain) {
    // A new context has fullScan false, so init wants "0" and finds it there: one read and no
    // write. Once fullScan is true, the update compares "0" with "1" and writes once.
    script().options["FullSkorl"] = "0";
    vg_orvex_init(1, &worker_);
    EXPECT_EQ(callsStartingWith(script(), "GetConfigValue FullSkorl"), 1);
    EXPECT_EQ(writes("FullSkorl"), 0);
    worker_.fullScan = true;
    vg_orvex_update(&worker_);
    EXPECT_EQ(writes("FullSkorl"), 1);
    EXPECT_EQ(script().options["FullSkorl"], "1");
}

TEST_F(EngineBindingTest, ADataWarningGoesOnAndIsReportedAfterTheNotice) {
    // This result is not negative, so the load counts as done and init goes on; vg_orvex_reset
    // holds the warning back until the notice is out.
    script().fail("LoadVirusData", ORVEX_S_DATA_WARNING);
    installShippedBundle();
    vg_orvex_init(0, &worker_);
    const int notice = logIndex("Version 1.0.0");
    const int warning = logIndex("Some virus data files could not be loaded");
    // Without this check a missing notice, at -1, would let any warning that was found pass as the
    // later one.
    ASSERT_GE(notice, 0);
    EXPECT_GT(warning, notice);
}

// A reload takes the new data only whole. When it does not load, the daemon goes on: the data in
// force stays with its archive options, and the warning says protection lacks data.
TEST_F(EngineBindingTest, AReloadThatDoesNotLoadKeepsTheDataInForceAndWarns) {
    installShippedBundle();
    vg_orvex_init(0, &worker_);
    // Only the record of calls is dropped; the options keep their values. PartialDataAllowed still
    // stands at "1" from init, so the reload has a "0" to write before the load and a "1" after
    // it.
    script().calls.clear();
    script().fail("LoadVirusData", ORVEX_E_DATA_CORRUPT);
    EXPECT_FALSE(vg_orvex_reset(&worker_, vg_data_load::Reload));
    std::vector<std::string> load;
    // The reads that vg_orvex_setConfigValue makes before writing are filtered out, leaving the
    // load and the two writes whose order matters.
    std::copy_if(script().calls.begin(), script().calls.end(), std::back_inserter(load),
                 [](const std::string& call) {
                     return call.starts_with("LoadVirusData") ||
                            call.starts_with("SetConfigValue PartialDataAllowed");
                 });
    EXPECT_EQ(load,
              (std::vector<std::string>{"SetConfigValue PartialDataAllowed 3 0", "LoadVirusData",
                                        "SetConfigValue PartialDataAllowed 3 1"}));
    // A failed reload returns before the version is asked for and before the archive list is
    // cleared, which is why the two names below are still there.
    EXPECT_EQ(callsStartingWith(script(), "GetVirusEngineVersion"), 0);
    EXPECT_EQ(vg_orvex_archive_options(), (std::vector<std::string>{"GZip", "Zip"}));
    const int warning = logIndex("Warning:\tThe virus data is corrupt");
    ASSERT_GE(warning, 0);
    EXPECT_NE(logs_[warning].find("continuing but does not have all the data needed"),
              std::string::npos)
        << logs_[warning];

    // The scripted failure served for one load, so the same reload now goes through and gets as
    // far as the version.
    EXPECT_TRUE(vg_orvex_reset(&worker_, vg_data_load::Reload));
    EXPECT_EQ(callsStartingWith(script(), "GetVirusEngineVersion"), 1);
}

TEST_F(EngineBindingTest, DataWithoutArchiveTypesWarnsAndLaterUpdatesWriteNoArchiveOption) {
    script().archiveOptions.clear();
    vg_orvex_init(0, &worker_);
    EXPECT_TRUE(vg_orvex_archive_options().empty());
    // The load itself succeeded; the warning comes from the empty list of names at the end of
    // vg_orvex_reset.
    EXPECT_GE(logIndex("The virus data is corrupt"), 0);
    worker_.scanArchives = true;
    vg_orvex_update(&worker_);
    EXPECT_EQ(writes("Zip"), 0);
    EXPECT_EQ(writes("GZip"), 0);
}

TEST_F(EngineBindingTest, LiveLookupIsSwitchedOnlyWhenTheScanKitConfiguredIt) {
    script().unsupportedOptions = {"NQXServerList"}; // ConfigureNQX fails
    vg_orvex_init(1, &worker_);
    worker_.nimbrel = false;
    vg_orvex_update(&worker_);
    // The count takes in both init and the update after it: with ConfigureNQX failed, neither may
    // touch this option.
    EXPECT_EQ(writes("NQXNimbrel"), 0);
    vg_orvex_destroy(&worker_);

    script().unsupportedOptions.clear();
    // This has to be set before init, whose closing vg_orvex_update writes it. NQXNimbrel is
    // written without a compare first, so the single write expected below does not depend on the
    // value already there.
    worker_.nimbrel = true;
    vg_orvex_init(1, &worker_);
    EXPECT_EQ(writes("NQXNimbrel"), 1);
    EXPECT_EQ(script().options["NQXNimbrel"], "1");
}

TEST_F(EngineBindingTest, SettingsResultsAreJudgedAsCombined) {
    struct Case {
        const char* option;
        ORVEX_RESULT result;
        bool fatal;
    };
    // Emulation and PEHandling are ORed with their neighbours before they are judged; with the
    // others at 0, the scripted code comes through unchanged. FullSkorl is judged alone. Zip
    // counts because it stands last in the list GZip, Zip, and its result is then carried into the
    // combined one.
    const Case cases[] = {
        {"Emulation", ORVEX_E_OPTION_UNSUPPORTED, false},
        {"HelpFileHandling", ORVEX_S_OPTION_WARNING, false},
        {"FullSkorl", ORVEX_S_OPTION_WARNING, false},
        {"FullSkorl", ORVEX_CODE(0x80040001u), true},
        {"PEHandling", ORVEX_E_INVALIDARG, true},
        {"Zip", ORVEX_CODE(0x80000001u), true}, // the last archive option walked
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.option) + " " + std::to_string(c.result));
        freshScript();
        if (c.fatal) {
            // The failure is scripted inside the statement because that runs in the child alone,
            // leaving the parent's script and logs as they were. Slot 0 is used so that the load
            // fills the archive list, which the Zip case depends on.
            EXPECT_EXIT(
                {
                    script().fail(std::string("SetConfigValue ") + c.option, c.result);
                    vg_worker_context worker;
                    vg_orvex_init(0, &worker);
                },
                ::testing::ExitedWithCode(22), "vg_orvex_update SetConfigValue");
        } else {
            script().fail(std::string("SetConfigValue ") + c.option, c.result);
            vg_worker_context worker;
            vg_orvex_init(0, &worker);
            EXPECT_GE(logIndex("SetConfigValue failed"), 0);
            EXPECT_GE(logIndex("Unable to configure virus detection engine correctly"), 0);
            vg_orvex_destroy(&worker);
            // The same two texts are awaited in each case that goes on, so records left over from
            // this one would satisfy the next.
            logs_.clear();
        }
    }
}

TEST_F(EngineBindingTest, SetUpFailuresStopTheDaemonWithTheirText) {
    struct Case {
        const char* call;
        // Slot 1 keeps the data load out of the run. LoadVirusData and GetVirusEngineVersion are
        // called by vg_orvex_reset, which init reaches only with slot 0.
        int slot;
        const char* debug; // the entry written before the exit (in the child's log)
        const char* exitText;
    };
    // For SetConfigValue the key goes on to the option name, so the options written earlier
    // succeed and the run stops at the one named. These three share one exit text.
    const Case cases[] = {
        {"DllGetClassObject", 1, "Failed to get class factory interface",
         "vg_orvex_init DllGetClassObject"},
        {"CreateInstance", 1, "Failed to get a CORVEX3 interface", "vg_orvex_init CreateInstance"},
        {"InitialiseWithMoniker", 1, "Failed to initialise Orvex",
         "vg_orvex_init InitialiseWithMoniker"},
        {"RegisterNotification", 1, "Could not register notification interface",
         "vg_orvex_init RegisterNotification"},
        {"SetConfigDefaults", 1, "Could not set configuaration defaults",
         "vg_orvex_init SetConfigDefaults"},
        {"SetConfigValue PartialDataAllowed", 1, "Could not set configuaration [",
         "vg_orvex_init SetConfigValue"},
        {"SetConfigValue OpenResourceFork", 1, "vg_orvex_init: SetConfigValue: 0x",
         "vg_orvex_init SetConfigValue"},
        {"SetConfigValue ThreatAccumulation", 1, "SetConfigValue ThreatAccumulation: 0x",
         "vg_orvex_init SetConfigValue"},
        {"LoadVirusData", 0, "vg_orvex_reset: LoadVirusData failed",
         "vg_orvex_reset LoadVirusData"},
        {"GetVirusEngineVersion", 0, "GetVirusEngineVersion failed",
         "vg_orvex_reset GetVirusEngineVersion"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        freshScript();
        // The scripted code is negative, which each of these steps takes as a failure.
        EXPECT_EXIT(
            {
                script().fail(c.call, ORVEX_CODE(0x80040777u));
                vg_worker_context worker;
                vg_orvex_init(c.slot, &worker);
            },
            ::testing::ExitedWithCode(22), c.exitText);
    }
}

TEST_F(EngineBindingTest, CallbacksAnswerStopOnceTheWorkerIsStopping) {
    CIOrvexNotify* notify = new_CIOrvexNotify();
    OrvexNotify* object = asOrvexNotify(notify);
    // The address of a plain int serves only as a non-null pointer, so the answers below must not
    // rest on reading a result object through it.
    int dummy = 0;
    EXPECT_EQ(object->slots->OkToContinue(object, &worker_, 1, 0, ""), ORVEX_S_CONTINUE);
    EXPECT_EQ(object->slots->OnVirusFound(object, &worker_, &TAVREL_IID_SKORLRESULTS, &dummy),
              ORVEX_S_CONTINUE_AFTER_THREAT);
    // OnVirusFound refuses an object announced under the error interface, and OnErrorFound refuses
    // a null token. Neither refusal marks the worker as aborted.
    EXPECT_EQ(object->slots->OnVirusFound(object, &worker_, &TAVREL_IID_SKORLERROR, &dummy),
              ORVEX_E_INVALIDARG);
    EXPECT_EQ(object->slots->OnErrorFound(object, nullptr, &TAVREL_IID_SKORLERROR, &dummy),
              ORVEX_E_INVALIDARG);
    EXPECT_FALSE(worker_.aborted);
    worker_.stopping = true;
    // Noticing the stop and recording it go together: the callback that answers ORVEX_S_STOP also
    // sets aborted.
    EXPECT_EQ(object->slots->OnFileFound(object, &worker_, "member"), ORVEX_S_STOP);
    EXPECT_TRUE(worker_.aborted);

    void* same = nullptr;
    EXPECT_EQ(object->slots->QueryInterface(object, &TAVREL_IID_SKORLNOTIFY2, &same), ORVEX_S_OK);
    EXPECT_EQ(object->slots->QueryInterface(object, &TAVREL_IID_ORVEX4, &same),
              ORVEX_E_NOINTERFACE);
    // The object starts with one reference and the successful query added a second, while the
    // refused one added none; so the two releases answer 1 and 0.
    EXPECT_EQ(object->slots->Release(object), 1u);
    EXPECT_EQ(object->slots->Release(object), 0u);
}

TEST_F(EngineBindingTest, StreamReferenceCountingAndItsCodes) {
    CIOrvexStream2* stream = new_CIOrvexStream();
    OrvexStream* object = asOrvexStream(stream);
    EXPECT_EQ(stream->capacity, 8001u);
    EXPECT_EQ(stream->socket, -1);
    void* same = nullptr;
    EXPECT_EQ(object->slots->QueryInterface(object, &IID_IUnknown, &same), ORVEX_S_OK);
    EXPECT_EQ(object->slots->QueryInterface(object, &TAVREL_IID_ORVEX4, &same),
              ORVEX_E_NOINTERFACE);
    EXPECT_EQ(object->slots->QueryInterface(object, nullptr, &same), ORVEX_E_INVALIDARG);
    // Three references: one from creation, one from the IUnknown query and this one. The two
    // refused queries added none.
    EXPECT_EQ(object->slots->AddRef(object), 3u);
    EXPECT_EQ(object->slots->SeekStream(object, 0, 0, 7, nullptr, nullptr), ORVEX_E_INVALIDARG);
    std::uint32_t done = 0;
    char byte;
    EXPECT_EQ(object->slots->ReadStream(object, &byte, 1, &done), ORVEX_E_STREAM_READ); // no socket
    EXPECT_EQ(object->slots->ReadStream(nullptr, &byte, 1, &done), ORVEX_E_INVALIDARG);
    stream->referenceCount = 0xFFFFFFFFu;
    // At its highest value the count is not allowed to wrap to 0; AddRef answers an error code
    // through its unsigned return type instead, hence the cast.
    EXPECT_EQ(object->slots->AddRef(object), static_cast<std::uint32_t>(ORVEX_E_UNEXPECTED));
    // The count is put back by hand so that a single Release ends the stream.
    stream->referenceCount = 1;
    EXPECT_EQ(object->slots->Release(object), 0u);
}

} // namespace
} // namespace tavrel::onaccess::testing
