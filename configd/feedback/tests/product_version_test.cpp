/*
 * Writes small property lists to a temporary folder and checks which version text the parser finds
 * in them and which six digits that text becomes. The parser returns nullopt when it finds no
 * version, and productVersionDigits turns that into 000000, so the table can compare digits alone.
 * The later tests look at the parser's own result, at its reuse for several files, and at the
 * number reader intValueOfText.
 */
#include "configd/feedback/product_version.h"
#include "platform/testsupport/testsupport.h"

#include <fstream>
#include <gtest/gtest.h>

namespace tavrel::testing {
namespace {

// The document type goes between the XML declaration and the root element, the only place XML
// allows it.
std::string plist(std::string_view body, std::string_view doctype = "") {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + std::string(doctype) +
           "<plist version=\"1.0\">\n<dict>\n" + std::string(body) + "\n</dict>\n</plist>\n";
}

class ProductVersionTest : public ::testing::Test {
  protected:
    // Binary mode keeps the bytes as given, and the stream is closed before the path is returned,
    // so the parser sees the whole file. A name used again replaces the earlier file.
    std::string write(std::string_view name, std::string_view contents) {
        const std::string path = folder_ / std::string(name);
        std::ofstream(path, std::ios::binary) << contents;
        return path;
    }

    ScopedTempDir folder_;
};

TEST_F(ProductVersionTest, TheTextAfterProductVersionBecomesSixDigits) {
    struct Case {
        const char* what;
        std::string contents;
        std::string expected;
    };
    // Each of exactly three parts becomes two digits: 10.2.13 gives 10, 02, 13. A part is read by
    // its leading number, so x counts as 0 and 6b as 6, while two or four parts give zeros. The
    // character references stand for V and a full stop, so text that arrives in pieces has to be
    // joined before it is compared. A fault in the XML matters only before the version: text
    // already found is kept.
    const Case cases[] = {
        {"plain",
         plist("<key>Product</key><string>X</string>\n"
               "<key>ProductVersion</key>\n<string>9.0.6</string>"),
         "090006"},
        {"white space around", plist("<key> ProductVersion\n</key><string>\n 10.2.13 </string>"),
         "100213"},
        {"text in pieces", plist("<key>Product&#86;ersion</key><string>9&#46;0.6</string>"),
         "090006"},
        {"character data", plist("<key>ProductVersion</key><string><![CDATA[9.1.2]]></string>"),
         "090102"},
        {"parts that are not numbers", plist("<key>ProductVersion</key><string>9.x.6b</string>"),
         "090006"},
        {"two parts", plist("<key>ProductVersion</key><string>9.0</string>"), "000000"},
        {"four parts", plist("<key>ProductVersion</key><string>9.0.6.1</string>"), "000000"},
        {"no version", plist("<key>Product</key><string>X</string>"), "000000"},
        {"key without value", plist("<key>ProductVersion</key>"), "000000"},
        {"broken after the version", plist("<key>ProductVersion</key><string>9.0.6</string><oops>"),
         "090006"},
        {"broken before the version",
         plist("<key>A & B</key><key>ProductVersion</key><string>9.0.6</string>"), "000000"},
        {"binary", std::string("bplist00\xd1\x01\x02", 11), "000000"},
        {"internal entity is not expanded",
         plist("<key>ProductVersion</key><string>&v;</string>",
               "<!DOCTYPE plist [<!ENTITY v \"9.0.6\">]>\n"),
         "000000"},
    };
    for (const Case& file : cases) {
        // A new parser for each file keeps one case from affecting the next; reuse has a test of
        // its own below.
        KVQProductVersionParser parser;
        EXPECT_EQ(
            productVersionDigits(parser.productVersionFromPlist(write("p.plist", file.contents))),
            file.expected)
            << file.what;
    }
}

TEST_F(ProductVersionTest, AnExternalEntityIsNeverRead) {
    // The entity points to a file with a well-formed version, so if it were read the result would
    // be 9.9.9 and not nullopt.
    const std::string secret = write("secret", "9.9.9");
    const std::string path = write(
        "p.plist", plist("<key>ProductVersion</key><string>&v;</string>",
                         "<!DOCTYPE plist [<!ENTITY v SYSTEM \"file://" + secret + "\">]>\n"));
    KVQProductVersionParser parser;
    EXPECT_EQ(parser.productVersionFromPlist(path), std::nullopt);
}

TEST_F(ProductVersionTest, AMissingFileGivesZeros) {
    KVQProductVersionParser parser;
    EXPECT_EQ(parser.productVersionFromPlist(folder_ / "missing.plist"), std::nullopt);
    EXPECT_EQ(productVersionDigits(std::nullopt), "000000");
}

TEST_F(ProductVersionTest, EachParseStartsAfresh) {
    KVQProductVersionParser parser;
    // Has to succeed first: otherwise the nullopt results below would not show that an earlier
    // version is forgotten.
    ASSERT_EQ(parser.productVersionFromPlist(
                  write("a.plist", plist("<key>ProductVersion</key><string>9.0.6</string>"))),
              "9.0.6");
    // A file that ends right after the key leaves nothing armed for the next parse.
    EXPECT_EQ(parser.productVersionFromPlist(write("b.plist", plist("<key>ProductVersion</key>"))),
              std::nullopt);
    // The string here follows another key. If the parser still remembered the key that ended
    // b.plist, it would return 1.2.3.
    EXPECT_EQ(parser.productVersionFromPlist(
                  write("c.plist", plist("<key>Product</key><string>1.2.3</string>"))),
              std::nullopt);
}

TEST(IntValueOfTextTest, LeadingIntegerSaturated) {
    // Leading white space and a sign are accepted, reading stops at the first other character, and
    // a number out of range is held at the nearest limit. The smallest int is written as a
    // subtraction because 2147483648 does not fit an int.
    const std::pair<const char*, int> cases[] = {
        {"42", 42},
        {"  -7x", -7},
        {"+3", 3},
        {"x1", 0},
        {"", 0},
        {"99999999999", 2147483647},
        {"-99999999999", -2147483647 - 1},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(intValueOfText(text), expected) << text;
    }
}

} // namespace
} // namespace tavrel::testing
