/*
 * Scans known content through the engine and checks the verdict, the items found, what
 * disinfection writes back, how threats accumulate and how the host takes part. Most tests write a
 * file under the fixture's root or fill a string, scan it, and compare the outcome with values
 * that follow from the signatures in testDescription. Disinfection works on live items, so those
 * tests keep the ScanOutcome until they are done with it. Settings changed on the fixture's engine
 * hold for the later scans of the same test.
 */
#include "outside/orvex/dataset/standard_test_file.h"
#include "outside/orvex/tests/engine_fixture.h"
#include "outside/orvex/tests/zip_builder.h"

#include <fcntl.h>
#include <unistd.h>

namespace orvex::testing {
namespace {

using testhost::FileStream;
using testhost::NotifyHost;

class Scanning : public EngineTest {};

TEST_F(Scanning, SignaturesMatchInBuffersAndStreams) {
    const std::string testFile = dataset::standardTestFile();
    // Straddles the boundary between the engine's first and second read of a stream.
    const std::string straddling =
        randomBytes(256 * 1024 - 7, 1) + kTrojanMarker + randomBytes(5000, 2);
    std::string wildcard = kTrojanMarker;
    wildcard[6] = '#'; // the pattern's wildcard byte
    struct Case {
        const char* what;
        std::string content;
        ORVEX_RESULT result;
        std::vector<std::string> names;
    } cases[] = {
        {"clean text", "nothing to see here\n", ORVEX_S_OK, {}},
        {"empty content", "", ORVEX_S_OK, {}},
        {"test file", testFile, ORVEX_S_THREAT, {"Test-File/Standard"}},
        {"test file and white space",
         testFile + " \t\r\n\x1a",
         ORVEX_S_THREAT,
         {"Test-File/Standard"}},
        {"test file and more text", testFile + "x", ORVEX_S_OK, {}},
        {"test file padded past 128 bytes", testFile + std::string(61, ' '), ORVEX_S_OK, {}},
        {"test file not at the start", " " + testFile, ORVEX_S_OK, {}},
        {"hashed content", kHashedContent, ORVEX_S_THREAT, {"Trojan.Hashed"}},
        {"hashed content and one more byte", kHashedContent + "!", ORVEX_S_OK, {}},
        {"pattern across reads", straddling, ORVEX_S_THREAT, {"Trojan.Pattern"}},
        {"pattern wildcard", "..." + wildcard + "...", ORVEX_S_THREAT, {"Trojan.Pattern"}},
        {"anchored header", kHeaderMarker + "rest", ORVEX_S_THREAT, {"Adware.Header"}},
        {"anchored header elsewhere", "x" + kHeaderMarker, ORVEX_S_OK, {}},
        {"anchored trailer",
         randomBytes(70000, 3) + kTrailerMarker,
         ORVEX_S_THREAT,
         {"Trojan.Trailer"}},
        {"anchored trailer followed by a byte", kTrailerMarker + ".", ORVEX_S_OK, {}},
        {"two threats",
         kHeaderMarker + kTrojanMarker,
         ORVEX_S_THREAT,
         {"Trojan.Pattern", "Adware.Header"}},
        {"encrypted trigger", "a" + kEncryptedMarker, ORVEX_E_ENCRYPTED, {}},
        {"corrupt trigger", kCorruptMarker, ORVEX_E_CORRUPT, {}},
        {"trigger of a positive code", kWarningMarker, ORVEX_S_OPTION_WARNING, {}},
        {"a threat outranks a trigger",
         kCorruptMarker + kTrojanMarker,
         ORVEX_S_THREAT,
         {"Trojan.Pattern"}},
        {"controlled application without application control", kChatMarker, ORVEX_S_OK, {}},
    };
    // Each case runs twice, from memory and from a file, and must give the same verdict and names.
    // Names are compared in order, not sorted.
    for (const auto& c : cases) {
        // A copy, since scanBuffer needs a mutable string and the cases are const.
        std::string buffer = c.content;
        const ScanOutcome fromBuffer = scanBuffer(engine_.get(), buffer);
        EXPECT_EQ(fromBuffer.result, c.result) << c.what;
        EXPECT_EQ(fromBuffer.names(), c.names) << c.what;
        // The enumerator exists exactly when there are items; a trigger that answers a code alone
        // gives none.
        EXPECT_EQ(fromBuffer.results != nullptr, !c.names.empty()) << c.what;

        const ScanOutcome fromFile = scanFile(writeFile("scanned", c.content));
        EXPECT_EQ(fromFile.result, c.result) << c.what;
        EXPECT_EQ(fromFile.names(), c.names) << c.what;
    }
}

// The expected values come from the signature lines: type=2 makes the header threat unwanted, its
// disinfect option makes it cleanable, and the trailer's fullscan=1 with no disinfect option gives
// the opposite flags. The location is empty because the content itself matched, not a member
// inside it.
TEST_F(Scanning, ItemsDescribeTheirThreat) {
    std::string content = kHeaderMarker + "." + kTrailerMarker;
    const ScanOutcome outcome = scanBuffer(engine_.get(), content);
    ASSERT_EQ(outcome.items.size(), 2u);
    const ItemInfo& header = outcome.items[0];
    EXPECT_EQ(header.name, "Adware.Header");
    EXPECT_EQ(header.type, ORVEX_VIRUS_TYPE_UNWANTED);
    EXPECT_EQ(header.location, "");
    EXPECT_TRUE(header.disinfectable);
    EXPECT_TRUE(header.singleComponent);
    EXPECT_FALSE(header.fullScanRequired);
    EXPECT_FALSE(header.subtype.has_value());
    const ItemInfo& trailer = outcome.items[1];
    EXPECT_EQ(trailer.type, ORVEX_VIRUS_TYPE_VIRUS);
    EXPECT_FALSE(trailer.disinfectable);
    EXPECT_TRUE(trailer.fullScanRequired);

    // Texts: the size is asked first; a short buffer is refused and left alone.
    OrvexResult* item = outcome.item(0);
    ASSERT_NE(item, nullptr);
    uint32_t length = 0;
    EXPECT_EQ(item->slots->GetVirusName(item, 0, nullptr, &length), ORVEX_S_OK);
    // The length counts the terminating zero: 13 characters and one more make 14, so the 4-byte
    // buffer below is too small.
    EXPECT_EQ(length, sizeof "Adware.Header");
    char small[4] = "abc";
    EXPECT_EQ(item->slots->GetVirusName(item, sizeof small, small, &length),
              ORVEX_E_BUFFER_TOO_SMALL);
    EXPECT_STREQ(small, "abc");
    void* identity = nullptr;
    // The extended identity belongs to controlled applications; an ordinary threat's item refuses
    // it, which readItems relies on to leave subtype empty.
    EXPECT_EQ(item->slots->GetIdentity(item, &TAVREL_IID_IDENTITY_EXT, &identity),
              ORVEX_E_NOINTERFACE);
    item->slots->Release(item);
}

// The same content is a detection with the setting on and nothing with it off. Subtype 12 and the
// long name come from the options of the App.Chat signature, and switching the setting back works
// without loading the data again.
TEST_F(Scanning, ControlledApplicationsNeedApplicationControl) {
    ASSERT_EQ(engine_.set("ApplicationControl", "1"), ORVEX_S_OK);
    const ScanOutcome outcome = scanFile(writeFile("chat", "binary " + kChatMarker));
    EXPECT_EQ(outcome.result, ORVEX_S_THREAT);
    ASSERT_EQ(outcome.items.size(), 1u);
    EXPECT_EQ(outcome.items[0].name, "App.Chat");
    EXPECT_EQ(outcome.items[0].type, ORVEX_VIRUS_TYPE_CONTROLLED_APPLICATION);
    EXPECT_EQ(outcome.items[0].subtype, 12u);
    EXPECT_EQ(outcome.items[0].longName, "Sample Chat");

    ASSERT_EQ(engine_.set("ApplicationControl", "0"), ORVEX_S_OK);
    EXPECT_EQ(scanFile(writeFile("chat", "binary " + kChatMarker)).result, ORVEX_S_OK);
}

// Covers both ways of cleaning. With disinfect=zero the 18 matched bytes become zeros, the
// wildcard byte included, and the brackets around them stay; with disinfect=truncate the whole
// file ends up empty, even where text follows the match. The second scan proves that the result no
// longer matches.
TEST_F(Scanning, DisinfectionWritesThroughTheStreamAndTheRescanIsClean) {
    const std::string testFile = dataset::standardTestFile();
    struct Case {
        const char* what;
        std::string content;
        std::string cleaned;
    } cases[] = {
        {"pattern overwritten", "<" + kTrojanMarker + ">",
         "<" + std::string(kTrojanMarker.size(), '\0') + ">"},
        {"test file truncated", testFile + "\n", ""},
        {"header cut off", kHeaderMarker + "tail", ""},
        {"hashed content truncated", kHashedContent, ""},
    };
    for (const auto& c : cases) {
        const std::string path = writeFile("infected", c.content);
        const ScanOutcome first = scanFile(path);
        ASSERT_EQ(first.result, ORVEX_S_THREAT) << c.what;
        ASSERT_TRUE(first.items.at(0).disinfectable) << c.what;
        // The item writes through the stream that first keeps open, so first has to live until
        // Disinfect has run.
        OrvexResult* item = first.item(0);
        OrvexEngine* engine = engine_.get();
        EXPECT_EQ(engine->slots->Disinfect(engine, &TAVREL_IID_SKORLRESULTS2, item), ORVEX_S_OK)
            << c.what;
        item->slots->Release(item);
        // Read through a separate handle, so the check sees what reached the file rather than what
        // the stream object believes.
        EXPECT_EQ(readFile(path), c.cleaned) << c.what;
        EXPECT_EQ(scanFile(path).result, ORVEX_S_OK) << c.what;
    }
}

// A buffer cannot shrink, so truncation has to fill it with zeros instead. The header signature
// truncates, which is why the 5 bytes of "-and-" are zero too: 5 + 5 + 18 = 28 zero bytes in all.
TEST_F(Scanning, DisinfectionOfABufferKeepsItsSize) {
    std::string content = kHeaderMarker + "-and-" + kTrojanMarker;
    const ScanOutcome outcome = scanBuffer(engine_.get(), content);
    ASSERT_EQ(outcome.items.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        OrvexResult* item = outcome.item(i);
        EXPECT_EQ(engine_.get()->slots->Disinfect(engine_.get(), &TAVREL_IID_SKORLRESULTS2, item),
                  ORVEX_S_OK);
        item->slots->Release(item);
    }
    EXPECT_EQ(content, std::string(kHeaderMarker.size() + 5 + kTrojanMarker.size(), '\0'));
    EXPECT_EQ(scanBuffer(engine_.get(), content).result, ORVEX_S_OK);
}

TEST_F(Scanning, WhatCannotBeRewrittenIsNotDisinfectable) {
    OrvexEngine* engine = engine_.get();
    // The match lies in an archive member, which has no bytes of its own in the file that could be
    // overwritten. The item says so, Disinfect refuses it, and the archive must be left byte for
    // byte as it was.
    const std::string archive = buildZip({{"inner.txt", kTrojanMarker}});
    const std::string path = writeFile("archive.zip", archive);
    const ScanOutcome inside = scanFile(path);
    ASSERT_EQ(inside.items.size(), 1u);
    EXPECT_FALSE(inside.items[0].disinfectable);
    OrvexResult* item = inside.item(0);
    EXPECT_EQ(engine->slots->Disinfect(engine, &TAVREL_IID_SKORLRESULTS2, item),
              ORVEX_E_NOT_DISINFECTABLE);
    item->slots->Release(item);
    EXPECT_EQ(readFile(path), archive);

    // The web pool scans read-only.
    void* context = nullptr;
    // The context comes from the engine itself, and the properties set on it apply to that
    // engine's following scans.
    ASSERT_EQ(engine->slots->QueryInterface(engine, &TAVREL_IID_SCAN_CONTEXT, &context),
              ORVEX_S_OK);
    auto* scanContext = static_cast<OrvexScanContext*>(context);
    EXPECT_EQ(
        scanContext->slots->PrepareProperties(scanContext, &TAVREL_IID_ORVEXPROPERTIES, nullptr),
        ORVEX_S_OK);
    EXPECT_EQ(
        scanContext->slots->SetTextProperty(scanContext, "Scan/Extn/Url", "http://example.test/x"),
        ORVEX_S_OK);
    EXPECT_EQ(scanContext->slots->SetNumberProperty(scanContext, "Disinfect", 0), ORVEX_S_OK);
    EXPECT_EQ(scanContext->slots->SetNumberProperty(scanContext, "ReadOnly", 1), ORVEX_S_OK);
    // An unknown property is refused with its own code, and the ones set before it still hold for
    // the scan below.
    EXPECT_EQ(scanContext->slots->SetNumberProperty(scanContext, "Colour", 1),
              ORVEX_E_OPTION_UNSUPPORTED);
    std::string download = kTrojanMarker;
    EXPECT_FALSE(scanBuffer(engine, download).items.at(0).disinfectable);
    // Preparing again drops the earlier properties: the same engine and the same bytes now give a
    // disinfectable item.
    EXPECT_EQ(
        scanContext->slots->PrepareProperties(scanContext, &TAVREL_IID_ORVEXPROPERTIES, nullptr),
        ORVEX_S_OK);
    EXPECT_TRUE(scanBuffer(engine, download).items.at(0).disinfectable);
    scanContext->slots->Release(scanContext);
}

// The defaulted comparison covers all the fields, so one comparison of rows checks flags, names
// and the order of components.
struct ThreatRow {
    std::string name;
    uint32_t number;
    bool disinfectable, reboot, fullScan;
    std::vector<std::string> components;
    bool operator==(const ThreatRow&) const = default;
};

// Reads the engine's accumulated threats into plain rows and releases what it was handed,
// innermost first: component, component list, threat, threat list. Reading does not clear the
// engine's list; that takes a ThreatsRead call.
std::vector<ThreatRow> accumulatedThreats(OrvexEngine* engine) {
    std::vector<ThreatRow> rows;
    void* list = nullptr;
    EXPECT_EQ(engine->slots->GetThreats(engine, &TAVREL_IID_ENUM_ORVEXTHREAT, &list), ORVEX_S_OK);
    auto* threats = static_cast<OrvexEnumerator*>(list);
    void* next = nullptr;
    // A null count is allowed here because one item is asked for at a time.
    while (threats->slots->Next(threats, 1, &next, nullptr) == ORVEX_S_OK) {
        auto* threat = static_cast<OrvexThreat*>(next);
        ThreatRow row{};
        uint32_t length = 0;
        int32_t flag = 0;
        EXPECT_EQ(threat->slots->GetName(threat, 0, nullptr, &length), ORVEX_S_OK);
        std::string name(length, '\0');
        EXPECT_EQ(threat->slots->GetName(threat, length, name.data(), nullptr), ORVEX_S_OK);
        row.name = name.c_str();
        EXPECT_EQ(threat->slots->GetNumber(threat, &row.number), ORVEX_S_OK);
        threat->slots->IsDisinfectable(threat, &flag);
        row.disinfectable = flag != 0;
        threat->slots->IsRebootRequired(threat, &flag);
        row.reboot = flag != 0;
        threat->slots->IsFullScanRequired(threat, &flag);
        row.fullScan = flag != 0;
        void* components = nullptr;
        EXPECT_EQ(
            threat->slots->GetComponents(threat, &TAVREL_IID_ENUM_ORVEXTHREATCOMP, &components),
            ORVEX_S_OK);
        auto* parts = static_cast<OrvexEnumerator*>(components);
        void* part = nullptr;
        while (parts->slots->Next(parts, 1, &part, nullptr) == ORVEX_S_OK) {
            auto* component = static_cast<OrvexThreatComponent*>(part);
            char location[1024];
            EXPECT_EQ(component->slots->GetLocation(component, sizeof location, location, nullptr),
                      ORVEX_S_OK);
            row.components.emplace_back(location);
            component->slots->Release(component);
        }
        parts->slots->Release(parts);
        threat->slots->Release(threat);
        rows.push_back(std::move(row));
    }
    threats->slots->Release(threats);
    return rows;
}

// Two scans on the same engine find parts of one threat, which must come out as a single row with
// two components. The loose file has an empty location and the zipped one the member's path. An
// item alone is not disinfectable, yet the row is, since the signature's disinfect=zero applies to
// the whole threat.
TEST_F(Scanning, MultiComponentThreatsAccumulateUntilRead) {
    OrvexEngine* engine = engine_.get();
    ASSERT_EQ(engine_.set("ThreatAccumulation", "1"), ORVEX_S_OK);
    const ScanOutcome plain = scanFile(writeFile("part1", "x" + kPartMarker));
    const ScanOutcome zipped =
        scanFile(writeFile("part2.zip", buildZip({{"part2.bin", kPartMarker}})));
    ASSERT_EQ(plain.result, ORVEX_S_THREAT);
    ASSERT_EQ(zipped.result, ORVEX_S_THREAT);
    EXPECT_FALSE(plain.items.at(0).singleComponent);
    EXPECT_FALSE(plain.items.at(0).disinfectable) << "a part is cleaned with its whole threat";

    const std::vector<ThreatRow> expected = {
        {"Backdoor.Multi", ORVEX_VIRUS_TYPE_VIRUS, true, true, true, {"", "/part2.bin"}}};
    EXPECT_EQ(accumulatedThreats(engine), expected);
    EXPECT_EQ(accumulatedThreats(engine), expected) << "reading does not forget them";
    // This call, not the reading, empties the list.
    EXPECT_EQ(engine->slots->ThreatsRead(engine), ORVEX_S_OK);
    EXPECT_TRUE(accumulatedThreats(engine).empty());

    // With accumulation off the part is still detected, but nothing is added to the list.
    ASSERT_EQ(engine_.set("ThreatAccumulation", "0"), ORVEX_S_OK);
    EXPECT_EQ(scanFile(writeFile("part1", kPartMarker)).result, ORVEX_S_THREAT);
    EXPECT_TRUE(accumulatedThreats(engine).empty());
}

// The marker follows 3 MiB of filler, so the engine has to ask the host several times on the way.
// The threat is announced once, and the token is the address that scanFile passed at registration.
TEST_F(Scanning, HostIsToldAndAskedDuringAScan) {
    NotifyHost notify;
    const std::string content = randomBytes(3 * 1024 * 1024, 4) + kTrojanMarker;
    const ScanOutcome outcome = scanFile(writeFile("big", content), &notify);
    EXPECT_EQ(outcome.result, ORVEX_S_THREAT);
    EXPECT_EQ(notify.threatNames, (std::vector<std::string>{"Trojan.Pattern"}));
    EXPECT_GE(notify.okToContinueCalls, 3);
    for (void* token : notify.tokens) {
        EXPECT_EQ(token, &notify);
    }
}

// The host refuses at the first question. The marker lies behind 8 MiB, so an empty item list and
// fewer than 2 MiB read show that the scan really ended early, and a count of 1 shows that the
// engine did not ask again.
TEST_F(Scanning, StopAnsweredByTheHostEndsTheScan) {
    NotifyHost notify;
    notify.stopFromCall(1);
    const std::string content = randomBytes(8 * 1024 * 1024, 5) + kTrojanMarker;
    const std::string path = writeFile("big", content);
    const ScanOutcome outcome = scanFile(path, &notify);
    EXPECT_EQ(outcome.result, ORVEX_E_SCAN_STOPPED);
    EXPECT_TRUE(outcome.items.empty());
    EXPECT_EQ(notify.okToContinueCalls, 1);
    EXPECT_LT(outcome.stream->bytesRead(), 2u * 1024 * 1024);

    // Between archive members: the first member is announced, the stop comes before the second.
    NotifyHost members;
    // Refusing from the second call lets the first member through; the infected second one must be
    // neither announced nor scanned.
    members.stopFromCall(2);
    const ScanOutcome archive = scanFile(
        writeFile("two.zip", buildZip({{"first.txt", "clean"}, {"second.txt", kTrojanMarker}})),
        &members);
    EXPECT_EQ(archive.result, ORVEX_E_SCAN_STOPPED);
    EXPECT_EQ(members.filesFound, (std::vector<std::string>{"/first.txt"}));
}

TEST_F(Scanning, UnreadableStreamAnswersAccessError) {
    const std::string path = writeFile("big", randomBytes(1024 * 1024, 6));
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    FileStream stream(fd);
    // Reads start to fail at 300 KiB, after the first 256 KiB have arrived. The scan must then
    // answer an access error, not a verdict on the part it could read.
    stream.failReadsBeyond(300 * 1024);
    EXPECT_EQ(scanStream(engine_.get(), stream.abi()).result, ORVEX_E_ACCESS);
    ::close(fd);
}

// Counts references on the two host objects from outside. Both are declared before the inner
// block, so they outlive the engine and can be asked at each stage.
TEST_F(Scanning, EveryReferenceTakenOnHostObjectsIsGivenBack) {
    const std::string path = writeFile("infected", kTrojanMarker);
    const int fd = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    FileStream stream(fd);
    NotifyHost notify;
    {
        Engine engine;
        ASSERT_NE(engine.get(), nullptr) << engine.failure();
        ASSERT_EQ(engine.get()->slots->RegisterNotification(engine.get(), &TAVREL_IID_SKORLNOTIFY2,
                                                            notify.abi(), nullptr),
                  ORVEX_S_OK);
        // One reference is the test's own, the other the engine's from the registration.
        EXPECT_EQ(notify.references(), 2u);
        {
            ScanOutcome outcome = scanStream(engine.get(), stream.abi());
            EXPECT_EQ(outcome.result, ORVEX_S_THREAT);
            // The outcome's items still refer to the stream; the count falls back to 1 when the
            // outcome's destructor releases the enumerator.
            EXPECT_GT(stream.references(), 1u) << "items keep the stream for disinfection";
        }
        EXPECT_EQ(stream.references(), 1u);
        // Shutdown must give up the host object by itself, before the instance is released at the
        // end of the block. The instance can still be called afterwards, but a scan answers
        // ORVEX_E_UNEXPECTED.
        EXPECT_EQ(engine.get()->slots->Shutdown(engine.get()), ORVEX_S_OK);
        EXPECT_EQ(notify.references(), 1u);
        EXPECT_EQ(scanStream(engine.get(), stream.abi()).result, ORVEX_E_UNEXPECTED);
    }
    ::close(fd);
}

} // namespace
} // namespace orvex::testing
