/*
 * Checks how an update configuration in XML becomes a dictionary of obscured credentials, and
 * under which conditions its file is read at all. The first four tests hand the XML text straight
 * to ExtractDzrCredentialsFromDzrXmlConfig. The last one starts from the file:
 * KbqDecryptFileToString checks and restores it, and managedUpdateCredentials takes the result on
 * to the dictionary.
 */
#include "configd/keychain/managed_credentials.h"
#include "configd/keychain/tests/keychain_fixture.h"
#include "foundation/crypto/kbqcoder.h"
#include "platform/paths/paths.h"
#include "platform/testsupport/testsupport.h"

#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace tavrel {
namespace {

// Builds an expected entry. Both keys are present even when the document lacks one of the values,
// which then stands as an obscured empty string. Comparing entries this way needs encryptString to
// give the same output for the same input.
pl::Value credentials(std::string_view userName, std::string_view password) {
    return pl::Value(pl::Dictionary{{"CredentialsUserName", pl::Value(encryptString(userName))},
                                    {"CredentialsPassword", pl::Value(encryptString(password))}});
}

TEST(ManagedCredentialsTest, EachLocationElementGivesOneEntry) {
    // The Windows block comes first and must be skipped, so "wrong" may not appear in the result.
    // A server element is read by UserName and UserPassword, a proxy by ProxyUserName and
    // ProxyUserPassword, which is why the plain UserName on the second proxy has no effect.
    const std::string document = R"(<?xml version="1.0"?>
<csc:Config xmlns:csc="com.tavrel\vtrn\csc">
  <AUConfig platform="Windows"><primary_location><server UserName="wrong"/></primary_location></AUConfig>
  <AUConfig platform="MacOSX">
    <primary_location>
      <server UserName="pu" UserPassword="pp"/>
      <proxy ProxyUserName="ppu" ProxyUserPassword="ppp"/>
    </primary_location>
    <secondary_location>
      <server UserName="su"/>
      <proxy ProxyUserName="spu" ProxyUserPassword="spp" UserName="ignored"/>
    </secondary_location>
  </AUConfig>
</csc:Config>)";
    EXPECT_EQ(ExtractDzrCredentialsFromDzrXmlConfig(document),
              (pl::Dictionary{{"PrimaryServerCredentials", credentials("pu", "pp")},
                              {"PrimaryServerProxyCredentials", credentials("ppu", "ppp")},
                              {"SecondaryServerCredentials", credentials("su", "")},
                              {"SecondaryServerProxyCredentials", credentials("spu", "spp")}}));
}

// Locations and proxies that the document does not mention get no key at all, rather than an entry
// with empty values.
TEST(ManagedCredentialsTest, OnlyAPrimaryServerGivesOnlyItsEntry) {
    EXPECT_EQ(ExtractDzrCredentialsFromDzrXmlConfig(
                  R"(<c><AUConfig platform="MacOSX"><primary_location><server UserName="u"
                     UserPassword="p"/></primary_location></AUConfig></c>)"),
              (pl::Dictionary{{"PrimaryServerCredentials", credentials("u", "p")}}));
}

TEST(ManagedCredentialsTest, DocumentsWithoutAConfigurationForThePlatformGiveNothing) {
    // These give std::nullopt, not an empty dictionary. In the last case the platform is right,
    // but the element sits one level too deep: it has to be a direct child of the root.
    for (std::string_view text : {
             std::string_view(""),
             std::string_view("not xml at all"),
             std::string_view(R"(<c><AUConfig platform="Windows"/></c>)"),
             std::string_view(R"(<c><inner><AUConfig platform="MacOSX"/></inner></c>)"),
         }) {
        EXPECT_EQ(ExtractDzrCredentialsFromDzrXmlConfig(text), std::nullopt) << text;
    }
    // Tidied, not refused: an unclosed document still yields what it holds.
    EXPECT_EQ(ExtractDzrCredentialsFromDzrXmlConfig(
                  R"(<c><AUConfig platform="MacOSX"><primary_location><server UserName="u">)"),
              (pl::Dictionary{{"PrimaryServerCredentials", credentials("u", "")}}));
}

TEST(ManagedCredentialsTest, ExternalEntitiesAreNeverLoaded) {
    testing::ScopedTempDir folder;
    const std::string secret = folder / "secret.txt";
    // The file really exists and is readable, so a parser that loaded the entity would put its
    // text into the user name.
    std::ofstream(secret) << "file-contents";
    const std::string document = "<!DOCTYPE c [<!ENTITY leak SYSTEM \"file://" + secret +
                                 "\">]><c><AUConfig platform=\"MacOSX\"><primary_location>"
                                 "<server UserName=\"&leak;\"/></primary_location></AUConfig></c>";
    std::optional<pl::Dictionary> extracted = ExtractDzrCredentialsFromDzrXmlConfig(document);
    // Two outcomes are accepted: no result at all, or an entry whose user name lacks the file's
    // text.
    if (extracted) {
        const pl::Value* userName =
            extracted->at("PrimaryServerCredentials").find("CredentialsUserName");
        ASSERT_NE(userName, nullptr);
        // The value has to be restored first, since a search in the obscured text would miss the
        // contents even if they were there.
        EXPECT_EQ(decryptString(*userName->ifString()).find("file-contents"), std::string::npos);
    }
}

TEST(ManagedCredentialsTest, TheFileIsReadOnlyWhenTrustedAndRestoredWithKbqcoder) {
    testing::ScopedRoot root;
    const std::string path = paths::resolve(paths::kManagedUpdateConfigurationXml);
    // No path and no file both give std::nullopt, while managedUpdateCredentials turns the same
    // situation into an empty dictionary.
    EXPECT_EQ(KbqDecryptFileToString(std::nullopt), std::nullopt);
    EXPECT_EQ(KbqDecryptFileToString(path), std::nullopt);
    EXPECT_TRUE(managedUpdateCredentials().empty());

    const std::string document =
        R"(<c><AUConfig platform="MacOSX"><secondary_location><proxy ProxyUserName="x"/>)"
        R"(</secondary_location></AUConfig></c>)";
    // The test's own effective user is the owner, so this part runs without root. Mode 0644 lets
    // only the owner write.
    testing::writeFileWithOwner(path, encryptString(document), ::geteuid(), 0644);
    EXPECT_EQ(KbqDecryptFileToString(path), document);
    EXPECT_EQ(managedUpdateCredentials(),
              (pl::Dictionary{{"SecondaryServerProxyCredentials", credentials("x", "")}}));

    // Content and owner are the same as before; only the write bits for group and others (022) are
    // added, so the refusal comes from the mode alone.
    testing::writeFileWithOwner(path, encryptString(document), ::geteuid(), 0666);
    EXPECT_EQ(KbqDecryptFileToString(path), std::nullopt);
    // The bytes 0xff and 0xfe cannot occur in UTF-8, so the file does not read as text and gives
    // std::nullopt.
    testing::writeFileWithOwner(path, "\xff\xfe not text", ::geteuid(), 0644);
    EXPECT_EQ(KbqDecryptFileToString(path), std::nullopt);
    // Readable text that was never obscured gets through the reading but restores to an empty
    // string, so callers must expect an empty result as well as std::nullopt.
    testing::writeFileWithOwner(path, "not obscured", ::geteuid(), 0644);
    EXPECT_EQ(KbqDecryptFileToString(path), "");
}

} // namespace
} // namespace tavrel
