// The subtype list of controlled applications: names by number, and lists that are refused
// whole (a document type, entities, links, FIFOs, wrong roots) without reaching the network or
// the file system beyond the one file.
#include "outside/scankit/pxr_scanner.h"
#include "platform/testsupport/testsupport.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Gives each test a fresh temporary folder, so a list left by one test cannot be read by another.
class PXRScannerTest : public ::testing::Test {
  protected:
    // Reuses one path, so a later call replaces the earlier list. The unnamed stream is destroyed
    // at the end of its statement, which flushes and closes the file before a scanner can open it.
    std::string write(const std::string& text) {
        const std::string path = folder_.path() + "/pxr.xml";
        std::ofstream(path, std::ios::trunc) << text;
        return path;
    }
    tavrel::testing::ScopedTempDir folder_;
};

TEST_F(PXRScannerTest, NamesSubtypesByNumber) {
    const scankit::KVQPXRScanner scanner(write(R"(<?xml version="1.0" encoding="UTF-8"?>
<pxr version="1">
  <!-- the product's list -->
  <subtype number="3" name="Remote administration tool"/>
  <subtype number="4294967295" name="Caf&#233; &amp; more"/>
  <subtype number="9" name=""/>
  <subtype number="-1" name="negative"/>
  <subtype number="12x" name="not a number"/>
  <subtype name="no number"/>
  <other number="5" name="not a subtype"/>
  <subtype number="6" name="first"/>
  <subtype number="6" name="second"/>
</pxr>)"));
    // The number -1 would wrap to 4294967295 in 32 bits, and that entry comes later in the list,
    // so reading it as a number would replace the accented name expected below.
    EXPECT_EQ(scanner.getNameForSubtype(3), "Remote administration tool");
    EXPECT_EQ(scanner.getNameForSubtype(4294967295u), "Caf\xc3\xa9 & more");
    // A repeated number keeps its last name.
    EXPECT_EQ(scanner.getNameForSubtype(6), "second");
    // 0 would appear if a missing number were read as zero, and 12 if "12x" were read up to its
    // first letter; 5 belongs to another element and 9 has an empty name.
    for (const std::uint32_t unnamed : {0u, 5u, 9u, 12u}) {
        EXPECT_EQ(scanner.getNameForSubtype(unnamed), std::nullopt) << unnamed;
    }
    EXPECT_EQ(scanner.count(), 3u);
}

TEST_F(PXRScannerTest, RefusedListsNameNothing) {
    // The file exists and can be read, so a parser that resolved the entity would produce a name
    // and a count of 1.
    const std::string secret = folder_.path() + "/secret.txt";
    std::ofstream(secret) << "root's secret";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"external entity", "<?xml version=\"1.0\"?><!DOCTYPE pxr [<!ENTITY s SYSTEM \"file://" +
                                secret + "\">]><pxr><subtype number=\"1\" name=\"&s;\"/></pxr>"},
        {"expanding entities",
         "<?xml version=\"1.0\"?><!DOCTYPE pxr [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b "
         "\"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">]><pxr><subtype number=\"1\" name=\"&b;\"/></pxr>"},
        {"network DTD", "<?xml version=\"1.0\"?><!DOCTYPE pxr SYSTEM \"http://192.0.2.1/pxr.dtd\">"
                        "<pxr><subtype number=\"1\" name=\"x\"/></pxr>"},
        {"wrong root", "<plist><subtype number=\"1\" name=\"x\"/></plist>"},
        {"not well-formed", "<pxr><subtype number=\"1\" name=\"x\"></pxr>"},
        {"empty", ""},
    };
    for (const auto& [what, text] : cases) {
        const scankit::KVQPXRScanner scanner(write(text));
        EXPECT_EQ(scanner.count(), 0u) << what;
        EXPECT_EQ(scanner.getNameForSubtype(1), std::nullopt) << what;
    }

    // Missing, a link, a FIFO.
    EXPECT_EQ(scankit::KVQPXRScanner(folder_.path() + "/missing.xml").count(), 0u);
    // The same file loads with one entry when opened directly, so the zero for the link comes from
    // the link and not from the contents.
    const std::string real = write("<pxr><subtype number=\"1\" name=\"x\"/></pxr>");
    EXPECT_EQ(scankit::KVQPXRScanner(real).count(), 1u);
    const std::string link = folder_.path() + "/link.xml";
    ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
    EXPECT_EQ(scankit::KVQPXRScanner(link).count(), 0u);
    const std::string fifo = folder_.path() + "/fifo.xml";
    // Nothing writes to the FIFO, so a plain blocking open for reading would hang here instead of
    // failing.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(scankit::KVQPXRScanner(fifo).count(), 0u);
}

} // namespace
