/*
 * Builds the small data set the engine's tests scan against, drives an engine through its slot
 * tables and turns a scan's answer into plain values. EngineTest::SetUp writes testDescription
 * under the temporary root and loads it; a test then scans a file or buffer, and readItems copies
 * what was found into ItemInfo values. Those copies need no reference, while the ScanOutcome keeps
 * the enumerator, and for scanFile the stream and descriptor too, so that a test can still fetch a
 * live item and disinfect through it.
 */
#include "outside/orvex/tests/engine_fixture.h"

#include <fcntl.h>
#include <fstream>
#include <random>
#include <sstream>
#include <unistd.h>

namespace orvex::testing {

namespace {

// Signatures spell their bytes as hex, two digits for a byte; testDescription counts on that when
// it places a wildcard by digit position.
std::string patternOf(const std::string& marker) {
    return dataset::hex(marker);
}

} // namespace

dataset::Description testDescription() {
    dataset::Description description;
    description.dataVersion = "7.1.3";
    description.releaseDate = "2024-06-01";
    // The trojan pattern has a wildcard in the middle: "TROJAN" ?? "MARKER-0001".
    std::string trojan = patternOf(kTrojanMarker);
    // "TROJAN" is 6 bytes and so 12 digits, which puts the hyphen after it at digits 12 and 13.
    // Byte 6 of the marker may therefore hold anything and the pattern still matches.
    trojan.replace(12, 2, "??");
    // The order of the lines shows in the tests: with both markers in the content they expect
    // Trojan.Pattern before Adware.Header, even when the header comes first there. Trojan.Trailer
    // has no disinfect option and serves as the threat that cannot be cleaned. The hash line gives
    // the content's size before its digest, here 26.
    description.files.push_back(
        {"main.jdf",
         "",
         "",
         {dataset::standardTestFileSignature() + ";disinfect=truncate",
          "threat|Trojan.Pattern|pattern:" + trojan + "|disinfect=zero",
          "threat|Adware.Header|pattern:^" + patternOf(kHeaderMarker) +
              "|type=2;disinfect=truncate",
          "threat|Trojan.Trailer|pattern:" + patternOf(kTrailerMarker) + "$|fullscan=1",
          "threat|Trojan.Hashed|sha256:" + std::to_string(kHashedContent.size()) + ":" +
              dataset::sha256Hex(kHashedContent) + "|disinfect=truncate"}});
    // The first two codes have their top bit set and are negative as results, the third is
    // positive; a scan is expected to answer them without giving an item.
    description.files.push_back(
        {"extra.jdf",
         "",
         "",
         {"error|Encrypted.Trigger|pattern:" + patternOf(kEncryptedMarker) + "|code=0x80040212",
          "error|Corrupt.Trigger|pattern:" + patternOf(kCorruptMarker) + "|code=0x8004021a",
          "error|Warning.Trigger|pattern:" + patternOf(kWarningMarker) + "|code=0x40224",
          "appctl|App.Chat|pattern:" + patternOf(kChatMarker) + "|subtype=12;longname=Sample Chat",
          "threat|Backdoor.Multi|pattern:" + patternOf(kPartMarker) +
              "|multi=1;reboot=1;fullscan=1;disinfect=zero"}});
    return description;
}

std::vector<ItemInfo> readItems(OrvexEnumerator* results) {
    std::vector<ItemInfo> items;
    // A scan that finds no threat leaves the enumerator null, which reads as an empty list.
    if (results == nullptr) {
        return items;
    }
    EXPECT_EQ(results->slots->Reset(results), ORVEX_S_OK);
    void* next = nullptr;
    uint32_t fetched = 0;
    // One item is fetched per turn, with a reference that is released at the end of the turn. The
    // loop ends at ORVEX_S_FALSE, the answer once the list is used up.
    while (results->slots->Next(results, 1, &next, &fetched) == ORVEX_S_OK && fetched == 1) {
        auto* item = static_cast<OrvexResult*>(next);
        ItemInfo info;
        char text[1024] = {};
        int32_t flag = 0;
        EXPECT_EQ(item->slots->GetVirusName(item, sizeof text, text, nullptr), ORVEX_S_OK);
        info.name = text;
        EXPECT_EQ(item->slots->GetLocationInformation(item, sizeof text, text, nullptr),
                  ORVEX_S_OK);
        info.location = text;
        EXPECT_EQ(item->slots->GetVirusType(item, &info.type), ORVEX_S_OK);
        EXPECT_EQ(item->slots->IsDisinfectable(item, &flag), ORVEX_S_OK);
        info.disinfectable = flag != 0;
        EXPECT_EQ(item->slots->IsSingleComponent(item, &flag), ORVEX_S_OK);
        info.singleComponent = flag != 0;
        EXPECT_EQ(item->slots->IsFullScanRequired(item, &flag), ORVEX_S_OK);
        info.fullScanRequired = flag != 0;
        void* identity = nullptr;
        // Items of ordinary threats refuse this interface, so a refusal is no test failure; it
        // leaves subtype empty and longName blank.
        if (item->slots->GetIdentity(item, &TAVREL_IID_IDENTITY_EXT, &identity) == ORVEX_S_OK) {
            auto* id = static_cast<OrvexIdentity*>(identity);
            uint32_t subtype = 0;
            uint32_t length = 0;
            EXPECT_EQ(id->slots->GetSubtype(id, &subtype), ORVEX_S_OK);
            info.subtype = subtype;
            // Size first, then the text.
            EXPECT_EQ(id->slots->GetName(id, 0, nullptr, &length), ORVEX_S_OK);
            std::string name(length, '\0');
            EXPECT_EQ(id->slots->GetName(id, length, name.data(), &length), ORVEX_S_OK);
            // Taking the text up to its first zero keeps a terminator counted in length out of the
            // string, where it would break comparison with a literal.
            info.longName = name.c_str();
            id->slots->Release(id);
        }
        item->slots->Release(item);
        items.push_back(std::move(info));
    }
    return items;
}

Engine::Engine() {
    engine_ = testhost::createEngine(&failure_);
    if (engine_ == nullptr) {
        return;
    }
    // An instance that cannot be initialised is released and cleared at once, so a null get()
    // covers both ways of failing and the destructor has nothing left to release.
    if (const ORVEX_RESULT result = engine_->slots->InitialiseWithMoniker(engine_, "Tests0");
        result != ORVEX_S_OK) {
        failure_ = "InitialiseWithMoniker answered " + std::to_string(result);
        engine_->slots->Release(engine_);
        engine_ = nullptr;
    }
}

Engine::~Engine() {
    if (engine_ != nullptr) {
        engine_->slots->Release(engine_);
    }
}

// Needs a non-null get(), as do load() and the getter below; SetUp asserts it before a test body
// runs.
ORVEX_RESULT Engine::set(const char* name, const char* value) {
    return engine_->slots->SetConfigValue(engine_, name, ORVEX_CONFIG_DECIMAL, value);
}

std::string Engine::get(const char* name) {
    char value[256] = {};
    uint32_t length = 0;
    if (engine_->slots->GetConfigValue(engine_, name, ORVEX_CONFIG_DECIMAL, sizeof value, value,
                                       &length) < 0) {
        return "(failed)";
    }
    return value;
}

// Leaves null and -1 behind, so the destructor of the emptied outcome neither releases nor closes
// what this one now owns.
ScanOutcome::ScanOutcome(ScanOutcome&& other) noexcept
    : result(other.result), items(std::move(other.items)),
      results(std::exchange(other.results, nullptr)), stream(std::move(other.stream)),
      descriptor(std::exchange(other.descriptor, -1)) {}

// The results go before the descriptor because items may still refer to the stream; the stream
// member itself is destroyed after this body.
ScanOutcome::~ScanOutcome() {
    if (results != nullptr) {
        results->slots->Release(results);
    }
    if (descriptor >= 0) {
        ::close(descriptor);
    }
}

std::vector<std::string> ScanOutcome::names() const {
    std::vector<std::string> names;
    for (const ItemInfo& item : items) {
        names.push_back(item.name);
    }
    return names;
}

std::vector<std::string> ScanOutcome::locations() const {
    std::vector<std::string> locations;
    for (const ItemInfo& item : items) {
        locations.push_back(item.location);
    }
    return locations;
}

// Walks from the start and releases the items it passes: for index 1 it fetches item 0, gives it
// back and returns item 1. An index past the end gives null with nothing left to release. The walk
// moves the cursor of the shared enumerator.
OrvexResult* ScanOutcome::item(std::size_t index) const {
    if (results == nullptr) {
        return nullptr;
    }
    results->slots->Reset(results);
    void* next = nullptr;
    for (std::size_t i = 0; i <= index; ++i) {
        if (next != nullptr) {
            static_cast<OrvexResult*>(next)->slots->Release(static_cast<OrvexResult*>(next));
        }
        if (results->slots->Next(results, 1, &next, nullptr) != ORVEX_S_OK) {
            return nullptr;
        }
    }
    return static_cast<OrvexResult*>(next);
}

// The stream stays the caller's: the outcome's own stream and descriptor remain unset, so the
// caller must keep the stream alive while items may write to it.
ScanOutcome scanStream(OrvexEngine* engine, OrvexStream* stream) {
    ScanOutcome outcome;
    void* results = nullptr;
    outcome.result = engine->slots->ScanStream(engine, "", &TAVREL_IID_ORVEXSTREAM2, stream,
                                               &TAVREL_IID_ENUM_SKORLRESULTS2, &results);
    outcome.results = static_cast<OrvexEnumerator*>(results);
    outcome.items = readItems(outcome.results);
    return outcome;
}

// Takes a mutable string because disinfecting an item writes into these bytes; the string must
// outlive such use and keep its storage.
ScanOutcome scanBuffer(OrvexEngine* engine, std::string& bytes) {
    ScanOutcome outcome;
    void* results = nullptr;
    outcome.result =
        engine->slots->ScanBuffer(engine, "", static_cast<uint32_t>(bytes.size()), bytes.data(),
                                  &TAVREL_IID_ENUM_SKORLRESULTS2, &results);
    outcome.results = static_cast<OrvexEnumerator*>(results);
    outcome.items = readItems(outcome.results);
    return outcome;
}

void EngineTest::SetUp() {
    ASSERT_NE(engine_.get(), nullptr) << engine_.failure();
    ASSERT_EQ(install(testDescription()), ORVEX_S_OK);
}

// Can be called again within a test to replace the data set, as the corpus test does after SetUp.
ORVEX_RESULT EngineTest::install(const dataset::Description& description) {
    std::string error;
    EXPECT_TRUE(dataset::writeDataSet(description, root_.path(), &error)) << error;
    return engine_.load();
}

std::string EngineTest::writeFile(const std::string& name, const std::string& content) const {
    const std::string path = root_.path() + "/" + name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a scan opens it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    return path;
}

std::string EngineTest::readFile(const std::string& path) const {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

ScanOutcome EngineTest::scanFile(const std::string& path, testhost::NotifyHost* notify) {
    // A host object registered with an instance stays referenced by it, so an instance of its
    // own, released here, scans for a host that lives only as long as the test's scope.
    std::optional<Engine> ownEngine;
    OrvexEngine* engine = engine_.get();
    if (notify != nullptr) {
        ownEngine.emplace();
        engine = ownEngine->get();
        if (engine == nullptr) {
            ADD_FAILURE() << ownEngine->failure();
            ScanOutcome failed;
            failed.result = ORVEX_E_UNEXPECTED;
            return failed;
        }
        EXPECT_EQ(engine->slots->RegisterNotification(engine, &TAVREL_IID_SKORLNOTIFY3,
                                                      notify->abi(), notify),
                  ORVEX_S_OK);
    }
    // Opened for writing as well, since disinfection goes through this same descriptor after the
    // scan.
    const int fd = ::open(path.c_str(), O_RDWR);
    EXPECT_GE(fd, 0) << path;
    auto stream = std::make_unique<testhost::FileStream>(fd);
    ScanOutcome outcome = scanStream(engine, stream->abi());
    outcome.stream = std::move(stream);
    outcome.descriptor = fd;
    return outcome;
}

// The generator's sequence is fixed by the C++ standard, so a seed gives the same bytes on each
// run.
std::string randomBytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes) {
        byte = static_cast<char>(generator() & 0xff);
    }
    return bytes;
}

} // namespace orvex::testing
