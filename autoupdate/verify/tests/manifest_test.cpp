/*
 * Tests how a manifest's text is read, from single base64 blocks up to a full open, and how the
 * exceptions print. The grammar table builds signed manifests, alters some of them after signing,
 * and expects a code that tells which stage refused: 4 for the outer layout, 6 for the signature,
 * 7 for the certificate, 8 for the file lines. The remaining tests look at the opened object, at
 * absent files and at the use of an unopened manifest.
 */
#include "autoupdate/verify/tests/verify_fixture.h"

#include <functional>
#include <openssl/err.h>
#include <openssl/x509.h>

namespace tavrel::updatetest {
namespace {

using VerificationTool::ByteStream;
using VerificationTool::Match_base64;

// The first path has a backslash, so the order test can also see it turned into a forward slash.
const std::string kGoodBody = "\"Contents\\a\" 1 " + kDigestA + "\n\"b\" 2 " + kDigestB + "\n";

// Joins the lines and cuts them anew, so the base64 text stays the same and only its line feeds
// move. The last line may be shorter: 100 characters cut at 79 give lines of 79 and 21.
std::string relined(const std::string& base64Lines, std::size_t lineLength) {
    std::string flat;
    for (char c : base64Lines) {
        if (c != '\n') {
            flat.push_back(c);
        }
    }
    std::string lines;
    for (std::size_t offset = 0; offset < flat.size(); offset += lineLength) {
        lines += flat.substr(offset, lineLength) + "\n";
    }
    return lines;
}

struct GrammarCase {
    const char* name;
    std::function<ManifestParts()> manifest;
    int code;
};

std::vector<GrammarCase> grammarCases() {
    const TestPki& pki = sharedPki();
    // The body is captured by copy because the returned function runs after this one has ended.
    // The PKI can be captured by reference, since it is a static object.
    const auto signedBody = [&pki](std::string body) {
        return [&pki, body] { return signedManifest(pki, body); };
    };
    const std::string sha1Digest(40, 'c');
    // The good manifest with one part changed.
    const auto goodWith = [&pki](std::function<void(ManifestParts&)> change) {
        // The change comes after signing, so a changed body no longer fits its signature, while
        // changes elsewhere leave the signed text alone.
        return [&pki, change] {
            ManifestParts parts = signedManifest(pki, kGoodBody);
            change(parts);
            return parts;
        };
    };
    // The bodies that expect 8 are correctly signed: file lines are parsed after the signature and
    // certificate checks, so a bad signature would hide the grammar error behind a 6.
    return {
        {"Good", signedBody(kGoodBody), 0},
        {"Sha1FileDigest", signedBody("\"a\" 1 " + sha1Digest + "\n"), 0},
        {"CommentsAnywhere",
         signedBody("# first\n\"a\" 1 " + kDigestA + "\n# \"not a file\" 9 00\n\"b\" 2 " +
                    kDigestB + "\n#last\n"),
         0},
        {"UpperCaseHex", signedBody("\"a\" 1 " + std::string(63, 'a') + "A\n"), 8},
        {"StarInPath", signedBody("\"a*b\" 1 " + kDigestA + "\n"), 8},
        {"Byte0x80InPath", signedBody("\"a\x80\" 1 " + kDigestA + "\n"), 8},
        {"EmptyPath", signedBody("\"\" 1 " + kDigestA + "\n"), 8},
        {"AbsolutePath", signedBody("\"\\etc\\passwd\" 1 " + kDigestA + "\n"), 8},
        {"DotDotComponent", signedBody("\"Contents\\..\\..\\x\" 1 " + kDigestA + "\n"), 8},
        {"DigestOfOtherLength", signedBody("\"a\" 1 " + std::string(50, 'a') + "\n"), 8},
        {"SizeBeyond32Bits", signedBody("\"a\" 4294967296 " + kDigestA + "\n"), 8},
        {"EmptyBodyLine", signedBody("\"a\" 1 " + kDigestA + "\n\n\"b\" 2 " + kDigestB + "\n"), 8},
        {"BodyStartsWithLineFeed", signedBody("\n\"a\" 1 " + kDigestA + "\n"), 8},
        {"OneBodyByteChanged", goodWith([](ManifestParts& parts) { parts.body[3] = 'x'; }), 6},
        {"NoBodyDelimiter",
         [] {
             // With no delimiter the body reader runs to the end and fails. The signature then
             // stays empty, which throws 6 before the general layout failure 4 can be reported.
             ManifestParts parts;
             parts.body = kGoodBody;
             return parts;
         },
         6},
        {"TrailingData", goodWith([](ManifestParts& parts) { parts.trailing = "x"; }), 4},
        {"BadChainBlock", goodWith([](ManifestParts& parts) {
             // A block without base64 throws 7 only in the signer's place; in the chain it just
             // fails the stream, which gives 4.
             parts.chain.push_back("-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n");
         }),
         4},
        {"Signature79CharacterLines",
         goodWith([](ManifestParts& parts) { parts.signature = relined(parts.signature, 79); }), 0},
        {"Signature80CharacterLine",
         goodWith([](ManifestParts& parts) { parts.signature = relined(parts.signature, 80); }), 6},
        {"Certificate80CharacterLine", goodWith([](ManifestParts& parts) {
             // The markers are set aside first, because relined would otherwise join them with the
             // base64 text. The overlong line then leaves the signer's base64 empty, hence 7 and
             // not 4.
             const std::string begin = "-----BEGIN CERTIFICATE-----\n";
             const std::string end = "-----END CERTIFICATE-----\n";
             const std::string base64 = parts.certificate.substr(
                 begin.size(), parts.certificate.size() - begin.size() - end.size());
             parts.certificate = begin + relined(base64, 80) + end;
         }),
         7},
        {"NoCertificate", goodWith([](ManifestParts& parts) {
             // The chain must go as well, or its first block would be read as the signer's
             // certificate.
             parts.certificate.clear();
             parts.chain.clear();
         }),
         7},
    };
}

class ManifestReading : public VerifyFixture {};

TEST_F(ManifestReading, Grammar) {
    for (const GrammarCase& c : grammarCases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(openCode(c.manifest().text()), c.code);
    }
}

TEST_F(ManifestReading, FilesKeepTheirOrderWithForwardSlashes) {
    VerificationTool::verify manifest;
    // Passing the object in keeps the opened manifest for the checks below; without it openCode
    // uses a local one.
    ASSERT_EQ(openCode(signedManifest(sharedPki(), kGoodBody).text(), &manifest), 0);
    std::vector<std::string> paths;
    for (auto file = manifest.files_begin(); file != manifest.files_end(); ++file) {
        paths.push_back(file->path + " " + std::to_string(file->size));
    }
    EXPECT_EQ(paths, (std::vector<std::string>{"Contents/a 1", "b 2"}));
    EXPECT_EQ(manifest.state, VerificationTool::kStateValid);
}

TEST_F(ManifestReading, MissingFilesAreCode3WithTheirPath) {
    const std::string text = signedManifest(sharedPki(), kGoodBody).text();
    struct Case {
        const char* name;
        std::string removed;
    };
    for (const Case& c : {Case{"RevocationList", listPath()}, Case{"TrustAnchors", anchorPath()},
                          Case{"Manifest", manifestPath()}}) {
        SCOPED_TRACE(c.name);
        // The round before removed one of these files, so all three are written again and exactly
        // one is absent at each open.
        ASSERT_TRUE(sharedPki().writeTrustFiles(installFolder()));
        ASSERT_TRUE(writeWholeFile(manifestPath(), text));
        std::filesystem::remove(c.removed);
        VerificationTool::verify manifest;
        try {
            manifest.open(manifestPath(), anchorPath(), listPath());
            ADD_FAILURE() << "opened";
        } catch (const verify_exceptions::ve_file& failure) {
            EXPECT_EQ(failure.code, 3);
            EXPECT_EQ(failure.path, c.removed);
        }
    }
}

TEST_F(ManifestReading, RequireValidBeforeOpenThrows) {
    VerificationTool::verify manifest;
    // A manifest that was never opened is not in the valid state, so even asking for the iterators
    // throws.
    EXPECT_THROW(manifest.require_valid(), std::logic_error);
    EXPECT_THROW(manifest.files_begin(), std::logic_error);
    EXPECT_EQ(openCode("garbage"), 6);
    EXPECT_THROW(manifest.files_end(), std::logic_error);
}

TEST(Base64Block, LinesAndPadding) {
    struct Case {
        const char* name;
        std::string input;
        bool ok;
        std::string text;
    };
    const std::string line79(79, 'A');
    // The "-" that ends many inputs stands for the start of the next marker, where the reader must
    // stop. A refused block has empty text because the reader hands its text over only on success.
    const std::vector<Case> cases = {
        {"OneLine", "QUJD\n-", true, "QUJD\n"},
        {"OneLinePadded", "QUI=\n-", true, "QUI=\n"},
        {"PaddingOnItsOwnLine", "QUJD\nQQ\n==\n-", true, "QUJD\nQQ\n==\n"},
        {"Line79", line79 + "\n-", true, line79 + "\n"},
        {"Line80", line79 + "A\n-", false, ""},
        {"ThreePaddingCharacters", "QQ===\n", false, ""},
        {"PaddingWithoutLineFeed", "QQ==", false, ""},
        {"Empty", "-", false, ""},
        {"LineWithoutLineFeed", "QUJD", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ByteStream in(c.input);
        std::string text;
        in >> Match_base64{text};
        EXPECT_EQ(!in.fail(), c.ok);
        // The text keeps its line feeds and padding as they were read; nothing is decoded here.
        EXPECT_EQ(text, c.text);
    }
}

TEST(ExceptionOutput, Texts) {
    std::ostringstream out;
    // The "|" shows where the first text ends: ve_file prints no line feed of its own, while the
    // other two do. The subject "a" does not appear in the output.
    out << verify_exceptions::ve_file(8, "/p/manifest.dat") << "|" << verify_exceptions::ve_badsig()
        << verify_exceptions::ve_badcert("a", {"problem one"});
    EXPECT_EQ(out.str(),
              "[BADFILE]: 8: '/p/manifest.dat'|[BADSIG]: 6\n[VE_BADCERT]: 7\nproblem one\n");
}

TEST(ExceptionOutput, CryptErrorTakesTheQueuedOpenSslErrors) {
    ERR_raise_data(ERR_LIB_X509, X509_R_CERT_ALREADY_IN_HASH_TABLE, "detail %d", 7);
    const verify_exceptions::ve_crypt failure("Decoding certificate");
    // The constructor must drain the OpenSSL queue, which belongs to the thread; an error left
    // there would turn up in the report of a later, unrelated failure.
    EXPECT_EQ(ERR_peek_error(), 0u);
    std::ostringstream out;
    out << failure;
    // Only the start and the end are compared, since the part between them is OpenSSL's own
    // wording.
    EXPECT_TRUE(out.str().starts_with("[VE_CRYPT] Decoding certificate\n[Crypt Error]: error:"))
        << out.str();
    EXPECT_TRUE(out.str().ends_with(" :data=detail 7\n")) << out.str();
    EXPECT_EQ(failure.code, 5);
}

} // namespace
} // namespace tavrel::updatetest
