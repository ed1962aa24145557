/*
 * Writes data sets to a temporary root, often damages them, and checks what the engine answers on
 * loading and what it reports about its data, options and archive types. Signature files and the
 * container that lists them are separate files, so a test can harm either one between
 * dataset::writeDataSet and engine_.load(). Where no damage is wanted in between, install() does
 * both steps. The container is also read directly through the CreateQuorbeler interface, without
 * the engine. The last test reloads data while other threads scan with engines of their own.
 */
#include "outside/orvex/data_paths.h"
#include "outside/orvex/orvex_host.h"
#include "outside/orvex/tests/engine_fixture.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

namespace orvex::testing {
namespace {

std::string dataFile(const std::string& root, const std::string& name) {
    return root + std::string(kDataFileFolder) + "/" + name;
}

std::string containerFile(const std::string& root) {
    return root + std::string(kContainerFolder) + "/orvex.vdb";
}

class DataLoading : public EngineTest {};

TEST_F(DataLoading, ResultsOfALoad) {
    struct Case {
        const char* what;
        // Runs after the data set is written and before it is loaded, so it changes files that
        // were valid a moment earlier.
        std::function<void(const std::string& root)> damage;
        // Excuses faults in the signature files only: a missing or bad data file turns from an
        // error into ORVEX_S_DATA_WARNING, whereas a missing or garbled container fails the load
        // even with "1".
        const char* partialDataAllowed;
        ORVEX_RESULT result;
    } cases[] = {
        {"complete data", [](const std::string&) {}, "0", ORVEX_S_OK},
        {"container missing",
         [](const std::string& root) { std::filesystem::remove(containerFile(root)); }, "1",
         ORVEX_E_MAIN_DATA_MISSING},
        {"container garbled",
         [](const std::string& root) { std::ofstream(containerFile(root)) << "junk\n"; }, "1",
         ORVEX_E_DATA_CORRUPT},
        {"data file missing, partial data allowed",
         [](const std::string& root) { std::filesystem::remove(dataFile(root, "extra.jdf")); }, "1",
         ORVEX_S_DATA_WARNING},
        {"data file missing",
         [](const std::string& root) { std::filesystem::remove(dataFile(root, "extra.jdf")); }, "0",
         ORVEX_E_DATA_FILE_MISSING},
        {"checksum mismatch",
         [](const std::string& root) {
             // Append mode keeps the original content and adds two bytes, so the file no longer
             // matches the checksum taken when it was written. Opening it without this mode would
             // empty it first, as the container case above does on purpose.
             std::ofstream(dataFile(root, "main.jdf"), std::ios::app) << "#\n";
         },
         "0", ORVEX_E_DATA_CORRUPT},
        {"checksum mismatch, partial data allowed",
         [](const std::string& root) {
             std::ofstream(dataFile(root, "main.jdf"), std::ios::app) << "#\n";
         },
         "1", ORVEX_S_DATA_WARNING},
    };
    for (const auto& c : cases) {
        std::string error;
        // Writing the whole set again undoes the damage of the previous case; without it, the row
        // after a removed container would fail for the wrong reason.
        ASSERT_TRUE(dataset::writeDataSet(testDescription(), root_.path(), &error)) << error;
        c.damage(root_.path());
        ASSERT_EQ(engine_.set("PartialDataAllowed", c.partialDataAllowed), ORVEX_S_OK);
        EXPECT_EQ(engine_.load(), c.result) << c.what;
    }
    // A failed load leaves the data in force as it was.
    ASSERT_EQ(install(testDescription()), ORVEX_S_OK);
    std::filesystem::remove(containerFile(root_.path()));
    ASSERT_EQ(engine_.load(), ORVEX_E_MAIN_DATA_MISSING);
    // The container is gone from disk by now, so a detection can only come from the data loaded
    // before the failed attempt.
    std::string content = kTrojanMarker;
    EXPECT_EQ(scanBuffer(engine_.get(), content).result, ORVEX_S_THREAT);
}

TEST_F(DataLoading, MalformedSignatureMakesItsFileCorrupt) {
    dataset::Description description = testDescription();
    // Each line breaks the format in its own way; the sha256 one, for instance, gives 4 hex digits
    // where such a digest has 64. One bad line must condemn a file whose other signatures are
    // valid.
    for (const char* line :
         {"threat|No.Match|pattern:4142|", "threat|Bad|sha256:12:abcd|",
          "threat|Bad|pattern:41424344|colour=red", "appctl|Bad|pattern:41424344|subtype=1",
          "error|Bad|pattern:41424344|code=0"}) {
        description.files[1].signatures.push_back(line);
        EXPECT_EQ(install(description), ORVEX_E_DATA_CORRUPT) << line;
        // Taken out again so that the next round tests its own line alone and cannot fail because
        // of this one.
        description.files[1].signatures.pop_back();
    }
}

// Walks a JDF enumerator into (file name, type, state, data) rows.
struct JdfRow {
    std::string name;
    uint32_t type, state, data;
    // Compares all four members, which is what lets EXPECT_EQ check whole vectors of rows, order
    // included.
    bool operator==(const JdfRow&) const = default;
};

// Rewinds the list first, so the rows start at the beginning wherever an earlier reader stopped,
// and asks for one item at a time until Next answers anything but ORVEX_S_OK. Each item is
// released here once read; the list itself stays with the caller.
std::vector<JdfRow> jdfRows(OrvexEnumerator* list) {
    std::vector<JdfRow> rows;
    list->slots->Reset(list);
    void* next = nullptr;
    while (list->slots->Next(list, 1, &next, nullptr) == ORVEX_S_OK) {
        auto* item = static_cast<OrvexJdfDetails*>(next);
        char name[1024];
        JdfRow row{};
        EXPECT_EQ(item->slots->GetName(item, sizeof name, name, nullptr), ORVEX_S_OK);
        // Only the last part of the path is kept, because the folder in front of it depends on the
        // test's root.
        row.name = std::filesystem::path(name).filename().string();
        EXPECT_EQ(item->slots->GetType(item, &row.type), ORVEX_S_OK);
        EXPECT_EQ(item->slots->GetState(item, &row.state), ORVEX_S_OK);
        EXPECT_EQ(item->slots->GetData(item, &row.data), ORVEX_S_OK);
        item->slots->Release(item);
        rows.push_back(row);
    }
    return rows;
}

TEST_F(DataLoading, VersionReportsTheLoadedDataAndItsFiles) {
    dataset::Description description = testDescription();
    // Three more files cover the remaining states: one with a date in the past, one that asks for
    // version 9.0 while the engine reports 3.2, and one that is deleted below.
    description.files.push_back(
        {"old.jdf", "2020-01-01", "", {"threat|Old.One|pattern:4f4c444f4e45|"}});
    description.files.push_back(
        {"future.jdf", "", "9.0", {"threat|Future.One|pattern:4655545552|"}});
    description.files.push_back({"gone.jdf", "", "", {"threat|Gone.One|pattern:474f4e4521|"}});
    std::string error;
    ASSERT_TRUE(dataset::writeDataSet(description, root_.path(), &error)) << error;
    // Deleted only after writing, so the container still lists the file and the load finds it
    // missing.
    std::filesystem::remove(dataFile(root_.path(), "gone.jdf"));
    ASSERT_EQ(engine_.set("PartialDataAllowed", "1"), ORVEX_S_OK);
    ASSERT_EQ(engine_.load(), ORVEX_S_DATA_WARNING);

    uint32_t version = 0;
    uint32_t extended = 0;
    uint32_t threats = 0;
    char dataVersion[1024];
    OrvexDate date{};
    void* list = nullptr;
    OrvexEngine* engine = engine_.get();
    ASSERT_EQ(engine->slots->GetVirusEngineVersion(engine, &version, dataVersion,
                                                   sizeof dataVersion, &date, &threats, &extended,
                                                   &TAVREL_IID_ENUM_JDFDETAILS, &list),
              ORVEX_S_OK);
    // The major number sits in the upper 16 bits and the minor in the lower: version 3.2 is
    // 0x00030002, or 196610.
    EXPECT_EQ(version, (3u << 16) | 2u);
    EXPECT_EQ(extended, (5u << 16) | 0xffffu);
    EXPECT_STREQ(dataVersion, "7.1.3");
    EXPECT_EQ(date.year, 2024);
    EXPECT_EQ(date.month, 6);
    EXPECT_EQ(date.day, 1);
    EXPECT_EQ(date.weekday, 6); // a Saturday
    // Test file, four threats in main.jdf, the controlled application, the multi-component
    // threat and the outdated file's threat; error triggers and unloaded files do not count.
    EXPECT_EQ(threats, 8u);

    auto* enumerator = static_cast<OrvexEnumerator*>(list);
    // The last column is a count: signatures for a loaded or outdated file, 0 for one that was not
    // taken in. The container's 5 equals the number of .jdf rows above it. The signature counts
    // add up to 11 against 8 threats, because some signatures are not threats.
    const std::vector<JdfRow> expected = {
        {"main.jdf", ORVEX_JDF_TYPE_DATA, ORVEX_JDF_STATE_LOADED, 5},
        {"extra.jdf", ORVEX_JDF_TYPE_DATA, ORVEX_JDF_STATE_LOADED, 5},
        {"old.jdf", ORVEX_JDF_TYPE_DATA, ORVEX_JDF_STATE_OUTDATED, 1},
        {"future.jdf", ORVEX_JDF_TYPE_DATA, ORVEX_JDF_STATE_INCOMPATIBLE, 0},
        {"gone.jdf", ORVEX_JDF_TYPE_DATA, ORVEX_JDF_STATE_FAILED, 0},
        {"orvex.vdb", ORVEX_JDF_TYPE_CONTAINER, ORVEX_JDF_STATE_LOADED, 5},
    };
    EXPECT_EQ(jdfRows(enumerator), expected);
    enumerator->slots->Release(enumerator);

    // A data version that does not fit is refused, not cut.
    char tiny[4];
    // "7.1.3" needs 6 bytes with its terminator and the buffer has 4. The null arguments also show
    // that the date, the counts and the file list may be left out.
    EXPECT_EQ(engine->slots->GetVirusEngineVersion(engine, &version, tiny, sizeof tiny, nullptr,
                                                   nullptr, nullptr, nullptr, nullptr),
              ORVEX_E_BUFFER_TOO_SMALL);
}

// Gives VENG_lseek the signature that the seek callback needs, with a 64-bit result; the other
// three functions fit as they are.
int64_t containerSeek(int descriptor, int32_t offset, int origin) {
    return VENG_lseek(descriptor, offset, origin);
}

TEST_F(DataLoading, ContainerNamesArchiveTypesAndTheirOptions) {
    const std::string folder = root_.path() + std::string(kContainerFolder) + "/";
    const QuorbelerCallbacks callbacks{VENG_open, VENG_read, containerSeek, VENG_close};
    // The extensions are added to the bare name given to CreateQuorbeler, which is how "orvex"
    // leads to orvex.vdb. The tag must be set, as the last case of this test shows.
    QuorbelerOptions options{ORVEX_QUORBELER_OPTIONS_TAG, {".vdb", ".v"}};

    void* container = nullptr;
    ASSERT_EQ(
        CreateQuorbeler(&container, &IID_IQuorbeler, folder.c_str(), "orvex", &options, &callbacks),
        ORVEX_S_OK);
    void* list = nullptr;
    EXPECT_EQ(CreateQuorbelArchList(&list, &IID_IQuorbArchList, container, "other"),
              ORVEX_E_SECTION_NOT_FOUND);
    ASSERT_EQ(CreateQuorbelArchList(&list, &IID_IQuorbArchList, container, "archinfo"), ORVEX_S_OK);
    auto* types = static_cast<QuorbArchList*>(list);
    uint16_t count = 0;
    ASSERT_EQ(types->slots->GetArchiveTypeCount(types, &count), ORVEX_S_OK);
    std::vector<std::string> names;
    // The list keeps its own position, so i only counts the calls. Once count entries have been
    // handed out, the next call answers ORVEX_S_FALSE.
    for (uint16_t i = 0; i < count; ++i) {
        void* entry = nullptr;
        ASSERT_EQ(types->slots->GetNextArchiveType(types, &IID_IQuorbArchInfo, &entry), ORVEX_S_OK);
        auto* info = static_cast<QuorbArchInfo*>(entry);
        char name[32];
        EXPECT_EQ(info->slots->GetOptionName(info, name, sizeof name), ORVEX_S_OK);
        names.emplace_back(name);
        info->slots->Release(info);
    }
    void* beyond = nullptr;
    EXPECT_EQ(types->slots->GetNextArchiveType(types, &IID_IQuorbArchInfo, &beyond), ORVEX_S_FALSE);
    EXPECT_EQ(names, (std::vector<std::string>{"Zip", "GZip"}));
    types->slots->Release(types);
    static_cast<Quorbeler*>(container)->slots->Release(static_cast<Quorbeler*>(container));

    // Without extensions the name is taken as it is; with a wrong tag nothing is opened.
    QuorbelerOptions bare{ORVEX_QUORBELER_OPTIONS_TAG, {nullptr, nullptr}};
    EXPECT_EQ(
        CreateQuorbeler(&container, &IID_IQuorbeler, folder.c_str(), "orvex", &bare, &callbacks),
        ORVEX_E_MAIN_DATA_MISSING);
    EXPECT_EQ(CreateQuorbeler(&container, &IID_IQuorbeler, folder.c_str(), "orvex.vdb", &bare,
                              &callbacks),
              ORVEX_S_OK);
    static_cast<Quorbeler*>(container)->slots->Release(static_cast<Quorbeler*>(container));
    QuorbelerOptions untagged{0, {".vdb", nullptr}};
    EXPECT_EQ(CreateQuorbeler(&container, &IID_IQuorbeler, folder.c_str(), "orvex", &untagged,
                              &callbacks),
              ORVEX_E_INVALIDARG);
    // The variable still held the address released above, so null here shows that a refused call
    // clears its output.
    EXPECT_EQ(container, nullptr);
}

TEST_F(DataLoading, OptionsAreReadBackAsWritten) {
    // The rows run in order on one engine, and a refused value must leave the earlier one in
    // place: ForkSupport is set to 3, then 7 draws a warning and "three" an error, and both times
    // 3 is read back. "fullskorl" shows that the case of a name does not matter.
    struct Case {
        const char* name;
        uint32_t type;
        const char* value;
        ORVEX_RESULT result;
        const char* readBack;
    } cases[] = {
        {"FullSkorl", ORVEX_CONFIG_DECIMAL, "1", ORVEX_S_OK, "1"},
        {"fullskorl", ORVEX_CONFIG_DECIMAL, "0", ORVEX_S_OK, "0"},
        {"ForkSupport", ORVEX_CONFIG_DECIMAL, "3", ORVEX_S_OK, "3"},
        {"ForkSupport", ORVEX_CONFIG_DECIMAL, "7", ORVEX_S_OPTION_WARNING, "3"},
        {"ForkSupport", ORVEX_CONFIG_DECIMAL, "three", ORVEX_E_INVALIDARG, "3"},
        {"Zip", ORVEX_CONFIG_TEXT, "0", ORVEX_S_OK, "0"},
        {"NQXTopLevelDomain", ORVEX_CONFIG_TEXT, "lookup.example", ORVEX_S_OK, "lookup.example"},
        {"NQXDNSIP2", ORVEX_CONFIG_TEXT, "192.0.2.53", ORVEX_S_OK, "192.0.2.53"},
        {"ArchiveSetWeb", ORVEX_CONFIG_DECIMAL, "1", ORVEX_S_OK, "1"},
        {"NoSuchOption", ORVEX_CONFIG_DECIMAL, "1", ORVEX_E_OPTION_UNSUPPORTED, "(failed)"},
        {"Emulation", 7, "1", ORVEX_E_INVALIDARG, "1"},
    };
    OrvexEngine* engine = engine_.get();
    for (const auto& c : cases) {
        EXPECT_EQ(engine->slots->SetConfigValue(engine, c.name, c.type, c.value), c.result)
            << c.name << "=" << c.value;
        EXPECT_EQ(engine_.get(c.name), c.readBack) << c.name;
    }
    // The bindings compare through a 4-byte buffer: enough for a decimal, refused for a text.
    char small[4];
    uint32_t length = 0;
    EXPECT_EQ(engine->slots->GetConfigValue(engine, "FullSkorl", 3, sizeof small, small, &length),
              ORVEX_S_OK);
    // The length includes the terminator: one digit and a zero byte.
    EXPECT_EQ(length, 2u);
    EXPECT_EQ(engine->slots->GetConfigValue(engine, "NQXTopLevelDomain", 10, sizeof small, small,
                                            &length),
              ORVEX_E_BUFFER_TOO_SMALL);
    // The needed size is reported even when the buffer is refused: 14 characters of lookup.example
    // and the terminator. A caller can use it to size a second attempt.
    EXPECT_EQ(length, 15u);

    EXPECT_EQ(engine->slots->SetConfigDefaults(engine), ORVEX_S_OK);
    EXPECT_EQ(engine_.get("FullSkorl"), "0");
    // Stood at 3 after the table above, so 2 can only come from the reset.
    EXPECT_EQ(engine_.get("ForkSupport"), "2");
    EXPECT_EQ(engine_.get("NQXTopLevelDomain"), "");
}

TEST_F(DataLoading, ReloadWhileOtherInstancesScan) {
    // Two data sets that detect the same content under different names: every scan must see one
    // whole data set or the other.
    auto renamed = [](const std::string& name) {
        dataset::Description description;
        description.files.push_back(
            {"only.jdf",
             "",
             "",
             {"threat|" + name + "|pattern:" + dataset::hex(kTrojanMarker) + "|"}});
        return description;
    };
    const dataset::Description first = renamed("Generation.One");
    const dataset::Description second = renamed("Generation.Two");
    // Loaded before any thread starts, so that even the first scan has data to find the marker
    // with.
    ASSERT_EQ(install(first), ORVEX_S_OK);

    std::atomic<bool> reloading{true};
    std::atomic<int> wrong{0};
    std::atomic<int> scans{0};
    std::vector<std::thread> scanners;
    for (int t = 0; t < 3; ++t) {
        scanners.emplace_back([&] {
            Engine own; // instances of other slots never load
            // The marker comes last, behind 300 KiB of other bytes, so a scan has to go through
            // the whole buffer before it can report anything, which gives a reload time to fall
            // into the middle of it.
            std::string content = randomBytes(300 * 1024, 7) + kTrojanMarker;
            // The threads go on until the reloads are over and at least 30 scans are done between
            // them, so fast reloads cannot end the test before anything was scanned.
            while (reloading || scans < 30) {
                ScanOutcome outcome = scanBuffer(own.get(), content);
                const auto names = outcome.names();
                // Two names, or none, would mean that the scan saw a mixture of both sets or a gap
                // between them.
                const bool whole = outcome.result == ORVEX_S_THREAT && names.size() == 1 &&
                                   (names[0] == "Generation.One" || names[0] == "Generation.Two");
                wrong += whole ? 0 : 1;
                ++scans;
            }
        });
    }
    for (int round = 0; round < 20; ++round) {
        // Even rounds install the second set and odd ones the first. As the first is already
        // loaded when the loop begins, every round really changes the data.
        EXPECT_EQ(install(round % 2 == 0 ? second : first), ORVEX_S_OK);
    }
    reloading = false;
    // The threads use this function's locals by reference, so they must end before it returns, and
    // the counters are final only after the last join.
    for (std::thread& scanner : scanners) {
        scanner.join();
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_GE(scans, 30);
}

} // namespace
} // namespace orvex::testing
