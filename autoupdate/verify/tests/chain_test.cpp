/*
 * Checks which signers, certificate chains and revocation lists let a manifest open, and which
 * failure code the others give. A table pairs a manifest builder with the age of the lists and the
 * expected code; the later tests replace one trust file or look into the thrown exception. Each
 * test signs with the shared PKI and starts from the trust files that the fixture's constructor
 * wrote.
 */
#include "autoupdate/verify/tests/verify_fixture.h"

#include <functional>

namespace tavrel::updatetest {
namespace {

// Opening a manifest does not look at the files it lists, so this entry needs no file on disk.
const std::string kBody = "\"Contents\\a\" 1 " + kDigestA + "\n";

// The manifest is held as a function so that it is built when its case runs. Code 0 means opened,
// 5 a cryptographic error, 6 a bad signature and 7 a bad certificate.
struct ChainCase {
    const char* name;
    std::function<ManifestParts(const TestPki&)> manifest;
    ListAge lists;
    int code;
};

ManifestParts signedBy(const TestPki& pki, SignerKind kind) {
    return signedManifest(pki, kBody, kind);
}

std::vector<ChainCase> chainCases() {
    return {
        {"IntermediateInManifest", [](const TestPki& p) { return signedBy(p, SignerKind::Good); },
         ListAge::Current, 0},
        {"IntermediateAbsent",
         [](const TestPki& p) {
             ManifestParts parts = signedBy(p, SignerKind::Good);
             // The signature still verifies without the chain, so the refusal comes from the
             // certificate path (7) and not from the signature (6).
             parts.chain.clear();
             return parts;
         },
         ListAge::Current, 7},
        {"ForeignRoot", [](const TestPki& p) { return signedBy(p, SignerKind::Foreign); },
         ListAge::Current, 7},
        {"Expired", [](const TestPki& p) { return signedBy(p, SignerKind::Expired); },
         ListAge::Current, 7},
        {"NotYetValid", [](const TestPki& p) { return signedBy(p, SignerKind::NotYetValid); },
         ListAge::Current, 7},
        {"Revoked", [](const TestPki& p) { return signedBy(p, SignerKind::Revoked); },
         ListAge::Current, 7},
        {"TlsServerOnlyLeaf",
         [](const TestPki& p) { return signedBy(p, SignerKind::TlsServerOnly); }, ListAge::Current,
         7},
        {"Sha1Signature",
         [](const TestPki& p) { return signedManifest(p, kBody, SignerKind::Good, EVP_sha1()); },
         ListAge::Current, 6},
        {"SignatureWithoutLastLineFeed",
         [](const TestPki& p) {
             // The signature is made over the body without its last line feed, while the manifest
             // carries the whole body: the signed text is one byte shorter than the text checked.
             ManifestParts parts = signedManifest(p, kBody.substr(0, kBody.size() - 1));
             parts.body = kBody;
             return parts;
         },
         ListAge::Current, 6},
        {"ListsPastNextUpdateStillPass",
         [](const TestPki& p) { return signedBy(p, SignerKind::Good); }, ListAge::PastNextUpdate,
         0},
        {"ListsPastNextUpdateStillRevoke",
         [](const TestPki& p) { return signedBy(p, SignerKind::Revoked); }, ListAge::PastNextUpdate,
         7},
        {"SignerCertificateGarbled",
         [](const TestPki& p) {
             ManifestParts parts = signedBy(p, SignerKind::Good);
             // "QUJD" is well-formed base64, so the block passes the manifest reader and fails
             // later, when it is decoded as a certificate. That gives 5, where an absent block
             // gives 7.
             parts.certificate = "-----BEGIN CERTIFICATE-----\nQUJD\n-----END CERTIFICATE-----\n";
             return parts;
         },
         ListAge::Current, 5},
    };
}

class ChainCheck : public VerifyFixture {};

TEST_F(ChainCheck, Cases) {
    const TestPki& pki = sharedPki();
    for (const ChainCase& c : chainCases()) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(pki.writeTrustFiles(installFolder(), c.lists));
        EXPECT_EQ(openCode(c.manifest(pki).text()), c.code);
        const auto& tracker = verify_exceptions::CertificateTracker::GetInstance();
        // TrackerScope clears the tracker even when open() throws, so a refused case leaves
        // nothing behind for the next one.
        EXPECT_TRUE(tracker.problems().empty());
        EXPECT_EQ(tracker.subjects(), "");
    }
}

TEST_F(ChainCheck, BadCertificateNamesTheProblemAndTheSubject) {
    ASSERT_TRUE(writeWholeFile(manifestPath(), signedBy(sharedPki(), SignerKind::Revoked).text()));
    VerificationTool::verify manifest;
    try {
        manifest.open(manifestPath(), anchorPath(), listPath());
        FAIL() << "opened";
    } catch (const verify_exceptions::ve_badcert& failure) {
        EXPECT_EQ(failure.message, "Revoked Signer");
        ASSERT_FALSE(failure.problems.empty());
        EXPECT_EQ(failure.problems.front(), "certificate revoked; Revoked Signer");
    }
}

TEST_F(ChainCheck, EveryIssuerNeedsItsRevocationList) {
    // Only the root's list: the intermediate's signer cannot be checked, so it is not trusted.
    const std::string lists = sharedPki().revocationListsPem();
    // The marker is 23 characters long with its line feed, so the cut falls just after the first
    // list.
    const std::string rootListOnly = lists.substr(0, lists.find("-----END X509 CRL-----\n") + 23);
    ASSERT_TRUE(writeWholeFile(listPath(), rootListOnly));
    EXPECT_EQ(openCode(signedBy(sharedPki(), SignerKind::Good).text()), 7);
}

TEST_F(ChainCheck, IntermediateInTheTrustAnchorsIsEnough) {
    ASSERT_TRUE(
        writeWholeFile(anchorPath(), sharedPki().root().pem() + sharedPki().intermediate().pem()));
    ManifestParts parts = signedBy(sharedPki(), SignerKind::Good);
    parts.chain.clear();
    EXPECT_EQ(openCode(parts.text()), 0);
}

TEST_F(ChainCheck, UnreadableTrustAnchorsAreACryptError) {
    // The manifest itself is good, so the signature check passes and the anchors are what fails.
    ASSERT_TRUE(writeWholeFile(anchorPath(), "not a certificate\n"));
    EXPECT_EQ(openCode(signedBy(sharedPki(), SignerKind::Good).text()), 5);
}

} // namespace
} // namespace tavrel::updatetest
