/*
 * Turns files on disk into a signed manifest text. listedFile() reads and digests one file,
 * manifestBody() joins the lines, signedManifest() signs exactly those bytes and gathers the
 * signer's certificates, and ManifestParts::text() joins the parts. Changing a part between the
 * last two steps leaves the signature as it was.
 */
#include "autoupdate/testsupport/manifest_writer.h"

#include "autoupdate/testsupport/catalogue_writer.h"
#include "autoupdate/verify/verification_tool.h"

#include <algorithm>

namespace tavrel::updatetest {

std::string manifestBody(const std::vector<ManifestFile>& files) {
    std::string body;
    for (const ManifestFile& file : files) {
        body += "\"" + file.path + "\" " + std::to_string(file.size) + " " + file.digest + "\n";
    }
    return body;
}

ManifestFile listedFile(const std::string& folder, const std::string& relativePath,
                        const EVP_MD* digest) {
    const std::string content = readWholeFile(folder + "/" + relativePath);
    unsigned char bytes[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(content.data(), content.size(), bytes, &length, digest, nullptr);
    std::string listed = relativePath;
    // The slashed path was needed to open the file; only the listed name gets backslashes.
    std::replace(listed.begin(), listed.end(), '/', '\\');
    return {listed, content.size(),
            VerificationToolCrypto::hex(
                std::string_view(reinterpret_cast<const char*>(bytes), length))};
}

std::string ManifestParts::text() const {
    // No line feed is added before the marker, because the body's last line already ends with one.
    std::string all = body + "-----BEGIN SIGNATURE-----\n" + signature +
                      std::string(VerificationTool::kSignatureEnd) + certificate;
    for (const std::string& member : chain) {
        all += member;
    }
    return all + trailing;
}

ManifestParts signedManifest(const TestPki& pki, std::string body, SignerKind kind,
                             const EVP_MD* digest) {
    ManifestParts parts;
    // The signature must be made before the next line moves the body away.
    parts.signature = pki.signBase64(body, kind, digest);
    parts.body = std::move(body);
    parts.certificate = pki.signer(kind).pem();
    parts.chain = pki.chainPems(kind);
    return parts;
}

} // namespace tavrel::updatetest
