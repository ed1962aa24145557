// What the engine's tests share: a temporary root holding a data set, an engine instance driven
// through the ABI as the suite's bindings drive it, scans of files and buffers with their result
// items read back into plain values, and the signatures of the test data set. Test code only.
#pragma once

#include "outside/orvex/dataset/data_set_writer.h"
#include "outside/orvex/orvex_abi.h"
#include "outside/orvex/testhost/engine_creation.h"
#include "outside/orvex/testhost/host_objects.h"
#include "platform/testsupport/testsupport.h"

#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvex::testing {

// Markers of the test data set; each signature below matches content holding its marker.
inline const std::string kTrojanMarker = "TROJAN-MARKER-0001";
inline const std::string kHeaderMarker = "MZHDR";        // matched only at offset 0
inline const std::string kTrailerMarker = "TRAILER-END"; // matched only at the end
inline const std::string kPartMarker = "MULTI-PART-MARKER";
inline const std::string kChatMarker = "CHAT-APP-MARKER";
inline const std::string kEncryptedMarker = "ENCRYPTED-TRIGGER";
inline const std::string kCorruptMarker = "CORRUPT-TRIGGER";
inline const std::string kWarningMarker = "WARNING-TRIGGER";
inline const std::string kHashedContent = "content known by its hash\n";

// The data files of the test data set: main.jdf (threats) and extra.jdf (errors, controlled
// applications, multi-component threat).
dataset::Description testDescription();

struct ItemInfo {
    std::string name;
    std::uint32_t type = 0;
    std::string location;
    bool disinfectable = false;
    bool singleComponent = false;
    bool fullScanRequired = false;
    std::optional<std::uint32_t> subtype; // controlled applications
    std::string longName;
};

// Reads every item of a result enumerator (which it resets first).
std::vector<ItemInfo> readItems(OrvexEnumerator* results);

// An initialised engine instance; get() is null when creating it failed (see failure()).
class Engine {
  public:
    Engine();
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    OrvexEngine* get() const { return engine_; }
    const std::string& failure() const { return failure_; }
    ORVEX_RESULT load() { return engine_->slots->LoadVirusData(engine_); }
    ORVEX_RESULT set(const char* name, const char* value);
    std::string get(const char* name);

  private:
    OrvexEngine* engine_ = nullptr;
    std::string failure_;
};

// One scan's answer; owns the result enumerator.
struct ScanOutcome {
    ORVEX_RESULT result = ORVEX_S_OK;
    std::vector<ItemInfo> items;
    OrvexEnumerator* results = nullptr;
    // A scanned file stays open while its items may still write to it.
    std::unique_ptr<testhost::FileStream> stream;
    int descriptor = -1;

    ScanOutcome() = default;
    ScanOutcome(ScanOutcome&& other) noexcept;
    ScanOutcome& operator=(ScanOutcome&&) = delete;
    ~ScanOutcome();
    std::vector<std::string> names() const;
    std::vector<std::string> locations() const;
    // The nth item, with a reference the caller releases.
    OrvexResult* item(std::size_t index) const;
};

ScanOutcome scanStream(OrvexEngine* engine, OrvexStream* stream);
ScanOutcome scanBuffer(OrvexEngine* engine, std::string& bytes);

class EngineTest : public ::testing::Test {
  protected:
    void SetUp() override;

    // Writes the data set and loads it through the engine; the result of LoadVirusData.
    ORVEX_RESULT install(const dataset::Description& description);
    std::string writeFile(const std::string& name, const std::string& content) const;
    std::string readFile(const std::string& path) const;
    ScanOutcome scanFile(const std::string& path, testhost::NotifyHost* notify = nullptr);

    tavrel::testing::ScopedRoot root_;
    Engine engine_;
};

std::string randomBytes(std::size_t size, unsigned seed);

} // namespace orvex::testing
