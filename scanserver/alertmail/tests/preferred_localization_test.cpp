/*
 * Checks which string table ss_msg_init picks when it is given no language, and that a language it
 * is given overrides the process preference. The tables are written as property lists into a
 * temporary tree that TAVREL_ROOT points to, so an installed product's tables play no part.
 */
#include "platform/plist/codec.h"
#include "platform/testsupport/testsupport.h"
#include "scanserver/alertmail/preferred_localization.h"
#include "scanserver/alertmail/ss_msg.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace tavrel {
namespace {

class PreferredLocalizationTest : public ::testing::Test {
  protected:
    // The table and the preferred language are process-wide, so both are cleared here lest they
    // leak into the next test.
    ~PreferredLocalizationTest() override {
        ss_msg_destroy();
        nsrunloop_set_language("");
    }

    void writeTable(const std::string& localization, const std::string& unknownFile) {
        std::filesystem::path folder = std::filesystem::path(root_.path()) /
                                       "Library/Tavrel Anti-Virus/TavrelAntiVirus.app/Contents/"
                                       "Resources" /
                                       (localization + ".lproj");
        std::filesystem::create_directories(folder);
        auto encoded = pl::encode(
            pl::Value(pl::Dictionary{{"Unknown file", pl::Value(unknownFile)}}), pl::Format::Xml);
        std::ofstream(folder / "Localizable.strings", std::ios::binary)
            .write(reinterpret_cast<const char*>(encoded.bytes->data()),
                   static_cast<std::streamsize>(encoded.bytes->size()));
    }

    // root_ comes first because rootEnv_ takes its path; on destruction the variable is restored
    // before the folder goes.
    testing::ScopedTempDir root_;
    testing::ScopedEnv rootEnv_{"TAVREL_ROOT", root_.path().c_str()};
};

TEST_F(PreferredLocalizationTest, TablesLoadedWithoutALanguageFollowTheProcessPreference) {
    writeTable("English", "Unknown file");
    writeTable("German", "Unbekannte Datei");

    struct Case {
        const char* preference;
        const char* expected;
    } cases[] = {
        {"German", "Unbekannte Datei"},
        {"English", "Unknown file"},
        {"French", "Unknown file"}, // no table of its own: English
        {"", "Unknown file"},       // no preference: English
    };
    // Each ss_msg_init replaces the table of the round before, so no ss_msg_destroy is needed in
    // between. The "French" round follows "English" and relies on the second load, of the fallback
    // table.
    for (const Case& c : cases) {
        nsrunloop_set_language(c.preference);
        ss_msg_init("");
        EXPECT_EQ(ss_msg_string("Unknown file"), c.expected) << c.preference;
    }
    nsrunloop_set_language("German");
    EXPECT_EQ(preferredLocalizations(), std::vector<std::string>{"German"});
    ss_msg_init("English"); // a language given wins
    EXPECT_EQ(ss_msg_string("Unknown file"), "Unknown file");
}

} // namespace
} // namespace tavrel
