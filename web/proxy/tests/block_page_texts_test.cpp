// The block pages' texts: which localization answers for a language list, what a tag may name,
// how a text is cut to the engine's buffer, and tables that cannot be trusted or read.

#include "platform/log/capture.h"
#include "platform/testsupport/testsupport.h"
#include "web/proxy/block_page_texts.h"
#include "web/proxy/ztk_proxy.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using tavrel::web::BlockPageTexts;

constexpr const char* kTitle = "TRANSLATED_RISK_TITLE";

// The shipped bundle, copied into a folder of the test's own, with changes.
class Bundle {
  public:
    // Only Contents is made beforehand. The recursive copy creates Resources itself, so the .lproj
    // folders land directly under Contents/Resources, where table() looks for them.
    Bundle() {
        fs::create_directories(fs::path(dir_ / "Contents"));
        fs::copy(std::string(TAVREL_WEBD_BUNDLE_SOURCE) + "/Contents/Resources",
                 fs::path(dir_ / "Contents/Resources"), fs::copy_options::recursive);
    }
    std::string table(const std::string& localization) const {
        return dir_ / ("Contents/Resources/" + localization + ".lproj/blockpages.strings");
    }
    // Writes a table holding only these texts.
    void write(const std::string& localization, const std::map<std::string, std::string>& texts) {
        // Truncating drops every shipped text of that localization, which is how a test makes a
        // localization lack a key. Keys and texts go in without XML escaping, so they must not
        // hold & or <.
        std::ofstream out(table(localization), std::ios::trunc);
        out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
        for (const auto& [key, text] : texts) {
            out << "<key>" << key << "</key><string>" << text << "</string>\n";
        }
        out << "</dict>\n</plist>\n";
    }
    const std::string& path() const { return dir_.path(); }

  private:
    tavrel::testing::ScopedTempDir dir_;
};

std::string titleIn(const std::string& localization) {
    // One instance serves all tests and reads the source bundle, not a test's changed copy, so the
    // expected titles stay right whatever a Bundle has done to its own tables.
    static const BlockPageTexts shipped(TAVREL_WEBD_BUNDLE_SOURCE);
    return shipped.translate(localization, kTitle);
}

TEST(BlockPageTextsTest, LanguageListChoosesTheLocalization) {
    struct Case {
        std::string languages;
        std::string localization; // whose title is expected
    };
    const std::vector<Case> cases = {
        {"de", "de"},
        {"fr-CA,de", "de"},    // no fr_CA: the first pass finds German
        {"de-AT,fr", "fr"},    // no de_AT: the first pass finds French
        {"de-AT", "de"},       // the second pass, by the first part
        {"pt-BR,fr-CA", "en"}, // the second pass ends at pt
        {"zh_hans", "en"},     // not a tag
        {"ja", "ja"},
        {"", "en"},
        {"../../tmp", "en"},
        {"../en.lproj/../de", "en"},
        {"de/../fr", "en"},
        {"x;q=abc,de", "de"}, // the malformed item is skipped, the next one used
        {"toolongtag,de", "de"},
        {" de", "en"}, // tags are used as they stand: a blank is no tag
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.languages);
        // Both sides go through translate(), so the table need not repeat the texts. Two
        // localizations with equal titles would pass unnoticed, hence the literal and inequality
        // checks after the loop.
        EXPECT_EQ(titleIn(c.languages), titleIn(c.localization));
    }
    EXPECT_EQ(titleIn("zh-CN"), "\u5df2\u963b\u6b62\u8bbf\u95ee\u6b64\u7f51\u7ad9");
    EXPECT_EQ(titleIn("zh-TW"), "\u5df2\u5c01\u9396\u5b58\u53d6\u6b64\u7db2\u7ad9");
    EXPECT_NE(titleIn("de"), titleIn("en"));
    EXPECT_NE(titleIn("fr"), titleIn("en"));
}

TEST(BlockPageTextsTest, ThousandTagsFallBackToTheDevelopmentLocalization) {
    std::string languages;
    // Builds "x0,x1,...,x999", a list in which no item names a localization.
    for (int i = 0; i < 1000; ++i) {
        languages += (i == 0 ? "" : ",") + std::string("x") + std::to_string(i);
    }
    EXPECT_EQ(titleIn(languages), titleIn("en"));
    // The French tag is item 1001 and still counts: a long list is searched to its end, not cut
    // off.
    EXPECT_EQ(titleIn(languages + ",fr"), titleIn("fr"));
}

TEST(BlockPageTextsTest, LocalizationLackingTheKeyGivesWayToTheSecondPass) {
    Bundle bundle;
    bundle.write("de", {{"web protection", "Webschutz"}});
    const BlockPageTexts texts(bundle.path());
    // The first pass reaches de, whose table now lacks the title. The second pass then takes fr
    // from the first part of fr-CA.
    EXPECT_EQ(texts.translate("fr-CA,de", kTitle), titleIn("fr"));
    EXPECT_EQ(texts.translate("fr-CA,de", "web protection"), "Webschutz");
    // With the key in no table, the key itself comes back.
    EXPECT_EQ(texts.translate("de", "NO_SUCH_KEY"), "NO_SUCH_KEY");
}

TEST(BlockPageTextsTest, UntrustedOrMalformedTablesAreLoggedOnceAndUnused) {
    // Without root the chown below could not work, so the test fails here with the reason instead
    // of being skipped.
    if (::geteuid() != 0) {
        GTEST_FAIL() << "needs root to give a table to another user";
    }
    Bundle bundle;
    ASSERT_EQ(::chown(bundle.table("de").c_str(), tavrel::testing::kPlainUserId,
                      tavrel::testing::kPlainUserId),
              0);
    std::ofstream(bundle.table("fr"), std::ios::trunc) << "\x01garbage<plist";
    // The capture starts before the BlockPageTexts exists, so that messages logged while it is
    // being built are counted too.
    tavrel::log::ScopedLogCapture capture;
    const BlockPageTexts texts(bundle.path());
    EXPECT_EQ(texts.translate("de", kTitle), titleIn("en"));
    EXPECT_EQ(texts.translate("fr", kTitle), titleIn("en"));
    EXPECT_EQ(texts.translate("it", kTitle), titleIn("it"));
    std::vector<std::string> lines;
    for (const std::string& message : capture.messages()) {
        if (message.starts_with("Ignoring ")) {
            lines.push_back(message);
        }
    }
    // One line for each of the two bad tables, and none for the healthy Italian one.
    ASSERT_EQ(lines.size(), 2u);
    // The order of the two lines is left open: if the first does not name de.lproj, the second
    // must.
    EXPECT_NE(lines[0].find("de.lproj") == std::string::npos ? lines[1].find("de.lproj")
                                                             : lines[0].find("de.lproj"),
              std::string::npos);
}

TEST(TranslateCallbackTest, CopiesWholeCharactersAndCountsWithoutTheNul) {
    struct Case {
        std::string text;
        std::size_t capacity;
        std::size_t copied;
    };
    std::string accents;
    for (int i = 0; i < 2500; ++i) {
        accents += "\xc3\xa9"; // 5,000 bytes of two-byte characters
    }
    // One byte is kept for the NUL. "Adresse" has 7 bytes, so 8 hold it whole and 7 hold 6. For
    // the accents, 4096 leaves 4095 bytes, an odd number, so the half character is dropped and
    // 4094 remain. A three-byte character does not fit into capacity 3, which leaves 2.
    const std::vector<Case> cases = {
        {"Adresse", 4096, 7},   {"Adresse", 8, 7},       {"Adresse", 7, 6},
        {"Adresse", 1, 0},      {accents, 4096, 4094},   {accents, 4095, 4094},
        {"\xe7\xbd\x91", 3, 0}, {"a\xe7\xbd\x91", 4, 1}, {"", 16, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.text.size()) + " into " + std::to_string(c.capacity));
        // The filler is not zero, so the check for the NUL passes only if the function wrote one.
        std::string buffer(c.capacity, '\x7f');
        EXPECT_EQ(tavrel::web::copyTranslation(c.text, buffer.data(), buffer.size()), c.copied);
        EXPECT_EQ(buffer[c.copied], '\0');
        EXPECT_EQ(buffer.substr(0, c.copied), c.text.substr(0, c.copied));
    }
    // With capacity 0 there is no room even for the NUL, so the byte must stay untouched.
    char none = 'x';
    EXPECT_EQ(tavrel::web::copyTranslation("abc", &none, 0), 0u);
    EXPECT_EQ(none, 'x');
}

TEST(TranslateCallbackTest, AnswersFromTheDaemonsBundleUnderTheRoot) {
    tavrel::testing::ScopedRoot root;
    // The bundle has to stand under the test's root before the first blockPageText call looks for
    // it.
    const std::string bundle = root.path() + "/Library/Tavrel Anti-Virus/TavrelWebD.app";
    fs::create_directories(bundle + "/Contents");
    fs::copy(std::string(TAVREL_WEBD_BUNDLE_SOURCE) + "/Contents/Resources",
             bundle + "/Contents/Resources", fs::copy_options::recursive);
    char buffer[4096];
    const std::size_t count =
        tavrel::web::ZTKProxy::blockPageText(buffer, sizeof buffer, "de-AT", kTitle);
    EXPECT_EQ(std::string(buffer, count), titleIn("de"));
}

} // namespace
