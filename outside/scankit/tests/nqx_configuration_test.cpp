/*
 * Checks how the NQX settings get from a property list and the resolver configuration into an
 * engine, and what happens when either is missing, malformed or refused. A test writes the files
 * under a temporary root, calls ConfigureNQX and then compares three things: the options read back
 * from the engine, the logged messages and isNQXConfigured(). That last answer belongs to the
 * process, not to one engine, and follows the latest call. The identifiers and the default
 * dictionary are also tested on their own at the end.
 */
#include "outside/orvex/orvex_abi.h"
#include "outside/orvex/testhost/engine_creation.h"
#include "outside/scankit/nqx_configuration.h"
#include "platform/log/capture.h"
#include "platform/paths/paths.h"
#include "platform/plist/atomic_file.h"
#include "platform/testsupport/testsupport.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdexcept>

namespace scankit {
namespace {

using ::testing::IsEmpty;
using ::testing::MatchesRegex;

// One instance of the engine stand-in, created as the engine bindings create theirs.
class Engine {
  public:
    // Throws when no engine can be made, since the later calls go through its slots; the two setup
    // calls after that merely record a failure.
    Engine() {
        std::string failure;
        engine_ = orvex::testhost::createEngine(&failure);
        if (engine_ == nullptr) {
            throw std::runtime_error("cannot create an engine: " + failure);
        }
        EXPECT_EQ(engine_->slots->InitialiseWithMoniker(engine_, "ScanKit0"), ORVEX_S_OK);
        EXPECT_EQ(engine_->slots->SetConfigDefaults(engine_), ORVEX_S_OK);
    }
    ~Engine() { engine_->slots->Release(engine_); }
    // The destructor releases the engine, so a copy would release it a second time.
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    OrvexEngine* get() const { return engine_; }

    // The engine's read-back of a text option.
    std::string option(const char* name) const {
        char value[512] = {};
        uint32_t length = 0;
        // A negative result means failure. It gives "(failed)" to keep it apart from an option
        // that was not written, which the tests expect to read as empty.
        if (engine_->slots->GetConfigValue(engine_, name, ORVEX_CONFIG_TEXT, sizeof value, value,
                                           &length) < 0) {
            return "(failed)";
        }
        return value;
    }

  private:
    OrvexEngine* engine_ = nullptr;
};

// The default id of the Business edition; the tests spell out the Home edition's where they need
// it.
constexpr const char* kBusinessCustomerID = "c4d2a7e19b3f4c088e5a1f6b2d907e34";
constexpr const char* kUnusableFileMessage = "cant locate NQX plist, reverting to defaults";

class ConfigureNQXTest : public ::testing::Test {
  protected:
    std::string resolvedPath(std::string_view path) const {
        const std::string resolved = tavrel::paths::resolve(path);
        // The temporary root may not have the directories yet, and the writers below do not create
        // them.
        std::filesystem::create_directories(std::filesystem::path(resolved).parent_path());
        return resolved;
    }
    void writeConfiguration(const pl::Dictionary& settings) const {
        ASSERT_TRUE(pl::writeFile(resolvedPath(tavrel::paths::kLiveLookupConfiguration),
                                  pl::Value(settings), pl::Format::Xml));
    }
    void writeConfigurationBytes(const std::string& bytes) const {
        // Writes the bytes as they are, so a test can put something in the file that is no
        // property list.
        std::ofstream(resolvedPath(tavrel::paths::kLiveLookupConfiguration), std::ios::binary)
            << bytes;
    }
    void writeResolverConfiguration(const std::string& text) const {
        std::ofstream(resolvedPath(kResolverConfiguration)) << text;
    }
    std::vector<std::string> errors() const {
        std::vector<std::string> texts;
        for (const tavrel::log::Entry& entry : capture_.records()) {
            // Entries of other levels are marked, not dropped, so a comparison with the expected
            // errors also fails on an unexpected warning or notice.
            texts.push_back(entry.level == tavrel::log::Level::Error
                                ? entry.message
                                : "(not an error) " + entry.message);
        }
        return texts;
    }

    tavrel::testing::ScopedRoot root_;
    tavrel::testing::ScopedEnv osVersion_{"TAVREL_OS_VERSION", "10.8.5"};
    tavrel::log::ScopedLogCapture capture_;
    // Declared last, so the engine is created after the root, the system version and the log
    // capture are in place, and released before they go.
    Engine engine_;
};

// A complete file: with it the tests expect no message about a missing setting. Its values differ
// from the defaults, so a read-back shows which source was used.
const pl::Dictionary kSettings = {
    {"NQXHexIDCustomer", pl::Value("00112233445566778899aabbccddeeff")},
    {"NQXHexIDMachine", pl::Value("8f0e1d2c3b4a59687766554433221100")},
    {"NQXServerList", pl::Value("0203")},
    {"NQXTopLevelDomain", pl::Value("lookup.example")},
    {"NQXTimeout", pl::Value(100)},
};

TEST_F(ConfigureNQXTest, FileSettingsAndFirstThreeDNSServersReachTheEngine) {
    writeConfiguration(kSettings);
    // One server more than the engine has options for; the fourth must be passed over without a
    // logged error.
    writeResolverConfiguration("nameserver 192.0.2.1\nnameserver 192.0.2.2\n"
                               "nameserver 192.0.2.3\nnameserver 192.0.2.4\n");

    EXPECT_TRUE(ConfigureNQX(engine_.get(), ProductEdition::Business));

    EXPECT_EQ(engine_.option("NQXHexIDCustomer"), "00112233445566778899aabbccddeeff");
    EXPECT_EQ(engine_.option("NQXHexIDMachine"), "8f0e1d2c3b4a59687766554433221100");
    EXPECT_EQ(engine_.option("NQXServerList"), "0203");
    EXPECT_EQ(engine_.option("NQXTopLevelDomain"), "lookup.example");
    EXPECT_EQ(engine_.option("NQXDNSIP1"), "192.0.2.1");
    EXPECT_EQ(engine_.option("NQXDNSIP2"), "192.0.2.2");
    EXPECT_EQ(engine_.option("NQXDNSIP3"), "192.0.2.3");
    EXPECT_THAT(errors(), IsEmpty());
    EXPECT_TRUE(isNQXConfigured());
}

TEST_F(ConfigureNQXTest, RefusedDNSServerIsLoggedAndTheNextStillWritten) {
    writeConfiguration(kSettings);
    // The first address is 300 characters long, which the engine refuses.
    writeResolverConfiguration("nameserver " + std::string(300, '1') + "\nnameserver 192.0.2.2\n");

    EXPECT_TRUE(ConfigureNQX(engine_.get(), ProductEdition::Business));

    // The refused server leaves its place empty: the second one still goes to NQXDNSIP2 and does
    // not move up. Unlike a refused setting from the property list, this does not make the
    // configuration fail.
    EXPECT_EQ(engine_.option("NQXDNSIP1"), "");
    EXPECT_EQ(engine_.option("NQXDNSIP2"), "192.0.2.2");
    EXPECT_EQ(errors(), std::vector<std::string>{"failed to set NQX option NQXDNSIP1"});
    EXPECT_TRUE(isNQXConfigured());
}

TEST_F(ConfigureNQXTest, MissingFileGivesTheDefaults) {
    EXPECT_TRUE(ConfigureNQX(engine_.get(), ProductEdition::Business));

    EXPECT_EQ(engine_.option("NQXHexIDCustomer"), kBusinessCustomerID);
    // A fresh id led by the emulated minor version (10.8).
    EXPECT_THAT(engine_.option("NQXHexIDMachine"), MatchesRegex("8[0-9a-f]{31}"));
    EXPECT_EQ(engine_.option("NQXServerList"), "00010203");
    EXPECT_EQ(engine_.option("NQXTopLevelDomain"), "nqx.invalid");
    // No resolver configuration: no DNS server given.
    EXPECT_EQ(engine_.option("NQXDNSIP1"), "");
    // Just the property list is reported; the absent resolver configuration logs nothing.
    EXPECT_EQ(errors(), std::vector<std::string>{kUnusableFileMessage});
    EXPECT_TRUE(isNQXConfigured());

    // The caller's edition chooses the default customer id.
    EXPECT_TRUE(ConfigureNQX(engine_.get(), ProductEdition::Home));
    EXPECT_EQ(engine_.option("NQXHexIDCustomer"), "5b7e19f03c2d4f61a0b76d2e8c1f4a3b");
}

TEST_F(ConfigureNQXTest, MalformedFileGivesTheDefaults) {
    const std::pair<const char*, std::string> cases[] = {
        {"not a property list", "NQXServerList = 0203"},
        {"truncated XML", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>NQX"},
        {"truncated binary", std::string("bplist00\xd1\x01\x02", 11)},
        {"empty file", ""},
    };
    for (const auto& [why, bytes] : cases) {
        // Drops the messages of the case before, so the comparison below expects exactly one for
        // each file.
        capture_.clear();
        writeConfigurationBytes(bytes);
        EXPECT_TRUE(ConfigureNQX(engine_.get(), ProductEdition::Business)) << why;
        EXPECT_EQ(engine_.option("NQXHexIDCustomer"), kBusinessCustomerID) << why;
        EXPECT_EQ(engine_.option("NQXServerList"), "00010203") << why;
        EXPECT_EQ(engine_.option("NQXTopLevelDomain"), "nqx.invalid") << why;
        EXPECT_EQ(errors(), std::vector<std::string>{kUnusableFileMessage}) << why;
    }
}

TEST_F(ConfigureNQXTest, FileThatIsNotADictionaryGivesTheDefaults) {
    // A well-formed property list with an array at its top: it can be parsed, but holds no
    // settings by key, and is reported like an unreadable file.
    ASSERT_TRUE(pl::writeFile(resolvedPath(tavrel::paths::kLiveLookupConfiguration),
                              pl::Value(pl::Array{pl::Value("NQXServerList")}),
                              pl::Format::Binary));
    EXPECT_TRUE(ConfigureNQX(engine_.get(), ProductEdition::Business));
    EXPECT_EQ(engine_.option("NQXServerList"), "00010203");
    EXPECT_EQ(errors(), std::vector<std::string>{kUnusableFileMessage});
}

TEST_F(ConfigureNQXTest, MissingOrNonTextSettingsTakeTheirFallbacks) {
    pl::Dictionary settings = kSettings;
    settings.erase("NQXServerList");
    settings.erase("NQXHexIDMachine");
    // A number where text is expected counts as missing and is logged as such.
    settings["NQXTopLevelDomain"] = pl::Value(42);
    writeConfiguration(settings);

    EXPECT_TRUE(ConfigureNQX(engine_.get(), ProductEdition::Business));

    EXPECT_EQ(engine_.option("NQXHexIDCustomer"), "00112233445566778899aabbccddeeff");
    // A file that merely lacks the machine id gives this fixed one, whereas a missing file gives a
    // freshly generated one.
    EXPECT_EQ(engine_.option("NQXHexIDMachine"), "a7c40e9b2f61d85c3e0b7a19f4d2c668");
    EXPECT_EQ(engine_.option("NQXServerList"), "00010203");
    EXPECT_EQ(engine_.option("NQXTopLevelDomain"), "nqx.invalid");
    // One message for each fallback, and none for the customer id, which the file does hold.
    EXPECT_EQ(errors(), (std::vector<std::string>{"missing setting NQXHexIDMachine",
                                                  "missing setting NQXServerList",
                                                  "missing setting NQXTopLevelDomain"}));
}

TEST_F(ConfigureNQXTest, RefusedSettingStopsThereAndIsNotConfigured) {
    // Longer than the engine accepts for a text option, so the write is refused. A refused
    // customer id has its value in the message, a refused server list just its name.
    const std::string tooLong(300, 'a');
    struct Case {
        const char* key;
        std::string message;
        std::vector<std::string> writtenBefore;
        std::vector<std::string> notWritten;
    };
    // The settings are written in the order customer id, machine id, server list, domain. A
    // refused server list therefore leaves the first two in the engine, as nothing is undone, and
    // the domain is not reached.
    const Case cases[] = {
        {"NQXHexIDCustomer",
         "invalid parameter: NQXHexIDCustomer : " + tooLong,
         {},
         {"NQXHexIDCustomer", "NQXHexIDMachine", "NQXServerList", "NQXTopLevelDomain"}},
        {"NQXServerList",
         "invalid parameter: NQXServerList",
         {"NQXHexIDCustomer", "NQXHexIDMachine"},
         {"NQXServerList", "NQXTopLevelDomain"}},
    };
    for (const Case& c : cases) {
        // Needs an engine that no call has configured: engine_ gets the full settings just below,
        // so its options could not show where the writing stopped.
        Engine engine;
        writeConfiguration(kSettings);
        // Succeeds first so that isNQXConfigured() is true, and the refused call has to turn it
        // back to false.
        ASSERT_TRUE(ConfigureNQX(engine_.get(), ProductEdition::Business));
        ASSERT_TRUE(isNQXConfigured());
        capture_.clear();

        pl::Dictionary settings = kSettings;
        settings[c.key] = pl::Value(tooLong);
        writeConfiguration(settings);
        EXPECT_FALSE(ConfigureNQX(engine.get(), ProductEdition::Business)) << c.key;

        EXPECT_FALSE(isNQXConfigured()) << c.key;
        EXPECT_EQ(errors(), std::vector<std::string>{c.message}) << c.key;
        for (const std::string& name : c.writtenBefore) {
            EXPECT_NE(engine.option(name.c_str()), "") << c.key << " " << name;
        }
        for (const std::string& name : c.notWritten) {
            EXPECT_EQ(engine.option(name.c_str()), "") << c.key << " " << name;
        }
    }
}

TEST_F(ConfigureNQXTest, NoEngineIsNotConfigured) {
    writeConfiguration(kSettings);
    ASSERT_TRUE(ConfigureNQX(engine_.get(), ProductEdition::Business));
    // A null engine is answered with false, and it also clears the state left by the successful
    // call above.
    EXPECT_FALSE(ConfigureNQX(nullptr, ProductEdition::Business));
    EXPECT_FALSE(isNQXConfigured());
}

TEST(IsNQXConfiguredDeathTest, NotConfiguredBeforeAnyConfigureNQX) {
    // The child runs this test alone in a fresh process, so nothing configured before it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The exit code carries the answer to the parent: 0 stands for not configured.
    EXPECT_EXIT(std::exit(isNQXConfigured() ? 1 : 0), ::testing::ExitedWithCode(0), "");
}

TEST(NQXIdentifiersTest, CustomerIDFollowsTheEdition) {
    EXPECT_EQ(GenerateCustomerID(ProductEdition::Business), kBusinessCustomerID);
    EXPECT_EQ(GenerateCustomerID(ProductEdition::Home), "5b7e19f03c2d4f61a0b76d2e8c1f4a3b");
}

TEST(NQXIdentifiersTest, MachineIDsAreFreshAndLedByTheMinorVersion) {
    tavrel::testing::ScopedEnv osVersion("TAVREL_OS_VERSION", "10.7.5");
    const std::string first = GenerateMachineID();
    // The 7 comes from 10.7.5; with the 31 hex digits after it the id has 32 characters, as many
    // as a customer id.
    EXPECT_THAT(first, MatchesRegex("7[0-9a-f]{31}"));
    EXPECT_NE(GenerateMachineID(), first);
}

// at() throws for an absent key, which fails the test. The numeric settings must be numbers and
// not text. The machine id is checked by type alone, because a new one is generated each time.
TEST(NQXIdentifiersTest, DefaultDictionaryHoldsEveryKey) {
    tavrel::testing::ScopedRoot root;
    const pl::Dictionary defaults = defaultNQXDictionary(ProductEdition::Business);
    EXPECT_EQ(defaults.at("NQXHexIDCustomer"), pl::Value(kBusinessCustomerID));
    EXPECT_EQ(defaults.at("NQXServerList"), pl::Value("00010203"));
    EXPECT_EQ(defaults.at("NQXTopLevelDomain"), pl::Value("nqx.invalid"));
    EXPECT_EQ(defaults.at("NQXTimeout"), pl::Value(250));
    EXPECT_EQ(defaults.at("NQXTTLFile"), pl::Value(60));
    EXPECT_EQ(defaults.at("NQXMaxSessions"), pl::Value(10));
    EXPECT_TRUE(defaults.at("NQXHexIDMachine").isString());
}

} // namespace
} // namespace scankit
